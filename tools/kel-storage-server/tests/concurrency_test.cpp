// Twenty uploads at once on both hosts: every session keeps its own bytes.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "server_test_base.h"
#include "test_support.h"

namespace kelstore::test {
namespace {

using Concurrency = ServerTest;

// Each thread plays one client that uploads five parts in turn while the other nineteen do the
// same. The main thread joins them all and only then compares each stored object with bytes
// generated afresh from the same seeds.
TEST_F(Concurrency, TwentySessionsNeverMix) {
  Start();
  constexpr int kSessions = 20, kParts = 5;
  constexpr size_t kPartSize = 40'000;
  std::vector<std::string> failures(kSessions);
  std::latch start(kSessions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      HttpClient client;
      const std::string object = "set/" + std::to_string(i % 4) + "/obj-" + std::to_string(i);
      std::string context;
      // Holds each thread until all twenty have built their client, so the first parts, which open
      // the sessions, go out close together.
      start.arrive_and_wait();
      for (int part = 0; part < kParts; ++part) {
        const int64_t offset = static_cast<int64_t>(part * kPartSize);
        // The seed is unique to session and part because part stays below 100: session 3, part 2
        // gets seed 302 and offset 80000.
        const std::string body = Bytes(kPartSize, static_cast<uint32_t>(i * 100 + part));
        // Alternate hosts, and send every third session's parts chunked.
        const Response reply =
            client.Post(PartUrl(part % 2, "b", object, offset, part == kParts - 1, context), body,
                        "t", i % 3 == 0 ? 3000 : 0);
        if (reply.status != 200 ||
            JsonField(reply.body, "offset") != std::to_string(offset + kPartSize)) {
          // Each thread writes only its own slot of a vector sized beforehand, so no lock is
          // needed.
          failures[i] = "part " + std::to_string(part) + ": " + std::to_string(reply.status) + " " +
                        reply.body;
          return;
        }
        context = JsonField(reply.body, "context");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(failures[i], "") << "session " << i;
    std::string expected;
    for (int part = 0; part < kParts; ++part)
      expected += Bytes(kPartSize, static_cast<uint32_t>(i * 100 + part));
    const std::string path =
        root() + "/b/set/" + std::to_string(i % 4) + "/obj-" + std::to_string(i);
    EXPECT_TRUE(ReadFile(path) == expected) << "session " << i << " stored other bytes";
  }
}

}  // namespace
}  // namespace kelstore::test
