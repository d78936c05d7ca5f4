#include "KelUploadTask.h"

#include <utility>
#include <vector>

#include "KelPartFileStream.h"

namespace kel_upload {
namespace {

// Goes out with offset queries and parts; the load-balancing query is sent without it.
const char kTokenHeader[] = "x-kel-token";

const char kLogContextExpired[] = "Context is Expired restart upload from begin.";
// Ends in the two bytes of the ideographic full stop in the GBK code page.
const char kLogUseLastHosts[] = "Get UploadIPS Failed, Use Last Upload Server ips\xA1\xA3";

// Holds an IKelLock, which may be absent, for one scope.
class LockScope {
 public:
  explicit LockScope(IKelLock* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->Lock();
  }
  ~LockScope() {
    if (lock_ != nullptr) lock_->Unlock();
  }
  // A copy would unlock the same lock a second time when it is destroyed.
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  IKelLock* lock_;
};

// The request of one exchange, published as the task's request in flight for as long as it
// lives: made and published under the task's lock, and destroyed and unpublished under it on
// every way out of the exchange, an exception from interpreting the reply included.
class PublishedRequest {
 public:
  PublishedRequest(IKelLock* lock, IKelHttpRequestFactory* factory, IKelHttpRequest*& inFlight,
                   const std::atomic<bool>& cancelled, IKelHttpRequestInfo* info,
                   IKelHttpRequestResult* result)
      : lock_(lock), factory_(factory), inFlight_(inFlight) {
    LockScope hold(lock_);
    request_ = factory_->CreateRequest(info, result);
    inFlight_ = request_;
    // Cancel sets the flag before it takes this lock to reach the request in flight. So a cancel
    // that found no request here (it came before this section) has set the flag already and is
    // seen now, and one that comes after this section finds the request and cancels it.
    cancelledBeforeExecute_ = request_ != nullptr && cancelled.load();
  }
  ~PublishedRequest() {
    if (request_ == nullptr) return;
    LockScope hold(lock_);
    factory_->DestroyRequest(request_);
    inFlight_ = nullptr;
  }
  PublishedRequest(const PublishedRequest&) = delete;
  PublishedRequest& operator=(const PublishedRequest&) = delete;

  IKelHttpRequest* get() const { return request_; }
  // The task was cancelled by the time the request was published: it must not be executed.
  bool cancelledBeforeExecute() const { return cancelledBeforeExecute_; }

