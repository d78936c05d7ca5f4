#pragma once

// A stored index of reference tracks: the tracks table and the postings of their pair hashes.
// The matcher reads it through PostingSource; adding, removing and listing go through this
// interface, so that another store can take LMDB's place without the matcher changing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PairHash.h"
#include "PostingSource.h"

namespace melody_match {

struct TrackInfo {
  uint32_t id = 0;     // given by the store; never used again once removed
  std::string name;    // unique in the store
  std::string source;  // the path the track was added from
  double seconds = 0;  // length of the audio
  std::string sha256;  // lower-case hex digest of the source file's bytes
  int64_t added = 0;   // Unix time of the add, in seconds
  uint64_t postings = 0;
};

enum class AddOutcome {
  Added,
  Duplicate,  // a track with the same content digest is there already; nothing changed
};

struct AddResult {
  AddOutcome outcome;
  TrackInfo track;  // as stored: the new track, or the one already there
};

enum class CompactOutcome {
  Compacted,
  NotNeeded,  // the file is less than 1.5 times the data in it; nothing was copied
  InUse,      // another process or store object had the store open, or wrote to it meanwhile
};

struct CompactResult {
  CompactOutcome outcome = CompactOutcome::NotNeeded;
  uint64_t bytesBefore = 0;  // the store's file, before
  uint64_t bytesAfter = 0;   // and after: the same unless compacted
  uint64_t liveBytes = 0;    // of the file before, what holds data (the rest is free space)
};

// One store object serves one thread at a time. Several processes may use the same store at
// once: each call sees the store as it was between whole adds and removes, and writes wait for
// each other.
class TrackStore : public PostingSource {
 public:
  // Stores a track and its postings as one step that a crash cannot cut in half. `info`'s id,
  // added time and postings count are set by the store; a name that is taken gets "-2", "-3", ...
  // appended. Throws IndexError when the store cannot be written (it is left as it was).
  // `peaks` are the track's peaks on its shift-0 grid (kept for confirming a match, see
  // Confirm.h); a track stored without them is matched on its postings alone.
  virtual AddResult addTrack(const TrackInfo& info, const std::vector<Posting>& postings,
                             const std::vector<Peak>& peaks) = 0;
  AddResult addTrack(const TrackInfo& info, const std::vector<Posting>& postings) {
    return addTrack(info, postings, {});
  }

  // Removes the track of that name and all its postings, as one step; false when there is none.
  // Throws IndexError.
  virtual bool removeTrack(const std::string& name) = 0;

  // The track with that content digest, if any. Throws IndexError.
  virtual std::optional<TrackInfo> findContent(const std::string& sha256) = 0;

  // The track of that id, if any. Throws IndexError.
  virtual std::optional<TrackInfo> track(uint32_t id) = 0;

  // All tracks in the order they were added. Throws IndexError.
  virtual std::vector<TrackInfo> tracks() = 0;

  // Bytes the store takes on disk.
  virtual uint64_t diskBytes() = 0;

  // Writes the store anew, in full pages and without the free space that its earlier writes
  // left in it, when the file is more than 1.5 times the pages that hold its data and no other
  // process has the store open (then it is skipped: InUse). A crash at any moment leaves the store
  // whole, compacted or as it was. The store stays open; other processes that open it meanwhile
  // wait the moment it takes to put the copy in place. Throws IndexError when the copy cannot be
  // made (the store is as it was, and open) or the store cannot be opened again (later calls throw
  // IndexError).
  virtual CompactResult compact() = 0;
};

enum class OpenMode {
  Existing,  // the index must be there
  Create,    // made (the folder too, not its parents) when it is not there
};

inline constexpr size_t kInitialMapBytes = size_t{64} << 20;

enum class Durability {
  // Every add and remove is on disk when it returns.
  Synced,
  // Commits are left to the system to write, and the store is synced when it is closed: for
  // building large indexes in bulk, where a commit per track would write every page it touched.
  // A killed process still leaves whole tracks; a system crash before the sync can lose or
  // damage the index.
  Deferred,
};

// Opens the LMDB index in `folder` (data.mdb, lock.mdb, and store.lock: a shared flock(2) held
// while the index is open, exclusive for the moment compact() puts a copy in place, so that no
// process has the old file open then; an open waits up to 30 s for it). Its memory map starts at
// `initialMapBytes` (or the size the index has reached) and doubles whenever a write needs more.
// LMDB allows one open object per index and process; other processes may have it open too.
// Throws IndexError when it is not there (OpenMode::Existing), cannot be made or opened, or was
// made by an incompatible version.
std::unique_ptr<TrackStore> openLmdbStore(const std::string& folder, OpenMode mode,
                                          size_t initialMapBytes = kInitialMapBytes,
                                          Durability durability = Durability::Synced);

}  // namespace melody_match
