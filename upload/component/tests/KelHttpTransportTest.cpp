// The HTTP transport and the request body stream against a small scripted HTTP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpRequestImpl.h"
#include "KelHttpRequestFactory.h"
#include "KelHttpRequestInfo.h"
#include "KelHttpRequestResult.h"
#include "KelUploadInputStream.h"
#include "orvelle/memory.h"
#include "platform/buffer.h"
#include "platform/task.h"

using namespace OrvelleKel;

namespace {

// Accepts connections on 127.0.0.1, reads one request from each (head, then a chunked or
// sized body) and answers with the scripted status and body, or, when holding, with nothing
// until the client goes away.
class ScriptedServer final {
 public:
  // A request whose client goes away in mid-body is stored too, with the bytes that came and
  // bodyComplete still false, so a test can tell a cut body from a whole one.
  struct Request {
    std::string head;
    std::string body;
    bool bodyComplete = false;  // a sized body read whole, or the last chunk seen
  };

  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it back
  // into port_ for Url. The thread starts last, because Serve polls listener_ as soon as it runs.
  ScriptedServer(int status, std::string body, bool hold = false)
      : status_(status), responseBody_(std::move(body)), hold_(hold) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The flag has to be set before the join: Serve and Fill look at it between polls of at most 50
  // ms, so even a held connection lets the thread finish. The listener is closed once the thread
  // that polls it has ended.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }

  std::string Url(const std::string& path = "/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Counts accepted connections, whether or not a request followed, so 0 shows that the client did
  // not even connect.
  int Connections() const { return connections_.load(); }
  // The requests read whole so far, after waiting (a while) for `atLeast` of them.
  std::vector<Request> Requests(size_t atLeast = 1) {
    // A timeout is not reported: the copy then holds fewer than `atLeast` entries, which is why
    // callers assert the size before indexing.
    std::unique_lock<std::mutex> hold(m_);
    arrived_.wait_for(hold, std::chrono::seconds(10), [&] { return requests_.size() >= atLeast; });
    return requests_;
  }
  // Waits until a request head has arrived.
  bool WaitForRequest() {
    // heads_ goes up before the body is read, so this can return while the body is still on its
    // way and before an answer is written.
    std::unique_lock<std::mutex> hold(m_);
    return arrived_.wait_for(hold, std::chrono::seconds(10), [this] { return heads_ > 0; });
  }

 private:
  // Reads more bytes into `data`; false when the peer closed or the server stops.
  bool Fill(int fd, std::string& data) {
    while (!stop_) {
      // Polling in 50 ms slices instead of blocking in read keeps the loop coming back to stop_;
      // without that, a silent client would block the destructor's join.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  // Connections are handled one after another on this one thread, so a held one keeps later ones
  // waiting until its client leaves or the server stops.
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      Handle(fd);
      close(fd);
    }
  }

  // `data` carries over whatever arrived beyond the part being parsed: bytes of the body often
  // come in the same read as the head, and the body code below starts from them before it reads
  // more.
  void Handle(int fd) {
    std::string data;
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(fd, data)) return;
    Request request;
    request.head = data.substr(0, end + 4);
    data.erase(0, end + 4);
    {
      // Announced before the body is read, so that WaitForRequest can let a test act while the
      // exchange is still open.
      std::lock_guard<std::mutex> hold(m_);
      ++heads_;
      arrived_.notify_all();
    }
    // Header names are case-insensitive, so the searches below use a lowered copy; request.head
    // keeps the bytes as sent for the tests that compare them.
    std::string lower = request.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool alive = true;
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t line;
        while (alive && (line = data.find("\r\n")) == std::string::npos) alive = Fill(fd, data);
        if (!alive) break;
        // The chunk size is hexadecimal and `line` is the length of its digits. For
        // "5\r\nhello\r\n", line is 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes must be there; the
        // body takes 5 from offset 3 and all 10 are erased. The last chunk, "0\r\n\r\n", needs 5
        // bytes and sets bodyComplete.
        const size_t size = std::stoul(data.substr(0, line), nullptr, 16);
        while (alive && data.size() < line + 2 + size + 2) alive = Fill(fd, data);
        if (!alive) break;
        if (size == 0) {
          request.bodyComplete = true;
          break;
        }
        request.body += data.substr(line + 2, size);
        data.erase(0, line + 2 + size + 2);
      }
    } else {
      // The searched text is 16 characters long, hence at + 16 for the number. Without the header
      // the size is 0, so a plain GET counts as complete with an empty body.
      const size_t at = lower.find("content-length: ");
      const size_t size = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 16));
      while (alive && data.size() < size) alive = Fill(fd, data);
      // When the client left early, substr takes what there is, fewer than `size` bytes, and
      // `alive` is false.
      request.body = data.substr(0, size);
      request.bodyComplete = alive;
    }
    {
      // Stored before the answer is written, so a client that has received its response finds its
      // request already in the list.
      std::lock_guard<std::mutex> hold(m_);
      requests_.push_back(request);
      arrived_.notify_all();
    }
    if (!alive) return;
    // Holding reads and drops further bytes until Fill returns false, which happens when the
    // client closes, the read fails or the server stops. No answer is written on this path.
    if (hold_) {
      while (Fill(fd, data)) {
      }
      return;
    }
    // Serve closes the socket after this one answer, so the response announces it with
    // "Connection: close"; the length tells the client where the body ends.
    const std::string response = "HTTP/1.1 " + std::to_string(status_) + " Scripted\r\n" +
                                 "Content-Length: " + std::to_string(responseBody_.size()) +
                                 "\r\nConnection: close\r\n\r\n" + responseBody_;
    [[maybe_unused]] const ssize_t n = write(fd, response.data(), response.size());
  }

  const int status_;
  const std::string responseBody_;
  const bool hold_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Guards heads_ and requests_, which the server thread writes and the test thread reads. The
  // const fields above need no lock, and stop_ and connections_ are atomic.
  std::mutex m_;
  std::condition_variable arrived_;
  int heads_ = 0;
  std::vector<Request> requests_;
  std::thread thread_;
};

