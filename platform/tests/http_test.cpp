// The HTTP stack against a local server: requests as they arrive, responses as they are
// read, and the transport's bounds (cancel, time-outs, body limits, failing bodies).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "orvelle/hstring.h"
#include "platform/async_operation.h"
#include "platform/buffer.h"
#include "platform/delegate.h"
#include "platform/http_base_protocol_filter.h"
#include "platform/http_client.h"
#include "platform/http_errors.h"
#include "platform/http_stream_content.h"
#include "platform/task.h"
#include "testing/debug_capture.h"

using namespace orvelle;
using namespace std::chrono_literals;

namespace {

// Loopback only, whatever proxy the environment names.
const bool no_proxy = [] {
  // Runs as a static initialiser, before main starts any test, because changing the environment
  // while other threads read it is not allowed. The last argument replaces a value that is already
  // set.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  return true;
}();

// The values start 7, 138, 13. Since 131 is odd, all 256 byte values occur before the sequence
// repeats at i = 256. Bytes that are lost, doubled or shifted therefore show up in a comparison,
// unless the shift is a multiple of 256, which is why the tests check lengths or completeness too.
uint8_t pattern_byte(size_t i) {
  return static_cast<uint8_t>((i * 131 + 7) & 0xFF);
}
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(pattern_byte(i));
  return s;
}

using read_op = IAsyncOperationWithProgress<IBuffer*, uint32_t>;

// A body of `total` pattern bytes, handed out in reads of at most `max_piece` bytes, on a
// pool worker or (inline) before ReadAsync returns. With fail_after >= 0 the read that would
// pass that many bytes fails with `failure` instead.
class pattern_stream final : public implements<pattern_stream, IInputStream> {
 public:
  struct options {
    size_t total = 0;
    uint32_t max_piece = 65536;
    bool inline_completion = false;
    // Negative means no failure; `failure` is then not used.
    long fail_after = -1;
    HRESULT failure = E_ACCESSDENIED;
    std::chrono::milliseconds delay{0};  // before each read completes
  };
  explicit pattern_stream(options o) : o_(o) {}

  // The data comes back in a new buffer and the caller's buffer is left untouched, so a reader
  // must take its bytes from the operation's result. caller_buffer_stream covers the other way.
  HRESULT ReadAsync(IBuffer* buffer, uint32_t count, InputStreamOptions,
                    read_op** operation) noexcept override try {
    if (!operation) return E_POINTER;
    if (!buffer) return E_INVALIDARG;
    // Raised here and lowered in next(). A previous value other than 0 means the reader asked
    // again before its last read had finished, which the tests treat as an error of the reader.
    if (active_.fetch_add(1) != 0) overlapped_ = true;
    {
      std::lock_guard<std::mutex> lock(m_);
      counts_.push_back(count);
    }
    // The strong reference keeps the stream alive until the worker is done, even if the caller
    // drops it meanwhile.
    com_ptr<pattern_stream> self = get_strong();
    auto work = [self, count]() -> com_ptr<IBuffer> { return self->next(count); };
    if (!o_.inline_completion) {
      create_async<read_op>(work).copy_to(operation);
      return S_OK;
    }
    auto op = make<async_operation<read_op>>();
    // A failure inside the read has to arrive through the operation, as it does on the pool path.
    // Without this inner try, the outer handler would turn it into a failure of ReadAsync itself.
    try {
      op->complete(work());
    } catch (...) {
      op->fail(to_hresult());
    }
    *operation = com_ptr<read_op>(op).detach();
    return S_OK;
  } catch (...) {
    return to_hresult();
  }

  bool overlapped() const { return overlapped_; }
  std::vector<uint32_t> counts() {
    std::lock_guard<std::mutex> lock(m_);
    return counts_;
  }

 private:
  com_ptr<IBuffer> next(uint32_t count) {
    if (o_.delay.count() > 0) std::this_thread::sleep_for(o_.delay);
    // The smallest of the request, the piece limit and what is left. For 300000 bytes in pieces of
    // 7001, 42 reads give 294042 bytes, the 43rd gives 5958 and the 44th gives 0, which is the end
    // of the stream.
    const size_t n = std::min<size_t>({count, o_.max_piece, o_.total - pos_});
    // With fail_after 150000 and pieces of 10000, fifteen reads succeed and reach exactly 150000;
    // the sixteenth would reach 160000 and fails without handing out any bytes.
    if (o_.fail_after >= 0 && pos_ + n > static_cast<size_t>(o_.fail_after)) {
      active_.fetch_sub(1);
      throw_hresult(o_.failure);
    }
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = pattern_byte(pos_ + i);
    pos_ += n;
    com_ptr<IBuffer> b = make<ByteBuffer>(std::move(bytes));
    // Lowered before the operation completes, because the reader may start its next read at once
    // on completion and would otherwise be counted as overlapping.
    active_.fetch_sub(1);
    return b;
  }

  const options o_;
  size_t pos_ = 0;  // one read at a time
  std::atomic<int> active_{0};
  std::atomic<bool> overlapped_{false};
  std::mutex m_;
  std::vector<uint32_t> counts_;
};

// A body read into the caller's buffer on a pool worker: each read waits `delay`, then fills
// the buffer with the pattern at its offset, or (fill >= 0) keeps writing `fill` all over it
// for `scribble` before it completes.
class caller_buffer_stream final : public implements<caller_buffer_stream, IInputStream> {
 public:
  caller_buffer_stream(size_t total, std::chrono::milliseconds delay, int fill = -1,
                       std::chrono::milliseconds scribble = 0ms)
      : total_(total), delay_(delay), fill_(fill), scribble_(scribble) {}

