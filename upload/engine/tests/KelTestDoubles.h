#pragma once

// In-memory stand-ins for the services the upload engine runs on: configuration, file
// description, streams, locks, callback, and a small storage service that speaks the upload
// protocol through the request factory, with faults scripted per request.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IKelHttpRequestFactory.h"
#include "IKelLockFactory.h"
#include "IKelUploadConfig.h"
#include "IKelUploadInfo.h"
#include "IKelUploadStream.h"
#include "IKelUploadTask.h"

namespace kel_test {

using kel_upload::IKelUploadStream;

class FakeConfig final : public kel_upload::IKelUploadConfig {
 public:
  int GetLbsUrls(std::vector<std::string>& out) override;
  int GetServerLbsUrls(std::vector<std::string>& out) override;
  int GetUploadHosts(std::vector<std::string>& out) override;
  int GetRetryCount() override;
  int32_t GetPartSize() override;
  void SetUploadHosts(const std::vector<std::string>& hosts) override;
  void SetServerLbsUrls(const std::vector<std::string>& urls) override;
  void ReportPartResult(int outcome) override;

  std::vector<std::string> lbsUrls;
  std::vector<std::string> serverLbsUrls;
  std::vector<std::string> uploadHosts;
  int retryCount = 2;
  int32_t partSize = 4;
  // When set, every reported failure halves the part size (the way an adaptive configuration
  // shrinks it), down to 0.
  bool halveOnFailure = false;
  std::vector<int> reports;  // every ReportPartResult outcome, in order
  int setUploadHostsCalls = 0;
  // Called as GetLbsUrls, GetRetryCount and GetPartSize begin, with "lbs urls", "retry count"
  // or "part size": the engine reads them just before it makes a request.
  std::function<void(const std::string& what)> onRead;
  // SetUploadHosts raises std::bad_alloc, as a configuration that runs out of memory does.
  bool setUploadHostsThrows = false;
};

// A stream over bytes in memory. Reads return at most `maxRead` bytes when it is positive.
class MemoryStream final : public IKelUploadStream {
 public:
  explicit MemoryStream(std::string data = {}) : data_(std::move(data)) {}

  int Open() override;
  void Close() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Seek(int64_t position) override;
  int64_t GetSize() override;
  int64_t GetLastError() override { return lastError_; }

  const std::string& data() const { return data_; }
  bool isOpen() const { return open_; }

  int openResult = 0;
  int64_t maxRead = 0;
  int failReadAt = -1;    // the read with this index (0-based) fails with -5
  int64_t seekError = 0;  // when not 0, Seek fails with -4 and records this error
  std::function<void()> onOpen;
  int opens = 0;
  int closes = 0;
  int seeks = 0;
  std::vector<std::pair<int64_t, int64_t>> reads;  // (position, count) of every Read

 private:
  std::string data_;
  bool open_ = false;
  int64_t position_ = 0;
  int64_t lastError_ = 0;
};

// A stream of `size` bytes computed from their position, for files too large to hold.
class GeneratedStream final : public IKelUploadStream {
 public:
  explicit GeneratedStream(int64_t size) : size_(size) {}
  static char ByteAt(int64_t position) {
    return static_cast<char>((static_cast<uint64_t>(position) * 131 + 7) & 0xFF);
  }

  int Open() override { return 0; }
  void Close() override {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Seek(int64_t position) override;
  int64_t GetSize() override { return size_; }
  int64_t GetLastError() override { return 0; }

 private:
  int64_t size_;
  int64_t position_ = 0;
};

class FakeInfo final : public kel_upload::IKelUploadInfo {
 public:
  IKelUploadStream* GetStream() override { return stream; }
  std::string GetFileExtension() override { return extension; }
  std::string GetFileName() override { return name; }
  std::string GetFileType() override { return "audio"; }
  std::string GetValue(int key) override;
  void SetValue(int key, std::string& value) override;

  IKelUploadStream* stream = nullptr;
  std::string name = "song";
  std::string extension = "mp3";
  std::map<int, std::string> values;
};

// Locks over std::mutex that notice a second Lock by the holding thread instead of
// deadlocking, and can tell whether the current thread holds any of them.
class FakeLockFactory final : public kel_upload::IKelLockFactory {
 public:
  kel_upload::IKelLock* CreateLock() override;
  void DestroyLock(kel_upload::IKelLock* lock) override;

  bool HeldByCurrentThread() const;

  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<bool> relocked{false};
  bool makeNone = false;

 private:
  class CheckedLock;
  mutable std::mutex mutex_;
  std::vector<CheckedLock*> locks_;
};

class FakeCallback final : public kel_upload::IKelUploadTask::IKelUploadTaskCallBack {
 public:
  struct Progress {
    int64_t perMille;
    bool hasContext;
    std::string context;
  };

  int OnProgress(int64_t perMille, const std::map<std::string, std::string>* infoMap) override;
  int OnLog(const char* text) override;

  std::vector<Progress> progress;
  std::vector<std::string> logs;
  // Return value of OnProgress for the call with this index; 0 otherwise.
  std::function<int(size_t call, int64_t perMille)> onProgress;
  std::function<void(const std::string&)> onLog;
};

enum class Kind { Lbs, Offset, Part, Unknown };

struct Fault {
  enum class Type {
    Status,               // answer `status` with `body`, without acting on the request
    NoResponse,           // status 0, transport code -1
    BadJson,              // status 200 with a body that is not the expected JSON
    WrongOffset,          // act as a 200 reply would, but report offset + delta, storing nothing
    Transport,            // Execute returns `ret` (-1, -2 or -3) without a response
    NoRequest,            // CreateRequest returns null
    CancelDuringExecute,  // another thread calls the task's Cancel while Execute waits for it
    CancelAfterReply,     // the request completes, then another thread calls the task's Cancel
  };
  Type type = Type::Status;
  int status = 0;
  std::string body;
  int64_t delta = 0;
  int ret = 0;

