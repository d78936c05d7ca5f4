/*
 * Keeps resumable uploads on disk as a state file and a part file, and turns a finished part file
 * into the object by renaming it. A part runs through OpenPart, PartWriter::Write and then Commit
 * or Abort, all under the session's mutex. The state file decides what counts as stored; bytes
 * beyond its offset are not part of the upload. The in-memory map only lets concurrent requests
 * share one Session, so a restart can begin with an empty one. At start, Recover clears leftovers
 * and completes renames that had not happened.
 */
#include "session_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <vector>

#include "request_target.h"
#include "secure_random.h"

namespace kelstore {
namespace {

constexpr std::string_view kStateSuffix = ".state";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kStateMagic = "kel-session 1";

// Names are arbitrary bytes; the state file keeps them percent-encoded, one per line.
std::string Encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Space and control bytes are escaped, so a value cannot contain the space or newline that
    // separate fields: "a b%" becomes "a%20b%25".
    if (c > 0x20 && c < 0x7F && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct StateRecord {
  int64_t offset = 0;
  bool complete = false;
  std::string bucket;
  std::string object;
};

std::string FormatState(const StateRecord& record) {
  std::ostringstream out;
  out << kStateMagic << "\noffset " << record.offset << "\ncomplete " << (record.complete ? 1 : 0)
      << "\nbucket " << Encode(record.bucket) << "\nobject " << Encode(record.object) << "\n";
  return out.str();
}

bool ParseState(const std::string& text, StateRecord* record) {
  std::istringstream in(text);
  std::string magic, line;
  if (!std::getline(in, magic) || magic != kStateMagic) return false;
  int fields = 0;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) return false;
    const std::string key = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    if (key == "offset") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), record->offset);
      if (ec != std::errc() || end != value.data() + value.size() || record->offset < 0)
        return false;
    } else if (key == "complete") {
      if (value != "0" && value != "1") return false;
      record->complete = value == "1";
    } else if (key == "bucket") {
      if (!PercentDecode(value, &record->bucket)) return false;
    } else if (key == "object") {
      if (!PercentDecode(value, &record->object)) return false;
    } else {
      return false;
    }
    ++fields;
  }
  // The names are checked again on reading because they become file paths when the session is
  // finalised.
  std::string reason;
  return fields == 4 && IsValidBucketName(record->bucket, &reason) &&
         IsValidObjectName(record->object, &reason);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Writes at an absolute position, start_ + written_. written_ moves only after the write has
// returned, so end() leaves out a block that threw.
void PartWriter::Write(const char* data, size_t size) {
  WriteAllAt(fd_.get(), data, size, start_ + written_, path_);
  written_ += static_cast<int64_t>(size);
}

SessionStore::SessionStore(std::string root)
    : root_(std::move(root)), folder_(root_ + "/" + std::string(kSessionFolder)) {
  if (::mkdir(folder_.c_str(), 0700) == 0) {
    SyncFolder(root_);
  } else if (errno != EEXIST) {
    ThrowPosix("create folder", folder_);
  }
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link in this place is refused even when it
  // points to a folder.
  if (::lstat(folder_.c_str(), &info) != 0) ThrowPosix("stat", folder_);
  if (!S_ISDIR(info.st_mode)) throw PosixError("not a folder: " + folder_, ENOTDIR);
  Recover();
}

std::string SessionStore::StatePath(const std::string& context) const {
  return folder_ + "/" + context + std::string(kStateSuffix);
}

std::string SessionStore::PartPath(const std::string& context) const {
  return folder_ + "/" + context + std::string(kPartSuffix);
}

std::string SessionStore::ObjectPath(const std::string& bucket, const std::string& object) const {
  return root_ + "/" + bucket + "/" + object;
}

void SessionStore::Recover() {
  // The names are collected first because the loop below unlinks and renames entries in the same
  // folder.
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr) ThrowPosix("open folder", folder_);
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  bool removed = false;
  for (const std::string& name : names) {
    const std::string path = folder_ + "/" + name;
    if (EndsWith(name, ".tmp")) {
      // unlink stands left of || so that it runs even when removed is already true.
      removed = ::unlink(path.c_str()) == 0 || removed;
      continue;
    }
    if (EndsWith(name, kPartSuffix)) {
      // Bytes of a new session whose first part never committed.
      const std::string context = name.substr(0, name.size() - kPartSuffix.size());
      struct stat info {};
      // Only ENOENT shows that no state exists; after another stat error the bytes are kept.
      if (::stat(StatePath(context).c_str(), &info) != 0 && errno == ENOENT)
        removed = ::unlink(path.c_str()) == 0 || removed;
      continue;
    }
    if (!EndsWith(name, kStateSuffix)) continue;
    const std::string context = name.substr(0, name.size() - kStateSuffix.size());
    std::string text;
    StateRecord record;
    // Incomplete sessions need no work here; Find loads them when a client comes back.
    if (!IsUrlSafeText(context, kContextLength) || !ReadSmallFile(path, &text) ||
        !ParseState(text, &record) || !record.complete)
      continue;
    Session session;
    session.context = context;
    session.bucket = record.bucket;
    session.object = record.object;
    struct stat info {};
    // Finalise renames the part file away, so a complete session that still has one was not
    // finalised.
    if (::stat(PartPath(context).c_str(), &info) == 0) {
      // Committed as complete, but the crash came before the rename.
      try {
        PrepareObjectPath(session.bucket, session.object);
        Finalise(session);
      } catch (const PosixError& error) {
        std::fprintf(stderr, "kel-storage-server: cannot finalise a recovered session: %s\n",
                     error.what());
      }
    }
  }
  if (removed) SyncFolder(folder_);
}

