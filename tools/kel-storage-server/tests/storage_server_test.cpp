// The storage protocol end to end against the real server binary: load-balancing query,
// sessions, offsets, finalising, names, tokens, limits, restart, and the command line.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server_test_base.h"
#include "test_support.h"

namespace kelstore::test {
namespace {

using StorageServer = ServerTest;

TEST_F(StorageServer, LbsListsEveryUploadHostOfThisServer) {
  Start({"--hosts", "3"});
  const Response reply = http_.Get(server_->url() + "/lbs?version=1.0&bucketname=b%201", {});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json::Value json;
  ASSERT_TRUE(Json::Reader().parse(reply.body, json, false));
  ASSERT_TRUE(json["upload"].isArray());
  ASSERT_EQ(json["upload"].size(), 3u);
  for (Json::ArrayIndex i = 0; i < 3; ++i)
    EXPECT_EQ(json["upload"][i].asString(), Host(static_cast<int>(i)));
  EXPECT_EQ(json["lbs"].asString(), server_->url() + "/lbs");

  // The advertised hosts are real: each answers an offset query itself.
  EXPECT_EQ(http_.Get(OffsetUrl(2, "b", "o", "none")).status, 404);
  EXPECT_EQ(http_.Get(server_->url() + "/h/3/b/o?uploadContext&context=x&version=1.0").status, 404);

  struct Case {
    const char* query;
    long status;
  } cases[] = {
      {"?version=1.0", 400},                            // no bucket
      {"?bucketname=b", 400},                           // no version
      {"?version=2.0&bucketname=b", 400},               // unknown version
      {"?version=1.0&bucketname=..", 400},              // a bucket that would leave the root
      {"?version=1.0&bucketname=b&bucketname=c", 400},  // ambiguous
      {"?version=1.0&bucketname=%zz", 400},             // bad escape
  };
  for (const Case& c : cases) {
    const Response bad = http_.Get(server_->url() + "/lbs" + c.query, {});
    EXPECT_EQ(bad.status, c.status) << c.query;
    EXPECT_FALSE(JsonField(bad.body, "Code").empty()) << bad.body;
  }

  // Behind a relay the reply names the relay's address instead.
  StopServer();
  Start({"--hosts", "1", "--advertise", "[::1]:8123"});
  ASSERT_TRUE(Json::Reader().parse(
      http_.Get(server_->url() + "/lbs?version=1.0&bucketname=b", {}).body, json, false));
  EXPECT_EQ(json["upload"][0].asString(), "http://[::1]:8123/h/0");
  EXPECT_EQ(json["lbs"].asString(), "http://[::1]:8123/lbs");
}

// Follows one session through parts of 1000, 700 and 5 bytes, so the stored offset moves from 1000
// to 1700 to 1705. Each reply's offset is where the next part must start, and the context from the
// first reply ties the parts together across hosts.
TEST_F(StorageServer, SessionFromFirstPartToFinalObject) {
  Start();
  // The space, the slash and the plus sign each have to survive the encoding in the URL: on disk
  // the bucket is "b 1", music/2024 are folders, and the plus is still a plus.
  const std::string bucket = "b 1", object = "music/2024/a+b.mp3";
  const std::string final_path = root() + "/b 1/music/2024/a+b.mp3";
  const std::string one = Bytes(1000, 1), two = Bytes(700, 2), three = Bytes(5, 3);

  // A new session: no context, offset 0.
  Response reply = http_.Post(PartUrl(0, bucket, object, 0, false), one);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string context = JsonField(reply.body, "context");
  EXPECT_EQ(JsonField(reply.body, "offset"), "1000");
  // The context is 32 characters from an alphabet that needs no escaping in a query, which matters
  // because PartUrl and OffsetUrl append it without encoding it.
  EXPECT_EQ(context.size(), 32u);
  EXPECT_EQ(
      context.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_FALSE(JsonField(reply.body, "requestId").empty());
  Json::Value json;
  ASSERT_TRUE(Json::Reader().parse(reply.body, json, false));
  EXPECT_TRUE(json["callbackRetMsg"].isString());
  EXPECT_FALSE(Exists(final_path)) << "a partial object must never be visible";

  // Offset query, on any host.
  reply = http_.Get(OffsetUrl(1, bucket, object, context));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(JsonField(reply.body, "offset"), "1000");

  // Resumed part on the other host.
  reply = http_.Post(PartUrl(1, bucket, object, 1000, false, context), two);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(JsonField(reply.body, "offset"), "1700");
  EXPECT_EQ(JsonField(reply.body, "context"), context);

  // Wrong offsets, behind and ahead: 400 naming the stored offset, nothing stored.
  for (int64_t wrong : {0, 1000, 1699, 1701, 5000}) {
    // 0 and 1000 are the starts of parts already stored, as a client repeating a part would send
    // them; 1699 and 1701 miss by a single byte. Offset 0 does not restart the session here,
    // because the context is known.
    reply = http_.Post(PartUrl(0, bucket, object, wrong, false, context), three);
    EXPECT_EQ(reply.status, 400) << wrong;
    EXPECT_EQ(JsonField(reply.body, "offset"), "1700") << wrong;
  }
  // Asked once more after the five refusals, to show that none of them moved the offset.
  EXPECT_EQ(JsonField(http_.Get(OffsetUrl(0, bucket, object, context)).body, "offset"), "1700");

  // The context belongs to this object only.
  EXPECT_EQ(http_.Get(OffsetUrl(0, bucket, "other", context)).status, 404);
  // 1700 is the right offset for this session, so the 404 comes from the object name alone.
  EXPECT_EQ(http_.Post(PartUrl(0, bucket, "other", 1700, false, context), three).status, 404);

  // The last part finalises the object with every byte in order.
  reply = http_.Post(PartUrl(0, bucket, object, 1700, true, context), three);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(JsonField(reply.body, "offset"), "1705");
  EXPECT_EQ(ReadFile(final_path), one + two + three);

  // A finished session reports its size and takes no more parts.
  EXPECT_EQ(JsonField(http_.Get(OffsetUrl(1, bucket, object, context)).body, "offset"), "1705");
  // 1705 is exactly the stored size, so the refusal is due to the session being finished and not
  // to a wrong offset.
  reply = http_.Post(PartUrl(0, bucket, object, 1705, true, context), three);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(ReadFile(final_path), one + two + three);
}

// Sends each unknown context three ways: an offset query and a part at offset 10 both get 404,
// while a part at offset 0 opens a new session. A client holding an outdated context can therefore
// always start over without dropping it first.
TEST_F(StorageServer, UnknownContextIsNotFoundExceptAtOffsetZero) {
  Start();
  // One context has the length of a real one, one is too short, and one decodes to a path with
  // parent folders. All three must be treated alike, as simply unknown.
  const std::string unknown[] = {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "short", "..%2F..%2Fx"};
  for (const std::string& context : unknown) {
    EXPECT_EQ(http_.Get(OffsetUrl(0, "b", "o", context)).status, 404) << context;
    EXPECT_EQ(http_.Post(PartUrl(0, "b", "o", 10, false, context), "x").status, 404) << context;
    // Offset 0 under an unknown (or expired) context restarts with a fresh session.
    const Response reply = http_.Post(PartUrl(0, "b", "o", 0, false, context), "abc");
    ASSERT_EQ(reply.status, 200) << context;
    const std::string fresh = JsonField(reply.body, "context");
    // The new session gets a context of its own; the name the client sent is not adopted.
    EXPECT_NE(fresh, context);
    EXPECT_EQ(JsonField(http_.Get(OffsetUrl(0, "b", "o", fresh)).body, "offset"), "3");
  }
  // Without a context only offset 0 makes sense.
  const Response reply = http_.Post(PartUrl(0, "b", "o", 3, false), "x");
  EXPECT_EQ(reply.status, 400);
  // The offset in the refusal tells the client where it has to begin.
  EXPECT_EQ(JsonField(reply.body, "offset"), "0");
}

// Removes the session files under a running server. The 404s that follow show that a context lives
// only as long as its files, whatever the process has seen before.
TEST_F(StorageServer, DeletedSessionFilesExpireTheContext) {
  Start();
  Response reply = http_.Post(PartUrl(0, "b", "o", 0, false), Bytes(1000, 7));
  ASSERT_EQ(reply.status, 200);
  const std::string old_context = JsonField(reply.body, "context");
  for (const std::string& name : ListFolder(root() + "/.sessions"))
    std::filesystem::remove(root() + "/.sessions/" + name);

  // What a client does with an expired context: the offset query says 404, it restarts at 0.
  EXPECT_EQ(http_.Get(OffsetUrl(0, "b", "o", old_context)).status, 404);
  EXPECT_EQ(http_.Post(PartUrl(0, "b", "o", 1000, false, old_context), "x").status, 404);
  // Sent as a first and last part in one, still under the old context: the upload succeeds under a
  // new one, and the object holds only these five bytes, nothing of the 1000 sent earlier.
  reply = http_.Post(PartUrl(0, "b", "o", 0, true, old_context), "again");
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(JsonField(reply.body, "context"), old_context);
  EXPECT_EQ(ReadFile(root() + "/b/o"), "again");
}

TEST_F(StorageServer, PartsWithContentLengthAndBodiesCutShort) {
  Start();
  const std::string one = Bytes(200'000, 4), two = Bytes(1000, 5);
  // Content-Length, as the upload client sends its parts.
  Response reply = http_.Post(PartUrl(0, "b", "o", 0, false), one);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string context = JsonField(reply.body, "context");
  const std::string target = "/h/0/b/o?offset=200000&complete=true&context=" + context +
                             "&version=1.0 HTTP/1.1\r\nHost: x\r\nx-kel-token: t\r\n";
  // A body that ends before its announced length, or before its last chunk, is never stored:
  // the session stays where it was.
  const std::string cut[] = {
      "POST " + target + "Content-Length: 1000\r\n\r\n" + two.substr(0, 500),
      "POST " + target + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + two.substr(0, 500),
  };
  for (const std::string& raw : cut) {
    bool closed = false;
    const std::string answer = RawExchange(server_->url(), raw, std::chrono::seconds(5), &closed,
                                           /*end_sending=*/true);
    EXPECT_TRUE(closed) << raw.substr(0, 200);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_EQ(JsonField(http_.Get(OffsetUrl(0, "b", "o", context)).body, "offset"), "200000");
  }
  reply = http_.Post(PartUrl(0, "b", "o", 200'000, true, context), two);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(ReadFile(root() + "/b/o"), one + two);
}

TEST_F(StorageServer, SingleChunkedPartAndEmptyObject) {
  Start();
  const std::string body = Bytes(300'000, 9);
  // The last argument is the chunk size. It does not divide the body evenly: 300000 bytes make 73
  // pieces of 4099 and a rest of 773, so the short final piece is covered as well.
  Response reply = http_.Post(PartUrl(0, "b", "big.bin", 0, true), body, "t", 4099);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(JsonField(reply.body, "offset"), "300000");
  EXPECT_EQ(ReadFile(root() + "/b/big.bin"), body);

  reply = http_.Post(PartUrl(0, "b", "empty", 0, true), "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // An upload of zero bytes must still create a file, so its existence is asserted in its own
  // right and not just its content.
  EXPECT_TRUE(Exists(root() + "/b/empty"));
  EXPECT_EQ(ReadFile(root() + "/b/empty"), "");

  // Broken chunk framing is refused and stores nothing.
  const std::string raw =
      "POST /h/0/b/bad?offset=0&complete=true&version=1.0 HTTP/1.1\r\nHost: x\r\n"
      "x-kel-token: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n";
  // The request is written by hand because the chunk size line "zz" is not a hexadecimal number,
  // which a proper HTTP client would not send. rfind with position 0 tests whether the answer
  // starts with the given text.
  const std::string answer = RawExchange(server_->url(), raw, std::chrono::seconds(5));
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_FALSE(Exists(root() + "/b/bad"));
}

// Tries every path with a part and with an offset query, then lists the folders. Besides the 400,
// the test demands that a refused name leaves no trace, so names have to be checked before a
// session or a folder is created.
TEST_F(StorageServer, NamesThatWouldLeaveTheRootAreRefused) {
  Start();
  // Raw path after /h/0/, as sent.
  const char* paths[] = {
      "../o",
      "%2E%2E/o",
      "./o",
      "b/..",
      "b/%2E%2E",
      "b/a/../../x",
      "b/a%2F..%2F..%2Fx",
      "b/%2Fetc%2Fpasswd",
      "b//x",
      "b/a//x",
      "b/x/",
      "b/a%00b",
      "b/a%5Cb",
      "a%5Cb/o",
      "b/",
      "b",
      "%2F/o",
      "a%2Fb/o",
      ".sessions/o",
      "b/%zz",
      "/b/o",
  };
  for (const char* path : paths) {
    // Joined by hand and not with PartUrl, which would run the names through Encode and so change
    // the escapes under test.
    const std::string url = server_->url() + "/h/0/" + path + "?offset=0&complete=true&version=1.0";
    EXPECT_EQ(http_.Post(url, "data").status, 400) << path;
    // A context of this form is answered 404 when the name is good, so a 400 here shows that the
    // name is judged before the session is looked up.
    const std::string query = server_->url() + "/h/0/" + path +
                              "?uploadContext&context=" + std::string(32, 'A') + "&version=1.0";
    EXPECT_EQ(http_.Get(query).status, 400) << path;
  }
  // Nothing was written next to the root or into it.
  EXPECT_EQ(ListFolder(dir_.path()), std::vector<std::string>{"root"});
  EXPECT_EQ(ListFolder(root()), std::vector<std::string>{".sessions"});
  EXPECT_TRUE(ListFolder(root() + "/.sessions").empty());
}

TEST_F(StorageServer, ParametersAreChecked) {
  Start();
  const std::string base = Host(0) + "/b/o?";
  const char* queries[] = {
      "complete=true&version=1.0",                              // no offset
      "offset=0&version=1.0",                                   // no complete
      "offset=0&complete=true",                                 // no version
      "offset=0&complete=yes&version=1.0",                      // complete not true/false
      "offset=-1&complete=true&version=1.0",                    // negative
      "offset=1x&complete=true&version=1.0",                    // not a number
      "offset=99999999999999999999&complete=true&version=1.0",  // out of range
      "offset=0&complete=true&version=1.1",                     // unknown version
      "offset=0&offset=0&complete=true&version=1.0",            // repeated
  };
  // The twenty nines exceed even the largest unsigned 64-bit value, about 1.8e19, so the number
  // must be refused and not wrapped around. A repeated offset is refused even though both values
  // agree.
  for (const char* query : queries) EXPECT_EQ(http_.Post(base + query, "x").status, 400) << query;
  EXPECT_EQ(http_.Get(Host(0) + "/b/o?context=abc&version=1.0").status, 400);    // no uploadContext
  EXPECT_EQ(http_.Get(Host(0) + "/b/o?uploadContext&version=1.0").status, 400);  // no context
  // Percent-encoded query values are decoded.
  EXPECT_EQ(http_.Post(Host(0) + "/b/o?offset=%30&complete=%74rue&version=1%2E0", "x").status, 200);
  // %30, %74 and %2E decode to 0, t and a dot, so the request above was an ordinary upload in one
  // part.
  EXPECT_EQ(ReadFile(root() + "/b/o"), "x");
  // Only the accepted upload may show up here; the refused ones used the same bucket and object.
  EXPECT_EQ(ListFolder(root() + "/b"), std::vector<std::string>{"o"});
}

TEST_F(StorageServer, TokenIsRequiredAndNeverLogged) {
  const std::string secret = "s3cr3t-token-value";
  Start({"--token", secret});
  // Besides a missing, an empty and a plainly wrong token, the list has the secret one character
  // short and one character long, which a comparison over the common length alone would accept.
  const std::optional<std::string> tokens[] = {std::nullopt, "", "wrong",
                                               secret.substr(0, secret.size() - 1), secret + "x"};
  for (const auto& token : tokens) {
    EXPECT_EQ(http_.Post(PartUrl(0, "b", "o", 0, true), "x", token).status, 403)
        << token.value_or("(none)");
    // With an accepted token the unknown context "c" would give 404; the 403 shows that the token
    // is checked first.
    EXPECT_EQ(http_.Get(OffsetUrl(0, "b", "o", "c"), token).status, 403);
  }
  EXPECT_FALSE(Exists(root() + "/b"));
  const Response reply = http_.Post(PartUrl(0, "b", "o", 0, false), "x", secret);
  ASSERT_EQ(reply.status, 200);
  const std::string context = JsonField(reply.body, "context");
  EXPECT_EQ(http_.Get(OffsetUrl(0, "b", "o", context), secret).status, 200);
  // An encoded key names the context just as well, and is kept out of the log just as well.
  EXPECT_EQ(http_.Get(Host(0) + "/b/o?uploadContext&%63ontext=" + context + "&version=1.0", secret)
                .status,
            200);
  // The load-balancing query takes no token.
  EXPECT_EQ(http_.Get(server_->url() + "/lbs?version=1.0&bucketname=b", {}).status, 200);

  // StopServer is what fills log_, so it has to run before the log is searched.
  StopServer();
  EXPECT_EQ(log_.find(secret), std::string::npos) << log_;
  EXPECT_EQ(log_.find(context), std::string::npos) << "the full context is the session's key";
  // The log line holds the method, the target, the status and the number of body bytes read, here
  // 1 for "x".
  EXPECT_NE(log_.find("POST /h/0/b/o?offset=0&complete=false&version=1.0 200 in=1 "),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find("context=" + context.substr(0, 4) + "...&version=1.0 200"), std::string::npos)
      << log_;
}

TEST_F(StorageServer, WithoutTokenOptionAnyNonEmptyTokenPasses) {
  Start();
  EXPECT_EQ(http_.Post(PartUrl(0, "b", "o", 0, false), "x", "anything").status, 200);
  // Leaving out --token lifts the demand for a particular value but not for a token: an empty one
  // and a missing one are both refused.
  EXPECT_EQ(http_.Post(PartUrl(0, "b", "o", 0, false), "x", "").status, 403);
  EXPECT_EQ(http_.Post(PartUrl(0, "b", "o", 0, false), "x", std::nullopt).status, 403);
}

TEST_F(StorageServer, PartAboveLimitIsRefusedFromItsLength) {
  Start();
  // Announces the given length but sends only ten bytes of body, so a server that waited for the
  // whole part before judging it would not answer in time.
  const auto request = [&](uint64_t length) {
    return "POST /h/0/b/o?offset=0&complete=true&version=1.0 HTTP/1.1\r\nHost: x\r\n"
           "x-kel-token: t\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n0123456789";
  };
  bool closed = false;
  // 256 << 20 is 268435456, the value of kMaxPartBytes, so this length is one byte over the limit.
  const std::string answer =
      RawExchange(server_->url(), request((256ull << 20) + 1), std::chrono::seconds(5), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  // The announced body never arrives in full, so the connection cannot carry another request and
  // has to be closed.
  EXPECT_TRUE(closed);
  EXPECT_FALSE(Exists(root() + "/b/o"));
  EXPECT_TRUE(ListFolder(root() + "/.sessions").empty());
}

TEST_F(StorageServer, SessionsSurviveARestart) {
  Start();
  const std::string one = Bytes(4096, 5), two = Bytes(3000, 6);
  Response reply = http_.Post(PartUrl(0, "b", "deep/o", 0, false), one);
  ASSERT_EQ(reply.status, 200);
  const std::string context = JsonField(reply.body, "context");

  // A crash, not a clean stop: the reply came after the bytes were durable.
  EXPECT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
  // The server is dropped by hand because StopServer expects status 0, and a process killed by
  // signal 9 reports 137.
  server_.reset();
  Start();
  reply = http_.Get(OffsetUrl(1, "b", "deep/o", context));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(JsonField(reply.body, "offset"), "4096");
  // The stored offset still rules after the crash: a part starting at 10 is refused although the
  // session expects more data.
  EXPECT_EQ(http_.Post(PartUrl(1, "b", "deep/o", 10, true, context), two).status, 400);
  reply = http_.Post(PartUrl(1, "b", "deep/o", 4096, true, context), two);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(ReadFile(root() + "/b/deep/o"), one + two);

  // And the finished session is still known after a clean restart.
  StopServer();
  Start();
  // 4096 bytes from before the crash and 3000 from after it make 7096.
  EXPECT_EQ(JsonField(http_.Get(OffsetUrl(0, "b", "deep/o", context)).body, "offset"), "7096");
}

TEST_F(StorageServer, StartFinishesWhatACrashCutShort) {
  // The state folder as a crash can leave it: a session committed as complete whose bytes were
  // not yet renamed into place, a first part that never committed, and a half-written state.
  const std::string sessions = root() + "/.sessions";
  // Everything is laid out before Start, because the server puts the folder in order as it comes
  // up. Each stream below is a temporary that closes, and so flushes, at the end of its statement.
  std::filesystem::create_directories(sessions);
  const std::string done(32, 'D'), orphan(32, 'O');
  {
    // The state claims offset 3, which matches the three bytes "abc" in the .part file, so the
    // object can be finished from what is on disk.
    std::ofstream(sessions + "/" + done + ".state")
        << "kel-session 1\noffset 3\ncomplete 1\nbucket b\nobject d/o\n";
    std::ofstream(sessions + "/" + done + ".part") << "abc";
    // This .part has no .state beside it, only a .state.tmp that breaks off within its first word,
    // so no offset was ever promised to a client.
    std::ofstream(sessions + "/" + orphan + ".part") << "partial";
    std::ofstream(sessions + "/" + orphan + ".state.tmp") << "kel-sess";
  }
  Start();
  EXPECT_EQ(ReadFile(root() + "/b/d/o"), "abc");
  // The finished .part has moved to its object and both orphaned files are gone, leaving just the
  // state that keeps the context known.
  EXPECT_EQ(ListFolder(sessions), std::vector<std::string>{done + ".state"});
  EXPECT_EQ(JsonField(http_.Get(OffsetUrl(0, "b", "d/o", done)).body, "offset"), "3");
  EXPECT_EQ(http_.Get(OffsetUrl(0, "b", "d/o", orphan)).status, 404);
}

TEST_F(StorageServer, ExpectContinueIsAnswered) {
  Start();
  const std::string raw =
      "POST /h/0/b/o?offset=0&complete=true&version=1.0 HTTP/1.1\r\nHost: x\r\n"
      "x-kel-token: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello";
  const std::string answer = RawExchange(server_->url(), raw, std::chrono::milliseconds(500));
  // The interim reply must come first and the final one right behind it, with nothing in between.
  EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(ReadFile(root() + "/b/o"), "hello");
}

TEST_F(StorageServer, ObjectNameClashingWithAFolderIsAConflict) {
  Start();
  ASSERT_EQ(http_.Post(PartUrl(0, "b", "a/b", 0, true), "x").status, 200);
  // "a" is a folder now, and "a/b" a file: neither can become the other.
  EXPECT_EQ(http_.Post(PartUrl(0, "b", "a", 0, true), "y").status, 409);
  // Storing this object would need a/b to be a folder, but it is a file; the upload before it
  // failed the other way round.
  EXPECT_EQ(http_.Post(PartUrl(0, "b", "a/b/c", 0, true), "z").status, 409);
  EXPECT_EQ(ReadFile(root() + "/b/a/b"), "x");
  // Replacing an object with a new upload is fine.
  ASSERT_EQ(http_.Post(PartUrl(0, "b", "a/b", 0, true), "new").status, 200);
  EXPECT_EQ(ReadFile(root() + "/b/a/b"), "new");
}

TEST(StorageServerCommandLine, BadArgumentsExitWithStatusTwo) {
  TempDir dir;
  const std::string root = dir.path() + "/r";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--port", "0"},
      {"--root", root, "--port", "65536"},
      {"--root", root, "--port", "x"},
      {"--root", root, "--hosts", "0"},
      {"--root", root, "--hosts", "65"},
      {"--root", root, "--token", ""},
      {"--root", root, "--bogus"},
      {"--root", root, "--root", root},
      {"--root", root, "--port"},
      {"--root", root, "--faults", ""},
      {"--root", root, "--faults", "99"},
      {"--root", root, "--faults", "abc"},
      {"--root", root, "--faults", "503:1.5"},
      {"--root", root, "--faults", "503:-0.1"},
      {"--root", root, "--faults", "drop@2"},
      {"--root", root, "--hosts", "1", "--faults", "stall@1"},
      {"--root", root, "--faults", "lbs-fail@0"},
      {"--root", root, "--faults", "seed=1,seed=2"},
      {"--root", root, "--faults", "drop,,stall"},
      {"--root", root, "--bind", "not an address"},
      {"--root", root, "--advertise", "127.0.0.1"},
      {"--root", root, "--advertise", "127.0.0.1:0"},
      {"--root", root, "--advertise", "h/x:80"},
      {"--root", root, "--advertise", "h\":80"},
      {"--root", root, "--advertise", "::1:80"},
  };
  for (const auto& args : cases) {
    std::string text;
    std::string shown;
    for (const auto& arg : args) shown += arg + " ";
    EXPECT_EQ(RunToExit(args, &text), 2) << shown;
    // "kel-storage-server: REASON" and the pointer to --help.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << shown << ": " << text;
    EXPECT_EQ(text.rfind("kel-storage-server: ", 0), 0u) << shown << ": " << text;
    EXPECT_NE(text.find("\nTry 'kel-storage-server --help'.\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kelstore::test

namespace kelstore::test {
namespace {

// What a client needs comes on standard output, in the form given: the address, then the
// load-balancing URL; -v describes the settings on stderr without the token.
TEST(StorageServerCommandLine, AnnouncesTheLoadBalancingUrlAndDescribesItsSettings) {
  TempDir dir;
  orvelle::test::ChildOptions options;
  options.stdout_pipe = true;
  options.stderr_path = dir.file("err");
  orvelle::test::ChildProcess server(
      KEL_STORAGE_SERVER_PATH,
      {"-v", "--root=" + dir.file("root"), "--port", "0", "--token", "s3cret-value", "--hosts=3",
       "--faults", "503:0.5@1", "--advertise", "proxy.example:8443"},
      options);
  const std::string lines = server.ReadFirstLine(std::chrono::seconds(20));
  const std::string url = orvelle::test::ListeningUrl(lines);
  ASSERT_FALSE(url.empty()) << lines;
  EXPECT_EQ(lines, "listening " + url + "\nload-balancing URL: " + url + "/lbs\n");
  // A second server on the same port cannot listen: a failure of the run, not of its arguments.
  std::string refused;
  EXPECT_EQ(
      RunToExit({"--root", dir.file("root2"), "--port", url.substr(url.rfind(':') + 1)}, &refused),
      1)
      << refused;
  EXPECT_EQ(refused.rfind("kel-storage-server: cannot listen on 127.0.0.1: ", 0), 0u) << refused;
  EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(10)), 0);
  const std::string err = ReadFile(dir.file("err"));
  for (const char* line :
       {"kel-storage-server: upload hosts 3\n", "kel-storage-server: token required (--token)\n",
        "kel-storage-server: faults 503:0.5@1\n",
        "kel-storage-server: advertise proxy.example:8443\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

}  // namespace
}  // namespace kelstore::test
