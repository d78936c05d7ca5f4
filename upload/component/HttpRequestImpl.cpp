#include "HttpRequestImpl.h"

#include <new>
#include <utility>

#include "KelText.h"
#include "KelUploadInputStream.h"
#include "orvelle/debug_output.h"
#include "platform/http_base_protocol_filter.h"
#include "platform/http_client.h"
#include "platform/http_method.h"
#include "platform/http_request_message.h"
#include "platform/http_stream_content.h"
#include "platform/task.h"
#include "platform/uri.h"

namespace OrvelleKel {

HttpRequestImpl::HttpRequestImpl(kel_upload::IKelUploadStream* bodyStream,
                                 std::map<std::string, std::string> headers, std::string method,
                                 std::string url)
    : url_(std::move(url)),
      method_(std::move(method)),
      headers_(std::move(headers)),
      bodyStream_(bodyStream) {}

namespace {

bool IsReservedInvalidHost(IUriRuntimeClass* uri) {
  orvelle::hstring host;
  orvelle::check_hresult(uri->get_Host(host.put()));
  const std::u16string_view name = host.view();  // lower-cased by the Uri
  constexpr std::u16string_view tld = u"invalid";
  if (name == tld) return true;
  return name.size() > tld.size() && name.substr(name.size() - tld.size()) == tld &&
         name[name.size() - tld.size() - 1] == u'.';
}

}  // namespace

int HttpRequestImpl::Execute() {
  try {
    return Exchange();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // The platform refused to build the request (a URL that is no http address, a header it
    // will not send): nothing was sent.
    OutputDebugStringW(u"Failed to set up the http request.\n");
    transportCode_ = kel_upload::ResponseMissing;
    statusCode_ = 0;
    body_.clear();
    return cancelled_.load() != 0 ? kel_upload::TransportCancelled
                                  : kel_upload::TransportSetupFailed;
  }
}

int HttpRequestImpl::Exchange() {
  using orvelle::check_hresult;

  orvelle::com_ptr<IHttpBaseProtocolFilter> filter = orvelle::HttpBaseProtocolFilter::Create();
  orvelle::com_ptr<IHttpCacheControl> cache;
  check_hresult(filter->get_CacheControl(cache.put()));
  check_hresult(cache->put_ReadBehavior(HttpCacheReadBehavior::MostRecent));
  check_hresult(cache->put_WriteBehavior(HttpCacheWriteBehavior::NoCache));

  orvelle::com_ptr<IHttpClient> client =
      orvelle::HttpClient::Create(filter.as<IHttpFilter>().get());
  orvelle::com_ptr<IHttpRequestMessage> request;
  if (client) request = orvelle::HttpRequestMessage::Create();
  if (!request) {
    transportCode_ = kel_upload::ResponseMissing;
    return kel_upload::TransportSetupFailed;
  }

  orvelle::com_ptr<IUriRuntimeClass> uri = orvelle::Uri::CreateUri(WidenText(url_).get());
  check_hresult(request->put_RequestUri(uri.get()));
  orvelle::com_ptr<IHttpRequestHeaderCollection> headers;
  check_hresult(request->get_Headers(headers.put()));
  for (const auto& [name, value] : headers_)
    check_hresult(headers->Append(WidenText(name).get(), WidenText(value).get()));

  orvelle::com_ptr<IHttpMethod> method = method_ == "POST"  ? orvelle::HttpMethod::Post()
                                         : method_ == "PUT" ? orvelle::HttpMethod::Put()
                                                            : orvelle::HttpMethod::Get();
  check_hresult(request->put_Method(method.get()));
  // However Execute ends, no read of the engine's body stream may still be running on a worker
  // afterwards: the engine destroys that stream once the request is gone.
  struct BodyClose {
    orvelle::com_ptr<KelUploadInputStream> stream;
    ~BodyClose() {
      if (stream) stream->Close();
    }
  } body;
  if (method.get() != orvelle::HttpMethod::Get().get() && bodyStream_ != nullptr) {
    body.stream = orvelle::make<KelUploadInputStream>();
    body.stream->SetSource(bodyStream_);
    // A part's length is known before it is sent: Content-Length instead of chunked coding,
    // and a stream that ends before it fails the exchange instead of storing a short part.
    const int64_t length = bodyStream_->GetSize();
    IInputStream* input = body.stream.as<IInputStream>().get();
    orvelle::com_ptr<IHttpContent> content =
        length >= 0 ? orvelle::HttpStreamContent::CreateFromInputStream(
                          input, static_cast<uint64_t>(length))
                    : orvelle::HttpStreamContent::CreateFromInputStream(input);
    check_hresult(request->put_Content(content.get()));
  }

  if (IsReservedInvalidHost(uri.get())) {
    // The reserved .invalid domain never resolves (the built-in endpoints of a build that was
    // given no real ones live there): end at once, as an exchange without a response, instead
    // of asking the resolver.
    transportCode_ = kel_upload::ResponseFailed;
    return cancelled_.load() != 0 ? kel_upload::TransportCancelled : kel_upload::TransportCompleted;
  }

  try {
    orvelle::com_ptr<IHttpSendOperation> send;
    {
      KelLockGuard hold(transportLock_);
      // A cancel that came before the send started stops it here, under the same lock that
      // Cancel takes to reach a send in flight, so no request goes out after a cancel.
      if (cancelled_.load() == 0) {
        check_hresult(client->SendRequestAsync(request.get(), send.put()));
        pending_ = send;
      }
    }
    if (send) {
      const orvelle::task_status status =
          orvelle::create_task(send)
              .then([this](orvelle::com_ptr<IHttpResponseMessage> response) {
                OnResponse(response.get());
              })
              .wait();
      // Only Cancel cancels the send; should it end cancelled otherwise, it still failed.
      if (status == orvelle::task_status::canceled && cancelled_.load() == 0)
        transportCode_ = kel_upload::ResponseMissing;
    }
  } catch (const orvelle::hresult_error&) {
    OutputDebugStringW(u"Failed http client request.\n");
    transportCode_ = kel_upload::ResponseMissing;
  }
  {
    KelLockGuard hold(transportLock_);
    pending_ = nullptr;
  }

  if (cancelled_.load() != 0) {
    transportCode_ = kel_upload::ResponseUsable;
    return kel_upload::TransportCancelled;
  }
  return transportCode_ == kel_upload::ResponseMissing ? kel_upload::TransportNoResponse
                                                       : kel_upload::TransportCompleted;
}

void HttpRequestImpl::OnResponse(IHttpResponseMessage* response) {
  if (cancelled_.load() != 0) return;
  if (response == nullptr) {
    transportCode_ = kel_upload::ResponseFailed;
    return;
  }
  try {
    using orvelle::check_hresult;
    int32_t status = 0;
    check_hresult(response->get_StatusCode(&status));
    statusCode_ = status;
    orvelle::com_ptr<IHttpContent> content;
    check_hresult(response->get_Content(content.put()));
    orvelle::com_ptr<IAsyncOperationWithProgress<HSTRING, uint64_t>> read;
    check_hresult(content->ReadAsStringAsync(read.put()));
    orvelle::create_task(read)
        .then([this](orvelle::hstring text) {
          if (cancelled_.load() != 0) return;
          if (!text.empty()) body_ += NarrowText(text.view());
        })
        .get();
    bool success = false;
    check_hresult(response->get_IsSuccessStatusCode(&success));
    transportCode_ =
        (!success && body_.empty()) ? kel_upload::ResponseFailed : kel_upload::ResponseUsable;
  } catch (const orvelle::hresult_error&) {
    OutputDebugStringW(u"Failed get http response.\n");
    transportCode_ = kel_upload::ResponseFailed;
  }
}

void HttpRequestImpl::Cancel() {
  cancelled_.store(1);
  KelLockGuard hold(transportLock_);
  if (pending_) {
    orvelle::com_ptr<IAsyncInfo> info = pending_.try_as<IAsyncInfo>();
    if (info) info->Cancel();
  }
}

}  // namespace OrvelleKel