  static Fault WithStatus(int status, std::string body = "{\"error\":\"scripted\"}") {
    return {Type::Status, status, std::move(body), 0, 0};
  }
  static Fault Of(Type type) { return {type, 0, {}, 0, 0}; }
  static Fault OffsetOff(int64_t delta) { return {Type::WrongOffset, 0, {}, delta, 0}; }
  static Fault TransportValue(int ret) { return {Type::Transport, 0, {}, 0, ret}; }
  static Fault Bad(std::string body) { return {Type::BadJson, 200, std::move(body), 0, 0}; }
};

struct FaultRule {
  Kind kind;
  std::string host;  // scheme://authority of the request; empty matches every host
  int skip = 0;      // matching requests let through before the fault applies
  int times = 1;     // requests that get the fault; negative means all
  Fault fault;
};

struct Recorded {
  Kind kind;
  std::string method;
  std::string url;
  std::string host;  // scheme://authority
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string> headers;
  std::string body;
  int ret = 0;
  int status = 0;

  // The decoded value of the query key, or "<absent>".
  std::string Query(const std::string& key) const;
  bool HasQuery(const std::string& key) const;
};

// The storage service. Load-balancing URLs are any URL whose path is "/lbs"; they answer with
// `uploadHosts` and `lbsAddress`. Upload hosts keep sessions per upload context, store the
// bytes of every accepted part, and keep the whole object once a part marked complete arrives.
// Part bodies are read on a thread of their own, in chunks of `readChunk` bytes, as a transport
// does.
class FakeStorageService final : public kel_upload::IKelHttpRequestFactory {
 public:
  struct Session {
    std::string bucket;
    std::string object;
    int64_t base = 0;  // offset of bytes[0] in the object (seeded sessions may start late)
    std::string bytes;
    bool complete = false;
    int parts = 0;
  };

  FakeStorageService(std::string token, std::vector<std::string> uploadHosts);
  ~FakeStorageService() override;

  kel_upload::IKelHttpRequest* CreateRequest(kel_upload::IKelHttpRequestInfo* info,
                                             kel_upload::IKelHttpRequestResult* result) override;
  void DestroyRequest(kel_upload::IKelHttpRequest* request) override;

  void AddFault(FaultRule rule) { rules_.push_back(std::move(rule)); }
  void SetTask(kel_upload::IKelUploadTask* task) { task_ = task; }
  void SetLocks(const FakeLockFactory* locks) { locks_ = locks; }
  // Makes the context handed out after a session's n-th accepted part (n from 1).
  void SetContextMaker(std::function<std::string(int session, int part)> maker) {
    contextMaker_ = std::move(maker);
  }

  // A session holding `bytes` from offset `base`; returns its context.
  std::string Seed(const std::string& bucket, const std::string& object, std::string bytes,
                   int64_t base = 0);
  void Expire(const std::string& context) { contexts_.erase(context); }
  const Session* SessionOf(const std::string& context) const;
  // The bytes of a completed object, or nullptr.
  const std::string* Stored(const std::string& bucket, const std::string& object) const;

  const std::vector<Recorded>& requests() const { return requests_; }
  int Count(Kind kind, const std::string& host = "") const;
  int live() const { return live_; }
  bool lockHeldInExecute() const { return lockHeldInExecute_; }
  // A request was destroyed without the task's lock held.
  bool destroyedUnlocked() const { return destroyedUnlocked_; }
  // Tells the service that the task's Cancel has returned: from then on every Execute must
  // find its request cancelled (executedAfterCancel() says whether one did not). Any thread.
  void NoteCancelReturned() { cancelReturned_ = true; }
  bool executedAfterCancel() const { return executedAfterCancel_; }
  bool cancelWaitTimedOut() const { return cancelWaitTimedOut_; }

  std::vector<std::string> uploadHosts;
  std::string lbsAddress = "http://lbs-learned/lbs";
  int64_t readChunk = 5;
  // Past this many requests CreateRequest makes none, so that a client stuck in a loop ends
  // (and limitReached() tells) instead of hanging the test.
  size_t requestLimit = 10000;
  bool limitReached() const { return limitReached_; }

 private:
  class Request;
  friend class Request;

  int Execute(Request& request);
  void Answer(Recorded& rec, std::string& body, int& status, int& code);
  void AnswerOffset(Recorded& rec, std::string& body, int& status);
  void AnswerPart(Recorded& rec, std::string& body, int& status, int64_t delta, bool store);
  void CancelTaskFromOtherThread();

  std::string token_;
  std::vector<FaultRule> rules_;
  std::vector<Recorded> requests_;
  std::vector<Session> sessions_;
  std::map<std::string, size_t> contexts_;
  std::map<std::string, std::string> objects_;
  std::function<std::string(int, int)> contextMaker_;
  kel_upload::IKelUploadTask* task_ = nullptr;
  const FakeLockFactory* locks_ = nullptr;
  int live_ = 0;
  int nextRequestId_ = 0;
  bool lockHeldInExecute_ = false;
  bool destroyedUnlocked_ = false;
  std::atomic<bool> cancelReturned_{false};
  bool executedAfterCancel_ = false;
  bool cancelWaitTimedOut_ = false;
  bool limitReached_ = false;
};

}  // namespace kel_test