  HRESULT ReadAsync(IBuffer* buffer, uint32_t count, InputStreamOptions,
                    read_op** operation) noexcept override try {
    if (!operation) return E_POINTER;
    // The worker writes up to `count` bytes straight into this buffer, so a smaller one must be
    // refused here.
    if (!buffer || buffer_capacity(buffer) < count) return E_INVALIDARG;
    com_ptr<caller_buffer_stream> self = get_strong();
    // Together with `self`, this reference keeps the memory valid for as long as the worker
    // writes, even when the send that asked for the read has already been cancelled.
    com_ptr<IBuffer> target(buffer);
    create_async<read_op>([self, target, count]() -> com_ptr<IBuffer> {
      std::this_thread::sleep_for(self->delay_);
      const size_t n = std::min<size_t>(count, self->total_ - self->pos_);
      uint8_t* bytes = buffer_bytes(target.get());
      if (self->fill_ >= 0) {
        const auto end = std::chrono::steady_clock::now() + self->scribble_;
        // The do loop fills the buffer at least once, even when `scribble` is 0.
        do std::memset(bytes, self->fill_, n);
        while (std::chrono::steady_clock::now() < end);
      } else {
        for (size_t i = 0; i < n; ++i) bytes[i] = pattern_byte(self->pos_ + i);
      }
      self->pos_ += n;
      // The reader learns how many bytes arrived from the buffer's length; 0 marks the end of the
      // stream.
      check_hresult(target->put_Length(static_cast<uint32_t>(n)));
      return target;
    }).copy_to(operation);
    return S_OK;
  } catch (...) {
    return to_hresult();
  }

 private:
  const size_t total_;
  const std::chrono::milliseconds delay_;
  const int fill_;
  const std::chrono::milliseconds scribble_;
  size_t pos_ = 0;  // one read at a time
};

