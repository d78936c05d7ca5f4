/*
 * Runs whole uploads against the in-memory doubles and checks the result code together with the
 * result map, the recorded requests, the log lines, the progress calls and the outcomes reported
 * to the configuration. An upload looks up its hosts, asks for the offset if it has a saved
 * context, and then sends parts; the result code shows where it stopped, for example 6 for no
 * host, 7 for the offset query and 8 for a refused part. Faults are scripted on the rig before
 * Run. Table tests build a new rig for each row, so learned hosts, contexts and half-used faults
 * do not carry over.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "KelUploadRig.h"

namespace kel_test {
namespace {

using kel_upload::KelUploadTask;

const std::string kData = "0123456789";  // 10 bytes: parts of 4, 4 and 2 with the default rig

// Keeps repeated hosts and their order, so a second attempt on the same host shows up as two equal
// entries in a row.
std::vector<std::string> HostsOf(const std::vector<Recorded>& requests) {
  std::vector<std::string> out;
  for (const Recorded& r : requests) out.push_back(r.host);
  return out;
}

TEST(Upload, NewUploadStoresTheFileInParts) {
  Rig rig(kData);
  rig.Make();
  // An entry the engine knows nothing about must survive the upload. Upload is called directly
  // here because Rig::Run would clear the map first.
  rig.map["keep"] = "me";
  ASSERT_EQ(rig.task->Upload(rig.map), 0);

  EXPECT_EQ(rig.StoredObject(), kData);
  // The map ends up with the context handed out after the third and last part, not the one that
  // part was sent with, which is ctx-0-2.
  EXPECT_EQ(rig.map.at("context"), "ctx-0-3");
  EXPECT_EQ(rig.map.at("keep"), "me");
  EXPECT_EQ(rig.map.count("error"), 0u);

  const auto& requests = rig.service.requests();
  ASSERT_GE(requests.size(), 1u);
  // The space in the bucket name has to arrive as %20. The lookup also goes out without any
  // header, so the token is not sent to the load balancer.
  EXPECT_EQ(requests[0].url, "http://lbs1/lbs?version=1.0&bucketname=music%20box");
  EXPECT_TRUE(requests[0].headers.empty());
  // What the lookup reply carries is written back to the configuration: the upload hosts, and the
  // service's own load-balancing address, which later runs can ask as well.
  EXPECT_EQ(rig.config.uploadHosts, (std::vector<std::string>{"http://up1", "http://up2"}));
  EXPECT_EQ(rig.config.serverLbsUrls, std::vector<std::string>{"http://lbs-learned/lbs"});

  const auto parts = rig.Parts();
  ASSERT_EQ(parts.size(), 3u);
  // No context parameter yet, since the service hands out the first one in its reply to this part.
  // The slash in the object name is encoded as %2F, which keeps the name a single path segment.
  EXPECT_EQ(parts[0].url, "http://up1/music%20box/a%2Fb.mp3?offset=0&complete=false&version=1.0");
  EXPECT_EQ(parts[1].url,
            "http://up1/music%20box/a%2Fb.mp3?offset=4&complete=false&context=ctx-0-1&version=1.0");
  // Offset 8 plus the 2 remaining bytes reaches the size of 10, so this part, and only this one,
  // is marked complete.
  EXPECT_EQ(parts[2].url,
            "http://up1/music%20box/a%2Fb.mp3?offset=8&complete=true&context=ctx-0-2&version=1.0");
  for (const Recorded& part : parts) {
    EXPECT_EQ(part.method, "POST");
    // The whole header map is compared, so the token header must be the only one the engine sets.
    EXPECT_EQ(part.headers, (std::map<std::string, std::string>{{"x-kel-token", kToken}}));
  }
  EXPECT_EQ(parts[2].body, "89");

  // Progress before each part and at the end; the context reaches the callback once the
  // first part is accepted.
  const auto& progress = rig.callback.progress;
  ASSERT_EQ(progress.size(), 4u);
  // Offset * 1000 / size before each part: 0, 4 * 1000 / 10 = 400 and 8 * 1000 / 10 = 800, then
  // 1000 once the last part is accepted.
  const int64_t perMille[] = {0, 400, 800, 1000};
  const char* contexts[] = {nullptr, "ctx-0-1", "ctx-0-2", "ctx-0-3"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(progress[i].perMille, perMille[i]);
    EXPECT_EQ(progress[i].hasContext, contexts[i] != nullptr);
    if (contexts[i] != nullptr) {
      EXPECT_EQ(progress[i].context, contexts[i]);
    }
  }
  // One report of 1 for each accepted part; the load-balancing request is not reported.
  EXPECT_EQ(rig.config.reports, (std::vector<int>{1, 1, 1}));
  EXPECT_TRUE(rig.callback.logs.empty());
  EXPECT_EQ(rig.stream.opens, 1);
  EXPECT_EQ(rig.stream.closes, 1);
  EXPECT_EQ(rig.service.live(), 0);
  EXPECT_FALSE(rig.service.lockHeldInExecute());
  EXPECT_FALSE(rig.locks.relocked);
  // The task makes a single lock and hands it back to the factory when it is destroyed, not when
  // Upload returns.
  EXPECT_EQ(rig.locks.created, 1);
  rig.task.reset();
  EXPECT_EQ(rig.locks.destroyed, 1);
}

TEST(Upload, ResumesFromTheOffsetTheServiceHolds) {
  Rig rig(kData);
  // The service holds 6 of the 10 bytes, so the remaining 4 fit in one part that starts at offset
  // 6 and completes the object.
  const std::string context = rig.service.Seed(kBucket, kObject, "012345");
  rig.Make(context);
  ASSERT_EQ(rig.Run(), 0);

  EXPECT_EQ(rig.StoredObject(), kData);
  ASSERT_EQ(rig.service.Count(Kind::Offset), 1);
  // Request 0 is the host lookup, which runs before the offset query even when a context is saved.
  const Recorded& query = rig.service.requests()[1];
  EXPECT_EQ(query.url,
            "http://up1/music%20box/a%2Fb.mp3?uploadContext&context=" + context + "&version=1.0");
  EXPECT_EQ(query.headers.at("x-kel-token"), kToken);
  const auto parts = rig.Parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Query("offset"), "6");
  EXPECT_EQ(parts[0].Query("complete"), "true");
  EXPECT_EQ(parts[0].Query("context"), context);
  ASSERT_EQ(rig.callback.progress.size(), 2u);
  // Progress starts at 6 * 1000 / 10 = 600 instead of 0. The saved context is not passed to the
  // callback at this point; it gets a context only after a part has been accepted in this run.
  EXPECT_EQ(rig.callback.progress[0].perMille, 600);
  EXPECT_FALSE(rig.callback.progress[0].hasContext);
  EXPECT_EQ(rig.callback.progress[1].perMille, 1000);
}

TEST(Upload, ExpiredContextRestartsFromTheBeginning) {
  Rig rig(kData);
  // No session was seeded under this context, so the service does not know it. The engine takes
  // that as an expired upload, logs it and sends the file from offset 0 instead of failing.
  rig.Make("gone");
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_EQ(rig.StoredObject(), kData);
  EXPECT_EQ(rig.callback.logs,
            std::vector<std::string>{"Context is Expired restart upload from begin."});
  const auto parts = rig.Parts();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].Query("offset"), "0");
  EXPECT_EQ(parts[0].Query("context"), "gone");  // the saved context is kept until a reply
}

TEST(Upload, ResumedOffsetAtTheEndSendsNoPart) {
  Rig rig(kData);
  // All 10 bytes are already held, so the reported offset equals the size. That counts as success:
  // the run returns 0 with a single progress call of 1000 and no part request.
  rig.Make(rig.service.Seed(kBucket, kObject, kData));
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_TRUE(rig.Parts().empty());
  ASSERT_EQ(rig.callback.progress.size(), 1u);
  EXPECT_EQ(rig.callback.progress[0].perMille, 1000);
}

TEST(Upload, ZeroSizeFileEndsAfterTheLookup) {
  // An empty file has its own result, 9, whether the upload is new or resumed. It is found only
  // after the lookup and, with a saved context, the offset query, so those requests are still
  // made.
  for (bool resumed : {false, true}) {
    Rig rig("");
    const std::string context = resumed ? rig.service.Seed(kBucket, kObject, "") : "";
    rig.Make(context);
    EXPECT_EQ(rig.Run(), 9) << resumed;
    EXPECT_EQ(rig.service.Count(Kind::Lbs), 1);
    EXPECT_EQ(rig.service.Count(Kind::Offset), resumed ? 1 : 0);
    EXPECT_TRUE(rig.Parts().empty());
    // The entry exists in both cases: empty for a new upload, the saved context for a resumed one.
    EXPECT_EQ(rig.map.at("context"), context);
    EXPECT_EQ(rig.map.at("error"), "empty file (size 0)");
    EXPECT_EQ(rig.stream.closes, 1);
  }
}

TEST(Upload, FallsBackOnTheHostsOfAnEarlierRun) {
  Rig rig(kData);
  rig.Make();
  // One part is let through before the fault, so the second part gets the 400. The run stops with
  // the context of the first part, and its lookup has already stored the upload hosts that the
  // next run falls back on.
  rig.service.AddFault({Kind::Part, "", 1, 1, Fault::WithStatus(400)});
  ASSERT_EQ(rig.Run(), 8);
  EXPECT_EQ(rig.map.at("context"), "ctx-0-1");
  EXPECT_EQ(rig.map.at("error"),
            "part upload failed: status 400 on http://up1 (transport 0): scripted");

  // Every load-balancing URL, the learned one included, now fails.
  rig.service.AddFault({Kind::Lbs, "", 0, -1, Fault::WithStatus(503, "")});
  rig.callback.logs.clear();
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_EQ(rig.StoredObject(), kData);
  // The three new requests go to the two configured URLs and to the address learned in the first
  // run. Only when all of them have failed does the engine use the stored hosts.
  EXPECT_EQ(rig.service.Count(Kind::Lbs), 4);  // 1 in the first run, 3 now
  EXPECT_EQ(rig.callback.logs, (std::vector<std::string>{
                                   "Get Upload IPS Failed code (0), status code(503), msg:",
                                   "Get Upload IPS Failed code (0), status code(503), msg:",
                                   "Get Upload IPS Failed code (0), status code(503), msg:",
                                   "Get UploadIPS Failed, Use Last Upload Server ips\xA1\xA3",
                               }));
  // The logged text ends in raw bytes outside ASCII; they must come through unchanged.
  EXPECT_EQ(rig.callback.logs.back().back(), '\xA3');
  const auto parts = rig.Parts();
  // The second run finishes the file with the part at offset 8, on the same task object that
  // failed before.
  EXPECT_EQ(parts.back().Query("offset"), "8");
}

// A transport failure or a request that could not be made ends the lookup at the first URL and
// becomes the result of Upload. A bad status or an unusable reply is logged and leads to the next
// URL. A reply can be valid JSON and still be unusable, as with a number where a host string
// belongs.
TEST(Upload, HostLookup) {
  struct Case {
    const char* name;
    std::vector<FaultRule> faults;
    int result;
    // Counts the refused attempt to make a request too: the "no request made" row expects 1.
    int lbsRequests;
    std::vector<std::string> logs;
    std::string error;  // expected "error" entry; empty for none
  } cases[] = {
      {"transport failure ends the lookup at once",
       {{Kind::Lbs, "", 0, 1, Fault::TransportValue(-3)}},
       -3,
       1,
       {},
       "load-balancing query failed: status 0 on http://lbs1/lbs (transport -3)"},
      {"no request made",
       {{Kind::Lbs, "", 0, 1, Fault::Of(Fault::Type::NoRequest)}},
       -1,
       1,
       {},
       "load-balancing query failed: no request could be made for http://lbs1/lbs"},
      {"failed status moves to the next URL",
       {{Kind::Lbs, "", 0, 1, Fault::WithStatus(502, "")}},
       0,
       2,
       {"Get Upload IPS Failed code (0), status code(502), msg:"},
       ""},
      {"unparsable reply moves to the next URL",
       {{Kind::Lbs, "", 0, 1, Fault::Bad("{\"upload\":[1]}")}},
       0,
       2,
       {"Get Upload IPS Failed code (10), status code(200), msg:{\"upload\":[1]}"},
       ""},
      {"every URL fails",
       {{Kind::Lbs, "", 0, -1, Fault::Of(Fault::Type::NoResponse)}},
       6,
       2,
       {"Get Upload IPS Failed code (0), status code(0), msg:",
        "Get Upload IPS Failed code (0), status code(0), msg:"},
       "no upload host: load-balancing query failed: status 0 on http://lbs2/lbs (transport 0)"},
  };
  // A new rig has no hosts from an earlier run, so when both URLs fail there is nothing to fall
  // back on and the result is 6. The error text names the last URL tried.
  for (const Case& c : cases) {
    Rig rig(kData);
    rig.Make();
    for (const FaultRule& f : c.faults) rig.service.AddFault(f);
    EXPECT_EQ(rig.Run(), c.result) << c.name;
    EXPECT_EQ(rig.service.Count(Kind::Lbs), c.lbsRequests) << c.name;
    EXPECT_EQ(rig.callback.logs, c.logs) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(rig.map.count("error"), 0u) << c.name;
      EXPECT_EQ(rig.StoredObject(), kData) << c.name;
    } else {
      // Indexing turns a missing entry into an empty string, which fails the comparison with a
      // readable message instead of throwing as at() would.
      EXPECT_EQ(rig.map["error"], c.error) << c.name;
      // A run that ends in the lookup leaves no "context" entry at all, unlike a failed part,
      // which leaves one even when it is empty.
      EXPECT_EQ(rig.map.count("context"), 0u) << c.name;
    }
    EXPECT_EQ(rig.service.live(), 0) << c.name;
  }
}

TEST(Upload, OffsetQueryFailures) {
  struct Case {
    const char* name;
    // Each host gets retryCount - 1 queries. With the two default hosts, 1 gives 0 requests, 2
    // gives 2 and 3 gives 4.
    int retryCount;
    Fault fault;
    int result;
    int offsetRequests;
    std::string log;  // each failed query's log line
  } cases[] = {
      {"retry count 1 asks nobody", 1, Fault::WithStatus(500), 7, 0, ""},
      {"status with a body: the body length is logged", 2, Fault::WithStatus(500, "busy!"), 7, 2,
       "UpdateOffset Exception Http Failed(0), Status Code(500), Msg(5)"},
      {"retry count 3 gives each host two attempts", 3, Fault::WithStatus(503, "{}"), 7, 4,
       "UpdateOffset Exception Http Failed(0), Status Code(503), Msg(2)"},
      {"transport failure", 2, Fault::TransportValue(-3), 7, 2,
       "UpdateOffset Exception Http Failed(-2), Status Code(0), Msg(0)"},
  };
  for (const Case& c : cases) {
    Rig rig(kData);
    rig.config.retryCount = c.retryCount;
    rig.Make(rig.service.Seed(kBucket, kObject, "0123"));
    // The fault hits every offset query on every host, so the run uses up all its attempts and
    // returns 7 without sending a part.
    rig.service.AddFault({Kind::Offset, "", 0, -1, c.fault});
    EXPECT_EQ(rig.Run(), c.result) << c.name;
    EXPECT_EQ(rig.service.Count(Kind::Offset), c.offsetRequests) << c.name;
    EXPECT_TRUE(rig.Parts().empty()) << c.name;
    EXPECT_EQ(rig.map.count("context"), 0u) << c.name;
    EXPECT_EQ(rig.map.count("error"), 1u) << c.name;
    // Every failed query must log the same line. The loop passes on an empty log, so the count
    // below is what proves there was one line per query.
    for (const std::string& line : rig.callback.logs) EXPECT_EQ(line, c.log) << c.name;
    EXPECT_EQ(static_cast<int>(rig.callback.logs.size()), c.offsetRequests) << c.name;
  }
}

// The reply to the first part decides what happens next; a two-part file shows where the
// following attempts go (every part starts again with the first host).
TEST(Upload, PartStatusTable) {
  const char* kNoRetry =
      "UploadOffset Failed No Retry Host(http://up1) Http Status Code(%d) Code(%d)";
  struct Case {
    const char* name;
    Fault fault;
    int times;
    int result;
    // Hosts of all part requests, both parts together. For the 500 row: part one fails on up1 and
    // is accepted by up2, then part two starts on up1 again, giving up1, up2, up1.
    std::vector<std::string> partHosts;
    // -1 for a failure the configuration should hear about, 1 for an accepted part. Refusals such
    // as 400, 403 and 520, and 200 replies that do not fit, are expected to report nothing.
    std::vector<int> reports;
    std::vector<std::string> logs;
  } cases[] = {
      {"400",
       Fault::WithStatus(400),
       1,
       8,
       {"http://up1"},
       {},
       {"UploadOffset Faile Http Failed Bad Request(400)",
        KelUploadTask::FormatText(kNoRetry, 400, 0)}},
      {"403",
       Fault::WithStatus(403),
       1,
       8,
       {"http://up1"},
       {},
       {"UploadOffset Faile Http Failed Invalid Token(403)",
        KelUploadTask::FormatText(kNoRetry, 403, 0)}},
      {"520",
       Fault::WithStatus(520),
       1,
       8,
       {"http://up1"},
       {},
       {"UploadOffset Faile Http Failed Callback error(520)",
        KelUploadTask::FormatText(kNoRetry, 520, 0)}},
      {"500",
       Fault::WithStatus(500, ""),
       1,
       0,
       {"http://up1", "http://up2", "http://up1"},
       {-1, 1, 1},
       {KelUploadTask::FormatText(kNoRetry, 500, -1)}},
      {"799",
       Fault::WithStatus(799),
       1,
       0,
       {"http://up1", "http://up2", "http://up1"},
       {-1, 1, 1},
       {KelUploadTask::FormatText(kNoRetry, 799, 0)}},
      {"899",
       Fault::WithStatus(899),
       1,
       0,
       {"http://up1", "http://up2", "http://up1"},
       {-1, 1, 1},
       {KelUploadTask::FormatText(kNoRetry, 899, 0)}},
      {"no response",
       Fault::Of(Fault::Type::NoResponse),
       1,
       0,
       {"http://up1", "http://up2", "http://up1"},
       {-1, 1, 1},
       {KelUploadTask::FormatText(kNoRetry, 0, -1)}},
      {"503 once: same host again",
       Fault::WithStatus(503),
       1,
       0,
       {"http://up1", "http://up1", "http://up1"},
       {-1, 1, 1},
       {"UploadOffset Failed Http Status Code(503) Code(0)",
        KelUploadTask::FormatText(kNoRetry, 503, 0)}},
      {"503 twice: next host",
       Fault::WithStatus(503),
       2,
       0,
       {"http://up1", "http://up1", "http://up2", "http://up1"},
       {-1, -1, 1, 1},
       {"UploadOffset Failed Http Status Code(503) Code(0)",
        KelUploadTask::FormatText(kNoRetry, 503, 0),
        "UploadOffset Failed Http Status Code(503) Code(0)",
        KelUploadTask::FormatText(kNoRetry, 503, 0)}},
      {"200 with bad JSON",
       Fault::Bad("<html>"),
       1,
       8,
       {"http://up1"},
       {},
       {KelUploadTask::FormatText(kNoRetry, 200, 0)}},
      {"200 with an offset one short",
       Fault::OffsetOff(-1),
       1,
       8,
       {"http://up1"},
       {},
       {KelUploadTask::FormatText(kNoRetry, 200, 0)}},
      {"200 with an offset one beyond",
       Fault::OffsetOff(1),
       1,
       8,
       {"http://up1"},
       {},
       {KelUploadTask::FormatText(kNoRetry, 200, 0)}},
      {"transport -3",
       Fault::TransportValue(-3),
       1,
       11,
       {"http://up1"},
       {-1},
       {KelUploadTask::FormatText(kNoRetry, 0, -2)}},
      {"transport -2",
       Fault::TransportValue(-2),
       1,
       0,
       {"http://up1", "http://up2", "http://up1"},
       {-1, 1, 1},
       {KelUploadTask::FormatText(kNoRetry, 0, 0)}},
  };
  // The rows fall into three groups: final refusals that stop after one request, failures that
  // move to the next host, and 503, which first repeats the same host. A 200 is final too if its
  // offset is not exactly 4 after the first part: both 3 and 5 are rejected. Transport -3 ends the
  // upload with 11, while -2 moves on to the next host.
  for (const Case& c : cases) {
    // 8 bytes make two parts of 4 with the default part size.
    Rig rig("01234567");
    rig.Make();
    rig.service.AddFault({Kind::Part, "http://up1", 0, c.times, c.fault});
    EXPECT_EQ(rig.Run(), c.result) << c.name;
    EXPECT_EQ(HostsOf(rig.Parts()), c.partHosts) << c.name;
    EXPECT_EQ(rig.config.reports, c.reports) << c.name;
    EXPECT_EQ(rig.callback.logs, c.logs) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(rig.StoredObject(), "01234567") << c.name;
    }
    EXPECT_EQ(rig.map.count("error"), c.result == 0 ? 0u : 1u) << c.name;
  }
}

TEST(Upload, EveryHostFailing) {
  Rig rig(kData);
  rig.Make();
  rig.service.AddFault({Kind::Part, "", 0, -1, Fault::WithStatus(503)});
  EXPECT_EQ(rig.Run(), 8);
  // Two attempts on each host, all for the first part, and then the upload gives up. Each attempt
  // is reported as a failure, which makes four reports of -1.
  EXPECT_EQ(HostsOf(rig.Parts()),
            (std::vector<std::string>{"http://up1", "http://up1", "http://up2", "http://up2"}));
  EXPECT_EQ(rig.config.reports, (std::vector<int>{-1, -1, -1, -1}));
  // No part was accepted, so there is no context to resume from, but the entry is still written.
  EXPECT_EQ(rig.map.at("context"), "");
  EXPECT_EQ(rig.map.at("error"), "part upload failed: status 503 on http://up2 (transport 0)");

  // With only one host the same rule gives two attempts and no more.
  Rig single(kData, {"http://up1"});
  single.Make();
  single.service.AddFault({Kind::Part, "", 0, -1, Fault::WithStatus(503)});
  EXPECT_EQ(single.Run(), 8);
  EXPECT_EQ(single.Parts().size(), 2u);
}

TEST(Upload, RefusesMissingServicesAndValues) {
  struct Case {
    const char* name;
    void (*spoil)(Rig&);
    std::string error;
  } cases[] = {
      {"no stream", [](Rig& r) { r.info.stream = nullptr; }, "invalid parameter: no file stream"},
      {"no name", [](Rig& r) { r.info.name.clear(); }, "invalid parameter: empty file name"},
      {"no extension", [](Rig& r) { r.info.extension.clear(); },
       "invalid parameter: empty file extension"},
      {"no token", [](Rig& r) { r.info.values.erase(kel_upload::Token); },
       "invalid parameter: empty upload token"},
      {"no lock", [](Rig& r) { r.locks.makeNone = true; },
       "invalid parameter: the lock factory made no lock"},
  };
  for (const Case& c : cases) {
    Rig rig(kData);
    // The damage has to be done before Make, because the task reads the keyed values and asks for
    // its lock when it is built.
    c.spoil(rig);
    rig.Make();
    EXPECT_EQ(rig.Run(), 2) << c.name;
    EXPECT_EQ(rig.map["error"], c.error) << c.name;
    // Result 2 comes before any network traffic, the host lookup included.
    EXPECT_TRUE(rig.service.requests().empty()) << c.name;
  }
  // Each task below lacks one service given to the constructor. Construction itself must accept
  // the null pointer; Upload is what refuses it.
  Rig rig(kData);
  std::map<std::string, std::string> map{{"error", "earlier"}};
  KelUploadTask noConfig(nullptr, &rig.info, &rig.service, &rig.locks, nullptr);
  EXPECT_EQ(noConfig.Upload(map), 2);
  EXPECT_EQ(map.at("error"), "earlier");  // an "error" already there is kept
  KelUploadTask noFactory(&rig.config, &rig.info, nullptr, &rig.locks, nullptr);
  EXPECT_EQ(noFactory.Upload(map), 2);
  KelUploadTask noLocks(&rig.config, &rig.info, &rig.service, nullptr, nullptr);
  EXPECT_EQ(noLocks.Upload(map), 2);
  KelUploadTask noInfo(&rig.config, nullptr, &rig.service, &rig.locks, nullptr);
  EXPECT_EQ(noInfo.Upload(map), 2);
  // Covers all the tasks above, since those given a request factory share this one.
  EXPECT_TRUE(rig.service.requests().empty());
}

TEST(Upload, StreamThatDoesNotOpen) {
  Rig rig(kData);
  // The stream refuses to open, so the engine must not close it either: closes stays 0. The code
  // it returned ends up in the error text.
  rig.stream.openResult = -1;
  rig.Make();
  EXPECT_EQ(rig.Run(), 4);
  EXPECT_EQ(rig.map.at("error"), "file stream did not open (code -1)");
  EXPECT_EQ(rig.map.at("context"), "");
  EXPECT_EQ(rig.stream.closes, 0);
}

// ---- Faults a careless client lets through: lost bytes, injected query parameters, silent
// failures, overflow, endless loops, offsets of another file.

TEST(UploadRobustness, ShortReadsOfTheFileLoseNoByte) {
  Rig rig("the quick brown fox jumps over the lazy dog");
  // The service asks for 4 bytes at a time and the stream returns at most 3, so reads come back
  // short. The body must advance by the bytes received, not by the bytes asked for, or each part
  // would have gaps. The 43 bytes go out as four parts of 10 and one of 3.
  rig.stream.maxRead = 3;
  rig.service.readChunk = 4;
  rig.config.partSize = 10;
  rig.Make();
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_EQ(rig.StoredObject(), "the quick brown fox jumps over the lazy dog");
}

TEST(UploadRobustness, ContextFromTheServiceCannotAlterTheQuery) {
  Rig rig(kData);
  // The context holds characters with a meaning in a query. Sent as it is, it would add a second
  // offset and version to the URL.
  rig.service.SetContextMaker(
      [](int, int part) { return "c" + std::to_string(part) + "&offset=0&version=9 /+%"; });
  rig.Make();
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_EQ(rig.StoredObject(), kData);
  const auto parts = rig.Parts();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].url,
            "http://up1/music%20box/a%2Fb.mp3?offset=4&complete=false"
            "&context=c1%26offset%3D0%26version%3D9%20%2F%2B%25&version=1.0");
  for (size_t i = 1; i < parts.size(); ++i) {
    // Exactly offset, complete, context and version. An unencoded & in the context would split it
    // into further parameters.
    ASSERT_EQ(parts[i].query.size(), 4u);
    // Index i counts from 0 and the maker counts parts from 1, so part i carries the context made
    // after the part before it, "c" plus i.
    EXPECT_EQ(parts[i].Query("context"), "c" + std::to_string(i) + "&offset=0&version=9 /+%");
  }

  // A saved context goes into the offset query the same way.
  Rig resumed(kData);
  resumed.Make("x&version=2");
  ASSERT_EQ(resumed.Run(), 0);
  const Recorded& query = resumed.service.requests()[1];
  ASSERT_EQ(query.kind, Kind::Offset);
  // Once decoded, the saved context is one value again, and the only version is the engine's own
  // 1.0.
  EXPECT_EQ(query.query,
            (std::vector<std::pair<std::string, std::string>>{
                {"uploadContext", ""}, {"context", "x&version=2"}, {"version", "1.0"}}));
}

// The reason in a reply's "error" is added for refusals such as 400 and 403 but not for a 503. A
// line break in it is replaced by a question mark, which keeps the entry on one line. When several
// hosts were tried, the text names the last one.
TEST(UploadRobustness, ErrorSaysWhatFailedWithoutTheToken) {
  struct Case {
    const char* name;
    FaultRule fault;
    int result;
    std::string error;
    int32_t status;  // LastFailureStatus()
    int transport;   // LastFailureTransport()
  } cases[] = {
      // A refusal's reason, from the reply's "error", ends the text.
      {"final refusal",
       {Kind::Part, "", 0, 1, Fault::WithStatus(403)},
       8,
       "part upload failed: status 403 on http://up1 (transport 0): scripted",
       403,
       0},
      {"refusal with a reason on several lines",
       {Kind::Part, "", 0, 1, Fault::WithStatus(400, "{\"error\":\"bad\\noffset\"}")},
       8,
       "part upload failed: status 400 on http://up1 (transport 0): bad?offset",
       400,
       0},
      {"refusal without a reason",
       {Kind::Part, "", 0, 1, Fault::WithStatus(403, "not json")},
       8,
       "part upload failed: status 403 on http://up1 (transport 0)",
       403,
       0},
      {"server error: no reason shown",
       {Kind::Part, "", 0, -1, Fault::WithStatus(503)},
       8,
       "part upload failed: status 503 on http://up2 (transport 0)",
       503,
       0},
      {"no response on every host",
       {Kind::Part, "", 0, -1, Fault::Of(Fault::Type::NoResponse)},
       8,
       "part upload failed: status 0 on http://up2 (transport 0)",
       0,
       0},
      {"request without response",
       {Kind::Part, "", 0, 1, Fault::TransportValue(-3)},
       11,
       "part upload failed: status 0 on http://up1 (transport -3)",
       0,
       -3},
      {"unexpected reply",
       {Kind::Part, "", 0, 1, Fault::Bad("{}")},
       8,
       "part upload failed: status 200 on http://up1 (transport 0)",
       200,
       0},
      {"no request made",
       {Kind::Part, "", 0, -1, Fault::Of(Fault::Type::NoRequest)},
       8,
       "part upload failed: no request could be made for http://up2",
       0,
       0},
  };
  for (const Case& c : cases) {
    Rig rig(kData);
    rig.Make();
    rig.service.AddFault(c.fault);
    EXPECT_EQ(rig.Run(), c.result) << c.name;
    EXPECT_EQ(rig.map["error"], c.error) << c.name;
    // Status and transport code are also available as numbers. They must match the text, with 0
    // and 0 when no request could be made.
    EXPECT_EQ(rig.task->LastFailureStatus(), c.status) << c.name;
    EXPECT_EQ(rig.task->LastFailureTransport(), c.transport) << c.name;
    EXPECT_EQ(rig.service.live(), 0) << c.name;
    // A later run that succeeds (once a passing fault is spent) leaves no failure behind.
    if (c.fault.times > 0) {
      // The rule's single use is spent, so the same task can now finish the upload, and both
      // numbers must go back to 0.
      ASSERT_EQ(rig.Run(), 0) << c.name;
      EXPECT_EQ(rig.task->LastFailureStatus(), 0) << c.name;
      EXPECT_EQ(rig.task->LastFailureTransport(), 0) << c.name;
    }
  }

  // Even a host name that echoes the token does not carry it into the error entry.
  Rig echo(kData, {std::string("http://") + kToken + ".example"});
  echo.Make();
  echo.service.AddFault({Kind::Part, "", 0, -1, Fault::WithStatus(503)});
  EXPECT_EQ(echo.Run(), 8);
  EXPECT_EQ(echo.map.at("error"),
            "part upload failed: status 503 on http://***.example (transport 0)");
}

TEST(UploadRobustness, ProgressOfHugeFilesDoesNotOverflow) {
  // 9e18 bytes, of which the service holds all but the last 10; offset * 1000 overflows 64 bits.
  const int64_t size = 9000000000000000000;
  // The rig's own stream stays empty; the generated one replaces it before Make.
  Rig rig("");
  GeneratedStream huge(size);
  rig.info.stream = &huge;
  // The session starts at size - 10 and holds no bytes yet, so the service reports that offset and
  // only parts of 4, 4 and 2 bytes are sent.
  rig.Make(rig.service.Seed(kBucket, kObject, "", size - 10));
  ASSERT_EQ(rig.Run(), 0);
  std::vector<int64_t> perMille;
  for (const auto& p : rig.callback.progress) perMille.push_back(p.perMille);
  // Before each part a few bytes are still missing, so the value is rounded down to 999. 1000 is
  // kept for the finished upload.
  EXPECT_EQ(perMille, (std::vector<int64_t>{999, 999, 999, 1000}));
  const auto* session = rig.service.SessionOf(rig.map.at("context"));
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(session->bytes.size(), 10u);
  // Compares with the bytes at the real positions near the end of the file, which shows that the
  // stream was sought to the large offset without losing precision.
  for (int64_t i = 0; i < 10; ++i)
    EXPECT_EQ(session->bytes[static_cast<size_t>(i)], GeneratedStream::ByteAt(size - 10 + i));
  EXPECT_TRUE(session->complete);
}

TEST(UploadRobustness, PartSizeMustBePositive) {
  // A part of 0 bytes would never move the offset forward, so the engine has to stop with 2
  // instead of looping. The request limit of the service would end such a loop, and limitReached()
  // would show it.
  for (int32_t partSize : {0, -1, INT32_MIN}) {
    Rig rig(kData);
    rig.config.partSize = partSize;
    rig.Make();
    EXPECT_EQ(rig.Run(), 2) << partSize;
    EXPECT_EQ(rig.map.at("error"), "invalid part size " + std::to_string(partSize));
    EXPECT_EQ(rig.map.at("context"), "");
    EXPECT_TRUE(rig.Parts().empty());
    EXPECT_FALSE(rig.service.limitReached());
  }
  // A configuration that halves the part size on failures can reach 0 in the middle of a file.
  Rig rig(kData);
  rig.config.partSize = 1;
  rig.config.halveOnFailure = true;
  rig.Make();
  // Three parts of 1 byte are accepted and the fourth gets a 500. Reporting that failure halves
  // the part size from 1 to 0, so the size must be checked again before the next attempt. The
  // context of the third part is kept.
  rig.service.AddFault({Kind::Part, "", 3, 1, Fault::WithStatus(500)});
  EXPECT_EQ(rig.Run(), 2);
  EXPECT_EQ(rig.Parts().size(), 4u);
  EXPECT_EQ(rig.map.at("context"), "ctx-0-3");
  EXPECT_EQ(rig.map.at("error"), "invalid part size 0");
  EXPECT_FALSE(rig.service.limitReached());
}

TEST(UploadRobustness, OffsetOutsideTheFileIsNoSuccess) {
  struct Case {
    const char* name;
    // The service answers 11 by itself, as its session holds 11 bytes for a 10-byte file. It never
    // has a negative offset, so that reply is scripted.
    bool scripted;
    int64_t offset;
  } cases[] = {{"beyond the end", false, 11}, {"negative", true, -1}};
  for (const Case& c : cases) {
    Rig rig(kData);
    const std::string context = rig.service.Seed(kBucket, kObject, "0123456789X");
    if (c.scripted) {
      rig.service.AddFault(
          {Kind::Offset, "", 0, 1,
           Fault::WithStatus(200, "{\"offset\":" + std::to_string(c.offset) + "}")});
    }
    rig.Make(context);
    // An offset equal to the size means the upload is finished, but one beyond it must not: the
    // service then holds bytes that are not from this file. The run ends with 8, before any
    // progress call.
    EXPECT_EQ(rig.Run(), 8) << c.name;
    EXPECT_EQ(rig.map.at("error"), "offset " + std::to_string(c.offset) +
                                       " from the service lies outside the file size 10")
        << c.name;
    EXPECT_TRUE(rig.Parts().empty()) << c.name;
    EXPECT_TRUE(rig.callback.progress.empty()) << c.name;
  }
}

// Running out of memory while a reply is taken in (the configuration cannot store the hosts)
// leaves the upload by exception, but not with the request still alive: it is destroyed, under
// the task's lock, before the exception leaves Upload, and a later Cancel reaches no request.
TEST(UploadRobustness, RequestIsDestroyedWhenReadingTheReplyRaises) {
  Rig rig(kData);
  rig.Make();
  // The exception is raised while the lookup reply is being stored, at a moment when the request
  // still exists.
  rig.config.setUploadHostsThrows = true;
  EXPECT_THROW(rig.Run(), std::bad_alloc);
  EXPECT_EQ(rig.service.live(), 0);
  EXPECT_FALSE(rig.service.destroyedUnlocked());
  rig.task->Cancel();

  // With the fault removed, the result 1 below can only come from the Cancel above, whose flag
  // stays set for later runs.
  rig.config.setUploadHostsThrows = false;
  EXPECT_EQ(rig.Run(), 1);
  EXPECT_EQ(rig.service.live(), 0);
}

// A progress callback that raises (as the component's bridge does for a failing application
// callback) ends the upload by exception, with the file stream closed again.
TEST(UploadRobustness, RaisingProgressCallbackLeavesTheStreamClosed) {
  Rig rig(kData);
  rig.Make();
  rig.callback.onProgress = [](size_t call, int64_t) -> int {
    // Call 0 comes before the first part and call 1 before the second, so the exception arrives
    // with the stream open and one part already accepted.
    if (call == 1) throw std::runtime_error("the application's callback failed");
    return 0;
  };
  EXPECT_THROW(rig.Run(), std::runtime_error);
  EXPECT_EQ(rig.stream.opens, 1);
  EXPECT_FALSE(rig.stream.isOpen());
  EXPECT_EQ(rig.stream.closes, 1);
  EXPECT_EQ(rig.service.live(), 0);
}

}  // namespace
}  // namespace kel_test
