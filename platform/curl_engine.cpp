#include "platform/curl_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvelle/debug_output.h"
#include "platform/buffer.h"
#include "platform/curl_error.h"
#include "platform/delegate.h"
#include "platform/http_content.h"
#include "platform/http_errors.h"
#include "platform/http_stream_content.h"
#include "platform/thread_pool.h"

namespace orvelle::http {
namespace {

using clock = std::chrono::steady_clock;
using read_operation = IAsyncOperationWithProgress<IBuffer*, uint32_t>;

// A failure while setting a transfer up.
struct setup_failure {
  HRESULT error;
  std::string text;
};

long positive_setting(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return (*end == '\0' && n > 0 && n <= 86400) ? n : fallback;
}

// Runs `fn` on the pool; on the calling thread only if no worker can be had.
void post(std::function<void()> fn) {
  try {
    submit_work(fn);
  } catch (...) {
    fn();
  }
}

class engine;

// How many body pieces an exchange holds at most: the one being sent and those read ahead.
constexpr size_t read_ahead_depth = 4;

// One exchange. The engine thread owns everything but the body-piece block, which the body
// stream's read completions share with it under `m`.
struct transfer : std::enable_shared_from_this<transfer> {
  uint64_t id = 0;
  exchange_request request;
  exchange_callbacks callbacks;
  engine* owner = nullptr;

  // Engine thread only.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool in_multi = false;
  bool paused = false;
  bool connected = false;
  clock::time_point last_activity = clock::now();
  HRESULT abort_error = S_OK;  // why a callback aborted the transfer
  std::string reason;
  std::string body;
  bool too_large = false;
  HttpProgress progress;
  bool progress_dirty = false;
  std::atomic<bool> report_pending{false};

  // The body pieces, shared with read completions: the one being sent and those read ahead
  // of it. While curl sends the front piece the stream's next read is already under way, so
  // the two overlap. Reads are made one after the other; at most read_ahead_depth pieces are
  // held, and each read goes into one of as many read buffers that no held piece uses.
  struct piece_slot {
    com_ptr<IBuffer> buffer;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint32_t pos = 0;
    bool empty() const { return pos >= length; }
  };
  std::mutex m;
  std::deque<piece_slot> pieces;  // in body order; the front one is being sent
  std::vector<com_ptr<ByteBuffer>> read_buffers;
  bool read_pending = false;
  bool waiting_for_piece = false;  // the transfer paused for want of a piece
  bool body_ended = false;
  uint64_t body_read = 0;  // bytes the stream gave so far
  bool finished = false;   // taken out of the engine: no further read starts
  HRESULT read_error = S_OK;
  com_ptr<IAsyncInfo> pending_read;

  // Whether another read may start now (under `m`).
  bool may_read() const {
    return !read_pending && !body_ended && !finished && SUCCEEDED(read_error) &&
           pieces.size() < read_ahead_depth && !length_reached();
  }
  bool length_reached() const {
    return request.body_length >= 0 && body_read >= static_cast<uint64_t>(request.body_length);
  }

  ~transfer() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }

  void touch() { last_activity = clock::now(); }
  void set_stage(HttpProgressStage stage) {
    progress.Stage = stage;
    progress_dirty = true;
  }
};

class engine final : public curl_engine {
 public:
  engine() {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw hresult_error(curl_error_to_hresult(rc));
    multi_ = curl_multi_init();
    if (!multi_) throw hresult_error(E_HTTP_INTERNAL_ERROR);
    // Idle connections kept for reuse, across all hosts.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 16L);
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  uint64_t start(exchange_request request, exchange_callbacks callbacks) override {
    auto t = std::make_shared<transfer>();
    t->request = std::move(request);
    t->callbacks = std::move(callbacks);
    t->owner = this;
    {
      std::lock_guard<std::mutex> lock(m_);
      t->id = next_id_++;
      starting_.push_back(t);
    }
    wake();
    return t->id;
  }

  void cancel(uint64_t id) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      cancels_.push_back(id);
    }
    wake();
  }