// A body whose first read never completes on its own; Cancel ends it.
class stuck_stream final : public implements<stuck_stream, IInputStream> {
 public:
  HRESULT ReadAsync(IBuffer*, uint32_t, InputStreamOptions, read_op** operation) noexcept override
      try {
    auto op = make<async_operation<read_op>>();
    // The callback shares the flag and not the stream, so it can still run after the stream is
    // gone.
    auto cancelled = cancelled_;
    // The callback is registered on the operation's own token, so it takes a plain pointer: a
    // counted one would make the operation hold itself. Cancel is the one thing that ever
    // completes this operation.
    op->token().register_callback([op_raw = op.get(), cancelled] {
      cancelled->store(true);
      op_raw->complete_canceled();
    });
    {
      std::lock_guard<std::mutex> lock(m_);
      // Keeps each unfinished operation alive as long as the stream, whatever the caller does with
      // its own reference.
      pending_.push_back(op);
    }
    *operation = com_ptr<read_op>(op).detach();
    return S_OK;
  } catch (...) {
    return to_hresult();
  }
  bool read_cancelled() const { return cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex m_;
  std::vector<com_ptr<async_operation<read_op>>> pending_;
};

hstring h(const std::string& s) {
  return hstring::from_utf8(s);
}

// A client set up the way the upload transport makes one.
com_ptr<IHttpClient> make_client() {
  // Each call builds a new filter and client, so whatever two sends share must live outside the
  // client.
  com_ptr<IHttpBaseProtocolFilter> filter = HttpBaseProtocolFilter::Create();
  com_ptr<IHttpCacheControl> cache;
  check_hresult(filter->get_CacheControl(cache.put()));
  check_hresult(cache->put_ReadBehavior(HttpCacheReadBehavior::MostRecent));
  check_hresult(cache->put_WriteBehavior(HttpCacheWriteBehavior::NoCache));
  return HttpClient::Create(filter.as<IHttpFilter>().get());
}

// length >= 0: the body is announced with that length.
com_ptr<IHttpRequestMessage> make_request(
    com_ptr<IHttpMethod> method, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    com_ptr<IInputStream> body = nullptr, int64_t length = -1) {
  com_ptr<IHttpRequestMessage> m = HttpRequestMessage::Create();
  check_hresult(m->put_RequestUri(Uri::CreateUri(h(url).get()).get()));
  check_hresult(m->put_Method(method.get()));
  com_ptr<IHttpRequestHeaderCollection> fields;
  check_hresult(m->get_Headers(fields.put()));
  // Append refuses a malformed field with a failure code, and check_hresult turns that into an
  // exception, so a bad test header cannot go unnoticed.
  for (const auto& [n, v] : headers) check_hresult(fields->Append(h(n).get(), h(v).get()));
  // A negative length leaves the size unknown and the body goes chunked. Zero is a real length and
  // is announced as such.
  if (body)
    check_hresult(m->put_Content(
        (length >= 0
             ? HttpStreamContent::CreateFromInputStream(body.get(), static_cast<uint64_t>(length))
             : HttpStreamContent::CreateFromInputStream(body.get()))
            .get()));
  return m;
}

// The client is a temporary and is gone when this returns, so the operation has to carry the
// exchange on without it. Failures reported by SendRequestAsync itself are thrown here and do not
// reach finish().
com_ptr<IHttpSendOperation> start(const com_ptr<IHttpRequestMessage>& m) {
  com_ptr<IHttpSendOperation> op;
  check_hresult(make_client()->SendRequestAsync(m.get(), op.put()));
  return op;
}

struct outcome {
  HRESULT error = S_OK;
  com_ptr<IHttpResponseMessage> response;
};

// Waits for the end of the exchange and turns an exception into a code; a cancelled send gives
// E_CANCELLED. A status such as 404 is not an error here: `error` stays S_OK and the response is
// set.
outcome finish(const com_ptr<IHttpSendOperation>& op) {
  outcome r;
  try {
    r.response = create_task(op).get();
  } catch (const hresult_error& e) {
    r.error = e.code();
  }
  return r;
}

outcome send(const com_ptr<IHttpRequestMessage>& m) {
  return finish(start(m));
}

int32_t status_of(const com_ptr<IHttpResponseMessage>& r) {
  int32_t s = 0;
  check_hresult(r->get_StatusCode(&s));
  return s;
}

// The body as ReadAsStringAsync gives it, or the failure's HRESULT in `error`.
std::u16string body_of(const com_ptr<IHttpResponseMessage>& r, HRESULT* error = nullptr) {
  com_ptr<IHttpContent> content;
  check_hresult(r->get_Content(content.put()));
  com_ptr<IAsyncOperationWithProgress<HSTRING, uint64_t>> op;
  check_hresult(content->ReadAsStringAsync(op.put()));
  try {
    hstring s = create_task(op).get();
    if (error) *error = S_OK;
    return std::u16string(s.view());
  } catch (const hresult_error& e) {
    // Without a place to put the code the failure is thrown on, so a caller that expects success
    // does not mistake it for an empty body.
    if (!error) throw;
    *error = e.code();
    return {};
  }
}

// A port nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads back which. The socket
  // is closed without ever listening, so a connection to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sets an environment variable for one scope (no exchange may run meanwhile).
class scoped_env {
 public:
  scoped_env(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  // Removes the variable and does not bring back an earlier value, so this suits only variables
  // that are otherwise unset. The name is kept as a pointer and must outlive the object; the
  // callers pass literals.
  ~scoped_env() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(Uri, AcceptsAndNormalisesHttpAddresses) {
  // The rows show the rules of the normal form: scheme and host in lower case, the scheme's
  // default port dropped, an empty path turned into "/", the fragment removed. Characters outside
  // ASCII are percent-encoded as UTF-8, so U+20AC becomes %E2%82%AC, while an existing %2F stays
  // as it is. An IPv6 address keeps its brackets in the address but loses them in the host.
  struct {
    const char16_t* text;
    const char* absolute;
    const char* host;
    int32_t port;
  } cases[] = {
      {u"http://example.com", "http://example.com/", "example.com", 80},
      {u"HTTP://Example.COM:80/a/b?x=1&y=%2F#frag", "http://example.com/a/b?x=1&y=%2F",
       "example.com", 80},
      {u"https://h:8443/p", "https://h:8443/p", "h", 8443},
      {u"https://h:443/", "https://h/", "h", 443},
      {u"http://[::1]:8080/x", "http://[::1]:8080/x", "::1", 8080},
      {u"http://127.0.0.1/b\u00e4r?q=\u20ac", "http://127.0.0.1/b%C3%A4r?q=%E2%82%AC", "127.0.0.1",
       80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_utf8(c.text));
    com_ptr<IUriRuntimeClass> uri = Uri::CreateUri(std::u16string_view(c.text));
    hstring absolute, host;
    int32_t port = 0;
    ASSERT_EQ(uri->get_AbsoluteUri(absolute.put()), S_OK);
    ASSERT_EQ(uri->get_Host(host.put()), S_OK);
    ASSERT_EQ(uri->get_Port(&port), S_OK);
    EXPECT_EQ(absolute.to_utf8(), c.absolute);
    EXPECT_EQ(host.to_utf8(), c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(Uri, RejectsMalformedTextAndOtherSchemes) {
  // The row with an embedded NUL gives its length, 13 + 1 + 1 = 15, because a plain literal would
  // end at the NUL and leave a valid address.
  const std::u16string bad[] = {
      u"",
      u"example.com/path",
      u"ftp://example.com/",
      u"file:///etc/passwd",
      u"http:/example.com",
      u"http://",
      u"http://:80/",
      u"http://host:0/",
      u"http://host:65536/",
      u"http://host:8x/",
      u"http://ho st/",
      u"http://host/a b",
      u" http://host/",
      u"http://host/a\r\nX-Injected: 1",
      u"http://host/a\n",
      std::u16string(u"http://host/a\0b", 15),
      u"http://host/%zz",
      u"http://host/%4",
      u"http://h\u00f6st/",
      u"http://[::1/",
  };
  for (const std::u16string& text : bad) {
    SCOPED_TRACE(to_utf8(text));
    try {
      Uri::CreateUri(std::u16string_view(text));
      // Reached only when CreateUri did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const hresult_error& e) {
      EXPECT_EQ(e.code(), E_INVALIDARG);
    }
  }
}

TEST(HttpMethod, SharedObjectsComparedByIdentity) {
  // Callers tell methods apart by pointer, so each accessor must return the same object every
  // time.
  EXPECT_EQ(HttpMethod::Get().get(), HttpMethod::Get().get());
  EXPECT_EQ(HttpMethod::Post().get(), HttpMethod::Post().get());
  EXPECT_NE(HttpMethod::Get().get(), HttpMethod::Post().get());
  EXPECT_NE(HttpMethod::Put().get(), HttpMethod::Post().get());
  hstring name;
  ASSERT_EQ(HttpMethod::Put()->get_Method(name.put()), S_OK);
  EXPECT_EQ(name.to_utf8(), "PUT");
  // A method name is a single token on the request line, so a space in it would split that line.
  EXPECT_THROW(HttpMethod::Create(u"GE T"), hresult_error);
  // A new request starts as the shared GET.
  com_ptr<IHttpMethod> m;
  ASSERT_EQ(HttpRequestMessage::Create()->get_Method(m.put()), S_OK);
  EXPECT_EQ(m.get(), HttpMethod::Get().get());
}

TEST(HttpHeaders, AppendRefusesLineBreaksAndBadNames) {
  com_ptr<IHttpRequestHeaderCollection> fields = HttpRequestHeaderCollection::Create();
  // A line break in a name or value would end the field early and let the rest pass as a field of
  // its own, so a carriage return alone or a line feed alone is refused as well. The strings with
  // a NUL are built with a length, since a literal would stop there.
  const std::pair<std::u16string, std::u16string> bad[] = {
      {u"X-Token", u"abc\r\nX-Injected: 1"},
      {u"X-Token", u"abc\n"},
      {u"X-Token", u"abc\r"},
      {u"X-Token", std::u16string(u"a\0b", 3)},
      {u"X-Bad\r\nName", u"v"},
      {u"X Bad", u"v"},
      {u"X-Bad:", u"v"},
      {u"", u"v"},
      {std::u16string(u"X\0", 2), u"v"},
  };
  for (const auto& [n, v] : bad) {
    SCOPED_TRACE(to_utf8(n) + " / " + to_utf8(v));
    EXPECT_EQ(fields->Append(hstring(n).get(), hstring(v).get()), E_INVALIDARG);
  }
  // Starts at 99 so that the 0 must have been written; it shows that no refused pair left anything
  // behind.
  uint32_t size = 99;
  ASSERT_EQ(fields->get_Size(&size), S_OK);
  EXPECT_EQ(size, 0u);
  // A null HSTRING is the empty string, which is a valid value though not a valid name.
  EXPECT_EQ(fields->Append(h("X-Empty").get(), nullptr), S_OK);
  // A colon and spaces are allowed in a value, while both are refused in a name.
  EXPECT_EQ(fields->Append(h("x-kel-token").get(), h("t0k3n:with spaces").get()), S_OK);
  ASSERT_EQ(fields->get_Size(&size), S_OK);
  EXPECT_EQ(size, 2u);
}

TEST(HttpClient, SendsMethodsAndHeadersInOrder) {
  test_http_server server;
  // X-B stands before X-A on purpose: a transport that sorted its fields would fail the order
  // check. The empty value must arrive as a field too.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"x-kel-token", "secret"}, {"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}};
  struct {
    com_ptr<IHttpMethod> method;
    const char* expected;
  } cases[] = {{HttpMethod::Get(), "GET"},
               {HttpMethod::Post(), "POST"},
               {HttpMethod::Put(), "PUT"},
               {HttpMethod::Create(u"DELETE"), "DELETE"}};
  for (const auto& c : cases) {
    outcome r = send(make_request(c.method, server.url("/b/o?offset=0&version=1.0"), headers));
    ASSERT_EQ(r.error, S_OK) << c.expected;
    EXPECT_EQ(status_of(r.response), 200);
  }
  // send() waits for each response before the next request starts, so the requests arrive in the
  // order of `cases` and can be matched by index.
  const std::vector<received_request> got = server.requests();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) {
    const received_request& q = got[i];
    SCOPED_TRACE(q.method);
    EXPECT_EQ(q.method, cases[i].expected);
    EXPECT_EQ(q.target, "/b/o?offset=0&version=1.0");
    EXPECT_FALSE(q.has_header("Expect"));
    EXPECT_FALSE(q.chunked);
    EXPECT_TRUE(q.body.empty());
    // Our fields come in append order (after the transport's own).
    std::vector<std::pair<std::string, std::string>> ours;
    // rfind with position 0 only looks at the start of the name, which makes it a prefix test.
    for (const auto& f : q.headers)
      if (f.first.rfind("x-", 0) == 0 || f.first.rfind("X-", 0) == 0) ours.push_back(f);
    EXPECT_EQ(ours, headers);
  }
  // Without content POST and PUT announce an empty body; GET and DELETE announce none.
  EXPECT_FALSE(got[0].has_header("Content-Length"));
  EXPECT_EQ(got[1].header("Content-Length"), "0");
  EXPECT_EQ(got[2].header("Content-Length"), "0");
  EXPECT_FALSE(got[1].has_header("Content-Type"));
}

TEST(HttpClient, StreamsAChunkedBodyPulledInPieces) {
  // Async and inline completion take different paths in the reader: inline, the operation has
  // already finished when ReadAsync returns.
  struct {
    const char* name;
    size_t total;
    uint32_t max_piece;
    bool inline_completion;
  } cases[] = {
      {"async small pieces", 300000, 7001, false},
      {"inline small pieces", 300000, 4096, true},
      {"async full pieces", 1 << 20, 1 << 20, false},
      {"empty body", 0, 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_http_server server;
    auto stream = make<pattern_stream>(
        pattern_stream::options{c.total, c.max_piece, c.inline_completion, -1, S_OK});
    outcome r = send(make_request(HttpMethod::Post(), server.url("/up"), {{"X-Part", "1"}},
                                  com_ptr<IInputStream>(stream)));
    ASSERT_EQ(r.error, S_OK);
    EXPECT_EQ(status_of(r.response), 200);
    const std::vector<received_request> got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].chunked);
    EXPECT_TRUE(got[0].complete);
    EXPECT_FALSE(got[0].has_header("Content-Length"));
    EXPECT_FALSE(got[0].has_header("Expect"));
    // Compared as a bool so that a mismatch prints the size and not the whole body.
    EXPECT_TRUE(got[0].body == pattern(c.total)) << got[0].body.size() << " bytes arrived";
    EXPECT_FALSE(stream->overlapped());
    // Pulled in bounded reads: never more than one piece's worth is asked for at a time.
    const std::vector<uint32_t> counts = stream->counts();
    ASSERT_FALSE(counts.empty());
    // A lower bound: the integer division plus one more read. An empty body still takes 0 + 1 = 1
    // read to find its end; 300000 bytes in pieces of 4096 take at least 73 + 1 = 74, if
    // body_piece is no smaller than that.
    EXPECT_GE(counts.size(), c.total / std::min<size_t>(c.max_piece, http::body_piece) + 1);
    for (uint32_t n : counts) EXPECT_EQ(n, http::body_piece);
  }
}

TEST(HttpClient, BodyOfKnownLengthGoesWithContentLength) {
  // In the row that stops short, 100000 bytes arrive where 150000 were announced. In the last row,
  // reads of 10000 reach 150000 and the next one brings 10000 bytes where only 5000 may still
  // follow; the send must fail and not trim the piece.
  struct {
    const char* name;
    size_t total;  // what the stream holds
    uint32_t max_piece;
    int64_t length;  // what the content announces
    HRESULT error;
  } cases[] = {
      {"exact, several pieces", 3 << 20, 1 << 20, 3 << 20, S_OK},
      {"exact, small pieces", 300000, 7001, 300000, S_OK},
      {"the stream holds more than is announced: no read beyond it", 2 << 20, 1 << 20, 1 << 20,
       S_OK},
      {"empty", 0, 1024, 0, S_OK},
      {"the stream ends before the length", 100000, 10000, 150000, http::E_BODY_TOO_SHORT},
      {"a piece passes the length", 200000, 10000, 155000, http::E_BODY_TOO_LONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_http_server server;
    orvelle::test::DebugCapture log;
    auto stream =
        make<pattern_stream>(pattern_stream::options{c.total, c.max_piece, false, -1, S_OK});
    outcome r = send(make_request(HttpMethod::Post(), server.url("/up"), {},
                                  com_ptr<IInputStream>(stream), c.length));
    EXPECT_EQ(r.error, c.error);
    // A failed send can end on the client before the server has noticed the cut, so the record is
    // read only once the server is done with it.
    ASSERT_TRUE(server.wait_for_finished(1));
    const std::vector<received_request> got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].chunked);
    EXPECT_EQ(got[0].header("Content-Length"), std::to_string(c.length));
    EXPECT_FALSE(got[0].has_header("Expect"));
    // Checks what did arrive, however little: even a body that was cut off must be a true
    // beginning of the pattern.
    EXPECT_TRUE(got[0].body == pattern(got[0].body.size()));
    if (SUCCEEDED(c.error)) {
      EXPECT_EQ(status_of(r.response), 200);
      EXPECT_TRUE(got[0].complete);
      EXPECT_EQ(got[0].body.size(), static_cast<size_t>(c.length));
      // With a known length no read is needed to find the end. 300000 bytes in pieces of 7001 take
      // 42 + 1 = 43 reads, and one more to look for the end would break this bound.
      EXPECT_LE(stream->counts().size(), c.length / c.max_piece + 1) << "read past the length";
    } else {
      // Cut off before the announced length: never a complete body.
      EXPECT_FALSE(r.response);
      EXPECT_FALSE(got[0].complete);
      EXPECT_LT(got[0].body.size(), static_cast<size_t>(c.length));
      EXPECT_NE(log.text().find("length"), std::string::npos) << log.text();
    }
  }
}

TEST(HttpClient, ReportsProgressWhileTheBodyIsSent) {
  test_http_server server;
  pattern_stream::options o{100000, 10000};
  // Ten pieces at 5 ms each keep the send running long enough for the handler, which is attached
  // only after the start, to see some of it.
  o.delay = 5ms;
  com_ptr<IHttpSendOperation> op =
      start(make_request(HttpMethod::Post(), server.url("/up"), {}, make<pattern_stream>(o)));
  struct seen_t {
    std::mutex m;
    std::vector<HttpProgress> reports;
  };
  // Shared with the handler, so a report that comes late still has somewhere to go.
  auto seen = std::make_shared<seen_t>();
  auto handler = make_delegate<AsyncOperationProgressHandler<IHttpResponseMessage*, HttpProgress>>(
      [seen](IHttpSendOperation*, HttpProgress p) {
        std::lock_guard<std::mutex> lock(seen->m);
        seen->reports.push_back(p);
      });
  ASSERT_EQ(op->put_Progress(handler.get()), S_OK);
  ASSERT_EQ(finish(op).error, S_OK);
  std::lock_guard<std::mutex> lock(seen->m);
  uint64_t sent = 0;
  bool sending = false;
  for (const HttpProgress& p : seen->reports) {
    EXPECT_GE(p.BytesSent, sent);  // counts only grow
    EXPECT_LE(p.BytesSent, o.total);
    sent = p.BytesSent;
    // Remembers whether a report came while the body was going out and bytes had been counted; a
    // report at the end alone would not do.
    sending |= p.Stage == HttpProgressStage::SendingContent && p.BytesSent > 0;
  }
  EXPECT_TRUE(sending);
}

TEST(HttpClient, AFailingBodyAbortsTheExchange) {
  // A read that fails ends the send with the stream's error; one that ends Canceled, with
  // E_ABORT (the send itself was not cancelled).
  const std::pair<HRESULT, HRESULT> failures[] = {{E_ACCESSDENIED, E_ACCESSDENIED},
                                                  {E_CANCELLED, E_ABORT}};
  for (const auto& [failure, expected] : failures) {
    test_http_server server;
    orvelle::test::DebugCapture log;
    auto stream =
        make<pattern_stream>(pattern_stream::options{200000, 10000, false, 150000, failure});
    outcome r = send(
        make_request(HttpMethod::Post(), server.url("/up"), {}, com_ptr<IInputStream>(stream)));
    EXPECT_EQ(r.error, expected);
    EXPECT_FALSE(r.response);
    ASSERT_TRUE(server.wait_for_finished(1));
    const std::vector<received_request> got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    // The server saw the body cut off, never a complete shorter one.
    EXPECT_FALSE(got[0].complete);
    // Fifteen pieces of 10000 at most can reach the server, since the sixteenth read fails. Fewer
    // may arrive, because the exchange is cut off.
    EXPECT_LE(got[0].body.size(), 150000u);
    EXPECT_TRUE(got[0].body == pattern(got[0].body.size()));
    EXPECT_NE(log.text().find("request body"), std::string::npos) << log.text();
  }
}

TEST(HttpClient, StatusAndBodyCases) {
  // Holds sequences of two, three and four bytes and the byte FF, which is never valid UTF-8 and
  // has to come out as U+FFFD without spoiling the text after it.
  const std::string utf8_text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xFF end";
  struct {
    int status;
    std::string body;
    bool success;
    std::u16string expected;
  } cases[] = {
      {200, "", true, u""},
      {404, "{\"error\":\"no such context\"}", false, u"{\"error\":\"no such context\"}"},
      {500, "", false, u""},
      {200, utf8_text, true, u"caf\u00e9 \u20ac \U0001F600 \uFFFD end"},
      {302, "moved", false, u"moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    test_http_server server([&](const received_request&) {
      reply rep;
      rep.status = c.status;
      rep.reason = "Whatever Reason";
      rep.body = c.body;
      return rep;
    });
    outcome r = send(make_request(HttpMethod::Get(), server.url("/x")));
    ASSERT_EQ(r.error, S_OK);
    EXPECT_EQ(status_of(r.response), c.status);
    // Starts as the opposite of the expected value, so the check fails if the call leaves it
    // alone.
    bool success = !c.success;
    ASSERT_EQ(r.response->get_IsSuccessStatusCode(&success), S_OK);
    EXPECT_EQ(success, c.success);
    hstring reason;
    ASSERT_EQ(r.response->get_ReasonPhrase(reason.put()), S_OK);
    EXPECT_EQ(reason.to_utf8(), "Whatever Reason");
    EXPECT_EQ(body_of(r.response), c.expected);
  }
}

// A 307 asks for the same method and body at the new address, so following it would carry the
// token header and the upload to another server. The second server exists only to show that nobody
// connects to it.
TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  test_http_server elsewhere;
  test_http_server server([&](const received_request&) {
    reply rep;
    rep.status = 307;
    rep.reason = "Temporary Redirect";
    rep.headers = {{"Location", elsewhere.url("/stolen")}};
    return rep;
  });
  outcome r = send(make_request(HttpMethod::Post(), server.url("/up"), {{"x-kel-token", "secret"}},
                                make<pattern_stream>(pattern_stream::options{1000})));
  ASSERT_EQ(r.error, S_OK);
  EXPECT_EQ(status_of(r.response), 307);
  EXPECT_EQ(elsewhere.connections(), 0);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(HttpClient, ResponseBodyAboveTheLimitFailsReading) {
  struct {
    size_t size;
    HRESULT read_error;
  } cases[] = {{http::max_response_body, S_OK}, {http::max_response_body + 1, E_BOUNDS}};
  // The limit is inclusive: a body of exactly max_response_body bytes is read and one byte more
  // fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string big(c.size, 'a');
    test_http_server server([&](const received_request&) {
      reply rep;
      rep.body = big;
      return rep;
    });
    outcome r = send(make_request(HttpMethod::Get(), server.url("/big")));
    // The send still succeeds with its status; only reading the content reports the size.
    ASSERT_EQ(r.error, S_OK);
    EXPECT_EQ(status_of(r.response), 200);
    HRESULT error = E_FAIL;
    const std::u16string body = body_of(r.response, &error);
    EXPECT_EQ(error, c.read_error);
    // A body above the limit gives no text at all, not a shortened one.
    EXPECT_EQ(body.size(), c.read_error == S_OK ? c.size : 0u);
  }
}

TEST(HttpClient, ConnectionsAreReusedAcrossClients) {
  test_http_server server;
  for (int i = 0; i < 3; ++i) {
    outcome r = send(make_request(HttpMethod::Post(), server.url("/up"), {},
                                  make<pattern_stream>(pattern_stream::options{5000, 1000})));
    ASSERT_EQ(r.error, S_OK);
  }
  // Every start() makes its own client, so one connection for three uploads means that idle
  // connections are kept outside the clients.
  EXPECT_EQ(server.connections(), 1);
  const std::vector<received_request> got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& q : got) EXPECT_EQ(q.connection, 1);
}

