/*
 * In-memory doubles that run an upload without network or disk, recording what the code under test
 * did. FakeStorageService is the centre: CreateRequest parses and classifies a request and picks a
 * fault for it, Execute pulls the body, produces a real or faulty reply and fills the caller's
 * result, and DestroyRequest frees the request. Accepted parts are appended to sessions found
 * through context strings, and a finished session's bytes become a stored object. The lock factory
 * knows which thread holds a lock, so the service can note requests executed under the lock or
 * destroyed without it. Configuration, streams, info and callback mostly return preset values,
 * count calls and run optional hooks.
 */
#include "KelTestDoubles.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace kel_test {

// ---- FakeConfig

int FakeConfig::GetLbsUrls(std::vector<std::string>& out) {
  // The hook runs before the list is copied, so a hook that changes lbsUrls affects this very
  // call.
  if (onRead) onRead("lbs urls");
  out = lbsUrls;
  return static_cast<int>(out.size());
}

int FakeConfig::GetServerLbsUrls(std::vector<std::string>& out) {
  out = serverLbsUrls;
  return static_cast<int>(out.size());
}

int FakeConfig::GetUploadHosts(std::vector<std::string>& out) {
  out = uploadHosts;
  return static_cast<int>(out.size());
}

int FakeConfig::GetRetryCount() {
  if (onRead) onRead("retry count");
  return retryCount;
}

int32_t FakeConfig::GetPartSize() {
  if (onRead) onRead("part size");
  return partSize;
}

void FakeConfig::SetUploadHosts(const std::vector<std::string>& hosts) {
  // Throws before anything is assigned, so a failed call leaves the old hosts and the call count
  // as they were.
  if (setUploadHostsThrows) throw std::bad_alloc();
  uploadHosts = hosts;
  ++setUploadHostsCalls;
}

void FakeConfig::SetServerLbsUrls(const std::vector<std::string>& urls) {
  serverLbsUrls = urls;
}

void FakeConfig::ReportPartResult(int outcome) {
  reports.push_back(outcome);
  // Integer halving: a part size of 5 goes to 2, then 1, then 0 after three negative outcomes, and
  // KelUploadTask rejects a part size that is not positive.
  if (halveOnFailure && outcome < 0) partSize /= 2;
}

// ---- MemoryStream

int MemoryStream::Open() {
  // Counts attempts, failed ones included. The hook runs before openResult is read, so it can
  // still decide how this open ends.
  ++opens;
  if (onOpen) onOpen();
  if (openResult != 0) return openResult;
  open_ = true;
  position_ = 0;
  return 0;
}

void MemoryStream::Close() {
  ++closes;
  open_ = false;
  position_ = 0;
}

