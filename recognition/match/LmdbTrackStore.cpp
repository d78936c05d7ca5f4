// The LMDB store of an index: one environment per folder with these tables.
//   meta      "format" u32, "next" u32 (next track id), "tracks" u64, "postings" u64,
//             "frames" u64 (the tracks' lengths in frames, added up)
//   tracks    u32 id -> f64 seconds, i64 added, u64 postings, 32-byte digest, u32 + name,
//             u32 + source path
//   names     name -> u32 id
//   content   32-byte digest -> u32 id
//   postings  u32 (hash >> kLowBits) -> sorted fixed-size u64 duplicates:
//             low hash bits << 58 | track << 34 | frame
//   peaks     u32 id -> the track's peaks, u16 words (encodePeaks); indexes made before it was
//             kept gain the table empty, and their tracks are matched on their postings alone
// Integers are in the machine's byte order, as LMDB's integer keys are. Removing a track scans
// the postings for its id: removal is rare, and a list of each track's postings kept for it
// would cost a quarter of the postings' own size.
//
// Compaction. With one commit per track, every commit of a small index copies most of its
// postings pages, and LMDB reuses the freed ones only two transactions later, so the file holds
// 2 to 3 times its live pages, and those are some 60 % full (hashes arrive in random order).
// compact() writes a copy without the free pages and with full ones (a fresh environment filled
// in key order from a read transaction, while others may read and write), then puts it in place
// of data.mdb by rename. No process may have the old file open at that moment: its map and the
// lock region (whose transaction ids are the old file's) would no longer match the file. So
// every store holds a shared flock on store.lock while its environment is open, and the rename
// happens under an exclusive one, taken without waiting, after this store closed its own
// environment, and only if nothing was committed since the copy was made. The next process to
// open the environment is then its only user, and LMDB sets the lock region up afresh from the
// new file's meta pages (mdb_env_setup_locks, mdb_env_share_locks).

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "TrackStore.h"