TEST(HttpClient, SendFailures) {
  orvelle::test::DebugCapture log;
  const int port = closed_port();
  outcome refused =
      send(make_request(HttpMethod::Get(), "http://127.0.0.1:" + std::to_string(port) + "/x"));
  // A refused connection and one that is dropped after the request, tested below, have different
  // codes, so a caller can tell whether the server was ever reached.
  EXPECT_EQ(refused.error, http::E_HTTP_CANNOT_CONNECT);
  EXPECT_FALSE(refused.response);
  EXPECT_NE(log.text().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << log.text();

  // A server that closes the connection without a word.
  test_http_server closing([](const received_request&) { return reply::of(reply::close); });
  outcome dropped = send(make_request(HttpMethod::Get(), closing.url("/x?context=hidden")));
  EXPECT_EQ(dropped.error, http::E_HTTP_CONNECTION_ABORTED);
  // Only scheme, host and port are logged: a query may carry an upload context.
  EXPECT_EQ(log.text().find("hidden"), std::string::npos) << log.text();
}

TEST(HttpClient, StallTimeOutIsASendFailure) {
  test_http_server silent([](const received_request&) { return reply::of(reply::silent); });
  com_ptr<IHttpSendOperation> op;
  {
    // The variable is set only while start() runs, so the send must pick up its limit before
    // SendRequestAsync returns. The same holds for the other time-out tests.
    scoped_env stall("ORVELLE_HTTP_STALL_TIMEOUT_S", "1");
    op = start(make_request(HttpMethod::Get(), silent.url("/x")));
  }
  const auto t0 = std::chrono::steady_clock::now();
  outcome r = finish(op);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.error, http::E_HTTP_TIMEOUT);
  EXPECT_LT(waited, 10s);  // a no-hang guard only
}

