/*
 * Checks the text side of the upload protocol without a network: percent-encoding, the three
 * request URLs, message formatting and the parsing of the service's JSON replies. Tables of inputs
 * and expected results drive the larger tests. The reply types share one calling pattern: Parse
 * fills the fields and the status code, the caller stores the returned flag in parseFlag, and
 * IsSuccess then judges the two together.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "KelProtocol.h"
#include "KelUploadProtocol.h"
#include "KelUploadTask.h"

namespace kel_upload {
namespace {

// The input is taken as bytes, not as characters: \xE4 alone becomes %E4, with no demand for valid
// UTF-8. A space becomes %20 and a plus sign %2B, so a server that reads + as a space still gets
// the right text. Hex digits are upper case.
TEST(UrlEncode, KeepsUnreservedAndEscapesEverythingElse) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abcXYZ0189", "abcXYZ0189"},
      {"-_.!~*'()", "-_.!~*'()"},
      {"b 1", "b%201"},
      {"a/b.mp3", "a%2Fb.mp3"},
      {"+", "%2B"},
      {"\xE4", "%E4"},
      {"&=?#%", "%26%3D%3F%23%25"},
      {"\x01\x7F\x80\xFF", "%01%7F%80%FF"},
      {std::string("a\0b", 3), "a"},  // stops at the first NUL byte
      {std::string("\0", 1), ""},
  };
  for (const Case& c : cases) {
    // The size is printed instead of the text because several inputs hold NUL, control or non-text
    // bytes.
    EXPECT_EQ(UrlEncode(c.in), c.want) << "input of " << c.in.size() << " bytes";
    // An escaped byte takes three characters and a kept byte takes one, so three times the input
    // is the upper bound; "&=?#%" reaches it, 5 bytes giving 15.
    EXPECT_LE(UrlEncode(c.in).size(), 3 * c.in.size());
  }
}

TEST(UrlBuilders, ComposeTheThreeRequestUrls) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {BuildLbsUrl("http://lbs/lbs", "b 1", "1.0"), "http://lbs/lbs?version=1.0&bucketname=b%201"},
      {BuildLbsUrl("http://lbs/", "b", "1.0"), "http://lbs/?version=1.0&bucketname=b"},
      {BuildLbsUrl("", "b", "1.0"), ""},
      {BuildOffsetUrl("http://h", "b 1", "a/b.mp3", "ctx", "1.0"),
       "http://h/b%201/a%2Fb.mp3?uploadContext&context=ctx&version=1.0"},
      {BuildOffsetUrl("http://h/", "b", "o", "ctx", "1.0"),
       "http://h/b/o?uploadContext&context=ctx&version=1.0"},
      {BuildOffsetUrl("http://h", "b", "o", "", "1.0"),
       "http://h/b/o?uploadContext&context=&version=1.0"},
      {BuildOffsetUrl("", "b", "o", "ctx", "1.0"), ""},
      {BuildPartUrl("http://h", "b 1", "a/b.mp3", 0, false, "", "1.0"),
       "http://h/b%201/a%2Fb.mp3?offset=0&complete=false&version=1.0"},
      {BuildPartUrl("http://h/", "b", "o", 1048576, true, "c-1", "1.0"),
       "http://h/b/o?offset=1048576&complete=true&context=c-1&version=1.0"},
      {BuildPartUrl("http://h", "b", "o", -5, false, "", "1.0"),
       "http://h/b/o?offset=-5&complete=false&version=1.0"},
      {BuildPartUrl("http://h", "b", "o", INT64_MIN, false, "", "1.0"),
       "http://h/b/o?offset=-9223372036854775808&complete=false&version=1.0"},
      {BuildPartUrl("", "b", "o", 0, false, "c", "1.0"), ""},
      // A context is service text: it can never add or change a query parameter.
      {BuildPartUrl("http://h", "b", "o", 4, false, "a&offset=0&x=1 /+", "1.0"),
       "http://h/b/o?offset=4&complete=false&context=a%26offset%3D0%26x%3D1%20%2F%2B&version=1.0"},
      {BuildOffsetUrl("http://h", "b", "o", "c&version=9", "1.0"),
       "http://h/b/o?uploadContext&context=c%26version%3D9&version=1.0"},
      // The task offers the same helpers as members.
      {KelUploadTask::BuildPartUrl("http://h", "+", "\xE4", 7, true, "c", "1.0"),
       "http://h/%2B/%E4?offset=7&complete=true&context=c&version=1.0"},
      {KelUploadTask::UrlEncode("a b"), "a%20b"},
  };
  // INT64_MIN has no positive counterpart in 64 bits, so code that negated it before printing
  // digits would overflow. The builder writes negative offsets as they are; range checks belong to
  // the upload.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatText, FormatsTextsOfAnyLength) {
  EXPECT_EQ(FormatText("code (%d), msg:%s", -3, "x"), "code (-3), msg:x");
  EXPECT_EQ(KelUploadTask::FormatText("%s(%d)", "Failed", 400), "Failed(400)");
  // Around the 1024-byte first buffer.
  for (size_t n : {1023u, 1024u, 1025u, 5000u}) {
    // With its closing NUL a text of 1023 characters just fills 1024 bytes, and one of 1024 no
    // longer fits. The second check adds two characters, so 1023 becomes 1025 and crosses the
    // limit too.
    const std::string long_text(n, 'x');
    EXPECT_EQ(FormatText("%s", long_text.c_str()), long_text) << n;
    EXPECT_EQ(FormatText("<%s>", long_text.c_str()), "<" + long_text + ">") << n;
  }
  // A null format is accepted and gives empty text.
  EXPECT_EQ(FormatText(nullptr), "");
}

// A reply parses if upload is an array of strings and lbs is a string; one wrong element, as in
// ["a",1], fails the whole reply. Trailing text, comments and trailing commas fail too, but a
// final line break does not. A failed reply can still yield the service's Code, which is kept even
// when Message has the wrong type.
TEST(ReplyParsing, LoadBalancingReply) {
  struct Case {
    const char* body;
    bool parses;
    std::vector<std::string> hosts;
    std::string lbs, code, message;
  } cases[] = {
      {R"({"upload":["http://a","http://b"],"lbs":"http://l/lbs"})",
       true,
       {"http://a", "http://b"},
       "http://l/lbs",
       "",
       ""},
      {R"({"upload":[],"lbs":"x"})", true, {}, "x", "", ""},
      {"{\"upload\":[],\"lbs\":\"x\"}\n", true, {}, "x", "", ""},
      {R"({"upload":["a",1],"lbs":"x"})", false, {}, "", "", ""},
      {R"({"upload":["a"]})", false, {}, "", "", ""},
      {R"({"upload":["a"],"lbs":5})", false, {}, "", "", ""},
      {R"({"upload":"a","lbs":"x"})", false, {}, "", "", ""},
      {R"({"upload":{},"lbs":"x"})", false, {}, "", "", ""},
      {R"({"Upload":[],"lbs":"x"})", false, {}, "", "", ""},  // keys are case-sensitive
      {R"({"Code":"E1","Message":"denied"})", false, {}, "", "E1", "denied"},
      {R"({"upload":null,"Code":"E2","Message":3})", false, {}, "", "E2", ""},
      {R"({"Code":7,"Message":"denied"})", false, {}, "", "", ""},  // Message only with Code
      {R"(["upload"])", false, {}, "", "", ""},
      {R"("text")", false, {}, "", "", ""},
      {"", false, {}, "", "", ""},
      {"not json", false, {}, "", "", ""},
      {R"({"upload":[],"lbs":"x"} trailing)", false, {}, "", "", ""},
      {R"({"upload":[],"lbs":"x"} // note)", false, {}, "", "", ""},
      {R"({"upload":["a",],"lbs":"x"})", false, {}, "", "", ""},
  };
  for (const Case& c : cases) {
    KelLBSIP reply;
    // Parse writes the status through the pointer but leaves parseFlag alone, so the caller has to
    // store the result before asking IsSuccess.
    reply.parseFlag = reply.Parse(c.body, &reply.code);
    EXPECT_EQ(reply.parseFlag, c.parses) << c.body;
    EXPECT_EQ(reply.IsSuccess(), c.parses) << c.body;
    EXPECT_EQ(reply.code, c.parses ? 200 : 0) << c.body;
    // Hosts and address are compared after a successful parse alone; what a failed one leaves in
    // them is not fixed, so callers must not rely on it.
    if (c.parses) {
      EXPECT_EQ(reply.uploadHosts, c.hosts) << c.body;
      EXPECT_EQ(reply.lbsAddress, c.lbs) << c.body;
    }
    EXPECT_EQ(reply.errorCode, c.code) << c.body;
    EXPECT_EQ(reply.errorMessage, c.message) << c.body;
  }
}

TEST(ReplyParsing, OffsetReply) {
  struct Case {
    const char* body;
    bool parses;
    int64_t offset;
  } cases[] = {
      {R"({"offset":123})", true, 123},
      {R"({"offset":0,"other":"x"})", true, 0},
      {R"({"offset":-5})", true, -5},
      {R"({"offset":12.9})", true, 12},
      {R"({"offset":-12.9})", true, -12},
      {R"({"offset":1e3})", true, 1000},
      {R"({"offset":9223372036854775807})", true, INT64_MAX},
      {R"({"offset":-9223372036854775808})", true, INT64_MIN},
      {R"({"offset":9.2e18})", true, 9200000000000000000},
      {R"({"offset":9223372036854775808})", false, 0},
      {R"({"offset":1e19})", false, 0},
      {R"({"offset":-9.3e18})", false, 0},
      {R"({"offset":"12"})", false, 0},
      {R"({"offset":true})", false, 0},
      {R"({"offset":null})", false, 0},
      {R"({"Offset":1})", false, 0},
      {R"({})", false, 0},
      {R"([{"offset":1}])", false, 0},
      {"{\"offset\":1", false, 0},
      {R"({"offset":1,})", false, 0},
  };
  for (const Case& c : cases) {
    KelUploadOffset reply;
    reply.parseFlag = reply.Parse(c.body, &reply.code);
    EXPECT_EQ(reply.IsSuccess(), c.parses) << c.body;
    if (c.parses) {
      EXPECT_EQ(reply.offset, c.offset) << c.body;
    }
  }
}

// Deep nesting must come back as a plain false from all three reply types. The text in deep is
// balanced, with 5000 brackets each way, while the load-balancing text is left unclosed.
TEST(ReplyParsing, DeepNestingFailsWithoutThrowing) {
  const std::string deep = "{\"offset\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  KelUploadOffset offset;
  EXPECT_FALSE(offset.Parse(deep, &offset.code));
  KelLBSIP lbs;
  EXPECT_FALSE(lbs.Parse(std::string(5000, '['), &lbs.code));
  KelPartUpload part;
  EXPECT_FALSE(part.Parse(deep, &part.code));
}

// All four fields are required with their types: three strings and a number. The offset follows
// the rules of the offset reply, so 8.5 passes while "8" and 1e30 fail.
TEST(ReplyParsing, PartReply) {
  struct Case {
    const char* body;
    bool parses;
  } cases[] = {
      {R"({"requestId":"r","context":"c","callbackRetMsg":"m","offset":8})", true},
      {R"({"requestId":"r","context":"c","callbackRetMsg":"m","offset":8.5})", true},
      {R"({"context":"c","callbackRetMsg":"m","offset":8})", false},
      {R"({"requestId":1,"context":"c","callbackRetMsg":"m","offset":8})", false},
      {R"({"requestId":"r","context":null,"callbackRetMsg":"m","offset":8})", false},
      {R"({"requestId":"r","context":"c","offset":8})", false},
      {R"({"requestId":"r","context":"c","callbackRetMsg":"m"})", false},
      {R"({"requestId":"r","context":"c","callbackRetMsg":"m","offset":"8"})", false},
      {R"({"requestId":"r","context":"c","callbackRetMsg":"m","offset":1e30})", false},
  };
  for (const Case& c : cases) {
    KelPartUpload reply;
    reply.parseFlag = reply.Parse(c.body, &reply.code);
    EXPECT_EQ(reply.IsSuccess(), c.parses) << c.body;
  }
  KelPartUpload reply;
  // The assertion ends the test on a failed parse, as the field checks below would then mean
  // nothing.
  ASSERT_TRUE(reply.Parse(
      R"({"requestId":"r-1","context":"ctx","callbackRetMsg":"ok","offset":42})", &reply.code));
  EXPECT_EQ(reply.code, 200);
  EXPECT_EQ(reply.requestId, "r-1");
  EXPECT_EQ(reply.context, "ctx");
  EXPECT_EQ(reply.callbackRetMsg, "ok");
  EXPECT_EQ(reply.offset, 42);
  // IsSuccess needs both the stored parse result and the code.
  EXPECT_FALSE(reply.IsSuccess());
  // The result of Parse went to the assertion alone, so parseFlag was still false although the
  // code was already 200.
  reply.parseFlag = true;
  EXPECT_TRUE(reply.IsSuccess());
}

}  // namespace
}  // namespace kel_upload
