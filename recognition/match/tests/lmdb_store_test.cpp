// The LMDB index: add, duplicate content, remove, reopen, a map that grows, an add killed
// half-way, readers beside a writer in another process, and compaction: done, skipped while
// others have the index open, killed part-way.

#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "TrackStore.h"
#include "testing/temp_dir.h"

namespace melody_match {
namespace {

using Hit = std::tuple<uint32_t, uint32_t, uint32_t>;  // hash, track, frame

std::vector<Posting> randomPostings(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> hash(0, (1u << kHashBits) - 1), frame(0, 100000);
  std::vector<Posting> p(n);
  for (Posting& x : p) x = {hash(rng), frame(rng)};
  return p;
}

TrackInfo info(const std::string& name, char digit) {
  TrackInfo t;
  t.name = name;
  t.source = "/music/" + name + ".ogg";
  t.seconds = 61.5;
  t.sha256 = std::string(64, digit);
  return t;
}

class Collect final : public PostingSink {
 public:
  explicit Collect(const std::vector<uint32_t>& hashes) : hashes_(hashes) {}
  void posting(size_t i, uint32_t track, uint32_t frame) override {
    hits.insert({hashes_[i], track, frame});
  }
  std::set<Hit> hits;

 private:
  const std::vector<uint32_t>& hashes_;
};

// Every posting the store holds for the hashes of `postings`.
std::set<Hit> lookupAll(TrackStore& store, const std::vector<Posting>& postings) {
  std::vector<uint32_t> hashes;
  for (const Posting& p : postings) hashes.push_back(p.hash);
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  Collect sink(hashes);
  store.lookup(hashes, sink);
  return sink.hits;
}

std::set<Hit> hitsOf(uint32_t track, const std::vector<Posting>& postings) {
  std::set<Hit> out;
  for (const Posting& p : postings) out.insert({p.hash, track, p.frame});
  return out;
}

std::set<Hit> ofTrack(const std::set<Hit>& hits, uint32_t track) {
  std::set<Hit> out;
  for (const Hit& h : hits) {
    if (std::get<1>(h) == track) out.insert(h);
  }
  return out;
}

TEST(LmdbStore, KeepsEachTracksPeaksUntilItIsRemoved) {
  orvelle::test::TempDir dir("melody-match");
  const std::string folder = dir.path() + "/index";
  // Steps of 0 to 126 frames are one word each; longer ones, and frames past 65535, are not.
  std::vector<Peak> peaks;
  std::mt19937 rng(4);
  std::uniform_int_distribution<int32_t> band(0, kBands - 1), step(0, 130);
  for (int32_t frame = 0; frame < 200000;
       frame += step(rng) + (peaks.size() % 97 == 0 ? 9000 : 0)) {
    peaks.push_back({frame * kTicksPerFrame, band(rng)});
  }
  peaks.push_back({peaks.back().tick, kBands - 1});  // a second peak in the last frame
  sortPeaks(peaks);
  uint32_t withPeaks, without;
  {
    auto store = openLmdbStore(folder, OpenMode::Create);
    withPeaks = store->addTrack(info("alpha", 'a'), randomPostings(1, 100), peaks).track.id;
    without = store->addTrack(info("beta", 'b'), randomPostings(2, 100)).track.id;
  }
  auto store = openLmdbStore(folder, OpenMode::Existing);
  std::vector<Peak> out{{4, 4}};
  EXPECT_TRUE(store->trackPeaks(withPeaks, out));
  EXPECT_EQ(out, peaks);
  EXPECT_FALSE(store->trackPeaks(without, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(store->trackPeaks(9999, out));
  ASSERT_TRUE(store->removeTrack("alpha"));
  EXPECT_FALSE(store->trackPeaks(withPeaks, out));
  EXPECT_TRUE(store->removeTrack("beta"));  // a track without peaks is removed as well

  // Peaks out of order are refused, and the track is not added.
  std::vector<Peak> unsorted{{40, 3}, {0, 3}};
  EXPECT_THROW(store->addTrack(info("gamma", 'c'), randomPostings(3, 10), unsorted), IndexError);
  EXPECT_FALSE(store->findContent(std::string(64, 'c')));
}

TEST(LmdbStore, AddSkipRemoveReopen) {
  orvelle::test::TempDir dir("melody-match");
  const std::string folder = dir.path() + "/index";
  const auto a = randomPostings(1, 5000), b = randomPostings(2, 7000);
  // Both tracks share some hashes, so lookups must tell them apart by track.
  auto c = randomPostings(3, 3000);
  for (size_t i = 0; i < 1000; ++i) c[i].hash = a[i].hash;
  uint32_t idA, idB, idC;
  {
    auto store = openLmdbStore(folder, OpenMode::Create);
    const AddResult ra = store->addTrack(info("alpha", 'a'), a);
    ASSERT_EQ(ra.outcome, AddOutcome::Added);
    idA = ra.track.id;
    const AddResult rb = store->addTrack(info("beta", 'b'), b);
    idB = rb.track.id;
    EXPECT_NE(idA, idB);
    // Same content under another name: skipped, the first one reported.
    const AddResult again = store->addTrack(info("alpha copy", 'a'), b);
    EXPECT_EQ(again.outcome, AddOutcome::Duplicate);
    EXPECT_EQ(again.track.name, "alpha");
    // A taken name with new content gets a suffix.
    const AddResult rc = store->addTrack(info("alpha", 'c'), c);
    idC = rc.track.id;
    EXPECT_EQ(rc.track.name, "alpha-2");
    EXPECT_EQ(store->size().tracks, 3u);
    EXPECT_EQ(store->size().postings, a.size() + b.size() + c.size());
  }
  auto store = openLmdbStore(folder, OpenMode::Existing);
  const auto tracks = store->tracks();
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].name, "alpha");
  EXPECT_EQ(tracks[0].source, "/music/alpha.ogg");
  EXPECT_EQ(tracks[0].sha256, std::string(64, 'a'));
  EXPECT_DOUBLE_EQ(tracks[0].seconds, 61.5);
  EXPECT_EQ(tracks[0].postings, a.size());
  EXPECT_GT(tracks[0].added, 1700000000);
  ASSERT_TRUE(store->findContent(std::string(64, 'b')).has_value());
  EXPECT_EQ(store->findContent(std::string(64, 'b'))->name, "beta");
  EXPECT_FALSE(store->findContent(std::string(64, 'd')).has_value());

  const std::set<Hit> all = lookupAll(*store, a);
  EXPECT_EQ(ofTrack(all, idA), hitsOf(idA, a));
  EXPECT_GE(ofTrack(all, idC).size(), 1000u);  // and any that chance made equal
  EXPECT_EQ(ofTrack(lookupAll(*store, b), idB), hitsOf(idB, b));

  EXPECT_TRUE(store->removeTrack("alpha"));
  EXPECT_FALSE(store->removeTrack("alpha"));
  EXPECT_FALSE(store->removeTrack("nothing"));
  EXPECT_TRUE(ofTrack(lookupAll(*store, a), idA).empty());
  EXPECT_EQ(ofTrack(lookupAll(*store, c), idC), hitsOf(idC, c));
  EXPECT_EQ(store->size().tracks, 2u);
  EXPECT_EQ(store->size().postings, b.size() + c.size());
  EXPECT_FALSE(store->findContent(std::string(64, 'a')).has_value());
  // Its content may come back, under a fresh id.
  const AddResult back = store->addTrack(info("alpha", 'a'), a);
  EXPECT_EQ(back.outcome, AddOutcome::Added);
  EXPECT_GT(back.track.id, idC);
}

TEST(LmdbStore, RefusesAMissingIndexAndGrowsItsMap) {
  orvelle::test::TempDir dir("melody-match");
  EXPECT_THROW(openLmdbStore(dir.path() + "/none", OpenMode::Existing), IndexError);
  const std::string folder = dir.path() + "/index";
  std::vector<std::vector<Posting>> tracks;
  {
    auto store = openLmdbStore(folder, OpenMode::Create, 1 << 20);
    for (uint32_t t = 0; t < 4; ++t) {
      tracks.push_back(randomPostings(10 + t, 100000));
      store->addTrack(info("t" + std::to_string(t), char('a' + t)), tracks.back());
    }
    EXPECT_GT(store->diskBytes(), uint64_t{4} << 20);
  }
  auto store = openLmdbStore(folder, OpenMode::Existing, 1 << 20);
  for (uint32_t t = 0; t < 4; ++t) {
    EXPECT_EQ(ofTrack(lookupAll(*store, tracks[t]), t + 1), hitsOf(t + 1, tracks[t]));
  }
}

TEST(LmdbStore, AKilledAddLeavesWholeTracks) {
  orvelle::test::TempDir dir("melody-match");
  const std::string folder = dir.path() + "/index";
  const auto a = randomPostings(1, 2000);
  const auto big = randomPostings(2, 4000000);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      auto store = openLmdbStore(folder, OpenMode::Create);
      store->addTrack(info("alpha", 'a'), a);
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(3);
      store->addTrack(info("big", 'b'), big);
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the add ended before it was killed";

  auto store = openLmdbStore(folder, OpenMode::Existing);
  const auto tracks = store->tracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].name, "alpha");
  EXPECT_EQ(store->size().postings, a.size());
  EXPECT_EQ(lookupAll(*store, a), hitsOf(tracks[0].id, a));
  // Nothing of the half-added track, and it can be added now.
  std::vector<Posting> sample(big.begin(), big.begin() + 20000);
  for (const Hit& h : lookupAll(*store, sample)) EXPECT_EQ(std::get<1>(h), tracks[0].id);
  EXPECT_EQ(store->addTrack(info("big", 'b'), sample).outcome, AddOutcome::Added);
}