TEST(HttpClient, ConnectTimeOutIsASendFailure) {
  // A listener whose accept queue is full: the kernel drops further connection attempts,
  // so connecting hangs until the time-out.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  // Four attempts are more than a queue of length 0 takes. The sockets do not block, so connect
  // returns at once and the test does not hang on its own fillers.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the kernel time to settle the fillers in the queue before the real attempt.
  std::this_thread::sleep_for(50ms);
  com_ptr<IHttpSendOperation> op;
  {
    scoped_env connect("ORVELLE_HTTP_CONNECT_TIMEOUT_S", "1");
    op = start(make_request(HttpMethod::Get(),
                            "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"));
  }
  const auto t0 = std::chrono::steady_clock::now();
  outcome r = finish(op);
  EXPECT_EQ(r.error, http::E_HTTP_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // a no-hang guard only
  // Closed only after the send has ended, so that the queue stays full for the whole attempt.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(HttpClient, ABodyThatNeverComesIsBounded) {
  test_http_server server;
  // The stall time-out covers a body read that never completes; the read is cancelled.
  {
    auto stream = make<stuck_stream>();
    com_ptr<IHttpSendOperation> op;
    {
      scoped_env stall("ORVELLE_HTTP_STALL_TIMEOUT_S", "1");
      op = start(
          make_request(HttpMethod::Post(), server.url("/up"), {}, com_ptr<IInputStream>(stream)));
    }
    outcome r = finish(op);
    EXPECT_EQ(r.error, http::E_HTTP_TIMEOUT);
    // Checked without waiting: by the time the time-out is reported, the read must already have
    // been told to stop.
    EXPECT_TRUE(stream->read_cancelled());
  }
  // And so does Cancel.
  {
    auto stream = make<stuck_stream>();
    com_ptr<IHttpSendOperation> op = start(
        make_request(HttpMethod::Post(), server.url("/up"), {}, com_ptr<IInputStream>(stream)));
    // Lets the exchange get as far as its first body read, so that there is a read to cancel.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(op.as<IAsyncInfo>()->Cancel(), S_OK);
    // Waits on the task directly and not through finish(), because the exception type matters
    // here: a cancel must arrive as hresult_canceled. Any other exception escapes and fails the
    // test.
    try {
      create_task(op).get();
      ADD_FAILURE() << "completed";
    } catch (const hresult_canceled&) {
    }
    // After a cancel the send may end before the word reaches the body read, so this polls for up
    // to 200 x 5 ms = 1 s.
    for (int i = 0; i < 200 && !stream->read_cancelled(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(stream->read_cancelled());
  }
  ASSERT_TRUE(server.wait_for_finished(2));
  for (const auto& q : server.requests()) EXPECT_FALSE(q.complete);
}

TEST(HttpClient, ABufferAReadStillWritesIsNotHandedToTheNextExchange) {
  // The engine keeps the read buffers of an ended exchange for the next one; a buffer whose
  // read outlived a cancel must not be among them, or the late read would write into the next
  // body while it is sent.
  test_http_server server;
  // One piece long with its length announced, so a single read fills it; that read goes on writing
  // 0xEE for 600 ms.
  com_ptr<IHttpSendOperation> first = start(make_request(
      HttpMethod::Post(), server.url("/a"), {},
      make<caller_buffer_stream>(http::body_piece, 0ms, 0xEE, 600ms), http::body_piece));
  std::this_thread::sleep_for(50ms);  // its read is under way, writing its buffer over and over
  ASSERT_EQ(first.as<IAsyncInfo>()->Cancel(), S_OK);
  EXPECT_EQ(finish(first).error, E_CANCELLED);

  // Sent while that read still writes: none of its bytes may show.
  const size_t total = 16 * size_t{http::body_piece};
  outcome r =
      send(make_request(HttpMethod::Post(), server.url("/b"), {},
                        make<caller_buffer_stream>(total, 10ms), static_cast<int64_t>(total)));
  ASSERT_EQ(r.error, S_OK);
  ASSERT_TRUE(server.wait_for_finished(2));
  const std::vector<received_request> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  // The whole body is compared, since looking for 0xEE would prove nothing: the pattern contains
  // that value itself.
  EXPECT_TRUE(got[1].complete);
  EXPECT_TRUE(got[1].body == pattern(total)) << "the next body was overwritten";
}

TEST(HttpClient, CancelEndsASilentExchangeAtOnce) {
  test_http_server silent([](const received_request&) { return reply::of(reply::silent); });
  std::vector<double> latencies_ms;
  for (int i = 0; i < 5; ++i) {
    com_ptr<IHttpSendOperation> op = start(make_request(HttpMethod::Get(), silent.url("/x")));
    // Waits until the server has the request, so that the cancel hits an exchange that is waiting
    // for its response and not one still connecting.
    ASSERT_TRUE(silent.wait_for_requests(static_cast<size_t>(i) + 1));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto handler = make_delegate<
        AsyncOperationWithProgressCompletedHandler<IHttpResponseMessage*, HttpProgress>>(
        [ended](IHttpSendOperation*, AsyncStatus status) {
          EXPECT_EQ(status, AsyncStatus::Canceled);
          ended->store(true);
        });
    ASSERT_EQ(op->put_Completed(handler.get()), S_OK);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(op.as<IAsyncInfo>()->Cancel(), S_OK);
    // A short sleep between checks, because it adds directly to the latency that is measured.
    while (!ended->load() && std::chrono::steady_clock::now() - t0 < 5s)
      std::this_thread::sleep_for(100us);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(ended->load());
    EXPECT_LT(took, 2s);  // a no-hang guard only; the median is printed below
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    AsyncStatus status = AsyncStatus::Started;
    ASSERT_EQ(op.as<IAsyncInfo>()->get_Status(&status), S_OK);
    EXPECT_EQ(status, AsyncStatus::Canceled);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // With five sorted values the index is 5 / 2 = 2, the middle one.
  std::printf("cancel latency median %.2f ms (of %zu)\n", latencies_ms[latencies_ms.size() / 2],
              latencies_ms.size());
  // Each cancelled exchange dropped its connection.
  EXPECT_EQ(silent.connections(), 5);
}

TEST(HttpClient, ConcurrentExchanges) {
  test_http_server server([](const received_request& q) {
    reply rep;
    rep.body = std::to_string(q.body.size());
    return rep;
  });
  // Each body has its own size, from 100000 to 100007 bytes, and the server answers with the size
  // it received. A response that went to the wrong operation would show as a wrong number.
  constexpr int n = 8;
  std::vector<com_ptr<IHttpSendOperation>> ops;
  for (int i = 0; i < n; ++i)
    ops.push_back(start(make_request(
        HttpMethod::Put(), server.url("/p" + std::to_string(i)), {},
        make<pattern_stream>(pattern_stream::options{static_cast<size_t>(100000 + i), 9000}))));
  // The operations may finish in any order; waiting for them by index only fixes the order of the
  // checks.
  for (int i = 0; i < n; ++i) {
    outcome r = finish(ops[i]);
    ASSERT_EQ(r.error, S_OK);
    EXPECT_EQ(to_utf8(body_of(r.response)), std::to_string(100000 + i));
  }
  for (const auto& q : server.requests()) {
    EXPECT_TRUE(q.complete);
    EXPECT_TRUE(q.body == pattern(q.body.size()));
  }
}

TEST(HttpStreamContent, ReadAsStringReadsTheStreamToItsEnd) {
  // The pattern holds every byte value, so much of it is not valid UTF-8. The expected text goes
  // through to_utf16, so the content has to replace bad bytes in the same way, across pieces of
  // 3000 bytes as well.
  const std::string text = pattern(200000);
  com_ptr<IHttpContent> content = HttpStreamContent::CreateFromInputStream(
      make<pattern_stream>(pattern_stream::options{text.size(), 3000}).get());
  // Both start at values that would be wrong, so the checks show that an unknown length is
  // reported as false and 0.
  bool known = true;
  uint64_t length = 1;
  ASSERT_EQ(content->TryComputeLength(&length, &known), S_OK);
  EXPECT_FALSE(known);
  EXPECT_EQ(length, 0u);
  // The stream is empty, yet the content reports 42: the announced length is passed on as given
  // and is not compared with the stream at this point. The mismatch shows up when the body is
  // sent.
  com_ptr<IHttpContent> sized = HttpStreamContent::CreateFromInputStream(
      make<pattern_stream>(pattern_stream::options{}).get(), 42);
  ASSERT_EQ(sized->TryComputeLength(&length, &known), S_OK);
  EXPECT_TRUE(known);
  EXPECT_EQ(length, 42u);
  com_ptr<IAsyncOperationWithProgress<HSTRING, uint64_t>> op;
  ASSERT_EQ(content->ReadAsStringAsync(op.put()), S_OK);
  EXPECT_EQ(std::u16string(create_task(op).get().view()), to_utf16(text));
  EXPECT_THROW(HttpStreamContent::CreateFromInputStream(nullptr), hresult_error);
}

// A TLS listener on 127.0.0.1 with a certificate made on the spot, which no trusted root
// vouches for. Serves one connection; records whether a request ever arrived.
class untrusted_tls_server {
 public:
  untrusted_tls_server() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from 0, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid from now for 3600 seconds, so an expired date cannot be the reason the client refuses
    // it.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same and the certificate is signed with its own key, so no chain
    // leads to a root the client knows.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and the key, so the local ones can
    // go.
    X509_free(cert);
    EVP_PKEY_free(key);

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses the context and the listener.
    thread_ = std::thread([this] { serve(); });
  }
  ~untrusted_tls_server() {
    // The join comes first, since the thread still uses the listener and the context. It cannot
    // wait forever: serve() gives up after 10 s without a connection, and each receive is limited
    // to 5 s.
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  bool handshake_done() const { return handshake_done_; }
  bool request_seen() const { return request_seen_; }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      handshake_done_ = true;
      char buf[256];
      // Counts only data sent after the handshake. The request carries a token in a header, so a
      // single byte read here would mean the client had spoken before refusing the certificate.
      if (SSL_read(ssl, buf, sizeof buf) > 0) request_seen_ = true;
    }
    SSL_free(ssl);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> handshake_done_{false}, request_seen_{false};
  std::thread thread_;
};

TEST(HttpClient, HttpsRefusesACertificateNoTrustedRootSigned) {
  untrusted_tls_server server;
  outcome r = send(make_request(HttpMethod::Get(),
                                "https://127.0.0.1:" + std::to_string(server.port()) + "/",
                                {{"x-kel-token", "secret"}}));
  EXPECT_EQ(r.error, http::E_HTTP_SECURE_FAILURE);
  EXPECT_FALSE(r.response);
  EXPECT_FALSE(server.request_seen());
}

TEST(HttpClient, RequestsThatCannotBeSent) {
  // Both failures come straight from SendRequestAsync as return codes; no operation has to be
  // waited for.
  com_ptr<IHttpSendOperation> op;
  // No address.
  EXPECT_EQ(make_client()->SendRequestAsync(HttpRequestMessage::Create().get(), op.put()),
            E_INVALIDARG);
  // A closed client.
  com_ptr<IHttpClient> client = make_client();
  // The address in the request is valid, so the closed client is the only reason left for the
  // refusal.
  ASSERT_EQ(client.as<IClosable>()->Close(), S_OK);
  EXPECT_EQ(client->SendRequestAsync(make_request(HttpMethod::Get(), "http://127.0.0.1/").get(),
                                     op.put()),
            RO_E_CLOSED);
}

}  // namespace
