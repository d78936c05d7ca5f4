#pragma once

// What the matcher needs of an index: the postings of a set of hashes, and the index's size.
// TrackStore (TrackStore.h) is the full interface of a stored index; tests give the matcher an
// in-memory source of their own.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Peaks.h"

namespace melody_match {

// Raised by an index that cannot be read or written; what() is one line naming the index.
class IndexError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives postings during PostingSource::lookup, on the calling thread.
class PostingSink {
 public:
  virtual ~PostingSink() = default;
  // A posting of hashes[index]: reference `track`, anchor `frame` on its shift-0 grid.
  virtual void posting(size_t index, uint32_t track, uint32_t frame) = 0;

 protected:
  PostingSink() = default;
  PostingSink(const PostingSink&) = delete;
  PostingSink& operator=(const PostingSink&) = delete;
};

struct IndexSize {
  uint64_t tracks = 0;
  uint64_t postings = 0;
  uint64_t frames = 0;  // the reference tracks' lengths added up, in frames
};

class PostingSource {
 public:
  virtual ~PostingSource() = default;
  PostingSource(const PostingSource&) = delete;
  PostingSource& operator=(const PostingSource&) = delete;

  // Hands every posting of each of the `hashes` (sorted ascending, no repeats) to `sink`, from
  // one consistent state of the index. Throws IndexError when the index cannot be read; the
  // sink may have received some postings then.
  virtual void lookup(const std::vector<uint32_t>& hashes, PostingSink& sink) = 0;

  // The size of the index in that same kind of state. Throws IndexError.
  virtual IndexSize size() = 0;
  // The peaks of a track on its shift-0 grid, sorted as sortPeaks leaves them, into `out`
  // (replacing what it held); false, with `out` empty, when the index keeps none for it (a
  // track stored without them, or one not there). Throws IndexError.
  virtual bool trackPeaks(uint32_t track, std::vector<Peak>& out) = 0;

 protected:
  PostingSource() = default;
};

}  // namespace melody_match