TEST(LmdbStore, ReadersSeeWholeTracksWhileAnotherProcessAdds) {
  orvelle::test::TempDir dir("melody-match");
  const std::string folder = dir.path() + "/index";
  openLmdbStore(folder, OpenMode::Create);
  constexpr uint32_t kTracks = 12;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      auto store = openLmdbStore(folder, OpenMode::Existing, 1 << 20);
      for (uint32_t t = 0; t < kTracks; ++t) {
        store->addTrack(info("t" + std::to_string(t), "0123456789abcdef"[t]),
                        randomPostings(t, 60000));
      }
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  auto store = openLmdbStore(folder, OpenMode::Existing, 1 << 20);
  size_t seen = 0;
  for (int round = 0; round < 2000 && seen < kTracks; ++round) {
    const auto tracks = store->tracks();
    for (size_t t = seen; t < tracks.size(); ++t) {
      // Listed means complete: every posting of it is there.
      const auto postings = randomPostings(static_cast<uint32_t>(t), 60000);
      EXPECT_EQ(ofTrack(lookupAll(*store, postings), tracks[t].id).size(), postings.size());
    }
    seen = tracks.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(store->tracks().size(), kTracks);
}

// Track i of the compaction tests: its postings and record.
std::vector<Posting> postingsOf(uint32_t i) {
  return randomPostings(100 + i, 20000);
}

TrackInfo numbered(uint32_t i) {
  TrackInfo t = info("t" + std::to_string(i), '0');
  // Track 1's record is longer than half a page: LMDB keeps it on an overflow page of its own.
  if (i == 1) t.source = "/music/" + std::string(3000, 'x') + ".ogg";
  char digest[65];
  std::snprintf(digest, sizeof digest, "%064x", i + 1);
  t.sha256 = digest;
  return t;
}

// Adds tracks first .. first + n - 1, a commit each, as melody-match add does.
void addNumbered(TrackStore& store, uint32_t first, uint32_t n) {
  for (uint32_t i = first; i < first + n; ++i) store.addTrack(numbered(i), postingsOf(i));
}

std::vector<Posting> sortedUnique(std::vector<Posting> p) {
  std::sort(p.begin(), p.end(), [](const Posting& a, const Posting& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.frame < b.frame;
  });
  p.erase(std::unique(p.begin(), p.end()), p.end());
  return p;
}

// The postings of `track` that the store gives for the hashes of `postings`, sorted. (Vectors,
// not the sets above: the compaction tests check many tracks many times.)
std::vector<Posting> postingsFound(TrackStore& store, uint32_t track,
                                   const std::vector<Posting>& postings) {
  std::vector<uint32_t> hashes;
  for (const Posting& p : postings) hashes.push_back(p.hash);
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  class Keep final : public PostingSink {
   public:
    Keep(const std::vector<uint32_t>& hashes, uint32_t track) : hashes_(hashes), track_(track) {}
    void posting(size_t i, uint32_t track, uint32_t frame) override {
      if (track == track_) found.push_back({hashes_[i], frame});
    }
    std::vector<Posting> found;

   private:
    const std::vector<uint32_t>& hashes_;
    uint32_t track_;
  } keep(hashes, track);
  store.lookup(hashes, keep);
  return sortedUnique(keep.found);
}

// The store holds tracks 0 .. n - 1, and as many postings as they have; those from `first` on
// are each looked up.
void expectNumbered(TrackStore& store, uint32_t n, uint32_t first = 0) {
  const auto tracks = store.tracks();
  ASSERT_EQ(tracks.size(), n);
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(tracks[i].name, "t" + std::to_string(i));
    if (i < first) continue;
    const std::vector<Posting> want = sortedUnique(postingsOf(i));
    EXPECT_TRUE(postingsFound(store, tracks[i].id, want) == want) << tracks[i].name;
  }
  EXPECT_EQ(store.size().postings, uint64_t{n} * 20000);
}

