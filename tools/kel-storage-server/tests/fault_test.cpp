// Injected faults of --faults: each kind, the host restriction, rates and the seeded sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "server_test_base.h"
#include "test_support.h"

namespace kelstore::test {
namespace {

using Faults = ServerTest;

const std::string kContext(32, 'Q');  // well-formed, never issued

TEST_F(Faults, StatusRulesAnswerInsteadOnlyWhereTheyApply) {
  enum Request { kLbs, kOffset, kPart };
  struct Case {
    const char* spec;
    Request request;
    int host;
    long status;
  } cases[] = {
      {"503", kPart, 0, 503},   {"503", kOffset, 1, 503},    {"503", kLbs, -1, 200},
      {"799@1", kPart, 1, 799}, {"799@1", kOffset, 1, 799},  {"799@1", kPart, 0, 200},
      {"500:0", kPart, 0, 200}, {"lbs-fail", kLbs, -1, 500}, {"lbs-fail", kPart, 0, 200},
      {"200@0", kPart, 0, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " request " + std::to_string(c.request));
    Start({"--faults", c.spec});
    Response reply;
    if (c.request == kLbs) {
      reply = http_.Get(server_->url() + "/lbs?version=1.0&bucketname=b", {});
    } else if (c.request == kOffset) {
      reply = http_.Get(OffsetUrl(c.host, "b", "o", kContext));
    } else {
      reply = http_.Post(PartUrl(c.host, "b", "o", 0, true), Bytes(5000, 1));
    }
    EXPECT_EQ(reply.status, c.request == kOffset && c.status == 200 ? 404 : c.status);
    // A part is stored only when no fault answered it.
    const bool stored =
        c.request == kPart && reply.status == 200 && JsonField(reply.body, "offset") == "5000";
    EXPECT_EQ(Exists(root() + "/b/o"), stored);
    if (c.request == kLbs && c.status == 500) {
      EXPECT_EQ(JsonField(reply.body, "Code"), "InternalError");
    }
    StopServer();
    std::filesystem::remove_all(root());
  }
}

TEST_F(Faults, DropCutsTheBodyAndStoresNothing) {
  Start({"--faults", "drop@1"});
  const std::string one = Bytes(2000, 1), two = Bytes(200'000, 2);
  Response reply = http_.Post(PartUrl(0, "b", "o", 0, false), one);
  ASSERT_EQ(reply.status, 200);
  const std::string context = JsonField(reply.body, "context");

  for (size_t piece : {size_t{0}, size_t{8192}}) {  // fixed length, then chunked
    reply = http_.Post(PartUrl(1, "b", "o", 2000, true, context), two, "t", piece);
    EXPECT_EQ(reply.status, 0) << piece;
    EXPECT_NE(reply.code, CURLE_OK) << piece;
    EXPECT_EQ(JsonField(http_.Get(OffsetUrl(0, "b", "o", context)).body, "offset"), "2000");
  }
  // New sessions are dropped too, and leave nothing behind.
  EXPECT_EQ(http_.Post(PartUrl(1, "b", "p", 0, true), two).status, 0);

  // The session goes on where it was.
  reply = http_.Post(PartUrl(0, "b", "o", 2000, true, context), two);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(ReadFile(root() + "/b/o"), one + two);
  EXPECT_FALSE(Exists(root() + "/b/p"));
  StopServer();
  // Logged with no status sent, and only part of the body read before the cut.
  const std::regex line("POST /h/1/b/o\\?offset=2000&complete=true&context=" +
                        context.substr(0, 4) + "\\.\\.\\.&version=1\\.0 - in=([0-9]+) ");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log_, match, line)) << log_;
  EXPECT_GT(std::stoul(match[1]), 0u);
  EXPECT_LT(std::stoul(match[1]), two.size());
  EXPECT_NE(log_.find("fault=drop"), std::string::npos) << log_;
  // Only the one stored session is left in the state folder: a .state file, no .part.
  EXPECT_EQ(ListFolder(root() + "/.sessions"), std::vector<std::string>{context + ".state"});
}

TEST_F(Faults, LostReplyStoresThePart) {
  Start({"--faults", "lost-reply@1"});
  const std::string one = Bytes(1000, 3), two = Bytes(1000, 4);
  Response reply = http_.Post(PartUrl(0, "b", "o", 0, false), one);
  ASSERT_EQ(reply.status, 200);
  const std::string context = JsonField(reply.body, "context");

  reply = http_.Post(PartUrl(1, "b", "o", 1000, false, context), two);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.code, CURLE_GOT_NOTHING);
  // The part did land: a retry of it is refused, and the offset query tells the truth.
  reply = http_.Post(PartUrl(0, "b", "o", 1000, false, context), two);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(JsonField(reply.body, "offset"), "2000");
  EXPECT_EQ(JsonField(http_.Get(OffsetUrl(0, "b", "o", context)).body, "offset"), "2000");

  // Lost on the finalising part: the object is there all the same.
  EXPECT_EQ(http_.Post(PartUrl(1, "b", "o", 2000, true, context), "!").status, 0);
  EXPECT_EQ(ReadFile(root() + "/b/o"), one + two + "!");
  StopServer();
  EXPECT_NE(log_.find("fault=lost-reply(200)"), std::string::npos) << log_;
}

TEST_F(Faults, StallStaysSilentButNeverBlocksShutdown) {
  Start({"--faults", "stall@1"});
  http_.set_timeout(std::chrono::milliseconds(300));
  Response reply = http_.Get(OffsetUrl(1, "b", "o", kContext));
  EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(reply.status, 0);
  reply = http_.Post(PartUrl(1, "b", "o", 0, true), Bytes(50'000, 5));
  EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(Exists(root() + "/b/o"));
  // The other host is not held up by the stalled one.
  http_.set_timeout(std::chrono::seconds(10));
  EXPECT_EQ(http_.Get(OffsetUrl(0, "b", "o", kContext)).status, 404);

  // A client that waits on a stall much longer than the server's shutdown takes.
  auto waiting = std::async(std::launch::async, [url = OffsetUrl(1, "b", "o", kContext)] {
    HttpClient client;
    client.set_timeout(std::chrono::seconds(60));
    return client.Get(url);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int status = server_->Stop(SIGTERM, std::chrono::seconds(10));
  server_.reset();
  EXPECT_EQ(status, 0) << "a stalled request must not hold the shutdown";
  const Response cut = waiting.get();
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.code, CURLE_GOT_NOTHING);
}

TEST_F(Faults, SeededRatesRepeat) {
  const auto sequence = [&](const std::string& spec) {
    Start({"--faults", spec});
    std::vector<long> statuses;
    for (int i = 0; i < 40; ++i)
      statuses.push_back(http_.Get(OffsetUrl(0, "b", "o", kContext)).status);
    StopServer();
    return statuses;
  };
  const std::vector<long> first = sequence("503:0.5,seed=42");
  EXPECT_EQ(sequence("503:0.5,seed=42"), first);
  EXPECT_NE(sequence("503:0.5,seed=43"), first);
  const auto count = std::count(first.begin(), first.end(), 503);
  EXPECT_GT(count, 5);
  EXPECT_LT(count, 35);
  EXPECT_EQ(std::count(first.begin(), first.end(), 404), 40 - count);
}

}  // namespace
}  // namespace kelstore::test