int64_t MemoryStream::Read(void* buffer, int64_t count) {
  // The index is taken before the read is recorded, so failReadAt counts from 0: a value of 1
  // fails the second read. Reads that fail or hit a closed stream are recorded too.
  const int index = static_cast<int>(reads.size());
  reads.emplace_back(position_, count);
  if (!open_) return -2;
  if (index == failReadAt) {
    lastError_ = 5;
    // The position stays where it was, so a repeated read gets the bytes this one would have
    // delivered.
    return -5;
  }
  const int64_t size = static_cast<int64_t>(data_.size());
  // With 20 bytes, position 16, a count of 10 and maxRead 3, the rest limits n to 4 and maxRead
  // then to 3. At the end n is 0, which reports end of data.
  int64_t n = std::min(count, size - position_);
  if (maxRead > 0) n = std::min(n, maxRead);
  if (n <= 0) return 0;
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t MemoryStream::Seek(int64_t position) {
  ++seeks;
  if (!open_) return -2;
  if (seekError != 0) {
    lastError_ = seekError;
    return -4;
  }
  // The size itself is a valid position; a read from there returns 0. A refused seek does not move
  // the stream.
  if (position < 0 || position > static_cast<int64_t>(data_.size())) return -1;
  position_ = position;
  return position_;
}

int64_t MemoryStream::GetSize() {
  return open_ ? static_cast<int64_t>(data_.size()) : -2;
}

// ---- GeneratedStream

int64_t GeneratedStream::Read(void* buffer, int64_t count) {
  const int64_t n = std::min(count, size_ - position_);
  if (n <= 0) return 0;
  char* out = static_cast<char*>(buffer);
  // Bytes come from ByteAt by absolute position, not from a held buffer, so a large file needs no
  // memory of its size.
  for (int64_t i = 0; i < n; ++i) out[i] = ByteAt(position_ + i);
  position_ += n;
  return n;
}

int64_t GeneratedStream::Seek(int64_t position) {
  if (position < 0 || position > size_) return -1;
  position_ = position;
  return position_;
}

// ---- FakeInfo

std::string FakeInfo::GetValue(int key) {
  auto it = values.find(key);
  // Looks up without inserting; an absent key and an empty value look the same to the caller.
  return it == values.end() ? std::string() : it->second;
}

void FakeInfo::SetValue(int key, std::string& value) {
  values[key] = value;
  // Empties the caller's string after copying it, so code that still needs the value after
  // SetValue must keep its own copy.
  value.clear();
}

// ---- FakeLockFactory

class FakeLockFactory::CheckedLock final : public kel_upload::IKelLock {
 public:
  explicit CheckedLock(FakeLockFactory& factory) : factory_(factory) {}

  void Lock() override {
    // A second Lock by the holder would block forever on the plain mutex. It is flagged in the
    // factory and counted instead, so the test can go on and report it.
    if (owner_.load() == std::this_thread::get_id()) {
      factory_.relocked = true;
      ++extra_;
      return;
    }
    mutex_.lock();
    owner_ = std::this_thread::get_id();
  }
  void Unlock() override {
    // Undoes nested locks first: after two Locks by one thread, the first Unlock only lowers
    // extra_ and the second releases the mutex.
    if (extra_ > 0) {
      --extra_;
      return;
    }
    // The owner is cleared while the mutex is still held; done after the unlock, it could wipe out
    // the id of the next thread to get the lock.
    owner_ = std::thread::id();
    mutex_.unlock();
  }
  // Other threads may change owner_ meanwhile, but only the calling thread ever stores its own id,
  // so the answer holds for the caller.
  bool HeldByCurrentThread() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  FakeLockFactory& factory_;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int extra_ = 0;  // touched only by the holder
};

kel_upload::IKelLock* FakeLockFactory::CreateLock() {
  if (makeNone) return nullptr;
  auto* lock = new CheckedLock(*this);
  std::lock_guard<std::mutex> hold(mutex_);
  locks_.push_back(lock);
  ++created;
  return lock;
}

void FakeLockFactory::DestroyLock(kel_upload::IKelLock* lock) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = std::find(locks_.begin(), locks_.end(), lock);
  // A null, foreign or already destroyed lock is not in the list and is ignored without being
  // counted, so created and destroyed differ when a lock was not given back.
  if (it == locks_.end()) return;
  locks_.erase(it);
  delete static_cast<CheckedLock*>(lock);
  ++destroyed;
}

bool FakeLockFactory::HeldByCurrentThread() const {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const CheckedLock* lock : locks_)
    if (lock->HeldByCurrentThread()) return true;
  return false;
}

// ---- FakeCallback

int FakeCallback::OnProgress(int64_t perMille, const std::map<std::string, std::string>* infoMap) {
  // Copies the context as it is at this call, since the map belongs to the caller and may change
  // later.
  Progress p{perMille, false, {}};
  if (infoMap != nullptr) {
    auto it = infoMap->find("context");
    if (it != infoMap->end()) {
      p.hasContext = true;
      p.context = it->second;
    }
  }
  progress.push_back(p);
  // The hook gets the zero-based index of this report, and its return value goes back to the code
  // under test; without a hook the result is 0.
  return onProgress ? onProgress(progress.size() - 1, perMille) : 0;
}

int FakeCallback::OnLog(const char* text) {
  logs.emplace_back(text);
  if (onLog) onLog(logs.back());
  return 0;
}

// ---- Recorded

std::string Recorded::Query(const std::string& key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  // A marker rather than an empty string, so a parameter sent empty can be told from one not sent.
  // It also fails the version, offset and complete checks of the service.
  return "<absent>";
}