// Runs `body` in a child process; its exit status is 0 when it returned true.
pid_t spawn(const std::function<bool()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  return child;
}

bool exitedWell(pid_t child) {
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::set<std::string> copiesIn(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("data.mdb.", 0) == 0) out.insert(name);
  }
  return out;
}

TEST(LmdbStore, CompactsASmallIndexIntoFullPages) {
  orvelle::test::TempDir dir("melody-match");
  const std::string folder = dir.path() + "/index";
  // A map of 1 MiB to start with: the copy (some 2 MiB) must grow its own.
  auto store = openLmdbStore(folder, OpenMode::Create, 1 << 20);
  addNumbered(*store, 0, 8);
  const CompactResult r = store->compact();
  ASSERT_EQ(r.outcome, CompactOutcome::Compacted);
  EXPECT_GT(r.bytesBefore, 2 * r.liveBytes);  // what a commit per track leaves
  EXPECT_EQ(r.bytesAfter, store->diskBytes());
  // Written in key order, its pages are full: well below the live pages, which inserts in
  // random order leave some 60 to 70 % full.
  EXPECT_LT(r.bytesAfter, r.liveBytes * 85 / 100);
  EXPECT_TRUE(copiesIn(folder).empty());  // no copy, nor a lock file of one
  // The store goes on: it reads the compacted file and writes it (splitting its full pages),
  // which has no free space left to give back.
  expectNumbered(*store, 8);
  EXPECT_EQ(store->tracks()[1].source, numbered(1).source);
  const CompactResult again = store->compact();
  EXPECT_EQ(again.outcome, CompactOutcome::NotNeeded);
  EXPECT_EQ(again.bytesAfter, r.bytesAfter);
  addNumbered(*store, 8, 2);
  EXPECT_TRUE(store->removeTrack("t9"));
  store.reset();
  store = openLmdbStore(folder, OpenMode::Existing);
  expectNumbered(*store, 9);
}