std::shared_ptr<Session> SessionStore::Find(const std::string& context, const std::string& bucket,
                                            const std::string& object) {
  // The context becomes part of a file name, so its length and alphabet are checked before a path
  // is built from it.
  if (!IsUrlSafeText(context, kContextLength)) return nullptr;
  // Held across the file read as well, so that two requests for one unloaded context cannot build
  // two Session objects with separate mutexes.
  std::lock_guard lock(mutex_);
  std::shared_ptr<Session> session;
  if (auto it = sessions_.find(context); it != sessions_.end()) session = it->second.lock();
  if (!session) {
    // Not in use: the state file is the truth, so deleting a session's files expires it.
    std::string text;
    StateRecord record;
    if (!ReadSmallFile(StatePath(context), &text)) return nullptr;
    if (!ParseState(text, &record)) {
      std::fprintf(stderr, "kel-storage-server: ignoring a damaged session state file\n");
      return nullptr;
    }
    session = std::make_shared<Session>();
    session->context = context;
    session->bucket = record.bucket;
    session->object = record.object;
    session->offset = record.offset;
    session->complete = record.complete;
    session->stored = true;
    Track(session);
  }
  // bucket and object never change after creation, so reading them needs no session lock.
  if (session->bucket != bucket || session->object != object) return nullptr;
  return session;
}

// Expired entries are swept only when the map reaches sweep_at_, which is then set to twice the
// survivors but at least 64: 100 left gives 200, 10 left gives 64. This keeps the average cost of
// an insert low.
void SessionStore::Track(const std::shared_ptr<Session>& session) {
  sessions_[session->context] = session;
  if (sessions_.size() < sweep_at_) return;
  std::erase_if(sessions_, [](const auto& entry) { return entry.second.expired(); });
  sweep_at_ = std::max<size_t>(64, 2 * sessions_.size());
}

std::shared_ptr<Session> SessionStore::Create(const std::string& bucket,
                                              const std::string& object) {
  auto session = std::make_shared<Session>();
  session->context = RandomUrlSafeText(kContextLength);
  session->bucket = bucket;
  session->object = object;
  return session;
}

void SessionStore::PrepareObjectPath(const std::string& bucket, const std::string& object) {
  const size_t slash = object.rfind('/');
  std::string folders = bucket;
  // For bucket "b" and object "x/y/z" this makes "b/x/y"; the last segment is the file itself.
  if (slash != std::string::npos) folders += "/" + object.substr(0, slash);
  MakeFolders(root_, folders);
  struct stat info {};
  const std::string path = ObjectPath(bucket, object);
  if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    throw PosixError("a folder has the object's name: " + path, EISDIR);
}

// With offset 100 and 140 bytes on disk, the last 40 are cut off. A shorter file is an error,
// because committed bytes are missing and writing on would leave a hole. Opening with O_TRUNC
// would drop the committed bytes.
PartWriter SessionStore::OpenPart(Session& session) {
  const std::string path = PartPath(session.context);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) ThrowPosix("open", path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) ThrowPosix("stat", path);
  if (info.st_size < session.offset)
    throw PosixError("session file shorter than its stored offset: " + path, EIO);
  if (info.st_size > session.offset && ::ftruncate(fd.get(), session.offset) != 0)
    ThrowPosix("truncate", path);
  return PartWriter(std::move(fd), path, session.offset);
}

// Takes offset and complete as arguments because Commit writes the new values before the session
// itself holds them.
void SessionStore::WriteState(const Session& session, int64_t offset, bool complete) {
  const StateRecord record{offset, complete, session.bucket, session.object};
  WriteFileAtomically(folder_, session.context + std::string(kStateSuffix), FormatState(record),
                      0600);
}

void SessionStore::Finalise(const Session& session) {
  const std::string from = PartPath(session.context);
  const std::string to = ObjectPath(session.bucket, session.object);
  // rename replaces an existing object in one step, so readers see either the old file or the new
  // one. Both folders are synced because one gains an entry and the other loses it.
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowPosix("rename to object", to);
  SyncFolder(to.substr(0, to.rfind('/')));
  SyncFolder(folder_);
}

void SessionStore::Commit(const std::shared_ptr<Session>& session, PartWriter& part,
                          bool complete) {
  if (::fsync(part.fd_.get()) != 0) ThrowPosix("fsync", part.path_);
  part.fd_.Close(part.path_);
  const int64_t end = part.end();
  // The state names the bytes only once they are durable, and says "complete" before the
  // rename, so that a crash in between leaves a session that Recover finalises.
  WriteState(*session, end, complete);
  // Moved only now, so a failed fsync or state write leaves the old offset, where a retry starts
  // again.
  session->offset = end;
  if (!session->stored) {
    session->stored = true;
    // mutex_ is taken here while the session's mutex is held. Find locks no session mutex under
    // mutex_, and that must stay so, or the two could deadlock.
    std::lock_guard lock(mutex_);
    Track(session);
  }
  if (!complete) return;
  try {
    Finalise(*session);
  } catch (...) {
    try {
      // After a failed rename the bytes stay committed at end; taking back "complete" lets a later
      // part, even an empty one, try to finalise again.
      WriteState(*session, end, false);
    } catch (const PosixError&) {
      // The state still says complete: take no more parts; Recover renames at the next start.
      session->complete = true;
    }
    throw;
  }
  session->complete = true;
}

void SessionStore::Abort(Session& session, PartWriter& part) {
  part.fd_ = UniqueFd();
  if (!session.stored) {
    ::unlink(part.path_.c_str());
    return;
  }
  // Best effort only: OpenPart cuts any excess off before the next part anyway.
  if (::truncate(part.path_.c_str(), session.offset) != 0) {
    std::fprintf(stderr, "kel-storage-server: cannot cut back an aborted part\n");
  }
}

}  // namespace kelstore