  // From a body read's completion: the transfer may go on.
  void resume(uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(m_);
      resumes_.push_back(id);
    }
    wake();
  }

 private:
  void wake() { curl_multi_wakeup(multi_); }

  void run() {
    for (;;) {
      take_commands();
      int running = 0;
      const CURLMcode rc = curl_multi_perform(multi_, &running);
      if (rc != CURLM_OK) fail_all(curl_error_to_hresult(rc), curl_multi_strerror(rc));
      collect_done();
      check_stalls();
      report_progress();
      // Wake at least once a second while exchanges run, for the stall check.
      curl_multi_poll(multi_, nullptr, 0, active_.empty() ? 60000 : 1000, nullptr);
    }
  }

  void take_commands() {
    std::vector<std::shared_ptr<transfer>> starting;
    std::vector<uint64_t> cancels, resumes;
    {
      std::lock_guard<std::mutex> lock(m_);
      starting.swap(starting_);
      cancels.swap(cancels_);
      resumes.swap(resumes_);
    }
    for (auto& t : starting) begin(std::move(t));
    for (uint64_t id : cancels) {
      const auto it = active_.find(id);
      if (it == active_.end()) continue;
      exchange_result r;
      r.error = E_CANCELLED;
      finish(it->second, std::move(r));
    }
    for (uint64_t id : resumes) {
      const auto it = active_.find(id);
      if (it == active_.end() || !it->second->paused) continue;
      it->second->paused = false;
      const CURLcode rc = curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
      if (rc != CURLE_OK) fail(it->second, curl_error_to_hresult(rc), curl_easy_strerror(rc));
    }
  }

  void begin(std::shared_ptr<transfer> t) {
    active_.emplace(t->id, t);
    try {
      configure(*t);
      const CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
      if (rc != CURLM_OK) throw setup_failure{curl_error_to_hresult(rc), curl_multi_strerror(rc)};
      t->in_multi = true;
      t->set_stage(HttpProgressStage::ConnectingToServer);
    } catch (const setup_failure& f) {
      fail(t, f.error, f.text);
    } catch (...) {
      fail(t, to_hresult(), "the exchange could not be set up");
    }
  }

  template <class V>
  static void setopt(CURL* easy, CURLoption option, V value) {
    const CURLcode rc = curl_easy_setopt(easy, option, value);
    if (rc != CURLE_OK) throw setup_failure{curl_error_to_hresult(rc), curl_easy_strerror(rc)};
  }

  void add_header(transfer& t, const std::string& line) {
    curl_slist* next = curl_slist_append(t.headers, line.c_str());
    if (!next) throw std::bad_alloc();
    t.headers = next;
  }

  void configure(transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) throw setup_failure{E_HTTP_INTERNAL_ERROR, "curl_easy_init failed"};
    CURL* e = t.easy;
    const exchange_request& q = t.request;
    setopt(e, CURLOPT_URL, q.url.c_str());
    setopt(e, CURLOPT_PRIVATE, static_cast<void*>(&t));
    setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    // Signals cannot reach the right thread here; the resolver runs on threads of its own.
    setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Only the two schemes a Uri accepts, and never a redirect: a token header must not be
    // sent on to another host, so a 3xx is handed back as the response.
    setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/1.1: a body of known length goes out with Content-Length, any other chunked.
    setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Certificates are checked against the system's trusted roots (libcurl's default bundle).
    setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    setopt(e, CURLOPT_CONNECTTIMEOUT, q.connect_timeout_s);
    setopt(e, CURLOPT_PREREQFUNCTION, &engine::on_connected);
    setopt(e, CURLOPT_PREREQDATA, static_cast<void*>(&t));
    setopt(e, CURLOPT_HEADERFUNCTION, &engine::on_header);
    setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(&t));
    setopt(e, CURLOPT_WRITEFUNCTION, &engine::on_write);
    setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&t));

    // No "Expect: 100-continue": waiting for the interim reply costs a round trip (or a
    // second, with servers that never send one) on every body.
    add_header(t, "Expect:");
    bool has_content_type = false;
    for (const std::string& line : q.header_lines) {
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name == "content-type") has_content_type = true;
      // libcurl drops a field written "Name:"; "Name;" is how it sends an empty value.
      if (colon + 1 >= line.size() || line.find_first_not_of(' ', colon + 1) == std::string::npos)
        add_header(t, line.substr(0, colon) + ";");
      else
        add_header(t, line);
    }

    if (q.body) {
      setopt(e, CURLOPT_UPLOAD, 1L);
      setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(q.body_length));
      // One read callback per body piece instead of one per 64 KiB (libcurl's default), so
      // the pieces are handed over in few large copies and sent in few large writes.
      setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(body_piece));
      setopt(e, CURLOPT_READFUNCTION, &engine::on_read);
      setopt(e, CURLOPT_READDATA, static_cast<void*>(&t));
      setopt(e, CURLOPT_CUSTOMREQUEST, q.method.c_str());
    } else if (q.method == "POST" || q.method == "PUT") {
      // An empty body, announced with Content-Length: 0.
      setopt(e, CURLOPT_POSTFIELDS, "");
      setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      setopt(e, CURLOPT_CUSTOMREQUEST, q.method.c_str());
      if (!has_content_type) add_header(t, "Content-Type:");  // not libcurl's form type
    } else if (q.method == "HEAD") {
      setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      setopt(e, CURLOPT_HTTPGET, 1L);
      if (q.method != "GET") setopt(e, CURLOPT_CUSTOMREQUEST, q.method.c_str());
    }
    setopt(e, CURLOPT_HTTPHEADER, t.headers);
  }

  static int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<transfer*>(user);
    t->connected = true;
    t->touch();
    t->set_stage(HttpProgressStage::SendingHeaders);
    return CURL_PREREQFUNC_OK;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<transfer*>(user);
    const size_t n = size * count;
    t->touch();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // "HTTP/1.1 200 OK": the reason phrase is whatever follows the code.
      t->reason.clear();
      const size_t code = line.find(' ');
      const size_t space = code == std::string_view::npos ? code : line.find(' ', code + 1);
      if (space != std::string_view::npos) t->reason = std::string(line.substr(space + 1));
      t->body.clear();
      t->set_stage(HttpProgressStage::ReceivingHeaders);
    }
    return n;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<transfer*>(user);
    const size_t n = size * count;
    t->touch();
    if (t->body.size() + n > max_response_body) {
      t->too_large = true;
      t->body.clear();
      t->body.shrink_to_fit();
      return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, n);
    t->progress.BytesReceived += n;
    t->set_stage(HttpProgressStage::ReceivingContent);
    return n;
  }

  static size_t on_read(char* out, size_t size, size_t count, void* user) {
    auto* t = static_cast<transfer*>(user);
    const size_t room = size * count;
    // At most two passes: when the first finds no piece it starts a read, and a stream that
    // completes at once is read on the second.
    for (;;) {
      size_t n = 0;
      bool read_next = false;
      const uint8_t* from = nullptr;
      {
        std::lock_guard<std::mutex> lock(t->m);
        if (FAILED(t->read_error)) {
          t->abort_error = t->read_error;
          return CURL_READFUNC_ABORT;
        }
        if (!t->pieces.empty()) {
          const transfer::piece_slot& c = t->pieces.front();
          n = std::min<size_t>(room, c.length - c.pos);
          from = c.bytes + c.pos;
        }
      }
      // Copied without the lock, so that a completion queueing the next piece does not wait
      // for it: only this thread removes pieces, and queueing one at the back of the deque
      // leaves the front one where it is.
      if (n > 0) std::memcpy(out, from, n);
      {
        std::lock_guard<std::mutex> lock(t->m);
        if (n > 0) {
          transfer::piece_slot& c = t->pieces.front();
          c.pos += static_cast<uint32_t>(n);
          if (c.empty()) t->pieces.pop_front();
          t->touch();
          t->progress.BytesSent += n;
          t->set_stage(HttpProgressStage::SendingContent);
        } else if (t->body_ended || t->length_reached()) {
          t->set_stage(HttpProgressStage::WaitingForResponse);
          return 0;
        }
        // A free piece's room means the next read goes on while curl sends what it has.
        read_next = t->may_read();
        if (read_next) {
          t->read_pending = true;
        } else if (n == 0) {
          t->paused = true;
          t->waiting_for_piece = true;  // the read's completion resumes the transfer
          return CURL_READFUNC_PAUSE;
        }
      }
      if (read_next) t->owner->start_read(t->shared_from_this());
      if (n > 0) return n;
    }
  }

  // Starts the body stream's next read; the caller has set `read_pending` for it. Runs on the
  // engine thread or on the thread that ended the previous read.
  void start_read(const std::shared_ptr<transfer>& t) {
    try {
      com_ptr<ByteBuffer> buffer;
      {
        std::lock_guard<std::mutex> lock(t->m);
        // A buffer no held piece uses; at most one per piece that may be held.
        for (const com_ptr<ByteBuffer>& b : t->read_buffers) {
          const bool held =
              std::any_of(t->pieces.begin(), t->pieces.end(),
                          [&](const transfer::piece_slot& p) { return p.buffer.get() == b.get(); });
          if (!held) {
            buffer = b;
            break;
          }
        }
        if (!buffer && t->read_buffers.size() < read_ahead_depth) {
          buffer = t->owner->take_spare_buffer();
          t->read_buffers.push_back(buffer);
        }
      }
      if (!buffer) throw hresult_error(E_UNEXPECTED);  // all held: may_read() prevents it
      check_hresult(buffer->put_Length(0));
      com_ptr<read_operation> op;
      check_hresult(t->request.body->ReadAsync(buffer.get(), body_piece,
                                               InputStreamOptions::Partial, op.put()));
      if (!op) throw hresult_error(E_POINTER);
      com_ptr<IAsyncInfo> info = op.try_as<IAsyncInfo>();
      bool finished;
      {
        std::lock_guard<std::mutex> lock(t->m);
        finished = t->finished;
        if (!finished) t->pending_read = info;
      }
      if (finished) {
        // The exchange ended while the read was being started.
        if (info) info->Cancel();
        std::lock_guard<std::mutex> lock(t->m);
        t->read_pending = false;
        return;
      }
      std::shared_ptr<transfer> keep = t;
      auto handler = make_delegate<AsyncOperationWithProgressCompletedHandler<IBuffer*, uint32_t>>(
          [keep](read_operation* done, AsyncStatus status) {
            keep->owner->piece_arrived(keep, done, status);
          });
      const HRESULT hr = op->put_Completed(handler.get());
      if (FAILED(hr)) {
        if (info) info->Cancel();
        read_failed(t, hr);
      }
    } catch (...) {
      read_failed(t, to_hresult());
    }
  }

  void read_failed(const std::shared_ptr<transfer>& t, HRESULT error) {
    bool wake_transfer;
    {
      std::lock_guard<std::mutex> lock(t->m);
      t->read_pending = false;
      t->pending_read = nullptr;
      t->read_error = error;
      wake_transfer = std::exchange(t->waiting_for_piece, false);
    }
    if (wake_transfer) resume(t->id);
  }

  // On the thread that ended the body read: keeps the piece, starts the next read when there
  // is room for it, and resumes the transfer if it was waiting.
  void piece_arrived(const std::shared_ptr<transfer>& t, read_operation* op, AsyncStatus status) {
    com_ptr<IBuffer> buffer;
    HRESULT error = S_OK;
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (status == AsyncStatus::Completed) {
      error = op->GetResults(buffer.put());
      if (SUCCEEDED(error) && !buffer) error = E_POINTER;
      if (SUCCEEDED(error)) {
        try {
          length = buffer_length(buffer.get());
          bytes = length ? buffer_bytes(buffer.get()) : nullptr;
        } catch (...) {
          error = to_hresult();
        }
      }
    } else if (status == AsyncStatus::Canceled) {
      error = E_ABORT;
    } else {
      HRESULT code = E_FAIL;
      com_ptr<IAsyncInfo> info = com_ptr<read_operation>(op).try_as<IAsyncInfo>();
      if (info) info->get_ErrorCode(&code);
      error = FAILED(code) ? code : E_FAIL;
    }
    // A body that stopped is a failed send, never a cancelled one: only the caller cancels.
    if (error == E_CANCELLED) error = E_ABORT;
    bool wake_transfer, read_next;
    {
      std::lock_guard<std::mutex> lock(t->m);
      t->read_pending = false;
      t->pending_read = nullptr;
      if (t->finished) return;
      const int64_t announced = t->request.body_length;
      if (FAILED(error)) {
        t->read_error = error;
      } else if (length == 0) {
        t->body_ended = true;
        if (announced >= 0 && t->body_read < static_cast<uint64_t>(announced))
          t->read_error = E_BODY_TOO_SHORT;
      } else if (announced >= 0 && t->body_read + length > static_cast<uint64_t>(announced)) {
        t->read_error = E_BODY_TOO_LONG;
      } else {
        t->body_read += length;
        t->pieces.push_back(transfer::piece_slot{std::move(buffer), bytes, length, 0});
      }
      wake_transfer = std::exchange(t->waiting_for_piece, false);
      read_next = t->may_read();
      if (read_next) t->read_pending = true;
    }
    if (wake_transfer) resume(t->id);
    if (read_next) start_read(t);
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* p = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
      const CURLcode rc = msg->data.result;
      const auto it = active_.find(static_cast<transfer*>(p)->id);
      if (it == active_.end()) continue;
      std::shared_ptr<transfer> t = it->second;
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (rc == CURLE_OK || (t->too_large && status > 0)) {
        exchange_result r;
        r.status = static_cast<int32_t>(status);
        r.reason = std::move(t->reason);
        r.body = std::move(t->body);
        r.body_too_large = t->too_large;
        if (t->too_large)
          report(*t, "the response body is larger than " + std::to_string(max_response_body >> 20) +
                         " MiB");
        finish(t, std::move(r));
      } else if (FAILED(t->abort_error)) {
        fail(t, t->abort_error,
             t->abort_error == E_BODY_TOO_SHORT  ? "the request body ended before its length"
             : t->abort_error == E_BODY_TOO_LONG ? "the request body is longer than its length"
                                                 : "the request body could not be read");
      } else {
        std::string text = curl_easy_strerror(rc);
        if (t->errbuf[0]) text += std::string(" (") + t->errbuf + ")";
        fail(t, curl_error_to_hresult(rc), text);
      }
    }
  }

  void check_stalls() {
    const auto now = clock::now();
    std::vector<std::shared_ptr<transfer>> stalled;
    for (auto& [id, t] : active_)
      if (t->connected && now - t->last_activity > std::chrono::seconds(t->request.stall_timeout_s))
        stalled.push_back(t);
    for (auto& t : stalled)
      fail(t, E_HTTP_TIMEOUT,
           "no data moved for " + std::to_string(t->request.stall_timeout_s) + " s");
  }

  void report_progress() {
    for (auto& [id, t] : active_) {
      if (!t->progress_dirty || !t->callbacks.progress || t->report_pending.load()) continue;
      t->progress_dirty = false;
      t->report_pending = true;
      std::shared_ptr<transfer> keep = t;
      const HttpProgress snapshot = t->progress;
      post([keep, snapshot] {
        keep->callbacks.progress(snapshot);
        keep->report_pending = false;
      });
    }
  }

  static void report(const transfer& t, const std::string& text) {
    const std::string line =
        "HTTP " + t.request.method + " " + t.request.origin + ": " + text + "\n";
    OutputDebugStringA(line.c_str());
  }

  void fail(std::shared_ptr<transfer> t, HRESULT error, const std::string& text) {
    report(*t, text);
    exchange_result r;
    r.error = error;
    finish(t, std::move(r));
  }

  void fail_all(HRESULT error, const std::string& text) {
    std::vector<std::shared_ptr<transfer>> all;
    for (auto& [id, t] : active_) all.push_back(t);
    for (auto& t : all) fail(t, error, text);
  }

  // Takes the exchange out of the engine and hands its result over.
  void finish(std::shared_ptr<transfer> t, exchange_result result) {
    if (t->in_multi) curl_multi_remove_handle(multi_, t->easy);
    t->in_multi = false;
    // The handle goes here, on the engine thread, even if a read completion or a progress
    // report still holds the transfer.
    if (t->easy) curl_easy_cleanup(std::exchange(t->easy, nullptr));
    if (t->headers) curl_slist_free_all(std::exchange(t->headers, nullptr));
    com_ptr<IAsyncInfo> pending;
    std::vector<com_ptr<ByteBuffer>> buffers;
    {
      std::lock_guard<std::mutex> lock(t->m);
      t->finished = true;
      pending = std::move(t->pending_read);
      t->pieces.clear();
      buffers.swap(t->read_buffers);
    }
    if (pending) pending->Cancel();
    keep_spare_buffers(std::move(buffers));
    active_.erase(t->id);
    auto done = std::move(t->callbacks.done);
    if (done)
      post([done = std::move(done), result = std::move(result)]() mutable {
        done(std::move(result));
      });
  }

  // A body piece buffer: one an earlier exchange left, or a new one.
  com_ptr<ByteBuffer> take_spare_buffer() {
    {
      std::lock_guard<std::mutex> lock(spare_m_);
      if (!spare_buffers_.empty()) {
        com_ptr<ByteBuffer> b = std::move(spare_buffers_.back());
        spare_buffers_.pop_back();
        return b;
      }
    }
    return make<ByteBuffer>(body_piece);
  }

  // Keeps the body piece buffers of a finished exchange for the next one, those that nobody
  // else holds (a read that was still running when the exchange ended may write into its
  // buffer yet). Without this every part would take new blocks, from whichever malloc arena
  // the reading thread has, and the process's memory would grow with the number of threads.
  void keep_spare_buffers(std::vector<com_ptr<ByteBuffer>> buffers) {
    std::lock_guard<std::mutex> lock(spare_m_);
    for (com_ptr<ByteBuffer>& b : buffers) {
      b->AddRef();
      const bool only_ours = b->Release() == 1;
      if (only_ours && spare_buffers_.size() < read_ahead_depth)
        spare_buffers_.push_back(std::move(b));
    }
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex spare_m_;  // guards spare_buffers_
  std::vector<com_ptr<ByteBuffer>> spare_buffers_;
  std::map<uint64_t, std::shared_ptr<transfer>> active_;  // engine thread only

  std::mutex m_;  // guards the command queues
  uint64_t next_id_ = 1;
  std::vector<std::shared_ptr<transfer>> starting_;
  std::vector<uint64_t> cancels_;
  std::vector<uint64_t> resumes_;
};

}  // namespace

curl_engine& curl_engine::instance() {
  // Never destroyed: exchanges may still run while the process exits.
  static engine* const e = new engine();
  return *e;
}

long connect_timeout_setting() {
  return positive_setting("ORVELLE_HTTP_CONNECT_TIMEOUT_S", 30);
}

long stall_timeout_setting() {
  return positive_setting("ORVELLE_HTTP_STALL_TIMEOUT_S", 60);
}

}  // namespace orvelle::http