// A table that a later version added (the store opens only its own) is copied whole.
TEST(LmdbStore, CompactionKeepsATableItDoesNotKnow) {
  orvelle::test::TempDir dir("melody-match");
  const std::string folder = dir.path() + "/index";
  addNumbered(*openLmdbStore(folder, OpenMode::Create), 0, 6);
  const auto withEnv = [&](unsigned txnFlags, const std::function<void(MDB_txn*, MDB_dbi)>& f) {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, 8);
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_env_open(env, folder.c_str(), 0, 0600), 0);
    ASSERT_EQ(mdb_txn_begin(env, nullptr, txnFlags, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "later", txnFlags == 0 ? MDB_CREATE : 0, &dbi), 0);
    f(txn, dbi);
    EXPECT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  };
  withEnv(0, [](MDB_txn* txn, MDB_dbi dbi) {
    for (uint32_t i = 0; i < 1000; ++i) {
      const std::string key = "k" + std::to_string(i);
      MDB_val k{key.size(), const_cast<char*>(key.data())}, v{sizeof i, &i};
      ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    }
  });
  {
    auto store = openLmdbStore(folder, OpenMode::Existing);
    ASSERT_EQ(store->compact().outcome, CompactOutcome::Compacted);
    expectNumbered(*store, 6);
  }
  withEnv(MDB_RDONLY, [](MDB_txn* txn, MDB_dbi dbi) {
    MDB_stat st{};
    ASSERT_EQ(mdb_stat(txn, dbi, &st), 0);
    EXPECT_EQ(st.ms_entries, 1000u);
    const std::string key = "k765";
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
    ASSERT_EQ(mdb_get(txn, dbi, &k, &v), 0);
    uint32_t value = 0;
    std::memcpy(&value, v.mv_data, sizeof value);
    EXPECT_EQ(value, 765u);
  });
}

