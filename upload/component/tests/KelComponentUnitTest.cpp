// Unit tests of the component's small services: text conversion, status map, configuration and
// its settings, locks and the progress bridge.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "KelLbsSettings.h"
#include "KelLockFactory.h"
#include "KelText.h"
#include "KelUploadCallback.h"
#include "KelUploadConfig.h"
#include "KelUploadStatusMap.h"
#include "platform/implements.h"

using namespace OrvelleKel;

namespace {

// Sets an environment variable for one scope and restores what was there.
class ScopedEnv {
 public:
  // A null `value` removes the variable for the scope, so a test can exercise the unset case even
  // when the surrounding environment defines it. `name` is kept as a pointer and must outlive the
  // object; the tests pass string literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may stop being valid once the environment changes.
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Several scopes in one block unwind in reverse order of construction, so each puts back what it
  // found.
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  // Tells a variable that was set to an empty text from one that was not set at all; `old_` is
  // empty in both cases.
  bool had_ = false;
};

TEST(KelText, ConvertsBetweenUtf16AndUtf8WithoutLoss) {
  struct Case {
    std::u16string wide;
    std::string narrow;
  };
  // Two literals are split before "e" because a hex escape takes in every hex digit that follows,
  // so \x9Fe would be read as one escape. The last row gives its length, 3, since a plain literal
  // would end at the embedded NUL.
  const Case cases[] = {
      {u"", ""},
      {u"song.mp3", "song.mp3"},
      {u"Gr\u00FC\u00DFe",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {u"\u540D\u524D.flac", "\xE5\x90\x8D\xE5\x89\x8D.flac"},
      {u"\u0100", "\xC4\x80"},                      // low 8 bits 0x00: never cut to a NUL
      {u"note\U0001F3B5", "note\xF0\x9F\x8E\xB5"},  // a surrogate pair is one character
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narrow);
    EXPECT_EQ(NarrowText(c.wide), c.narrow);
    EXPECT_EQ(std::u16string(WidenText(c.narrow).view()), c.wide);
    // The same text goes through the overload that takes a string handle, which has to agree with
    // the view form, embedded NUL included.
    orvelle::hstring h(c.wide);
    EXPECT_EQ(NarrowText(h.get()), c.narrow);
  }
}

TEST(KelText, DifferentNamesNeverNarrowToTheSameBytes) {
  // Texts whose units agree in their low 8 bits.
  const std::u16string names[] = {u"\u0101.mp3", u"\u0201.mp3", u"\u0301.mp3", u"a.mp3"};
  // Compares each unordered pair once: four names give six comparisons. Cutting units to 8 bits
  // would turn the first three into the same bytes, 0x01 followed by ".mp3", and different objects
  // would then share a name.
  for (size_t i = 0; i < std::size(names); ++i)
    for (size_t j = i + 1; j < std::size(names); ++j)
      EXPECT_NE(NarrowText(names[i]), NarrowText(names[j])) << i << " " << j;
}

// The two directions differ on purpose: narrowing throws on text it cannot represent, while
// widening carries on with a replacement character.
TEST(KelText, UnpairedSurrogateIsRefusedAndBadUtf8IsReplaced) {
  const std::u16string unpaired[] = {
      std::u16string(1, char16_t(0xD83C)),
      std::u16string(1, char16_t(0xDFB5)),
      std::u16string{char16_t(0xDFB5), char16_t(0xD83C)},  // pair in the wrong order
      std::u16string{u'a', char16_t(0xD800), u'b'},
  };
  for (const std::u16string& text : unpaired) {
    try {
      NarrowText(text);
      // Reached only when NarrowText returns normally. The try block is written out instead of
      // using EXPECT_THROW so that the error code can be checked as well as the exception type.
      ADD_FAILURE() << "an unpaired surrogate was narrowed";
    } catch (const orvelle::hresult_error& e) {
      EXPECT_EQ(e.code(), E_INVALIDARG);
    }
  }
  // The byte 0xFF never occurs in valid UTF-8. It becomes exactly one U+FFFD and its neighbours
  // survive, so one bad byte does not swallow the text after it.
  EXPECT_EQ(std::u16string(WidenText("a\xFF"
                                     "b")
                               .view()),
            u"a\uFFFDb");
}

// The rows sit on both sides of each edge: -1 passes through but -2 becomes 8, and 11 passes
// through but 12 becomes 8. The two int32_t extremes show that the mapping has no overflow at the
// ends.
TEST(KelUploadStatusMap, MapsEngineResultsToStatus) {
  const struct {
    int engine;
    int32_t status;
  } cases[] = {{-1, -1}, {0, 0},  {1, 1},  {2, 2},    {3, 3},         {4, 4},        {5, 5},
               {6, 6},   {7, 7},  {8, 8},  {9, 9},    {10, 10},       {11, 11},      {-2, 8},
               {-3, 8},  {12, 8}, {-4, 8}, {1000, 8}, {INT32_MIN, 8}, {INT32_MAX, 8}};
  for (const auto& c : cases) EXPECT_EQ(MapUploadResult(c.engine), c.status) << c.engine;
}

// Statuses 3 and 5 share the name "unknown" with values outside the range, such as -2 and 12, so a
// name cannot be turned back into a status. EXPECT_STREQ compares the characters, not the
// pointers.
TEST(KelUploadStatusName, NamesEveryStatus) {
  const struct {
    int32_t status;
    const char* name;
  } cases[] = {{-1, "request-not-created"},
               {0, "success"},
               {1, "cancelled"},
               {2, "invalid-parameter"},
               {3, "unknown"},
               {4, "stream-open-failed"},
               {5, "unknown"},
               {6, "no-upload-host"},
               {7, "offset-query-failed"},
               {8, "part-upload-failed"},
               {9, "empty-file"},
               {10, "bad-reply"},
               {11, "request-failed"},
               {-2, "unknown"},
               {12, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(KelUploadStatusName(c.status), c.name) << c.status;
}

TEST(KelUploadConfig, FreshConfigurationHoldsItsDefaults) {
  const std::vector<std::string> lbs = {"http://a/lbs", "http://b/lbs", "http://c/lbs",
                                        "http://d/lbs"};
  KelUploadConfig config(lbs, KelPartSettings{});
  // The vector starts with an entry so that the checks prove the getters replace its contents
  // rather than append: four URLs must leave four entries, and an empty list must leave none.
  std::vector<std::string> out = {"stale"};
  EXPECT_EQ(config.GetLbsUrls(out), 4);
  EXPECT_EQ(out, lbs);
  EXPECT_EQ(config.GetServerLbsUrls(out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(config.GetUploadHosts(out), 0);
  EXPECT_EQ(config.GetRetryCount(), 2);
  EXPECT_EQ(config.GetPartSize(), 1048576);

  // Hosts and learned URLs are stored apart from the configured list, so filling them must show up
  // in their own getters and leave GetLbsUrls at four.
  config.SetUploadHosts({"http://h/0", "http://h/1"});
  config.SetServerLbsUrls({"http://learned/lbs"});
  EXPECT_EQ(config.GetUploadHosts(out), 2);
  EXPECT_EQ(out[1], "http://h/1");
  EXPECT_EQ(config.GetServerLbsUrls(out), 1);
  EXPECT_EQ(out[0], "http://learned/lbs");
  EXPECT_EQ(config.GetLbsUrls(out), 4);  // the configured list never changes
}

// A failure above 262114 drops straight to that size and one at or below it halves, with 65536 as
// the lower limit. Growth needs six successes in a row: a size below 2097152 jumps to it, and a
// larger one gains 262114, as in 2097152 + 262114 = 2359266.
TEST(KelUploadConfig, StepPolicyAdaptsWithinItsFloorAndCap) {
  // 'S' reports an accepted part, 'F' a failed one; `sizes` is the part size after each.
  struct Case {
    int32_t start;
    std::string outcomes;
    std::vector<int32_t> sizes;
  };
  const int32_t M = 1048576;
  const int32_t cap = KelUploadConfig::kMaxPartSize;
  const Case cases[] = {
      // Halving: 262114, 131057, then the floor instead of 65528, 32764, ... 0.
      {M, "FFFFF", {262114, 131057, 65536, 65536, 65536}},
      // Five successes change nothing, the sixth grows to 2097152, six more by 262114.
      {M,
       "SSSSSSSSSSSS",
       {M, M, M, M, M, 2097152, 2097152, 2097152, 2097152, 2097152, 2097152, 2359266}},
      // A failure restarts the run of successes.
      {M, "SSSSSFSSSSS", {M, M, M, M, M, 262114, 262114, 262114, 262114, 262114, 262114}},
      {262114, "SSSSSS", {262114, 262114, 262114, 262114, 262114, 2097152}},
      // Growth stops at the cap, and a failure there halves to 262114 as elsewhere.
      {cap - 100000,
       "SSSSSSSSSSSSF",
       {cap - 100000, cap - 100000, cap - 100000, cap - 100000, cap - 100000, cap, cap, cap, cap,
        cap, cap, cap, 262114}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcomes);
    KelUploadConfig config({}, KelPartSettings{KelPartPolicy::kStep, c.start});
    // The loop indexes `sizes` by the position in `outcomes`, so a row with unequal lengths has to
    // end the test before it reads past the end.
    ASSERT_EQ(c.outcomes.size(), c.sizes.size());
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      // The size is checked after each report, not just at the end, so a row also pins down the
      // step on which a change happens.
      config.ReportPartResult(c.outcomes[i] == 'S' ? 1 : -1);
      EXPECT_EQ(config.GetPartSize(), c.sizes[i]) << "after outcome " << i;
    }
  }
}

// A clock that the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  // The returned function holds a pointer to this object, so the clock must stay in place and
  // outlive the configuration that calls it. Advancing the clock is then visible to the
  // configuration at once.
  KelUploadConfig::Clock Function() {
    return [this] { return now; };
  }
  // steady_clock counts in whole ticks, so the fractional seconds need an explicit cast, which
  // truncates to a tick.
  void Advance(double seconds) {
    now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }
};

// The expected size after a success is bytes divided by seconds times the target, at most eight
// times the last part and kept between floor and cap. With a 2 second target, 1 MiB in 0.5 s gives
// 4 MiB; in 0.1 s it would give 20 MiB, so the limit of 8 MiB applies. A failure halves the size
// whatever time it took.
TEST(KelUploadConfig, RatePolicyFollowsTheMeasuredRate) {
  // Each step sizes a part (GetPartSize, unless `sized` is false), lets `seconds` pass and
  // reports the outcome ('S' accepted, 'F' failed); `size` is the part size afterwards.
  // An unsized step follows a report that already took the timing: nothing is measured.
  struct Step {
    char outcome;
    double seconds;
    int32_t size;
    // Defaults to true, so just the step that must go unmeasured has to say so. That step lets 10
    // s pass from 512 KiB: a measured rate would give about 102 KiB, while the unmeasured report
    // grows eightfold to 4 MiB.
    bool sized = true;
  };
  struct Case {
    const char* name;
    int32_t first;
    double target;
    std::vector<Step> steps;
  };
  const int32_t K = 1024, M = 1048576;
  const int32_t cap = KelUploadConfig::kMaxPartSize, floor = KelUploadConfig::kMinPartSize;
  const Case cases[] = {
      {"a fast link grows by at most eight times a part, up to the cap",
       M,
       2.0,
       {{'S', 0.1, 8 * M}, {'S', 0.2, cap}, {'S', 1.0, cap}, {'S', 0.01, cap}}},
      {"the rate times the target, when that is less than eight times",
       M,
       2.0,
       {{'S', 0.5, 4 * M}, {'S', 2.0, 4 * M}, {'S', 4.0, 2 * M}}},
      {"a slow link shrinks the part toward the target time, not below the floor",
       M,
       2.0,
       {{'S', 4.0, 512 * K}, {'S', 100.0, floor}, {'S', 0.5, 256 * K}}},
      {"a shorter target makes shorter parts", 4 * M, 0.5, {{'S', 1.0, 2 * M}, {'S', 0.25, 4 * M}}},
      {"a failure halves, down to the floor; growth starts from there",
       cap,
       2.0,
       {{'F', 0.1, 32 * M},
        {'F', 5.0, 16 * M},
        {'F', 0, 8 * M},
        {'F', 0, 4 * M},
        {'F', 0, 2 * M},
        {'F', 0, M},
        {'F', 0, 512 * K},
        {'F', 0, 256 * K},
        {'F', 0, 128 * K},
        {'F', 0, floor},
        {'F', 0, floor},
        {'S', 0.01, 512 * K}}},
      {"no time measured (an instant part, or no GetPartSize before the report): the growth "
       "bound alone",
       64 * K,
       2.0,
       {{'S', 0, 512 * K}, {'S', 10.0, 4 * M, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock and configuration, so no timing or size carries over. The clock
    // is declared first and is therefore destroyed after the configuration that refers to it.
    FakeClock clock;
    KelUploadConfig config({}, KelPartSettings{KelPartPolicy::kRate, c.first, c.target},
                           clock.Function());
    // Each GetPartSize also starts timing a part, so the size a step leads to is checked by
    // the next step's GetPartSize (or the last one's below).
    int32_t expected = c.first;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // Calling GetPartSize here just to check the size would start the timer and defeat an
      // unsized step, so the check is skipped along with the call.
      if (step.sized) {
        EXPECT_EQ(config.GetPartSize(), expected) << "before step " << i;
      }
      // Time has to pass between sizing the part and reporting it, because that interval is what
      // the configuration measures.
      clock.Advance(step.seconds);
      config.ReportPartResult(step.outcome == 'S' ? 1 : -1);
      expected = step.size;
    }
    EXPECT_EQ(config.GetPartSize(), expected) << "at the end";
  }
}

TEST(KelUploadConfig, PartSizeStaysInRangeOverLongRuns) {
  for (const KelPartPolicy policy : {KelPartPolicy::kStep, KelPartPolicy::kRate}) {
    // A fixed seed gives the same sequence on every run and for both policies, so a failure can be
    // reproduced.
    std::mt19937 random(12345);
    FakeClock clock;
    KelUploadConfig config({}, KelPartSettings{policy, KelUploadConfig::kDefaultPartSize},
                           clock.Function());
    for (int i = 0; i < 200000; ++i) {
      // Starts the timing of the part. The time that then passes is zero in about a quarter of the
      // rounds and otherwise a power of two from 2^-20 s, about a microsecond, to 2^9 = 512 s.
      config.GetPartSize();
      // Anything from no time at all to minutes per part.
      clock.Advance(random() % 4 == 0 ? 0.0
                                      : std::ldexp(1.0, static_cast<int>(random() % 30) - 20));
      // Mostly successes, so the size keeps climbing toward the cap between failures.
      config.ReportPartResult(random() % 50 == 0 ? -1 : 1);
      const int32_t size = config.GetPartSize();
      // ASSERT leaves the test at the first size out of range; EXPECT could repeat the same
      // failure for the rest of the 200000 rounds.
      ASSERT_GE(size, KelUploadConfig::kMinPartSize);
      ASSERT_LE(size, KelUploadConfig::kMaxPartSize);
    }
  }
}

// The accepted form is a lower-case http scheme, a host name or bracketed IPv6 address, an
// optional port from 1 to 65535, and the path /lbs with nothing after it. The IPv6 rows refuse
// more than eight groups and a dotted tail with three numbers instead of four.
TEST(KelLbsSettings, AcceptsOnlyPlainLoadBalancingUrls) {
  const struct {
    const char* url;
    bool valid;
  } cases[] = {
      {"http://127.0.0.1:8080/lbs", true},
      {"http://lbs.kel.invalid/lbs", true},
      {"http://localhost/lbs", true},
      {"http://[::1]:9/lbs", true},
      {"http://a-b.c1/lbs", true},
      {"https://h/lbs", false},
      {"HTTP://h/lbs", false},
      {"ftp://h/lbs", false},
      {"http://h/lbs?x=1", false},
      {"http://h/lbs#x", false},
      {"http://user@h/lbs", false},
      {"http://h/other", false},
      {"http://h/lbs/", false},
      {"http://h/x/lbs", false},
      {"http:///lbs", false},
      {"http://h:0/lbs", false},
      {"http://h:65536/lbs", false},
      {"http://h:/lbs", false},
      {"http://h:8a/lbs", false},
      {"http://-h/lbs", false},
      {"http://h..i/lbs", false},
      {"http://h i/lbs", false},
      {"http://h/lbs\r\nX: y", false},
      {"http://[::1/lbs", false},
      {"http://[::1]x/lbs", false},
      {"http://[::ffff:10.0.0.1]:80/lbs", true},
      {"http://[:::::]/lbs", false},
      {"http://[1:2:3:4:5:6:7:8:9]/lbs", false},
      {"http://[::1.2.3]/lbs", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidLbsUrl(c.url), c.valid) << c.url;

  // Blanks around an entry are trimmed before it is checked, so spaces after commas are allowed
  // although a space inside a URL is not.
  EXPECT_EQ(ParseLbsUrlList(" http://a/lbs , http://b:1/lbs"),
            (std::vector<std::string>{"http://a/lbs", "http://b:1/lbs"}));
  // A list with an entry of the wrong form gives none, and names the first such entry.
  const struct {
    const char* list;
    const char* refused;
  } refusals[] = {
      {"http://a/lbs,,http://b/lbs", ""},
      {"http://a/lbs, http://evil/lbs?x ,ftp://c/lbs", "http://evil/lbs?x"},
      {"", ""},
  };
  for (const auto& c : refusals) {
    // Starts with a text no row expects, so that an empty refused entry, as between two commas,
    // can be told from an output that was not written.
    std::string_view refused = "(not set)";
    EXPECT_TRUE(ParseLbsUrlList(c.list, &refused).empty()) << c.list;
    EXPECT_EQ(refused, c.refused) << c.list;
    // The second argument is optional, and leaving it out must not change the outcome.
    EXPECT_TRUE(ParseLbsUrlList(c.list).empty()) << c.list;
  }
}

TEST(KelLbsSettings, EnvironmentReplacesTheBuiltInEndpoints) {
  const std::vector<std::string> builtIn = BuiltInLbsUrls();
  // An ASSERT, since the later comparisons against `builtIn` would prove little if the list were
  // empty.
  ASSERT_EQ(builtIn.size(), 4u);
  for (const std::string& url : builtIn) {
    EXPECT_TRUE(IsValidLbsUrl(url)) << url;
    // The top-level domain .invalid is reserved and never resolves, so a build without configured
    // endpoints cannot reach a real host.
    EXPECT_NE(url.find(".invalid/lbs"), std::string::npos) << url;
  }
  {
    // Removes any setting from the shell that runs the tests, which would otherwise replace the
    // built-in list.
    ScopedEnv env("ORVELLE_KEL_LBS_URLS", nullptr);
    EXPECT_EQ(ConfiguredLbsUrls(), builtIn);
    std::vector<std::string> out;
    EXPECT_EQ(KelUploadConfig().GetLbsUrls(out), 4);
    EXPECT_EQ(out, builtIn);
  }
  {
    // A value of blanks counts as not set, unlike a malformed one, which yields an empty list.
    ScopedEnv env("ORVELLE_KEL_LBS_URLS", "  ");
    EXPECT_EQ(ConfiguredLbsUrls(), builtIn);
  }
  {
    // The setting takes the place of the built-in list instead of adding to it, so the count is 2
    // and not 6. The configuration is created while the scope is alive, so it sees the variable.
    ScopedEnv env("ORVELLE_KEL_LBS_URLS", "http://127.0.0.1:5/lbs,http://[::1]:6/lbs");
    std::vector<std::string> out;
    EXPECT_EQ(KelUploadConfig().GetLbsUrls(out), 2);
    EXPECT_EQ(out, (std::vector<std::string>{"http://127.0.0.1:5/lbs", "http://[::1]:6/lbs"}));
  }
  {
    // A malformed setting names no endpoint at all rather than falling back on others.
    ScopedEnv env("ORVELLE_KEL_LBS_URLS", "http://127.0.0.1:5/lbs,http://x/lbs?bucketname=y");
    std::vector<std::string> out = {"stale"};
    EXPECT_EQ(KelUploadConfig().GetLbsUrls(out), 0);
  }
}

// Both limits, 65536 and 67108864, are accepted. A value one past either limit is dropped in
// favour of the default rather than moved to the limit. Only plain digits count, and 99999999999,
// which does not fit in 32 bits, must not wrap into range.
TEST(KelLbsSettings, PartSizeSettingIsRangeChecked) {
  const struct {
    const char* value;
    int32_t partSize;
  } cases[] = {
      {nullptr, 1048576},       {"", 1048576},         {"65536", 65536}, {"67108864", 67108864},
      {"65535", 1048576},       {"67108865", 1048576}, {"1e6", 1048576}, {"-65536", 1048576},
      {"99999999999", 1048576}, {"4194304", 4194304},
  };
  for (const auto& c : cases) {
    ScopedEnv env("ORVELLE_KEL_PART_SIZE", c.value);
    // ConfiguredPartSize gives no value for an unset or refused setting, and value_or fills in the
    // default, so the same expected number serves here and for the whole configuration below.
    EXPECT_EQ(ConfiguredPartSize().value_or(1048576), c.partSize)
        << (c.value ? c.value : "(unset)");
    EXPECT_EQ(KelUploadConfig().GetPartSize(), c.partSize);
  }
}

// The two settings fall back independently: an unknown policy becomes kRate without losing a valid
// time, and a refused time becomes 2.0 without losing the policy. Times from 0.1 to 600 are taken,
// in plain decimal notation without sign, exponent or unit.
TEST(KelLbsSettings, PartPolicyAndTargetTimeSettings) {
  const struct {
    const char* policy;
    const char* seconds;
    KelPartPolicy expectPolicy;
    double expectSeconds;
  } cases[] = {
      {nullptr, nullptr, KelPartPolicy::kRate, 2.0}, {"step", nullptr, KelPartPolicy::kStep, 2.0},
      {" step ", "", KelPartPolicy::kStep, 2.0},     {"rate", "0.5", KelPartPolicy::kRate, 0.5},
      {"Step", "600", KelPartPolicy::kRate, 600.0},  // names are lower case
      {"fixed", "0.1", KelPartPolicy::kRate, 0.1},   {"", "10", KelPartPolicy::kRate, 10.0},
      {nullptr, "0.05", KelPartPolicy::kRate, 2.0},  {nullptr, "601", KelPartPolicy::kRate, 2.0},
      {nullptr, "1e1", KelPartPolicy::kRate, 2.0},   {nullptr, "-1", KelPartPolicy::kRate, 2.0},
      {nullptr, "nan", KelPartPolicy::kRate, 2.0},   {nullptr, "2s", KelPartPolicy::kRate, 2.0},
      {nullptr, "1.2.3", KelPartPolicy::kRate, 2.0}, {nullptr, ".", KelPartPolicy::kRate, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy ? c.policy : "(unset)") + " / " +
                 (c.seconds ? c.seconds : "(unset)"));
    ScopedEnv policy("ORVELLE_KEL_PART_POLICY", c.policy);
    ScopedEnv seconds("ORVELLE_KEL_PART_SECONDS", c.seconds);
    // Neither the default nor a limit, so finding it in `firstSize` shows that the size is read
    // from its own setting whatever the other two hold.
    ScopedEnv size("ORVELLE_KEL_PART_SIZE", "131072");
    const KelPartSettings settings = ConfiguredPartSettings();
    EXPECT_EQ(settings.policy, c.expectPolicy);
    EXPECT_DOUBLE_EQ(settings.targetSeconds, c.expectSeconds);
    EXPECT_EQ(settings.firstSize, 131072);
  }
  // The default configuration takes them: under the step policy six successes grow the size.
  ScopedEnv policy("ORVELLE_KEL_PART_POLICY", "step");
  ScopedEnv size("ORVELLE_KEL_PART_SIZE", nullptr);
  // Must come after the two scopes above, so that the settings are in place when the configuration
  // is made.
  KelUploadConfig config;
  for (int i = 0; i < 6; ++i) {
    config.GetPartSize();
    config.ReportPartResult(1);
  }
  // Also tells the policies apart: under the rate policy six almost instant successes would have
  // grown the part far beyond 2097152.
  EXPECT_EQ(config.GetPartSize(), 2097152);
}

// The second Lock comes from the thread that already holds the lock, so a lock that is not
// recursive would hang the test here instead of failing it. Each Lock needs its own Unlock, and
// the lock is free again before it is destroyed.
TEST(KelLockFactory, LocksAreRecursiveAndDestroyIgnoresNull) {
  KelLockFactory factory;
  kel_upload::IKelLock* lock = factory.CreateLock();
  ASSERT_NE(lock, nullptr);
  lock->Lock();
  lock->Lock();
  lock->Unlock();
  lock->Unlock();
  factory.DestroyLock(lock);
  factory.DestroyLock(nullptr);
}

// The application's progress callback.
class RecordingProgress final
    : public orvelle::implements<RecordingProgress, IKelUploadProgressCallback> {
 public:
  HRESULT OnProgress(int64_t progress, KelUploadRecord record, int32_t* result) noexcept override {
    calls.push_back(progress);
    fieldsOtherThanContextEmpty =
        !record.Token && !record.ObjectName && !record.BucketName && !record.Extra;
    // The string handles in `record` belong to the caller and need not outlive the call, so the
    // test keeps its own copy.
    context = orvelle::hstring::copy_of(record.Context);
    // Kept separately because the copied text would look the same for a null handle and an empty
    // string.
    contextWasNull = record.Context == nullptr;
    // The call has been recorded by now, so `calls` includes failing ones. `result` stays
    // unwritten on failure, and the caller must not read it.
    if (failWith != S_OK) return failWith;
    *result = answer;
    return S_OK;
  }
  std::vector<int64_t> calls;
  bool fieldsOtherThanContextEmpty = false;
  bool contextWasNull = false;
  orvelle::hstring context;
  // Differs from the 1 that the bridge returns without an application callback, so a 7 can only
  // have come from here.
  int32_t answer = 7;
  HRESULT failWith = S_OK;
};

TEST(KelUploadCallback, PassesProgressAndContextToTheApplication) {
  // Without an application callback the bridge answers 1 to both calls, and OnProgress also
  // accepts a null map.
  KelUploadCallback none(nullptr);
  EXPECT_EQ(none.OnProgress(0, nullptr), 1);
  EXPECT_EQ(none.OnLog(""), 1);

  auto app = orvelle::make<RecordingProgress>();
  KelUploadCallback bridge(app.get());
  const std::map<std::string, std::string> empty;
  EXPECT_EQ(bridge.OnProgress(0, &empty), 7);
  EXPECT_TRUE(app->fieldsOtherThanContextEmpty);
  EXPECT_TRUE(app->contextWasNull);

  // Only "context" has a field in the record. The "error" entry is there to show that other keys
  // are not passed on.
  const std::map<std::string, std::string> withContext = {{"context", "ctx-\xC3\xBC"},
                                                          {"error", "x"}};
  app->answer = -1;
  EXPECT_EQ(bridge.OnProgress(500, &withContext), -1);
  EXPECT_TRUE(app->fieldsOtherThanContextEmpty);
  EXPECT_EQ(std::u16string(app->context.view()), u"ctx-\u00FC");
  EXPECT_EQ(app->calls, (std::vector<int64_t>{0, 500}));

  // A failing HRESULT from the application must come out of the bridge as an exception with the
  // same code, not as a return value that looks like an answer.
  app->failWith = E_ACCESSDENIED;
  try {
    bridge.OnProgress(1000, &withContext);
    ADD_FAILURE() << "a failing callback was not raised";
  } catch (const orvelle::hresult_error& e) {
    EXPECT_EQ(e.code(), E_ACCESSDENIED);
  }
}

TEST(KelUploadCallback, HoldsOneReferenceForItsLifetime) {
  orvelle::com_ptr<IWeakReference> weak;
  {
    auto app = orvelle::make<RecordingProgress>();
    ASSERT_EQ(app->GetWeakReference(weak.put()), S_OK);
    auto bridge = std::make_unique<KelUploadCallback>(app.get());
    // Gives up the test's own reference, so from here on only the bridge keeps the object alive.
    app = nullptr;
    orvelle::com_ptr<IInspectable> alive;
    // Resolve also succeeds for an object that is gone and then yields null, so both the result
    // and the pointer are checked.
    ASSERT_EQ(weak->Resolve(IInspectable::iid, alive.put()), S_OK);
    EXPECT_TRUE(alive);
    // The resolved pointer is itself a strong reference. Unless it is released before the bridge
    // goes, the object would survive and the final check would fail.
    alive = nullptr;
    bridge.reset();
  }
  orvelle::com_ptr<IInspectable> gone;
  ASSERT_EQ(weak->Resolve(IInspectable::iid, gone.put()), S_OK);
  // Had the bridge taken a second reference or failed to release its one, the object would still
  // resolve here.
  EXPECT_FALSE(gone);
}

}  // namespace