bool Recorded::HasQuery(const std::string& key) const {
  for (const auto& entry : query)
    if (entry.first == key) return true;
  return false;
}

// ---- FakeStorageService

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decodes; false on a malformed escape.
bool Decode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // An escape cut off by the end of the text gives -1 here and is refused. For "%2F" the digits
    // are 2 and 15, so the byte is 2 * 16 + 15 = 47, a slash. A plus sign is not turned into a
    // space.
    const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Splits scheme://authority/path?query into its parts; false on a malformed query.
bool ParseUrl(const std::string& url, Recorded* rec) {
  const size_t scheme = url.find("://");
  const size_t pathStart = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
  const size_t queryStart = url.find('?');
  const size_t hostEnd = std::min(pathStart, queryStart);
  rec->host = url.substr(0, hostEnd == std::string::npos ? url.size() : hostEnd);
  if (pathStart != std::string::npos && (queryStart == std::string::npos || pathStart < queryStart))
    rec->path = url.substr(
        pathStart, queryStart == std::string::npos ? std::string::npos : queryStart - pathStart);
  if (queryStart == std::string::npos) return true;
  const std::string query = url.substr(queryStart + 1);
  size_t at = 0;
  // The bound includes the size, so an empty query or a trailing '&' yields one entry with an
  // empty key.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    const size_t eq = item.find('=');
    std::string key, value;
    // Splitting comes before decoding, so an encoded '&' or '=' stays part of its key or value.
    // Without '=' the whole item is the key and the value is empty.
    if (!Decode(item.substr(0, eq), &key)) return false;
    if (eq != std::string::npos && !Decode(item.substr(eq + 1), &value)) return false;
    rec->query.emplace_back(key, value);
    at = end + 1;
  }
  return true;
}

std::string ToJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string ErrorBody(const std::string& text) {
  Json::Value v;
  v["error"] = text;
  return ToJson(v);
}

}  // namespace

// One request of the service. Execute runs on the upload thread while Cancel may come from
// another, so the cancel flag is guarded by its own mutex and signalled through the condition
// variable.
class FakeStorageService::Request final : public kel_upload::IKelHttpRequest {
 public:
  Request(FakeStorageService& service, kel_upload::IKelHttpRequestInfo* info,
          kel_upload::IKelHttpRequestResult* result)
      : service_(service), info_(info), result_(result) {}

  int Execute() override { return service_.Execute(*this); }
  void Cancel() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  bool cancelled() {
    std::lock_guard<std::mutex> hold(mutex_);
    return cancelled_;
  }
  bool WaitCancelled() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate is checked before waiting, so a cancel that came earlier is not missed. The
    // five-second limit keeps a test from hanging when no cancel arrives.
    return cv_.wait_for(hold, std::chrono::seconds(5), [this] { return cancelled_; });
  }

  kel_upload::IKelHttpRequestInfo* info() const { return info_; }
  kel_upload::IKelHttpRequestResult* result() const { return result_; }

  bool hasFault = false;
  Fault fault;
  Recorded rec;

 private:
  FakeStorageService& service_;
  kel_upload::IKelHttpRequestInfo* info_;
  kel_upload::IKelHttpRequestResult* result_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

FakeStorageService::FakeStorageService(std::string token, std::vector<std::string> hosts)
    : uploadHosts(std::move(hosts)), token_(std::move(token)) {
  contextMaker_ = [](int session, int part) {
    // A new context for each stored part: the second part of session 0 gets "ctx-0-2".
    return "ctx-" + std::to_string(session) + "-" + std::to_string(part);
  };
}

FakeStorageService::~FakeStorageService() = default;

