// Upload sessions and their bytes, kept on disk under ROOT/.sessions so that they outlive the
// process, and the finalising of a complete upload as ROOT/bucket/object.
//
// On disk, per session with context C: C.state (offset, completeness, bucket and object,
// replaced atomically) and C.part (the bytes received so far; may run past the stored offset
// after an interrupted part, the excess being cut off by the next part). The state folder is
// private to the owner: file names are contexts, and a context is the key to its session.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "posix_file.h"

namespace kelstore {

// Length of a context: 32 URL-safe characters, 192 random bits.
inline constexpr size_t kContextLength = 32;

// One upload session. `mutex` serialises everything done to it: hold it across OpenPart,
// the body and Commit or Abort.
struct Session {
  std::mutex mutex;
  std::string context;
  std::string bucket;
  std::string object;
  // Written under mutex; atomic so that an offset query need not wait for a part in progress.
  std::atomic<int64_t> offset = 0;     // bytes durably stored
  std::atomic<bool> complete = false;  // finalised as ROOT/bucket/object; takes no more parts
  bool stored = false;                 // false for a new session until its first part commits
};

// Bytes of one part on their way into a session's file.
class PartWriter final {
 public:
  PartWriter(UniqueFd fd, std::string path, int64_t start)
      : fd_(std::move(fd)), path_(std::move(path)), start_(start) {}
  // Appends data; throws PosixError (ENOSPC and the like).
  void Write(const char* data, size_t size);
  int64_t start() const { return start_; }
  int64_t end() const { return start_ + written_; }

 private:
  friend class SessionStore;
  UniqueFd fd_;
  std::string path_;
  int64_t start_;
  int64_t written_ = 0;
};

// Thread-safe for Find and Create; the part operations need the session's mutex held.
class SessionStore final {
 public:
  // Creates ROOT/.sessions when missing, removes leftovers of interrupted writes and finishes
  // finalisations that a crash cut short. root must be an existing folder. Throws PosixError.
  explicit SessionStore(std::string root);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The stored session of context for bucket/object, or nullptr when the context is unknown,
  // malformed, or belongs to another object. Throws PosixError on a read failure.
  std::shared_ptr<Session> Find(const std::string& context, const std::string& bucket,
                                const std::string& object);

  // A new session with a fresh context. It is only stored, and only then found, once its first
  // part commits.
  std::shared_ptr<Session> Create(const std::string& bucket, const std::string& object);

  // Creates the folders of the session's final object path ahead of a finalising part, so that
  // a name that clashes with an existing file or folder fails before anything is stored.
  // Throws PosixError (ENOTDIR or EISDIR for a clash).
  void PrepareObjectPath(const std::string& bucket, const std::string& object);

  // Opens the session's file for a part at session.offset. Throws PosixError.
  PartWriter OpenPart(Session& session);

  // Makes the part durable and moves the session's offset to the part's end; with complete,
  // also finalises the object. The session is unchanged when this throws.
  void Commit(const std::shared_ptr<Session>& session, PartWriter& part, bool complete);

  // Forgets a part that will not commit: cuts the file back, and removes it for a session that
  // was never stored.
  void Abort(Session& session, PartWriter& part);

  const std::string& root() const { return root_; }

 private:
  std::string StatePath(const std::string& context) const;
  std::string PartPath(const std::string& context) const;
  std::string ObjectPath(const std::string& bucket, const std::string& object) const;
  void WriteState(const Session& session, int64_t offset, bool complete);
  void Finalise(const Session& session);
  void Recover();
  void Track(const std::shared_ptr<Session>& session);  // caller holds mutex_

  std::string root_;
  std::string folder_;  // ROOT/.sessions
  // Sessions in use by a request, so that all requests on one context share one Session and
  // its mutex; a session nobody uses is read from its state file again when next needed.
  std::mutex mutex_;  // guards sessions_ and sweep_at_
  std::map<std::string, std::weak_ptr<Session>> sessions_;
  size_t sweep_at_ = 64;  // drop expired entries once the map grows to this size
};

}  // namespace kelstore