// An in-memory body that fails once `failAt` bytes were read (never, by default).
class MemoryStream final : public kel_upload::IKelUploadStream {
 public:
  // failAt >= 0: reads from that position on fail. size >= 0: GetSize says that instead of
  // the true size.
  explicit MemoryStream(std::string bytes, int64_t failAt = -1, int64_t size = -1)
      : bytes_(std::move(bytes)), failAt_(failAt), size_(size) {}
  int Open() override { return 0; }
  void Close() override {}
  // The failure is checked against the position where a read starts, so a read that begins before
  // failAt goes through whole even if it crosses it. At the end of the bytes the result is 0: over
  // 25 bytes, reads of 10 return 10, 10, 5 and then 0.
  int64_t Read(void* buffer, int64_t count) override {
    ++reads_;
    if (failAt_ >= 0 && position_ >= failAt_) return -1;
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(bytes_.size()) - position_);
    std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Seek(int64_t position) override { return position_ = position; }
  int64_t GetSize() override { return size_ >= 0 ? size_ : static_cast<int64_t>(bytes_.size()); }
  int64_t GetLastError() override { return 0; }
  // Counts failing reads as well, since it goes up before the failure check; 0 therefore means
  // that the body was never touched.
  std::atomic<int> reads_{0};

 private:
  std::string bytes_;
  int64_t failAt_;
  int64_t size_;
  int64_t position_ = 0;
};

// Gives the same bytes on every call: they start 0, 16, 32, 49, and the sequence repeats after
// 2048 bytes. Because neighbours differ, shifted or swapped pieces show up in a comparison.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131) >> 3);
  return s;
}

// An HTTP error is still a completed exchange, so Execute returns 0 in every row. The transport
// code is -1 just for the 500 without a body; the 503 with a body and the 200 without one both
// give 0.
TEST(HttpRequestImpl, HandsStatusAndBodyToTheEngine) {
  const struct {
    int status;
    std::string body;
    int32_t code;
  } cases[] = {
      {200, "", 0},
      {200, "{\"offset\":5}", 0},
      {404, "not here", 0},
      {500, "", -1},
      {503, "busy", 0},
      {200, "caf\xC3\xA9 \xE5\x90\x8D \xF0\x9F\x8E\xB5", 0},  // UTF-8 reaches the engine intact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedServer server(c.status, c.body);
    HttpRequestImpl request(nullptr, {}, "GET", server.Url());
    EXPECT_EQ(request.Execute(), 0);
    EXPECT_EQ(request.TransportCode(), c.code);
    EXPECT_EQ(request.StatusCode(), c.status);
    EXPECT_EQ(request.Body(), c.body);
  }
}