kel_upload::IKelHttpRequest* FakeStorageService::CreateRequest(
    kel_upload::IKelHttpRequestInfo* info, kel_upload::IKelHttpRequestResult* result) {
  // Stops a task that retries endlessly. Requests refused here are not recorded; limitReached_ is
  // the only trace.
  if (requests_.size() >= requestLimit) {
    limitReached_ = true;
    return nullptr;
  }
  Recorded rec;
  rec.method = info->GetMethod();
  rec.url = info->GetUrl();
  rec.headers = info->GetHeaders();
  const bool wellFormed = ParseUrl(rec.url, &rec);
  // Checked before the query's form, so a malformed load-balancing query is still counted as Lbs.
  if (rec.path == "/lbs") {
    rec.kind = Kind::Lbs;
  } else if (!wellFormed) {
    rec.kind = Kind::Unknown;
  } else if (rec.method == "GET" && rec.HasQuery("uploadContext")) {
    rec.kind = Kind::Offset;
  } else if (rec.method == "POST") {
    rec.kind = Kind::Part;
  } else {
    rec.kind = Kind::Unknown;
  }

  const Fault* chosen = nullptr;
  for (FaultRule& rule : rules_) {
    if (rule.kind != rec.kind || (!rule.host.empty() && rule.host != rec.host)) continue;
    // Rules are tried in order and the first that applies ends the search, so later rules do not
    // count this request. With skip 2 and times 1 a rule passes over two matching requests, hits
    // the third and is then spent; a negative times never runs out.
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    if (rule.times == 0) continue;
    if (rule.times > 0) --rule.times;
    chosen = &rule.fault;
    break;
  }
  if (chosen != nullptr && chosen->type == Fault::Type::NoRequest) {
    rec.ret = -1;
    // Recorded here because Execute, which records the other requests, will not run for it.
    requests_.push_back(rec);
    return nullptr;
  }
  auto* request = new Request(*this, info, result);
  request->rec = std::move(rec);
  if (chosen != nullptr) {
    request->hasFault = true;
    request->fault = *chosen;
  }
  ++live_;
  return request;
}

void FakeStorageService::DestroyRequest(kel_upload::IKelHttpRequest* request) {
  if (request == nullptr) return;
  // Only notes the breach; the request is destroyed either way. Without a lock factory attached
  // there is nothing to check.
  if (locks_ != nullptr && !locks_->HeldByCurrentThread()) destroyedUnlocked_ = true;
  delete static_cast<Request*>(request);
  --live_;
}

void FakeStorageService::CancelTaskFromOtherThread() {
  if (task_ == nullptr) return;
  std::thread canceller([this] {
    task_->Cancel();
    NoteCancelReturned();
  });
  // Joined before returning, so Cancel has finished when the caller goes on.
  canceller.join();
}

int FakeStorageService::Execute(Request& request) {
  Recorded& rec = request.rec;
  if (locks_ != nullptr && locks_->HeldByCurrentThread()) lockHeldInExecute_ = true;
  // Read before the request's own flag: a Cancel that has returned has cancelled the request
  // in flight, if it found one.
  if (cancelReturned_.load() && !request.cancelled()) executedAfterCancel_ = true;

  // Pull the body on a thread of its own, as a transport does, one read at a time.
  IKelUploadStream* bodyStream = request.info()->GetBodyStream();
  // The body is read before faults and cancellation are considered, so rec.body shows what was
  // sent even when the exchange fails.
  if (rec.method == "POST" && bodyStream != nullptr) {
    std::thread reader([&] {
      std::vector<char> chunk(static_cast<size_t>(readChunk));
      for (;;) {
        const int64_t n = bodyStream->Read(chunk.data(), readChunk);
        if (n <= 0) break;
        rec.body.append(chunk.data(), static_cast<size_t>(n));
      }
    });
    reader.join();
  }

  int ret = 0;
  int status = 0;
  int code = 0;
  std::string body;
  if (request.cancelled()) {
    ret = -1;
  } else if (!request.hasFault) {
    Answer(rec, body, status, code);
    // A cancel that arrives while the service works loses the reply (the service may still
    // have stored the part).
    if (request.cancelled()) {
      ret = -1;
      status = 0;
      code = 0;
      body.clear();
    }
  } else {
    const Fault& f = request.fault;
    switch (f.type) {
      case Fault::Type::Status:
        status = f.status;
        body = f.body;
        // A 503 without a body gives -1, a 503 with a body gives 0, and a 2xx status gives 0
        // either way.
        code = (status / 100 == 2 || !body.empty()) ? 0 : -1;
        break;
      case Fault::Type::NoResponse:
        code = -1;
        break;
      case Fault::Type::BadJson:
        status = 200;
        body = f.body;
        break;
      case Fault::Type::WrongOffset:
        if (rec.kind == Kind::Part) {
          // Answers with a shifted offset and stores nothing, so the session stays where it was.
          // Other kinds of request get their ordinary answer.
          AnswerPart(rec, body, status, f.delta, false);
        } else {
          Answer(rec, body, status, code);
        }
        break;
      case Fault::Type::Transport:
        ret = f.ret;
        code = ret == -3 ? -2 : 0;
        break;
      case Fault::Type::NoRequest:
        break;
      case Fault::Type::CancelDuringExecute: {
        std::thread canceller([this] {
          if (task_ == nullptr) return;
          task_->Cancel();
          NoteCancelReturned();
        });
        // Execute stays blocked until the task's Cancel reaches this request, as a transport in
        // mid-transfer would. The join comes before the return because the thread uses the service
        // and the task.
        if (!request.WaitCancelled()) cancelWaitTimedOut_ = true;
        canceller.join();
        ret = -1;
        break;
      }
      case Fault::Type::CancelAfterReply:
        // The part is stored and the reply delivered with ret 0, although the task is already
        // cancelled when Execute returns.
        Answer(rec, body, status, code);
        CancelTaskFromOtherThread();
        break;
    }
  }
  rec.ret = ret;
  rec.status = status;
  requests_.push_back(rec);
  request.result()->SetErrorCode(code);
  request.result()->SetStatusCode(status);
  request.result()->SetBody(body);
  return ret;
}