namespace melody_match {
namespace {

constexpr uint32_t kFormat = 1;
constexpr int kLowBits = 13;
constexpr int kTrackBits = 24;
constexpr int kFrameBits = 64 - kLowBits - kTrackBits;
constexpr uint32_t kMaxTrack = (uint32_t{1} << kTrackBits) - 1;
constexpr uint64_t kMaxFrame = (uint64_t{1} << kFrameBits) - 1;
constexpr size_t kMaxNameBytes = 400;  // below LMDB's key limit of 511 bytes

// compact() copies a file that is more than this many times its live pages. Small indexes built
// a commit per track sit at 2 to 3 times, large ones at about 1.06 (a commit touches a small part
// of them): 1.5 copies the first and never the second, and a compacted index must grow half
// again in free pages before it is copied again.
constexpr double kCompactRatio = 1.5;

// How long an open waits while a compaction holds the exclusive lock: that covers an environment
// opened and closed, a rename and a folder sync, never the copy itself.
constexpr auto kOpenWait = std::chrono::seconds(30);

// The tables, in the order of the handles that openEnv fills.
struct Table {
  const char* name;
  unsigned flags;
};
constexpr Table kTables[] = {
    {"meta", 0},
    {"tracks", MDB_INTEGERKEY},
    {"names", 0},
    {"content", 0},
    {"peaks", MDB_INTEGERKEY},
    {"postings", MDB_INTEGERKEY | MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP},
};

// A compaction commits its copy in transactions of about this many bytes of values, so that the
// pages it has written wait in memory for no more than that.
constexpr size_t kCopyChunkBytes = size_t{32} << 20;

constexpr MDB_dbi kMainDbi = 1;  // LMDB's table of the named tables (0 is its free list)

constexpr char kLockName[] = "store.lock";
constexpr char kCopyPrefix[] = "data.mdb.compact-";  // then mkostemp's six characters

uint64_t postingValue(uint32_t hash, uint32_t track, uint64_t frame) {
  return uint64_t{hash & ((1u << kLowBits) - 1)} << (64 - kLowBits) |
         uint64_t{track} << kFrameBits | frame;
}

// A track's peaks (frame, band), sorted, as u16 words: frame step from the previous peak << 9 |
// band while the step is below kFar; a longer step is the word kFar << 9 and the frame's two
// halves, low first, then the peak with step 0. About 2 bytes a peak: 0.4 bytes per posting.
constexpr uint16_t kFar = 127;

std::string encodePeaks(const std::vector<Peak>& peaks) {
  std::vector<uint16_t> words;
  words.reserve(peaks.size() + 8);
  int64_t last = 0;
  for (const Peak& p : peaks) {
    const int64_t frame = p.tick / kTicksPerFrame;
    if (p.band < 0 || p.band >= kBands || frame < last || frame > int64_t{UINT32_MAX}) {
      throw IndexError("track peaks are not sorted frames and bands");
    }
    if (frame - last >= kFar) {
      words.push_back(uint16_t{kFar} << 9);
      words.push_back(static_cast<uint16_t>(frame & 0xFFFF));
      words.push_back(static_cast<uint16_t>(frame >> 16));
      last = frame;
    }
    words.push_back(static_cast<uint16_t>((frame - last) << 9 | p.band));
    last = frame;
  }
  return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 2);
}

// The peaks of encodePeaks' bytes; false for bytes it cannot have written.
bool decodePeaks(const MDB_val& v, std::vector<Peak>& out) {
  out.clear();
  if (v.mv_size % 2 != 0) return false;
  const size_t n = v.mv_size / 2;
  std::vector<uint16_t> words(n);
  std::memcpy(words.data(), v.mv_data, v.mv_size);
  out.reserve(n);
  int64_t frame = 0;
  for (size_t i = 0; i < n; ++i) {
    const int step = words[i] >> 9;
    if (step == kFar) {
      if (i + 2 >= n) return false;
      frame = int64_t{words[i + 1]} | int64_t{words[i + 2]} << 16;
      i += 2;
      continue;
    }
    frame += step;
    const int band = words[i] & 511;
    if (band >= kBands || frame * kTicksPerFrame > INT32_MAX) return false;
    out.push_back({static_cast<int32_t>(frame * kTicksPerFrame), band});
  }
  return true;
}

// LMDB's map filled up during a write: the transaction is retried on a larger map.
struct MapFull {};

std::string hexToRaw(const std::string& hex) {
  if (hex.size() != 64) throw IndexError("content digest is not 64 hex digits");
  std::string raw(32, '\0');
  for (size_t i = 0; i < 32; ++i) {
    const auto nibble = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      throw IndexError("content digest is not lower-case hex");
    };
    raw[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return raw;
}

std::string rawToHex(const void* raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(raw);
  std::string hex;
  for (size_t i = 0; i < 32; ++i) {
    hex += kDigits[p[i] >> 4];
    hex += kDigits[p[i] & 15];
  }
  return hex;
}

// A file descriptor, closed with the object.
class Fd final {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The compacted copy being made: a file of our own name in the index folder, flock'ed while
// this process works on it, removed unless it was put in place.
struct Copy {
  std::string path;
  Fd fd;
  bool placed = false;
  Copy() = default;
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  ~Copy() {
    if (!placed && !path.empty()) ::unlink(path.c_str());
  }
};

// Which file data.mdb is and its last commit: unchanged between the copy and the rename means
// the copy holds everything.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  size_t txnid = 0;
  bool operator==(const FileState&) const = default;
};

// A cursor, closed with the object; it converts to the handle that LMDB's calls take.
class Cursor final {
 public:
  explicit Cursor(MDB_cursor* c) : c_(c) {}
  ~Cursor() { mdb_cursor_close(c_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  operator MDB_cursor*() const { return c_; }

 private:
  MDB_cursor* c_;
};

struct EnvClose {
  void operator()(MDB_env* e) const {
    mdb_env_sync(e, 1);  // what deferred commits left to the system; nothing when synced
    mdb_env_close(e);
  }
};
using EnvPtr = std::unique_ptr<MDB_env, EnvClose>;

template <typename T>
MDB_val valOf(const T& x) {
  return MDB_val{sizeof(T), const_cast<T*>(&x)};
}

MDB_val valOf(const std::string& s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}

class LmdbTrackStore final : public TrackStore {
 public:
  LmdbTrackStore(const std::string& folder, OpenMode mode, size_t mapBytes, Durability durability)
      : folder_(folder),
        mapBytes_(mapBytes),
        flags_(MDB_NOTLS | (durability == Durability::Deferred ? MDB_NOSYNC : 0)) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(std::filesystem::path(folder) / "data.mdb", ec);
    if (!exists && mode == OpenMode::Existing) throw IndexError("no index in " + folder);
    if (!exists && !std::filesystem::is_directory(folder, ec)) {
      if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        throw IndexError("cannot make " + folder + ": " + std::strerror(errno));
      }
    }
    lock_ = Fd(::open(path(kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (lock_.get() < 0) fail("cannot open the index");
    lockShared();
    openEnv();
  }

  void lookup(const std::vector<uint32_t>& hashes, PostingSink& sink) override {
    Read txn(*this);
    const Cursor cursor = cursorOn(txn.txn, postings_, "cannot read postings");
    for (size_t i = 0; i < hashes.size(); ++i) {
      const uint32_t key = hashes[i] >> kLowBits;
      const uint64_t low = hashes[i] & ((1u << kLowBits) - 1);
      uint64_t from = low << (64 - kLowBits);
      MDB_val k = valOf(key), v = valOf(from);
      int rc = mdb_cursor_get(cursor, &k, &v, MDB_GET_BOTH_RANGE);
      if (rc == MDB_NOTFOUND) continue;
      check(rc, "cannot read postings");
      // Whole pages of values: the page of the found value (from its start, so values below
      // it are skipped), then the following pages, while the low hash bits match.
      rc = mdb_cursor_get(cursor, &k, &v, MDB_GET_MULTIPLE);
      bool more = true;
      while (more && rc == MDB_SUCCESS) {
        const auto* values = static_cast<const uint8_t*>(v.mv_data);
        const size_t n = v.mv_size / sizeof(uint64_t);
        for (size_t j = 0; j < n; ++j) {
          uint64_t value;
          std::memcpy(&value, values + j * sizeof value, sizeof value);
          const uint64_t bits = value >> (64 - kLowBits);
          if (bits < low) continue;
          if (bits > low) {
            more = false;
            break;
          }
          sink.posting(i, static_cast<uint32_t>(value >> kFrameBits) & kMaxTrack,
                       static_cast<uint32_t>(value & kMaxFrame));
        }
        if (more) rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT_MULTIPLE);
      }
      if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) check(rc, "cannot read postings");
    }
  }

  IndexSize size() override {
    Read txn(*this);
    IndexSize s;
    getMeta(txn.txn, "tracks", s.tracks);
    getMeta(txn.txn, "postings", s.postings);
    getMeta(txn.txn, "frames", s.frames);
    return s;
  }

  using TrackStore::addTrack;

  AddResult addTrack(const TrackInfo& info, const std::vector<Posting>& postings,
                     const std::vector<Peak>& peaks) override {
    const std::string digest = hexToRaw(info.sha256);
    const std::string peakBytes = encodePeaks(peaks);
    if (info.name.empty() || info.name.size() > kMaxNameBytes) {
      throw IndexError("track name must be 1 to " + std::to_string(kMaxNameBytes) + " bytes");
    }
    std::vector<Posting> sorted = postings;
    std::sort(sorted.begin(), sorted.end(), [](const Posting& a, const Posting& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.frame < b.frame;
    });
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    return write([&](MDB_txn* txn) {
      MDB_val k = valOf(digest), v;
      int rc = mdb_get(txn, content_, &k, &v);
      if (rc == MDB_SUCCESS) {
        uint32_t id;
        std::memcpy(&id, v.mv_data, sizeof id);
        return AddResult{AddOutcome::Duplicate, *readTrack(txn, id)};
      }
      if (rc != MDB_NOTFOUND) check(rc, "cannot read the index");

      TrackInfo t = info;
      uint32_t next = 1;
      getMeta(txn, "next", next);
      if (next > kMaxTrack) throw IndexError(folder_ + " holds as many tracks as it can");
      t.id = next;
      t.added = static_cast<int64_t>(std::time(nullptr));
      t.postings = sorted.size();
      t.name = freeName(txn, info.name);

      MDB_val id = valOf(t.id);
      const std::string record = encodeTrack(t);
      MDB_val rv = valOf(record);
      check(mdb_put(txn, tracks_, &id, &rv, MDB_NOOVERWRITE), "cannot add");
      MDB_val nameKey = valOf(t.name);
      check(mdb_put(txn, names_, &nameKey, &id, MDB_NOOVERWRITE), "cannot add");
      check(mdb_put(txn, content_, &k, &id, MDB_NOOVERWRITE), "cannot add");

      const Cursor cursor = cursorOn(txn, postings_, "cannot add");
      for (const Posting& p : sorted) {
        if (p.frame > kMaxFrame) throw IndexError("track is too long for the index");
        const uint32_t key = p.hash >> kLowBits;
        const uint64_t value = postingValue(p.hash, t.id, p.frame);
        MDB_val pk = valOf(key), pv = valOf(value);
        check(mdb_cursor_put(cursor, &pk, &pv, 0), "cannot add postings");
      }
      if (!peakBytes.empty()) {
        MDB_val pv = valOf(peakBytes);
        check(mdb_put(txn, peaks_, &id, &pv, MDB_NOOVERWRITE), "cannot add peaks");
      }
      putMeta(txn, "next", uint32_t{next + 1});
      addMeta(txn, "tracks", 1);
      addMeta(txn, "postings", static_cast<int64_t>(t.postings));
      addMeta(txn, "frames", static_cast<int64_t>(framesOf(t.seconds)));
      return AddResult{AddOutcome::Added, t};
    });
  }

  bool removeTrack(const std::string& name) override {
    return write([&](MDB_txn* txn) {
      MDB_val nameKey = valOf(name), v;
      int rc = mdb_get(txn, names_, &nameKey, &v);
      if (rc == MDB_NOTFOUND) return false;
      check(rc, "cannot read the index");
      uint32_t id;
      std::memcpy(&id, v.mv_data, sizeof id);
      const std::optional<TrackInfo> t = readTrack(txn, id);
      if (!t) throw IndexError(folder_ + ": track " + name + " has no record");

      MDB_val idKey = valOf(id);
      removePostings(txn, id);
      rc = mdb_del(txn, peaks_, &idKey, nullptr);
      if (rc != MDB_NOTFOUND) check(rc, "cannot remove");
      check(mdb_del(txn, tracks_, &idKey, nullptr), "cannot remove");
      check(mdb_del(txn, names_, &nameKey, nullptr), "cannot remove");
      const std::string digest = hexToRaw(t->sha256);
      MDB_val dk = valOf(digest);
      check(mdb_del(txn, content_, &dk, nullptr), "cannot remove");
      addMeta(txn, "tracks", -1);
      addMeta(txn, "postings", -static_cast<int64_t>(t->postings));
      addMeta(txn, "frames", -static_cast<int64_t>(framesOf(t->seconds)));
      return true;
    });
  }

  bool trackPeaks(uint32_t track, std::vector<Peak>& out) override {
    out.clear();
    Read txn(*this);
    MDB_val k = valOf(track), v;
    const int rc = mdb_get(txn.txn, peaks_, &k, &v);
    if (rc == MDB_NOTFOUND) return false;
    check(rc, "cannot read the index");
    if (!decodePeaks(v, out))
      throw IndexError(folder_ + ": the peaks of track " + std::to_string(track) + " are damaged");
    return true;
  }

  std::optional<TrackInfo> findContent(const std::string& sha256) override {
    const std::string digest = hexToRaw(sha256);
    Read txn(*this);
    MDB_val k = valOf(digest), v;
    const int rc = mdb_get(txn.txn, content_, &k, &v);
    if (rc == MDB_NOTFOUND) return std::nullopt;
    check(rc, "cannot read the index");
    uint32_t id;
    std::memcpy(&id, v.mv_data, sizeof id);
    return readTrack(txn.txn, id);
  }

  std::optional<TrackInfo> track(uint32_t id) override {
    Read txn(*this);
    return readTrack(txn.txn, id);
  }

  std::vector<TrackInfo> tracks() override {
    Read txn(*this);
    std::vector<TrackInfo> out;
    const Cursor cursor = cursorOn(txn.txn, tracks_, "cannot read tracks");
    MDB_val k, v;
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    while (rc == MDB_SUCCESS) {
      uint32_t id;
      std::memcpy(&id, k.mv_data, sizeof id);
      out.push_back(decodeTrack(id, v));
      rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    }
    if (rc != MDB_NOTFOUND) check(rc, "cannot read tracks");
    return out;
  }

  uint64_t diskBytes() override {
    struct stat st {};
    if (::stat(path("data.mdb").c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
  }

  CompactResult compact() override {
    CompactResult r;
    r.bytesBefore = r.bytesAfter = diskBytes();
    r.liveBytes = liveBytes();
    if (double(r.bytesBefore) <= kCompactRatio * double(r.liveBytes)) return r;

    Copy copy;
    const FileState before = stateOf(env());
    writeCopy(copy);
    closeEnv();
    r.outcome = CompactOutcome::InUse;
    try {
      // Converting the shared lock drops it first: when another holds one, this store holds
      // none until reopen() takes it again.
      if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0 && placeCopy(copy, before)) {
        r.outcome = CompactOutcome::Compacted;
        r.bytesAfter = diskBytes();
      }
    } catch (...) {
      reopen();
      throw;
    }
    reopen();
    return r;
  }

 private:
  std::string path(const char* name) const { return folder_ + "/" + name; }

  // The one place where errno becomes an error.
  [[noreturn]] void fail(const char* what) const {
    throw IndexError(folder_ + ": " + what + ": " + std::strerror(errno));
  }

  // Takes the shared lock that every open environment holds, waiting (at most kOpenWait) while
  // a compaction holds it exclusively.
  void lockShared() {
    const auto deadline = std::chrono::steady_clock::now() + kOpenWait;
    auto pause = std::chrono::milliseconds(1);
    while (::flock(lock_.get(), LOCK_SH | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) fail("cannot lock the index");
      if (std::chrono::steady_clock::now() >= deadline) {
        throw IndexError(folder_ + ": cannot open the index: a compaction has held it for " +
                         std::to_string(kOpenWait.count()) + " s");
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

  EnvPtr makeEnv(unsigned moreFlags = 0) const {
    MDB_env* created = nullptr;
    check(mdb_env_create(&created), "cannot open the index");
    EnvPtr env(created);
    check(mdb_env_set_maxdbs(created, 8), "cannot open the index");
    check(mdb_env_set_mapsize(created, mapBytes_), "cannot open the index");
    check(mdb_env_open(created, folder_.c_str(), flags_ | moreFlags, 0666),
          "cannot open the index");
    return env;
  }

  void openEnv() {
    env_ = makeEnv();
    int dead = 0;
    mdb_reader_check(env(), &dead);  // readers of processes that died hold no pages any more

    MDB_txn* txn = begin(0);
    try {
      const auto handles = tableHandles();
      for (size_t i = 0; i < std::size(kTables); ++i) {
        check(mdb_dbi_open(txn, kTables[i].name, MDB_CREATE | kTables[i].flags, handles[i]),
              "cannot open the index");
      }
      uint32_t format = 0;
      if (!getMeta(txn, "format", format)) {
        putMeta(txn, "format", kFormat);
      } else if (format != kFormat) {
        throw IndexError(folder_ + " holds an index of format " + std::to_string(format) +
                         "; this version reads format " + std::to_string(kFormat));
      }
      check(mdb_txn_commit(txn), "cannot open the index");
    } catch (...) {
      mdb_txn_abort(txn);
      throw;
    }
  }

  // Where the handle of each of kTables is kept, in that order.
  std::array<MDB_dbi*, std::size(kTables)> tableHandles() {
    MDB_dbi* const handles[] = {&meta_, &tracks_, &names_, &content_, &peaks_, &postings_};
    static_assert(std::size(handles) == std::size(kTables));
    return std::to_array(handles);
  }

  void closeEnv() { env_.reset(); }

  // After a compaction, kept or skipped: the shared lock again, and the environment.
  void reopen() {
    lockShared();
    openEnv();
  }

  // The pages that hold data, which a compacting copy writes: all the file has used, less the
  // free list and the list's own pages.
  uint64_t liveBytes() {
    Read txn(*this);
    MDB_envinfo info{};
    check(mdb_env_info(env(), &info), "cannot read the free list");
    MDB_stat list{};
    check(mdb_stat(txn.txn, 0, &list), "cannot read the free list");  // LMDB's database 0
    uint64_t free = list.ms_branch_pages + list.ms_leaf_pages + list.ms_overflow_pages;
    const Cursor cursor = cursorOn(txn.txn, 0, "cannot read the free list");
    MDB_val k, v;
    int rc;
    while ((rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) == MDB_SUCCESS) {
      size_t pages;  // each value: a count, then that many page numbers
      std::memcpy(&pages, v.mv_data, sizeof pages);
      free += pages;
    }
    if (rc != MDB_NOTFOUND) check(rc, "cannot read the free list");
    const uint64_t used = info.me_last_pgno + 1;
    return (used > free ? used - free : 0) * list.ms_psize;
  }

  FileState stateOf(MDB_env* env) const {
    struct stat st {};
    if (::stat(path("data.mdb").c_str(), &st) != 0) fail("cannot read the index");
    MDB_envinfo info{};
    check(mdb_env_info(env, &info), "cannot read the index");
    return {st.st_dev, st.st_ino, info.me_last_txnid};
  }

  // Writes the compacted copy, with the index's permissions, and syncs it.
  void writeCopy(Copy& copy) {
    std::string name = path(kCopyPrefix) + "XXXXXX";
    copy.fd = Fd(::mkostemp(name.data(), O_CLOEXEC));
    if (copy.fd.get() < 0) fail("cannot make a compacted copy");
    copy.path = name;
    // Tells the clean-up of a later compaction that this copy is not left over.
    if (::flock(copy.fd.get(), LOCK_EX) != 0) fail("cannot lock the compacted copy");
    struct stat st {};
    if (::stat(path("data.mdb").c_str(), &st) == 0) ::fchmod(copy.fd.get(), st.st_mode & 07777);
    if (knownTablesOnly()) {
      fillCopy(copy.path);
      return;
    }
    // A table of a later version: LMDB's compacting copy keeps everything, as full as it was.
    check(mdb_env_copyfd2(env(), copy.fd.get(), MDB_CP_COMPACT), "cannot write a compacted copy");
    if (::fsync(copy.fd.get()) != 0) fail("cannot write a compacted copy");
  }

  // Whether the index holds only the tables this version opens.
  bool knownTablesOnly() {
    Read txn(*this);
    const Cursor cursor = cursorOn(txn.txn, kMainDbi, "cannot read the index");
    MDB_val k, v;
    int rc;
    while ((rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) == MDB_SUCCESS) {
      const std::string_view name(static_cast<const char*>(k.mv_data), k.mv_size);
      if (std::none_of(std::begin(kTables), std::end(kTables),
                       [&](const Table& t) { return name == t.name; })) {
        return false;
      }
    }
    if (rc != MDB_NOTFOUND) check(rc, "cannot read the index");
    return true;
  }

  // Fills a fresh environment on `file` (made by us, empty) with every table of one read
  // transaction, in key order with MDB_APPEND: its pages are then full, where the inserts of
  // hashes in random order leave LMDB's B-tree pages (and its compacting copy of them) some 60 %
  // full. The environment takes no lock file (the copy is ours alone until it is put in place)
  // and is synced once at the end. Its map starts where the store's started and doubles when
  // full (that transaction is then written again).
  void fillCopy(const std::string& file) {
    MDB_env* created = nullptr;
    check(mdb_env_create(&created), "cannot write a compacted copy");
    const std::unique_ptr<MDB_env, decltype(&mdb_env_close)> to(created, &mdb_env_close);
    check(mdb_env_set_maxdbs(created, 8), "cannot write a compacted copy");
    check(mdb_env_set_mapsize(created, mapBytes_), "cannot write a compacted copy");
    check(mdb_env_open(created, file.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC, 0600),
          "cannot write a compacted copy");
    const auto from = tableHandles();
    std::array<MDB_dbi, std::size(kTables)> into{};
    writeIn(created, [&](MDB_txn* txn) {
      for (size_t i = 0; i < into.size(); ++i) {
        check(mdb_dbi_open(txn, kTables[i].name, MDB_CREATE | kTables[i].flags, &into[i]),
              "cannot write a compacted copy");
      }
      return true;
    });
    Read txn(*this);
    for (size_t i = 0; i < into.size(); ++i) {
      std::optional<std::string> next;  // the key that the next transaction starts at
      bool first = true;
      while (first || next) {
        next = writeIn(created, [&](MDB_txn* out) {
          return copyChunk(txn.txn, *from[i], first ? nullptr : &*next, out, into[i],
                           (kTables[i].flags & MDB_DUPFIXED) != 0);
        });
        first = false;
      }
    }
    check(mdb_env_sync(created, 1), "cannot write a compacted copy");
  }

  // Copies the entries of table `src` from key `start` (the first when null) on into `dst`,
  // until about kCopyChunkBytes are copied; returns the key to go on at, if any is left. A key's
  // values are copied all together, a page of them at a time for fixed-size ones.
  std::optional<std::string> copyChunk(MDB_txn* from, MDB_dbi src, const std::string* start,
                                       MDB_txn* to, MDB_dbi dst, bool fixedValues) {
    const Cursor in = cursorOn(from, src, "cannot read the index");
    const Cursor out = cursorOn(to, dst, "cannot write a compacted copy");
    MDB_val k{}, v{};
    if (start != nullptr) k = valOf(*start);
    int rc = mdb_cursor_get(in, &k, &v, start != nullptr ? MDB_SET_KEY : MDB_FIRST);
    size_t bytes = 0;
    while (rc == MDB_SUCCESS && bytes < kCopyChunkBytes) {
      if (!fixedValues) {
        check(mdb_cursor_put(out, &k, &v, MDB_APPEND), "cannot write a compacted copy");
        bytes += k.mv_size + v.mv_size;
        rc = mdb_cursor_get(in, &k, &v, MDB_NEXT);
        continue;
      }
      unsigned flags = MDB_APPEND;  // the key is new; later pages of values go after it
      rc = mdb_cursor_get(in, &k, &v, MDB_GET_MULTIPLE);
      while (rc == MDB_SUCCESS) {
        MDB_val values[2] = {{sizeof(uint64_t), v.mv_data},
                             {v.mv_size / sizeof(uint64_t), nullptr}};
        check(mdb_cursor_put(out, &k, values, flags | MDB_APPENDDUP | MDB_MULTIPLE),
              "cannot write a compacted copy");
        bytes += v.mv_size;
        flags = 0;
        rc = mdb_cursor_get(in, &k, &v, MDB_NEXT_MULTIPLE);
      }
      if (rc != MDB_NOTFOUND) check(rc, "cannot read the index");
      rc = mdb_cursor_get(in, &k, &v, MDB_NEXT_NODUP);
    }
    if (rc == MDB_SUCCESS) return std::string(static_cast<const char*>(k.mv_data), k.mv_size);
    if (rc != MDB_NOTFOUND) check(rc, "cannot read the index");
    return std::nullopt;
  }

  // With the exclusive lock and no environment open here: puts the copy in place of data.mdb,
  // unless something was committed since it was made or a process that takes no store.lock
  // has the environment open.
  bool placeCopy(Copy& copy, const FileState& before) {
    if (stateOf(makeEnv(MDB_RDONLY).get()) != before) return false;
    if (foreignUser()) return false;
    removeLeftovers(copy.path);
    if (::rename(copy.path.c_str(), path("data.mdb").c_str()) != 0) {
      fail("cannot put the compacted copy in place");
    }
    copy.placed = true;
    copy.fd.reset();  // its flock marked a copy at work; the file is the index now
    const Fd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0) fail("cannot sync the index folder");
    return true;
  }

  // LMDB holds a shared fcntl lock on the first byte of lock.mdb while an environment is open;
  // one held by another process (an LMDB tool, say) conflicts with a probe for a write lock.
  // Only without an environment open here: closing this descriptor drops this process's fcntl
  // locks on the file.
  bool foreignUser() const {
    const Fd fd(::open(path("lock.mdb").c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot read the index's lock file");
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 1;
    if (::fcntl(fd.get(), F_GETLK, &probe) != 0) fail("cannot read the index's lock file");
    return probe.l_type != F_UNLCK;
  }

  // Removes the copies of compactions that were killed before they ended: files of our own
  // name whose flock nobody holds. Copies are begun under the shared lock only, so under the
  // exclusive one none is between its creation and its flock. A folder that cannot be read
  // keeps them.
  void removeLeftovers(const std::string& own) const {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder_, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::filesystem::path& p = it->path();
      const std::string name = p.filename().string();
      if (name.size() != std::strlen(kCopyPrefix) + 6 || name.rfind(kCopyPrefix, 0) != 0 ||
          p.string() == own) {
        continue;
      }
      const Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(p.c_str());
    }
  }

  // A read transaction for the length of one call.
  struct Read {
    explicit Read(LmdbTrackStore& store) : txn(store.begin(MDB_RDONLY)) {}
    ~Read() { mdb_txn_abort(txn); }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    MDB_txn* txn;
  };

  // Deletes every posting of track `id`: reads all postings a page of values at a time, then
  // deletes the track's.
  void removePostings(MDB_txn* txn, uint32_t id) {
    const Cursor cursor = cursorOn(txn, postings_, "cannot remove postings");
    std::vector<std::pair<uint32_t, uint64_t>> doomed;
    MDB_val k, v;
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    while (rc == MDB_SUCCESS) {
      uint32_t key;
      std::memcpy(&key, k.mv_data, sizeof key);
      // The first value of the key, then whole pages of its values.
      rc = mdb_cursor_get(cursor, &k, &v, MDB_GET_MULTIPLE);
      while (rc == MDB_SUCCESS) {
        const auto* values = static_cast<const uint8_t*>(v.mv_data);
        for (size_t j = 0; j < v.mv_size / sizeof(uint64_t); ++j) {
          uint64_t value;
          std::memcpy(&value, values + j * sizeof value, sizeof value);
          if ((static_cast<uint32_t>(value >> kFrameBits) & kMaxTrack) == id) {
            doomed.push_back({key, value});
          }
        }
        rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT_MULTIPLE);
      }
      if (rc != MDB_NOTFOUND) check(rc, "cannot read postings");
      rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT_NODUP);
    }
    if (rc != MDB_NOTFOUND) check(rc, "cannot read postings");
    for (auto& [key, value] : doomed) {
      MDB_val pk = valOf(key), pv = valOf(value);
      check(mdb_cursor_get(cursor, &pk, &pv, MDB_GET_BOTH), "cannot remove postings");
      check(mdb_cursor_del(cursor, 0), "cannot remove postings");
    }
  }

  static uint64_t framesOf(double seconds) {
    return static_cast<uint64_t>(seconds * kSampleRate / (kTickSamples * kTicksPerFrame));
  }

  Cursor cursorOn(MDB_txn* txn, MDB_dbi dbi, const char* what) const {
    MDB_cursor* c = nullptr;
    check(mdb_cursor_open(txn, dbi, &c), what);
    return Cursor(c);
  }

  // The one place where LMDB's return codes become errors.
  void check(int rc, const char* what) const {
    if (rc == MDB_SUCCESS) return;
    if (rc == MDB_MAP_FULL) throw MapFull{};
    throw IndexError(folder_ + ": " + what + ": " + mdb_strerror(rc));
  }

  // Begins a transaction, adopting a map that another process has grown meanwhile.
  MDB_txn* begin(unsigned flags) { return begin(flags, env()); }

  MDB_txn* begin(unsigned flags, MDB_env* e) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(e, nullptr, flags, &txn);
    if (rc == MDB_MAP_RESIZED) {
      check(mdb_env_set_mapsize(e, 0), "cannot adopt the grown map");
      rc = mdb_txn_begin(e, nullptr, flags, &txn);
    }
    check(rc, "cannot begin a transaction");
    return txn;
  }

  // Runs `body` in one write transaction and commits it; a full map is doubled and the whole
  // transaction run again. Any other failure aborts it, leaving the store as it was.
  template <typename F>
  std::invoke_result_t<F&, MDB_txn*> write(F&& body) {
    return writeIn(env(), body);
  }

  // write() in environment `e`: the store's or a compaction's copy.
  template <typename F>
  std::invoke_result_t<F&, MDB_txn*> writeIn(MDB_env* e, F&& body) {
    for (;;) {
      MDB_txn* txn = begin(0, e);
      try {
        auto result = body(txn);
        const int rc = mdb_txn_commit(txn);  // frees the transaction, committed or not
        txn = nullptr;
        check(rc, "cannot commit");
        return result;
      } catch (const MapFull&) {
        if (txn != nullptr) mdb_txn_abort(txn);
        MDB_envinfo info{};
        mdb_env_info(e, &info);
        check(mdb_env_set_mapsize(e, info.me_mapsize * 2), "cannot grow the map");
      } catch (...) {
        if (txn != nullptr) mdb_txn_abort(txn);
        throw;
      }
    }
  }

  template <typename T>
  bool getMeta(MDB_txn* txn, const char* name, T& value) const {
    MDB_val k{std::strlen(name), const_cast<char*>(name)}, v;
    const int rc = mdb_get(txn, meta_, &k, &v);
    if (rc == MDB_NOTFOUND) return false;
    check(rc, "cannot read the index");
    if (v.mv_size != sizeof(T)) throw IndexError(folder_ + ": damaged entry " + name);
    std::memcpy(&value, v.mv_data, sizeof(T));
    return true;
  }

  template <typename T>
  void putMeta(MDB_txn* txn, const char* name, const T& value) {
    MDB_val k{std::strlen(name), const_cast<char*>(name)}, v = valOf(value);
    check(mdb_put(txn, meta_, &k, &v, 0), "cannot write the index");
  }

  void addMeta(MDB_txn* txn, const char* name, int64_t delta) {
    uint64_t value = 0;
    getMeta(txn, name, value);
    putMeta(txn, name, static_cast<uint64_t>(static_cast<int64_t>(value) + delta));
  }

  std::string freeName(MDB_txn* txn, const std::string& name) {
    std::string candidate = name;
    for (int n = 2;; ++n) {
      MDB_val k = valOf(candidate), v;
      const int rc = mdb_get(txn, names_, &k, &v);
      if (rc == MDB_NOTFOUND) return candidate;
      check(rc, "cannot read the index");
      candidate = name + "-" + std::to_string(n);
    }
  }

  static std::string encodeTrack(const TrackInfo& t) {
    std::string out;
    const auto add = [&](const auto& x) {
      out.append(reinterpret_cast<const char*>(&x), sizeof x);
    };
    add(t.seconds);
    add(t.added);
    add(t.postings);
    out += hexToRaw(t.sha256);
    add(static_cast<uint32_t>(t.name.size()));
    out += t.name;
    add(static_cast<uint32_t>(t.source.size()));
    out += t.source;
    return out;
  }

  TrackInfo decodeTrack(uint32_t id, const MDB_val& v) const {
    const auto* p = static_cast<const char*>(v.mv_data);
    const char* end = p + v.mv_size;
    const auto take = [&](void* dst, size_t n) {
      if (size_t(end - p) < n) throw IndexError(folder_ + ": damaged track record");
      std::memcpy(dst, p, n);
      p += n;
    };
    TrackInfo t;
    t.id = id;
    take(&t.seconds, sizeof t.seconds);
    take(&t.added, sizeof t.added);
    take(&t.postings, sizeof t.postings);
    std::array<char, 32> digest;
    take(digest.data(), digest.size());
    t.sha256 = rawToHex(digest.data());
    for (std::string* s : {&t.name, &t.source}) {
      uint32_t n;
      take(&n, sizeof n);
      s->resize(n);
      take(s->data(), n);
    }
    return t;
  }

  std::optional<TrackInfo> readTrack(MDB_txn* txn, uint32_t id) const {
    MDB_val k = valOf(id), v;
    const int rc = mdb_get(txn, tracks_, &k, &v);
    if (rc == MDB_NOTFOUND) return std::nullopt;
    check(rc, "cannot read tracks");
    return decodeTrack(id, v);
  }

  MDB_env* env() const {
    if (!env_) throw IndexError(folder_ + ": the index could not be opened again");
    return env_.get();
  }

  std::string folder_;
  size_t mapBytes_;
  unsigned flags_;
  Fd lock_;  // store.lock: shared while env_ is open
  EnvPtr env_;
  MDB_dbi meta_ = 0, tracks_ = 0, names_ = 0, content_ = 0, postings_ = 0, peaks_ = 0;
};

}  // namespace

std::unique_ptr<TrackStore> openLmdbStore(const std::string& folder, OpenMode mode,
                                          size_t initialMapBytes, Durability durability) {
  return std::make_unique<LmdbTrackStore>(folder, mode, initialMapBytes, durability);
}

}  // namespace melody_match