TEST(HttpRequestImpl, SendsMethodHeadersAndBodyAsAsked) {
  const std::string payload = Pattern(300000);
  const struct {
    const char* method;
    const char* requestLine;
    bool body;
  } cases[] = {
      {"POST", "POST /x HTTP/1.1", true},
      {"PUT", "PUT /x HTTP/1.1", true},
      {"post", "GET /x HTTP/1.1", false},  // methods are matched exactly
      {"GET", "GET /x HTTP/1.1", false},   // a GET never carries the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ScriptedServer server(200, "ok");
    MemoryStream stream(payload);
    // The headers are listed in reverse on purpose: the map sorts them, and the check below
    // expects x-a-first ahead of x-b-second. The stream is passed for GET as well, to show that it
    // goes unread there.
    HttpRequestImpl request(&stream, {{"x-b-second", "2"}, {"x-a-first", "1"}}, c.method,
                            server.Url());
    ASSERT_EQ(request.Execute(), 0);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0].head;
    // rfind with position 0 can match at the very start alone, so this is a prefix test of the
    // request line.
    EXPECT_EQ(head.rfind(c.requestLine, 0), 0u) << head;
    const size_t first = head.find("x-a-first: 1\r\n");
    const size_t second = head.find("x-b-second: 2\r\n");
    ASSERT_NE(first, std::string::npos) << head;
    ASSERT_NE(second, std::string::npos) << head;
    EXPECT_LT(first, second);  // in the map's key order
    EXPECT_EQ(requests[0].body, c.body ? payload : "");
    EXPECT_TRUE(requests[0].bodyComplete);
    if (c.body) {
      // The part's length is known: sent with it, not chunked, and without waiting for a
      // 100 Continue.
      EXPECT_NE(head.find("Content-Length: 300000\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
      EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
    }
    // An empty body at the server would not by itself show that the source was left alone, so the
    // read count is checked too.
    if (!c.body) {
      EXPECT_EQ(stream.reads_.load(), 0);
    }
  }
}

TEST(HttpRequestImpl, FailedOrShortBodyReadAbortsTheExchange) {
  // A body larger than the transport's pieces, so that it takes several reads.
  const int64_t total = 3 << 20;
  // The total is 3145728 bytes. In the first row, reads starting at 1572864 or later fail; in the
  // second, GetSize promises 3146728, so the source runs dry 1000 bytes early without reporting an
  // error.
  const struct {
    const char* name;
    int64_t failAt;
    int64_t size;
  } cases[] = {
      {"a read fails", total / 2, -1},
      {"the source ends before its size", -1, total + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(200, "ok");
    MemoryStream stream(Pattern(static_cast<size_t>(total)), c.failAt, c.size);
    HttpRequestImpl request(&stream, {}, "POST", server.Url());
    EXPECT_EQ(request.Execute(), -3);
    EXPECT_EQ(request.TransportCode(), -2);
    EXPECT_EQ(request.StatusCode(), 0);
    // The server may notice the dropped connection a little after Execute returns, so Requests
    // waits here for the cut request to be stored.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].bodyComplete) << "a shortened body was ended as if complete";
    EXPECT_LE(requests[0].body.size(), static_cast<size_t>(total));
  }
}

TEST(HttpRequestImpl, UnreachableHostFailsWithoutResponse) {
  // A port that was just free: nothing listens there.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  // The socket never listened and is closed before the request is made, so a connection to its
  // port is refused.
  close(probe);
  HttpRequestImpl request(nullptr, {}, "GET",
                          "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
  EXPECT_EQ(request.Execute(), -3);
  EXPECT_EQ(request.TransportCode(), -2);
  EXPECT_EQ(request.StatusCode(), 0);
  EXPECT_EQ(request.Body(), "");
}

TEST(HttpRequestImpl, ReservedInvalidDomainEndsAtOnceWithoutAResponse) {
  // The rows cover a subdomain, the bare name in capitals, and mixed case with a port, path and
  // query. The result differs from an unreachable host: Execute returns 0 with transport code -1,
  // where that one gives -3 and -2.
  for (const char* url : {"http://lbs.kel.invalid/lbs", "http://INVALID/lbs",
                          "http://a.b.Invalid:8080/h/0/x?offset=0"}) {
    HttpRequestImpl request(nullptr, {}, "GET", url);
    EXPECT_EQ(request.Execute(), 0) << url;
    EXPECT_EQ(request.TransportCode(), -1);
    EXPECT_EQ(request.StatusCode(), 0);
  }
}

// The server never answers, so the cancel is what ends Execute. The cancelling thread first waits
// for the request head, which places the cancel after sending has begun. A cancel leaves the
// transport code at 0, unlike the failures above.
TEST(HttpRequestImpl, CancelDuringTheWaitEndsTheExchange) {
  ScriptedServer server(200, "", /*hold=*/true);
  MemoryStream stream(Pattern(1000));
  HttpRequestImpl request(&stream, {}, "POST", server.Url());
  std::thread canceller([&] {
    ASSERT_TRUE(server.WaitForRequest());
    request.Cancel();
  });
  EXPECT_EQ(request.Execute(), -1);
  canceller.join();
  EXPECT_EQ(request.TransportCode(), 0);
}

TEST(HttpRequestImpl, CancelBeforeExecuteSendsNothing) {
  ScriptedServer server(200, "ok");
  MemoryStream stream(Pattern(1000));
  // The request is created from pointers to info, result and stream, so these are declared before
  // it and outlive it.
  kel_upload::KelHttpRequestInfo info(server.Url(), "POST", {{"x-kel-token", "t"}}, &stream);
  kel_upload::KelHttpRequestResult result;
  KelHttpRequestFactory factory;
  kel_upload::IKelHttpRequest* request = factory.CreateRequest(&info, &result);
  ASSERT_NE(request, nullptr);
  request->Cancel();
  EXPECT_EQ(request->Execute(), -1);
  factory.DestroyRequest(request);
  factory.DestroyRequest(nullptr);
  EXPECT_EQ(result.GetErrorCode(), 0);
  EXPECT_EQ(result.GetStatusCode(), 0);
  // The server can take up to one 50 ms poll to accept and count a connection; the pause gives a
  // late one time to show before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_EQ(stream.reads_.load(), 0);
}

TEST(HttpRequestImpl, RefusesHeadersAndUrlsThatWouldChangeTheRequest) {
  ScriptedServer server(200, "ok");
  // In turn: a line break in a header value that would start a second header, a space in a header
  // name, a space in the URL, a line break in the URL that would add a header, and a scheme other
  // than HTTP.
  const struct {
    std::map<std::string, std::string> headers;
    std::string url;
  } cases[] = {
      {{{"x-kel-token", "t\r\nx-evil: 1"}}, server.Url()},
      {{{"x-kel token", "t"}}, server.Url()},
      {{}, server.Url("/x?context=a b")},
      {{}, server.Url("/x\r\nHost: elsewhere")},
      {{}, "file:///etc/passwd"},
  };
  // Refused as a transport that could not set itself up, by value: nothing is raised to the
  // engine and nothing is sent.
  for (const auto& c : cases) {
    HttpRequestImpl request(nullptr, c.headers, "GET", c.url);
    EXPECT_EQ(request.Execute(), kel_upload::TransportSetupFailed) << c.url;
    EXPECT_EQ(request.TransportCode(), kel_upload::ResponseMissing) << c.url;
    EXPECT_EQ(request.StatusCode(), 0) << c.url;
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST(KelHttpRequestImpl, WritesTheOutcomeIntoTheEnginesResult) {
  ScriptedServer server(404, "gone");
  kel_upload::KelHttpRequestInfo info(server.Url(), "GET", {}, nullptr);
  kel_upload::KelHttpRequestResult result;
  KelHttpRequestFactory factory;
  kel_upload::IKelHttpRequest* request = factory.CreateRequest(&info, &result);
  EXPECT_EQ(request->Execute(), 0);
  // The request is destroyed before the result is looked at, so the status and body must have been
  // handed over to `result` by then.
  factory.DestroyRequest(request);
  EXPECT_EQ(result.GetErrorCode(), 0);
  EXPECT_EQ(result.GetStatusCode(), 404);
  EXPECT_EQ(result.GetBody(), "gone");
}

// Runs one read of the stream to its end.
struct ReadOutcome {
  // Stays Started when ReadAsync itself refuses the read, because no operation exists to ask. A
  // read that was accepted and then failed shows Error instead.
  AsyncStatus status = AsyncStatus::Started;
  HRESULT error = S_OK;
  std::string bytes;
};

ReadOutcome ReadOnce(IInputStream* stream, uint32_t count) {
  auto buffer = orvelle::make<orvelle::ByteBuffer>(16);
  orvelle::com_ptr<IAsyncOperationWithProgress<IBuffer*, uint32_t>> op;
  ReadOutcome outcome;
  outcome.error = stream->ReadAsync(buffer.get(), count, InputStreamOptions::None, op.put());
  if (FAILED(outcome.error)) return outcome;
  orvelle::com_ptr<IAsyncInfo> info = op.as<IAsyncInfo>();
  // get() blocks until the operation ends and throws if it failed. The exception is dropped
  // because the status and error code are taken from the operation itself just below, for success
  // and failure alike.
  try {
    orvelle::com_ptr<IBuffer> out = orvelle::create_task(op).get();
    // Length and bytes come from the buffer the operation returns, not from the one passed in.
    const uint32_t n = orvelle::buffer_length(out.get());
    outcome.bytes.assign(reinterpret_cast<const char*>(orvelle::buffer_bytes(out.get())), n);
  } catch (const orvelle::hresult_error&) {
  }
  info->get_Status(&outcome.status);
  info->get_ErrorCode(&outcome.error);
  return outcome;
}

TEST(KelUploadInputStream, ReadsTheSourceInPiecesAndEndsWithAnEmptyBuffer) {
  auto stream = orvelle::make<KelUploadInputStream>();
  orvelle::com_ptr<IInputStream> input = stream.as<IInputStream>();
  EXPECT_EQ(ReadOnce(input.get(), 10).error, E_POINTER);  // no source yet

  MemoryStream source("abcdefghijklmnopqrstuvwxy");
  stream->SetSource(&source);
  orvelle::com_ptr<IAsyncOperationWithProgress<IBuffer*, uint32_t>> op;
  EXPECT_EQ(input->ReadAsync(nullptr, 10, InputStreamOptions::None, op.put()), E_INVALIDARG);

  // An empty buffer marks the end of the source; the 25 letters need at least three reads of up to
  // 10 before it comes.
  std::string all;
  for (;;) {
    const ReadOutcome outcome = ReadOnce(input.get(), 10);
    ASSERT_EQ(outcome.status, AsyncStatus::Completed);
    if (outcome.bytes.empty()) break;
    EXPECT_LE(outcome.bytes.size(), 10u);
    all += outcome.bytes;
  }
  EXPECT_EQ(all, "abcdefghijklmnopqrstuvwxy");
  // Asking for zero bytes must complete with an empty buffer and leave the source alone, so the
  // source's read count is compared before and after.
  const int readsBefore = source.reads_.load();
  const ReadOutcome none = ReadOnce(input.get(), 0);
  EXPECT_EQ(none.status, AsyncStatus::Completed);
  EXPECT_TRUE(none.bytes.empty());
  EXPECT_EQ(source.reads_.load(), readsBefore);

  uint32_t count = 0;
  GUID* iids = nullptr;
  ASSERT_EQ(stream->GetIids(&count, &iids), S_OK);
  EXPECT_TRUE(iids[0] == __IKelUploadInputStreamPublicNonVirtuals::iid);
  CoTaskMemFree(iids);
  orvelle::hstring name;
  ASSERT_EQ(stream->GetRuntimeClassName(name.put()), S_OK);
  EXPECT_EQ(name.to_utf8(), "OrvelleKel.KelUploadInputStream");

  // SetSource was given the address of a local variable, so the stream is closed while that source
  // still exists.
  EXPECT_EQ(stream->Close(), S_OK);
  EXPECT_EQ(ReadOnce(input.get(), 10).error, RO_E_CLOSED);
}

TEST(KelUploadInputStream, FailedSourceReadFailsTheRead) {
  // The failure comes with the first read or a later one.
  for (const int64_t failAt : {0, 4, 8}) {
    MemoryStream source("abcdefghijkl", failAt);
    auto stream = orvelle::make<KelUploadInputStream>();
    stream->SetSource(&source);
    orvelle::com_ptr<IInputStream> input = stream.as<IInputStream>();
    std::string read;
    ReadOutcome outcome;
    // Reads of 4 bytes reach failAt exactly: 0 fails on the first read, 4 on the second and 8 on
    // the third. Five rounds are enough for these, and the break keeps the failing outcome for the
    // checks below.
    for (int i = 0; i < 5; ++i) {
      outcome = ReadOnce(input.get(), 4);
      if (outcome.status != AsyncStatus::Completed) break;
      read += outcome.bytes;
    }
    EXPECT_EQ(outcome.status, AsyncStatus::Error) << failAt;
    EXPECT_EQ(outcome.error, KelUploadInputStream::kSourceReadFailed);
    EXPECT_EQ(read, std::string("abcdefghijkl").substr(0, static_cast<size_t>(failAt)));
    EXPECT_EQ(stream->Close(), S_OK);
  }
}

// A source whose reads can be held up, to see Close waiting for one.
class GatedStream final : public kel_upload::IKelUploadStream {
 public:
  int Open() override { return 0; }
  void Close() override {}
  // Reads are numbered from 1, and each waits until its number is allowed; allowed_ starts at 1,
  // so the first passes at once. The count is raised and announced before the wait, so
  // WaitForReads can see a read that is still held. One-byte reads return "a", "b", "c" and then
  // nothing.
  int64_t Read(void* buffer, int64_t count) override {
    std::unique_lock<std::mutex> hold(m_);
    const int number = ++reads_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return number <= allowed_; });
    const int64_t n = std::min<int64_t>(count, 3 - position_);
    std::memset(buffer, 'a' + static_cast<int>(position_), static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Seek(int64_t) override { return -1; }
  int64_t GetSize() override { return 3; }
  int64_t GetLastError() override { return 0; }

  // Lets reads up to the `n`th (counting from 1) go through.
  void Allow(int n) {
    // `n` is the highest read number let through, not a number of further reads: Allow(2) after
    // the initial 1 releases one more.
    std::lock_guard<std::mutex> hold(m_);
    allowed_ = n;
    changed_.notify_all();
  }
  bool WaitForReads(int n) {
    std::unique_lock<std::mutex> hold(m_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return reads_ >= n; });
  }
  int Reads() {
    std::lock_guard<std::mutex> hold(m_);
    return reads_;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int allowed_ = 1;
  int reads_ = 0;
  int64_t position_ = 0;
};

TEST(KelUploadInputStream, ReadsOnlyWhenAskedAndCloseWaitsForARead) {
  GatedStream source;
  auto stream = orvelle::make<KelUploadInputStream>();
  stream->SetSource(&source);
  orvelle::com_ptr<IInputStream> input = stream.as<IInputStream>();

  EXPECT_EQ(ReadOnce(input.get(), 1).bytes, "a");
  // Gives a stream that reads ahead time to reveal itself before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(source.Reads(), 1) << "the source was read without a request";

  // A second read, held up in the source: Close waits for it.
  std::string second;
  std::thread reader([&] { second = ReadOnce(input.get(), 1).bytes; });
  // Close must start after the second read has entered the source; if Close came first, that read
  // would be refused with RO_E_CLOSED and nothing would be waited for.
  ASSERT_TRUE(source.WaitForReads(2));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    stream->Close();
    closed = true;
  });
  // The read is still held in the source, so a Close that did not wait would have returned within
  // this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed.load()) << "Close returned while the source was still being read";
  source.Allow(2);
  // The reader thread writes `second`, so it is compared after both joins. The held read still
  // delivers its byte although Close was already waiting.
  closer.join();
  reader.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(second, "b");
  EXPECT_EQ(source.Reads(), 2);  // nothing more after Close
  EXPECT_EQ(ReadOnce(input.get(), 1).error, RO_E_CLOSED);
}

}  // namespace