// A child that holds the index open: it says so on `ready`, then waits for a byte on `go`.
struct Holder {
  int ready[2], go[2];
  Holder() {
    if (pipe(ready) != 0 || pipe(go) != 0) throw std::runtime_error("pipe");
  }
  ~Holder() {
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  }
  // In the child.
  bool hold() const {
    const char byte = 1;
    char in;
    return write(ready[1], &byte, 1) == 1 && read(go[0], &in, 1) == 1;
  }
  // In the parent.
  bool waitReady() const {
    char in;
    return read(ready[0], &in, 1) == 1;
  }
  void release() const {
    const char byte = 1;
    if (write(go[1], &byte, 1) != 1) ADD_FAILURE() << "the holder is gone";
  }
};

TEST(LmdbStore, SkipsCompactionWhileAnotherProcessHasTheIndexOpen) {
  const struct {
    const char* holder;
    std::function<bool(const std::string&, const Holder&)> run;
  } cases[] = {
      {"another store, which reads on after the attempt",
       [](const std::string& folder, const Holder& h) {
         auto store = openLmdbStore(folder, OpenMode::Existing);
         const auto before = lookupAll(*store, postingsOf(3));
         if (!h.hold()) return false;
         return store->tracks().size() == 6 && lookupAll(*store, postingsOf(3)) == before &&
                before.size() >= 20000;
       }},
      {"an LMDB environment that takes no store lock",
       [](const std::string& folder, const Holder& h) {
         MDB_env* env = nullptr;
         if (mdb_env_create(&env) != 0) return false;
         mdb_env_set_maxdbs(env, 8);
         const bool ok = mdb_env_open(env, folder.c_str(), MDB_RDONLY, 0) == 0 && h.hold();
         mdb_env_close(env);
         return ok;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    orvelle::test::TempDir dir("melody-match");
    const std::string folder = dir.path() + "/index";
    auto store = openLmdbStore(folder, OpenMode::Create);
    addNumbered(*store, 0, 6);
    const Holder holder;
    const pid_t child = spawn([&] { return c.run(folder, holder); });
    ASSERT_TRUE(holder.waitReady());
    const uint64_t bytes = store->diskBytes();
    EXPECT_EQ(store->compact().outcome, CompactOutcome::InUse);
    EXPECT_EQ(store->diskBytes(), bytes);
    EXPECT_TRUE(copiesIn(folder).empty());
    expectNumbered(*store, 6);
    holder.release();
    EXPECT_TRUE(exitedWell(child));
    EXPECT_EQ(store->compact().outcome, CompactOutcome::Compacted);
    expectNumbered(*store, 6);
  }
}

// A child adds tracks and compacts; it is killed at some moment of the compaction (from the
// copy's appearance on, after a delay that differs from try to try: while the copy is written,
// before or after it is put in place, or not at all). Each time the index opens with every
// track whole, and a compaction that ends clears the copies that killed ones left.
TEST(LmdbStore, AKilledCompactionLeavesAWholeIndex) {
  orvelle::test::TempDir dir("melody-match");
  const std::string folder = dir.path() + "/index";
  openLmdbStore(folder, OpenMode::Create);
  uint32_t tracks = 0;
  // A compaction of these (3 to 24 tracks) takes some 8 to 40 ms from the copy's appearance to
  // the end, mostly filling and syncing the copy.
  for (const int delayMicros : {0, 2000, 4000, 7000, 11000, 16000, 24000, 40000}) {
    SCOPED_TRACE(delayMicros);
    const std::set<std::string> before = copiesIn(folder);
    const Holder added;  // the child says when its tracks are in, then compacts at once
    const pid_t child = spawn([&] {
      auto store = openLmdbStore(folder, OpenMode::Existing);
      addNumbered(*store, tracks, 3);
      const char byte = 1;
      if (write(added.ready[1], &byte, 1) != 1) return false;
      store->compact();
      return true;
    });
    ASSERT_TRUE(added.waitReady());
    tracks += 3;
    int status = 0;
    bool ended = false;
    while (!ended && copiesIn(folder) == before) {
      ended = waitpid(child, &status, WNOHANG) == child;
    }
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    // Postings lost here would be missing at the end too, where every track is looked up.
    auto store = openLmdbStore(folder, OpenMode::Existing);
    expectNumbered(*store, tracks, tracks - 3);
  }
  auto store = openLmdbStore(folder, OpenMode::Existing);
  addNumbered(*store, tracks, 1);
  EXPECT_EQ(store->compact().outcome, CompactOutcome::Compacted);
  EXPECT_TRUE(copiesIn(folder).empty());
  expectNumbered(*store, tracks + 1);
}

}  // namespace
}  // namespace melody_match