void FakeStorageService::Answer(Recorded& rec, std::string& body, int& status, int& code) {
  code = 0;
  switch (rec.kind) {
    case Kind::Lbs: {
      if (rec.Query("version") != "1.0" || !rec.HasQuery("bucketname")) {
        status = 400;
        body = ErrorBody("bad load-balancing query");
        return;
      }
      Json::Value v;
      v["upload"] = Json::Value(Json::arrayValue);
      for (const std::string& host : uploadHosts) v["upload"].append(host);
      v["lbs"] = lbsAddress;
      status = 200;
      body = ToJson(v);
      return;
    }
    case Kind::Offset:
      AnswerOffset(rec, body, status);
      return;
    case Kind::Part:
      AnswerPart(rec, body, status, 0, true);
      return;
    case Kind::Unknown:
      status = 400;
      body = ErrorBody("unknown request");
      return;
  }
}

void FakeStorageService::AnswerOffset(Recorded& rec, std::string& body, int& status) {
  auto refuse = [&](int s, const std::string& why) {
    status = s;
    body = ErrorBody(why);
  };
  auto token = rec.headers.find("x-kel-token");
  if (token == rec.headers.end() || token->second != token_) return refuse(403, "bad token");
  if (rec.Query("version") != "1.0") return refuse(400, "bad version");
  auto it = contexts_.find(rec.Query("context"));
  if (it == contexts_.end()) return refuse(404, "context expired");
  const Session& s = sessions_[it->second];
  Json::Value v;
  // What the service holds: a session seeded with base 100 and 20 bytes reports 120.
  v["offset"] = Json::Int64(s.base + static_cast<int64_t>(s.bytes.size()));
  status = 200;
  body = ToJson(v);
}