 private:
  IKelLock* lock_;
  IKelHttpRequestFactory* factory_;
  IKelHttpRequest*& inFlight_;
  IKelHttpRequest* request_ = nullptr;
  bool cancelledBeforeExecute_ = false;
};

// offset * 1000 / size, truncated, for 0 <= offset <= size; the product is formed in 128 bits
// because it overflows 64 bits once the offset passes 2^63 / 1000 bytes.
int64_t PerMille(int64_t offset, int64_t size) {
  // Truncation keeps 1000 for the very end: 999999 of 1000000 bytes give 999. The size must not be
  // 0, which UploadParts ensures by refusing sizes of 0 or less first.
  return static_cast<int64_t>(static_cast<__int128>(offset) * 1000 / size);
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  // An empty search text matches at every position, so it would be replaced without end.
  if (what.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: with "*" and "***", "a*b" becomes "a***b" and the next search starts at
  // index 4.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

KelUploadTask::KelUploadTask(IKelUploadConfig* config, IKelUploadInfo* info,
                             IKelHttpRequestFactory* requestFactory, IKelLockFactory* lockFactory,
                             IKelUploadTask::IKelUploadTaskCallBack* callback)
    : config_(config),
      info_(info),
      callback_(callback),
      requestFactory_(requestFactory),
      lockFactory_(lockFactory) {
  // Null services are tolerated here because a constructor has no result to return;
  // CheckParameters reports them when Upload runs.
  if (lockFactory_ != nullptr) lock_ = lockFactory_->CreateLock();
  if (info_ != nullptr) {
    bucket_ = info_->GetValue(KelUploadInfoKey::Bucket);
    token_ = info_->GetValue(KelUploadInfoKey::Token);
    object_ = info_->GetValue(KelUploadInfoKey::Object);
    context_ = info_->GetValue(KelUploadInfoKey::Context);
  }
}

KelUploadTask::~KelUploadTask() {
  // Exchange clears the handle before it returns, so a request is left here only if an exception
  // ended Exchange early.
  if (requestInFlight_ != nullptr && requestFactory_ != nullptr)
    requestFactory_->DestroyRequest(requestInFlight_);
  if (lockFactory_ != nullptr && lock_ != nullptr) lockFactory_->DestroyLock(lock_);
}

int KelUploadTask::Upload(std::map<std::string, std::string>& infoMap) {
  infoMap_ = infoMap;
  SetError("");
  lastExchange_ = ExchangeNote();
  partSizeInvalid_ = false;

  int r = CheckParameters();
  if (r != 0) return Fail(infoMap, r);
  if (cancelled_) return Cancelled;

  r = LookupUploadHosts();
  if (r != 0) return Fail(infoMap, r);
  if (cancelled_) return Cancelled;

  if (!context_.empty()) {
    r = ResumeOffset();
    if (r != 0) return Fail(infoMap, r);
  } else {
    offset_ = 0;
  }
  if (cancelled_) return Cancelled;

  r = UploadFile();
  infoMap["context"] = context_;
  if (r != 0) return Fail(infoMap, r);
  return Success;
}

void KelUploadTask::Cancel() {
  // The flag is set before the lock is taken, so the loops see the cancellation even when no
  // request is in flight.
  cancelled_ = true;
  // Exchange destroys the request under the same lock, so the handle cannot go away during the
  // call below.
  LockScope hold(lock_);
  if (requestInFlight_ != nullptr) requestInFlight_->Cancel();
}

int KelUploadTask::CheckParameters() {
  const char* missing = nullptr;
  if (config_ == nullptr) {
    missing = "no configuration";
  } else if (info_ == nullptr) {
    missing = "no file description";
  } else if (requestFactory_ == nullptr) {
    missing = "no request factory";
  } else if (lockFactory_ == nullptr) {
    missing = "no lock factory";
  } else if (lock_ == nullptr) {
    // Without the lock Cancel could not safely reach the request in flight.
    missing = "the lock factory made no lock";
  } else if (info_->GetStream() == nullptr) {
    missing = "no file stream";
  } else if (info_->GetFileName().empty()) {
    missing = "empty file name";
  } else if (info_->GetFileExtension().empty()) {
    missing = "empty file extension";
  } else if (info_->GetValue(KelUploadInfoKey::Token).empty()) {
    missing = "empty upload token";
  }
  if (missing == nullptr) return Success;
  SetError(std::string("invalid parameter: ") + missing);
  return InvalidParameter;
}

int KelUploadTask::LookupUploadHosts() {
  std::vector<std::string> urls;
  std::vector<std::string> learned;
  config_->GetLbsUrls(urls);
  config_->GetServerLbsUrls(learned);
  urls.insert(urls.end(), learned.begin(), learned.end());

  int result = NoUploadHost;
  bool ranThrough = true;
  for (const std::string& url : urls) {
    int32_t status = 0;
    std::string message;
    const int r = RequestLbs(url, &status, &message);
    if (r < 0) {
      SetExchangeError();
      return r;
    }
    if (r == 0 && status == 200) {
      std::vector<std::string> hosts;
      config_->GetUploadHosts(hosts);
      if (!hosts.empty()) return Success;
    }
    Log(FormatText("Get Upload IPS Failed code (%d), status code(%d), msg:%s", r, status,
                   message.c_str()));
    if (cancelled_) {
      result = Cancelled;
      ranThrough = false;
      SetError("upload cancelled during the host lookup");
      break;
    }
  }
  if (ranThrough) {
    result = NoUploadHost;
    if (urls.empty()) {
      SetError("no upload host: no load-balancing URL");
    } else {
      SetExchangeError("no upload host: ");
    }
  }

  std::vector<std::string> earlier;
  config_->GetUploadHosts(earlier);
  if (!earlier.empty()) {
    Log(kLogUseLastHosts);
    result = Success;
  }
  return result;
}

int KelUploadTask::ResumeOffset() {
  std::vector<std::string> hosts;
  config_->GetUploadHosts(hosts);
  lastExchange_ = ExchangeNote();
  for (const std::string& host : hosts) {
    if (cancelled_) continue;
    int attempts = 0;
    for (;;) {
      const int n = config_->GetRetryCount();
      ++attempts;
      if (attempts >= n) break;
      std::string message;
      if (RequestOffset(host, &message) == 0) return Success;
      if (cancelled_) break;
    }
  }
  if (cancelled_) {
    SetError("offset query cancelled");
  } else if (lastExchange_.step[0] == '\0') {
    SetError("offset query failed: no attempt made");
  } else {
    SetExchangeError();
  }
  return OffsetQueryFailed;
}

int KelUploadTask::UploadFile() {
  IKelUploadStream* stream = info_->GetStream();
  const int opened = stream->Open();
  if (opened != 0) {
    SetError(FormatText("file stream did not open (code %d)", opened));
    return StreamOpenFailed;
  }
  // Closed however the part stage ends: the application's progress callback may raise through
  // it (the component turns a failing HRESULT of the application into an exception).
  struct CloseAtEnd {
    IKelUploadStream* stream;
    ~CloseAtEnd() { stream->Close(); }
  } closeAtEnd{stream};
  return UploadParts();
}

int KelUploadTask::UploadParts() {
  std::vector<std::string> hosts;
  config_->GetUploadHosts(hosts);

  fileSize_ = info_->GetStream()->GetSize();
  if (fileSize_ <= 0) {
    SetError(FormatText("empty file (size %lld)", static_cast<long long>(fileSize_)));
    return EmptyFile;
  }
  // An offset beyond the file means the context belongs to another file: nothing of this file
  // can be trusted to be stored.
  if (offset_ < 0 || offset_ > fileSize_) {
    SetError(FormatText("offset %lld from the service lies outside the file size %lld",
                        static_cast<long long>(offset_), static_cast<long long>(fileSize_)));
    return PartUploadFailed;
  }

  while (offset_ < fileSize_) {
    if (callback_ != nullptr) {
      const int p = callback_->OnProgress(PerMille(offset_, fileSize_), &infoMap_);
      if (p < 0 || cancelled_) {
        SetError(p < 0 ? FormatText("upload stopped by the progress callback (%d)", p)
                       : std::string("upload cancelled"));
        return Cancelled;
      }
    }
    lastExchange_ = ExchangeNote();
    bool stored = false;
    for (const std::string& host : hosts) {
      int attempts = 0;
      for (;;) {
        ++attempts;
        if (cancelled_) break;
        bool retryable = true;
        bool sameHostAgain = true;
        int32_t status = 0;
        const int e = UploadPart(host, &status, &retryable, &sameHostAgain);
        if (e == 0) {
          stored = true;
          break;
        }
        if (partSizeInvalid_) return InvalidParameter;
        if (e == TransportNoResponse) {
          SetExchangeError();
          return RequestFailed;
        }
        if (!retryable) {
          SetExchangeError();
          return PartUploadFailed;
        }
        if (!sameHostAgain) break;
        if (attempts < 2) continue;
        break;
      }
      if (stored) break;
    }
    if (!stored) {
      if (lastExchange_.step[0] != '\0') {
        SetExchangeError();
      } else {
        SetError(cancelled_ ? std::string("part upload cancelled")
                            : std::string("part upload failed: no upload host"));
      }
      return PartUploadFailed;
    }
  }
  if (callback_ != nullptr) callback_->OnProgress(1000, &infoMap_);
  return Success;
}

template <typename Interpret>
int KelUploadTask::Exchange(const char* step, const std::string& target, KelHttpRequestInfo& info,
                            Interpret&& interpret) {
  lastExchange_ = ExchangeNote();
  lastExchange_.step = step;
  lastExchange_.target = target;

  KelHttpRequestResult result;
  const PublishedRequest request(lock_, requestFactory_, requestInFlight_, cancelled_, &info,
                                 &result);
  if (request.get() == nullptr) return RequestNotCreated;
  lastExchange_.made = true;

  int ret = TransportCancelled;
  if (request.cancelledBeforeExecute()) {
    // What a transport reports for a request cancelled before it was sent.
    result.SetErrorCode(ResponseMissing);
  } else {
    ret = request.get()->Execute();
  }
  lastExchange_.ret = ret;
  lastExchange_.status = result.GetStatusCode();
  if (lastExchange_.status >= 400 && lastExchange_.status < 500)
    lastExchange_.reason = ReplyReason(result.GetBody());
  return interpret(ret, result);
}

int KelUploadTask::RequestLbs(const std::string& lbsUrl, int32_t* status, std::string* message) {
  KelHttpRequestInfo info(BuildLbsUrl(lbsUrl, bucket_, kProtocolVersion), "GET", {}, nullptr);
  return Exchange("load-balancing query", lbsUrl, info,
                  [&](int ret, const KelHttpRequestResult& result) {
                    const int32_t code = result.GetStatusCode();
                    if (status != nullptr) *status = code;
                    // The value may be 0 here, so callers must look at the status as well.
                    if (code != 200) return ret;
                    KelLBSIP reply;
                    reply.parseFlag = reply.Parse(result.GetBody(), &reply.code);
                    if (!reply.IsSuccess()) {
                      if (message != nullptr) *message = result.GetBody();
                      return static_cast<int>(BadReply);
                    }
                    if (!reply.uploadHosts.empty()) config_->SetUploadHosts(reply.uploadHosts);
                    if (!reply.lbsAddress.empty()) config_->SetServerLbsUrls({reply.lbsAddress});
                    return ret;
                  });
}

int KelUploadTask::RequestOffset(const std::string& host, std::string* message) {
  KelHttpRequestInfo info(BuildOffsetUrl(host, bucket_, object_, context_, kProtocolVersion), "GET",
                          {{kTokenHeader, token_}}, nullptr);
  return Exchange("offset query", host, info, [&](int ret, const KelHttpRequestResult& result) {
    const int32_t code = result.GetStatusCode();
    if (code == 200) {
      KelUploadOffset reply;
      reply.parseFlag = reply.Parse(result.GetBody(), &reply.code);
      // A reply that does not parse restarts the file from its first byte instead of failing the
      // step.
      offset_ = reply.IsSuccess() ? reply.offset : 0;
      return ret;
    }
    if (code == 404) {
      Log(kLogContextExpired);
      offset_ = 0;
      return static_cast<int>(Success);
    }
    int outcome = ret;
    if (result.GetErrorCode() == 0) {
      if (message != nullptr) *message = result.GetBody();
      // Forces a nonzero result when the transport saw no error, so that ResumeOffset does not
      // take an unexpected status for an answer.
      outcome = BadReply;
    }
    // The third field is the length of the reply body.
    const size_t bodyLength = result.GetBody().size();
    Log(FormatText("UpdateOffset Exception Http Failed(%d), Status Code(%d), Msg(%d)",
                   result.GetErrorCode(), code,
                   bodyLength > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bodyLength)));
    return outcome;
  });
}

int KelUploadTask::UploadPart(const std::string& host, int32_t* status, bool* retryable,
                              bool* sameHostAgain) {
  bool retryableLocal = true;
  bool sameHostLocal = true;
  int32_t statusLocal = 0;
  if (retryable == nullptr) retryable = &retryableLocal;
  if (sameHostAgain == nullptr) sameHostAgain = &sameHostLocal;
  if (status == nullptr) status = &statusLocal;
  *retryable = true;
  *sameHostAgain = true;

  // Read anew for each attempt, so a retry may send a part of another length from the same offset.
  const int64_t partSize = config_->GetPartSize();
  if (partSize <= 0) {
    // A part of no bytes would never move the offset.
    partSizeInvalid_ = true;
    *retryable = false;
    SetError(FormatText("invalid part size %lld", static_cast<long long>(partSize)));
    return InvalidParameter;
  }
  // Compared as partSize >= fileSize - offset, which cannot overflow.
  const bool complete = partSize >= fileSize_ - offset_;
  // With 10 bytes and a part size of 4, the parts are 4, 4 and 2 bytes long, and the last is
  // marked complete. With 8 bytes, the second part is already complete, so no empty part follows.
  const int64_t length = complete ? fileSize_ - offset_ : partSize;
  const int64_t offset = offset_;

  // A new part stream for each attempt makes a retry start at the first byte of the part again.
  KelPartFileStream body(info_->GetStream(), offset, length);
  KelHttpRequestInfo info(
      BuildPartUrl(host, bucket_, object_, offset, complete, context_, kProtocolVersion), "POST",
      {{kTokenHeader, token_}}, &body);
  return Exchange("part upload", host, info, [&](int ret, const KelHttpRequestResult& result) {
    const int32_t code = result.GetStatusCode();
    const int errorCode = result.GetErrorCode();
    *status = code;
    // UploadParts takes 0 as stored, so a refused part needs another value: Execute's 0 with
    // status 500 becomes PartUploadFailed.
    const int failed = ret != 0 ? ret : static_cast<int>(PartUploadFailed);
    int outcome = failed;
    if (code == 200) {
      KelPartUpload reply;
      reply.parseFlag = reply.Parse(result.GetBody(), &reply.code);
      // The service must confirm exactly the bytes sent: offset 4 and length 4 require a reply of
      // 8. Only then do context and offset change, and they change together, as the next part
      // sends both.
      if (reply.IsSuccess() && reply.offset == offset + length) {
        config_->ReportPartResult(1);
        context_ = reply.context;
        offset_ = reply.offset;
        infoMap_["context"] = context_;
        return static_cast<int>(Success);
      }
      *retryable = false;
      outcome = BadReply;
    } else if (code == 400) {
      Log(FormatText("UploadOffset Faile Http Failed Bad Request(%d)", code));
      *retryable = false;
    } else if (code == 403) {
      Log(FormatText("UploadOffset Faile Http Failed Invalid Token(%d)", code));
      *retryable = false;
    } else if (code == 520) {
      Log(FormatText("UploadOffset Faile Http Failed Callback error(%d)", code));
      *retryable = false;
    } else if (code == 0 || code == 500 || code == 799 || code == 899) {
      // These statuses send the part to the next host at once, while statuses not listed here
      // allow a second attempt on this one.
      config_->ReportPartResult(-1);
      *sameHostAgain = false;
    } else {
      Log(FormatText("UploadOffset Failed Http Status Code(%d) Code(%d)", code, errorCode));
      config_->ReportPartResult(-1);
    }
    Log(FormatText("UploadOffset Failed No Retry Host(%s) Http Status Code(%d) Code(%d)",
                   host.c_str(), code, errorCode));
    return outcome;
  });
}

void KelUploadTask::Log(const std::string& text) {
  if (callback_ != nullptr) callback_->OnLog(text.c_str());
}

void KelUploadTask::SetError(const std::string& text) {
  errorText_ = text;
  failureStatus_ = 0;
  failureTransport_ = 0;
}

void KelUploadTask::SetExchangeError(const std::string& prefix) {
  SetError(prefix + DescribeExchange());
  if (lastExchange_.made) {
    failureStatus_ = lastExchange_.status;
    failureTransport_ = lastExchange_.ret;
  }
}

std::string KelUploadTask::DescribeExchange() const {
  const ExchangeNote& note = lastExchange_;
  if (!note.made)
    return FormatText("%s failed: no request could be made for %s", note.step, note.target.c_str());
  std::string text = FormatText("%s failed: status %d on %s (transport %d)", note.step, note.status,
                                note.target.c_str(), note.ret);
  if (!note.reason.empty()) text += ": " + note.reason;
  return text;
}

// An "error" entry already in the caller's map is kept, because emplace does not overwrite.
int KelUploadTask::Fail(std::map<std::string, std::string>& infoMap, int result) {
  // The description is built from hosts and numbers; make sure no echo of the token survives.
  infoMap.emplace("error", ReplaceAll(errorText_, token_, "***"));
  return result;
}

std::string KelUploadTask::BuildLbsUrl(const std::string& lbsUrl, const std::string& bucket,
                                       const std::string& version) {
  // The leading "::" is needed: inside the class, the plain name finds this member, which would
  // call itself without end. The other wrappers follow the same rule.
  return ::kel_upload::BuildLbsUrl(lbsUrl, bucket, version);
}

std::string KelUploadTask::BuildOffsetUrl(const std::string& host, const std::string& bucket,
                                          const std::string& object, const std::string& context,
                                          const std::string& version) {
  return ::kel_upload::BuildOffsetUrl(host, bucket, object, context, version);
}

std::string KelUploadTask::BuildPartUrl(const std::string& host, const std::string& bucket,
                                        const std::string& object, int64_t offset, bool complete,
                                        const std::string& context, const std::string& version) {
  return ::kel_upload::BuildPartUrl(host, bucket, object, offset, complete, context, version);
}

std::string KelUploadTask::UrlEncode(const std::string& text) {
  return ::kel_upload::UrlEncode(text);
}

std::string KelUploadTask::FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Variable arguments cannot be passed on to another "..." function, so this calls the va_list
  // form.
  std::string out = FormatTextV(format, args);
  va_end(args);
  return out;
}

}  // namespace kel_upload
