#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "KelUploadRig.h"

namespace kel_test {
namespace {

// With the configuration's default part size of 4, these 10 bytes make parts of 4, 4 and 2.
const std::string kData = "0123456789";

// A Cancel from another thread, done by the time the engine has read `what` of the
// configuration for the first time.
void CancelOnRead(Rig& rig, const std::string& what) {
  rig.config.onRead = [&rig, what, done = false](const std::string& read) mutable {
    if (read != what || done) return;
    done = true;
    rig.CancelFromOtherThread();
  };
}

// Where a Cancel from another thread lands, and what Upload then returns.
TEST(Cancel, MomentTable) {
  struct Case {
    const char* name;
    bool withCallback;
    bool resumed;
    void (*arrange)(Rig&);
    int result;
    bool error;
    bool context;
    bool cancels = true;
  } cases[] = {
      {"before Upload", true, false, [](Rig& r) { r.CancelFromOtherThread(); }, 1, false, false},
      {"during the load-balancing query", true, false,
       [](Rig& r) {
         r.service.AddFault({Kind::Lbs, "", 0, 1, Fault::Of(Fault::Type::CancelDuringExecute)});
       },
       -1, true, false},
      {"between load-balancing URLs", true, false,
       [](Rig& r) {
         r.service.AddFault({Kind::Lbs, "", 0, 1, Fault::WithStatus(503)});
         r.callback.onLog = [&r](const std::string&) { r.CancelFromOtherThread(); };
       },
       1, true, false},
      {"between stages", true, false,
       [](Rig& r) {
         r.service.AddFault({Kind::Lbs, "", 0, 1, Fault::Of(Fault::Type::CancelAfterReply)});
       },
       1, false, false},
      {"during the offset query", true, true,
       [](Rig& r) {
         r.service.AddFault({Kind::Offset, "", 0, 1, Fault::Of(Fault::Type::CancelDuringExecute)});
       },
       7, true, false},
      {"before a part, with a callback", true, false,
       [](Rig& r) {
         r.callback.onProgress = [&r](size_t call, int64_t) {
           if (call == 1) r.CancelFromOtherThread();
           return 0;
         };
       },
       1, true, true},
      {"during a part upload", true, false,
       [](Rig& r) {
         r.service.AddFault({Kind::Part, "", 1, 1, Fault::Of(Fault::Type::CancelDuringExecute)});
       },
       8, true, true},
      {"before a part, without a callback", false, false,
       [](Rig& r) { r.stream.onOpen = [&r] { r.CancelFromOtherThread(); }; }, 8, true, true},
      // A cancel that lands after the last check of the flag and before the request is
      // published, where the engine reads the configuration: the request is not executed.
      {"after the stage check, before the load-balancing request", true, false,
       [](Rig& r) { CancelOnRead(r, "lbs urls"); }, -1, true, false},
      {"after the host check, before the offset request", true, true,
       [](Rig& r) { CancelOnRead(r, "retry count"); }, 7, true, false},
      {"after the attempt check, before the part request", true, false,
       [](Rig& r) { CancelOnRead(r, "part size"); }, 8, true, true},
      {"OnProgress stops", true, false,
       [](Rig& r) { r.callback.onProgress = [](size_t, int64_t) { return -1; }; }, 1, true, true,
       false},
  };
  for (const Case& c : cases) {
    Rig rig(kData);
    rig.Make(c.resumed ? rig.service.Seed(kBucket, kObject, "0123") : "", c.withCallback);
    c.arrange(rig);
    EXPECT_EQ(rig.Run(), c.result) << c.name;
    EXPECT_EQ(rig.map.count("error"), c.error ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.map.count("context"), c.context ? 1u : 0u) << c.name;
    EXPECT_FALSE(rig.service.cancelWaitTimedOut()) << c.name;
    EXPECT_FALSE(rig.service.lockHeldInExecute()) << c.name;
    EXPECT_FALSE(rig.service.executedAfterCancel()) << c.name;
    EXPECT_FALSE(rig.service.destroyedUnlocked()) << c.name;
    EXPECT_FALSE(rig.locks.relocked) << c.name;
    EXPECT_EQ(rig.service.live(), 0) << c.name;
    // No part request follows the cancel, and the flag stays set for later runs (a stop
    // asked for by OnProgress is no cancel).
    if (!c.cancels) continue;
    const size_t parts = rig.Parts().size();
    rig.callback.onProgress = nullptr;
    rig.callback.onLog = nullptr;
    rig.config.onRead = nullptr;
    EXPECT_EQ(rig.Run(), 1) << c.name;
    EXPECT_EQ(rig.Parts().size(), parts) << c.name;
  }
}

TEST(Cancel, DuringAPartSkipsTheRemainingHosts) {
  Rig rig(kData, {"http://up1", "http://up2", "http://up3"});
  rig.Make();
  rig.service.AddFault({Kind::Part, "", 0, 1, Fault::Of(Fault::Type::CancelDuringExecute)});
  EXPECT_EQ(rig.Run(), 8);
  EXPECT_EQ(rig.Parts().size(), 1u);
  // The status is 0 because a cancelled request has no reply, and the -1 matches what Execute
  // returned.
  EXPECT_EQ(rig.map.at("error"), "part upload failed: status 0 on http://up1 (transport -1)");
}

// Cancel at random moments of whole uploads: every run ends, with a result that a cancel can
// give, no request runs uncancelled once Cancel has returned, and the service never holds a
// byte that is not the file's. The configuration yields where the engine reads it just before
// making a request, which widens the moment between the last check of the cancel flag and the
// publishing of the request.
TEST(Cancel, AtRandomMoments) {
  const std::string data = "abcdefghijklmnopqrstuvwx";  // 24 bytes, 6 parts of 4
  std::mt19937 random(20240611);
  std::map<int, int> seen;
  for (int run = 0; run < 1000; ++run) {
    Rig rig(data);
    const bool resumed = run % 2 == 1;
    rig.Make(resumed ? rig.service.Seed(kBucket, kObject, data.substr(0, 8)) : "", run % 3 != 0);
    rig.config.onRead = [](const std::string&) {
      for (int i = 0; i < 20; ++i) std::this_thread::yield();
    };
    const int spins = static_cast<int>(random() % 400);
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < spins; ++i) std::this_thread::yield();
      rig.task->Cancel();
      rig.service.NoteCancelReturned();
    });
    go = true;
    const int result = rig.Run();
    canceller.join();
    ++seen[result];

    static const std::set<int> kPossible = {0, 1, -1, 7, 8};
    ASSERT_TRUE(kPossible.count(result)) << "run " << run << " result " << result;
    if (result == 0) {
      ASSERT_EQ(rig.StoredObject(), data) << "run " << run;
    }
    for (const Recorded& part : rig.Parts()) {
      const FakeStorageService::Session* session = rig.service.SessionOf(part.Query("context"));
      if (session != nullptr) {
        ASSERT_EQ(session->bytes, data.substr(0, session->bytes.size()));
      }
    }
    ASSERT_EQ(rig.service.live(), 0);
    ASSERT_FALSE(rig.service.executedAfterCancel()) << "run " << run;
    ASSERT_FALSE(rig.service.destroyedUnlocked());
    ASSERT_FALSE(rig.service.lockHeldInExecute());
    ASSERT_FALSE(rig.locks.relocked);
    rig.task.reset();
    ASSERT_EQ(rig.locks.destroyed, 1);
  }
  for (const auto& [result, count] : seen)
    std::cout << "result " << result << ": " << count << "\n";
}

}  // namespace
}  // namespace kel_test