void FakeStorageService::AnswerPart(Recorded& rec, std::string& body, int& status, int64_t delta,
                                    bool store) {
  auto refuse = [&](int s, const std::string& why) {
    status = s;
    body = ErrorBody(why);
  };
  auto token = rec.headers.find("x-kel-token");
  if (token == rec.headers.end() || token->second != token_) return refuse(403, "bad token");
  if (rec.Query("version") != "1.0") return refuse(400, "bad version");
  // The path is /bucket/object, each one percent-encoded segment.
  const size_t slash = rec.path.find('/', 1);
  // Exactly two segments are allowed. A slash inside the object name must arrive as %2F; a raw one
  // adds a segment and is refused.
  if (rec.path.empty() || slash == std::string::npos ||
      rec.path.find('/', slash + 1) != std::string::npos)
    return refuse(400, "bad path");
  std::string bucket, object;
  if (!Decode(rec.path.substr(1, slash - 1), &bucket) ||
      !Decode(rec.path.substr(slash + 1), &object))
    return refuse(400, "bad path");
  const std::string offsetText = rec.Query("offset");
  char* end = nullptr;
  const long long offset = std::strtoll(offsetText.c_str(), &end, 10);
  // An absent offset reads as "<absent>", where strtoll stops at the first character, so it is
  // refused like trailing text in "12x".
  if (offsetText.empty() || *end != '\0') return refuse(400, "bad offset");
  const std::string complete = rec.Query("complete");
  if (complete != "true" && complete != "false") return refuse(400, "bad complete");

  size_t index;
  auto it = rec.HasQuery("context") ? contexts_.find(rec.Query("context")) : contexts_.end();
  // A missing or unknown context starts a new session, which is possible only from offset 0. With
  // store false the index points one past the last session and is not used.
  if (it == contexts_.end()) {
    if (offset != 0) return refuse(400, "no session for this offset");
    index = sessions_.size();
    if (store) sessions_.push_back(Session{bucket, object, 0, {}, false, 0});
  } else {
    index = it->second;
    const Session& s = sessions_[index];
    if (s.bucket != bucket || s.object != object) return refuse(400, "context of another object");
    if (s.complete) return refuse(400, "object already complete");
    // A part must start right where the held bytes end: after 8 bytes from base 0 only offset 8 is
    // accepted, so sending the first part again with its newest context is refused.
    if (offset != s.base + static_cast<int64_t>(s.bytes.size()))
      return refuse(400, "offset does not match");
  }
  const int64_t reached = offset + static_cast<int64_t>(rec.body.size());
  std::string context = "unstored";
  if (store) {
    Session& s = sessions_[index];
    s.bytes += rec.body;
    ++s.parts;
    context = contextMaker_(static_cast<int>(index), s.parts);
    // Earlier contexts stay in the map and lead to the same session, so an offset query with an
    // older one reports the current offset.
    contexts_[context] = index;
    if (complete == "true") {
      s.complete = true;
      // With a base above 0 the leading bytes are not held, so no whole object can be stored.
      if (s.base == 0) objects_[bucket + "\n" + object] = s.bytes;
    }
  }
  Json::Value v;
  v["requestId"] = "req-" + std::to_string(++nextRequestId_);
  v["context"] = context;
  // For a part at offset 10 with 4 bytes, a delta of 5 reports 19 instead of 14.
  v["offset"] = Json::Int64(reached + delta);
  v["callbackRetMsg"] = "";
  status = 200;
  body = ToJson(v);
}

std::string FakeStorageService::Seed(const std::string& bucket, const std::string& object,
                                     std::string bytes, int64_t base) {
  // Sets up an interrupted upload: the service claims base bytes it does not hold, followed by the
  // given ones. The returned context resumes it.
  sessions_.push_back(Session{bucket, object, base, std::move(bytes), false, 0});
  const size_t index = sessions_.size() - 1;
  const std::string context = "seed-" + std::to_string(index);
  contexts_[context] = index;
  return context;
}

const FakeStorageService::Session* FakeStorageService::SessionOf(const std::string& context) const {
  auto it = contexts_.find(context);
  // Points at the service's own session, not a copy, so later parts show through it; null for an
  // unknown context.
  return it == contexts_.end() ? nullptr : &sessions_[it->second];
}

const std::string* FakeStorageService::Stored(const std::string& bucket,
                                              const std::string& object) const {
  auto it = objects_.find(bucket + "\n" + object);
  // Null until a part with complete=true has been stored in a session whose base is 0.
  return it == objects_.end() ? nullptr : &it->second;
}

int FakeStorageService::Count(Kind kind, const std::string& host) const {
  int n = 0;
  // An empty host counts all hosts; otherwise it must match the recorded form, scheme included.
  // Requests that were made but not executed are not in the list.
  for (const Recorded& r : requests_)
    if (r.kind == kind && (host.empty() || r.host == host)) ++n;
  return n;
}

}  // namespace kel_test
