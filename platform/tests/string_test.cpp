// Strings: the HSTRING functions, the hstring value type, UTF-8/UTF-16 conversion, and debug
// output (which carries text).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "orvelle/debug_output.h"
#include "orvelle/hstring.h"
#include "orvelle/utf.h"
#include "orvelle/winstring.h"
#include "testing/debug_capture.h"

using orvelle::hstring;

namespace {

// The texts cover what a search for a terminator would get wrong or miscount: an embedded NUL, a
// character outside the BMP, which takes two units, and a single unit. Lengths therefore come from
// size() throughout.
TEST(Hstring, CreateKeepsEveryUnit) {
  // The count of 10 keeps the text past the NUL; built from the pointer alone, the string would
  // end at "nul".
  const std::u16string texts[] = {u"plain", std::u16string(u"nul\0inside", 10), u"\U0001F3B5 note",
                                  u"x"};
  for (const std::u16string& t : texts) {
    HSTRING h = nullptr;
    ASSERT_EQ(WindowsCreateString(t.data(), static_cast<uint32_t>(t.size()), &h), S_OK);
    uint32_t n = 0;
    const char16_t* raw = WindowsGetStringRawBuffer(h, &n);
    EXPECT_EQ(std::u16string(raw, n), t);
    EXPECT_EQ(raw[n], u'\0');  // terminated after the last unit
    EXPECT_EQ(WindowsGetStringLen(h), t.size());
    EXPECT_FALSE(WindowsIsStringEmpty(h));
    HSTRING copy = nullptr;
    ASSERT_EQ(WindowsDuplicateString(h, &copy), S_OK);
    // The original handle goes first, so the duplicate can be read afterwards only if it holds a
    // reference of its own. Each handle is deleted exactly once.
    EXPECT_EQ(WindowsDeleteString(h), S_OK);
    EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(copy, nullptr), t.size()), t);
    EXPECT_EQ(WindowsDeleteString(copy), S_OK);
  }
}

TEST(Hstring, NullIsTheEmptyString) {
  // Starts as a non-null dummy, so the null seen below must have been written by the call. The
  // dummy is only overwritten, never read as a string.
  HSTRING h = reinterpret_cast<HSTRING>(1);
  ASSERT_EQ(WindowsCreateString(u"ignored", 0, &h), S_OK);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(WindowsCreateString(nullptr, 0, &h), S_OK);
  EXPECT_EQ(h, nullptr);
  uint32_t n = 7;
  EXPECT_STREQ(reinterpret_cast<const char*>(WindowsGetStringRawBuffer(nullptr, &n)), "");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(WindowsGetStringLen(nullptr), 0u);
  EXPECT_TRUE(WindowsIsStringEmpty(nullptr));
  HSTRING dup = reinterpret_cast<HSTRING>(1);
  EXPECT_EQ(WindowsDuplicateString(nullptr, &dup), S_OK);
  EXPECT_EQ(dup, nullptr);
  EXPECT_EQ(WindowsDeleteString(nullptr), S_OK);
  int32_t r = 5;
  // The temporary hstring lives until the end of the full expression, so its raw handle stays
  // valid during the call.
  EXPECT_EQ(WindowsCompareStringOrdinal(nullptr, hstring(u"").get(), &r), S_OK);
  EXPECT_EQ(r, 0);
}

TEST(Hstring, BadArguments) {
  HSTRING h = nullptr;
  EXPECT_EQ(WindowsCreateString(u"abc", 3, nullptr), E_INVALIDARG);
  EXPECT_EQ(WindowsCreateString(nullptr, 3, &h), E_POINTER);
  EXPECT_EQ(WindowsDuplicateString(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(WindowsCompareStringOrdinal(nullptr, nullptr, nullptr), E_INVALIDARG);
  HSTRING_HEADER header;
  // With a length of 2, the unit where the terminator belongs is 'c'. Looking at that unit stays
  // inside the array, which has three.
  const char16_t unterminated[] = {u'a', u'b', u'c'};
  EXPECT_EQ(WindowsCreateStringReference(unterminated, 2, &header, &h), E_INVALIDARG);
  EXPECT_EQ(WindowsCreateStringReference(u"ab", 2, nullptr, &h), E_INVALIDARG);
}

TEST(Hstring, ReferenceStringsBorrowAndCopyOnDuplicate) {
  std::u16string buffer = u"borrowed";
  HSTRING_HEADER header;
  HSTRING ref = nullptr;
  // The 8 units are those of "borrowed". The reference owns nothing, so both the buffer and the
  // header have to outlive it.
  ASSERT_EQ(WindowsCreateStringReference(buffer.c_str(), 8, &header, &ref), S_OK);
  EXPECT_EQ(WindowsGetStringRawBuffer(ref, nullptr), buffer.c_str());  // no copy
  HSTRING copy = nullptr;
  ASSERT_EQ(WindowsDuplicateString(ref, &copy), S_OK);
  EXPECT_NE(WindowsGetStringRawBuffer(copy, nullptr), buffer.c_str());
  EXPECT_EQ(WindowsDeleteString(ref), S_OK);  // does nothing
  // Changing the source after the duplicate was made shows that the duplicate has its own text: it
  // still starts with a small b.
  buffer[0] = u'B';
  EXPECT_EQ(hstring::copy_of(copy), hstring(u"borrowed"));
  WindowsDeleteString(copy);
}

TEST(Hstring, CompareOrdinalByCodeUnit) {
  struct Case {
    std::u16string a, b;
    int32_t expected;
  };
  // U+FFFF sorts after U+10000 here because the latter is stored as D800 DC00, and FFFF is greater
  // than D800; by code point the result would be -1. Likewise "B" (0x42) comes before "a" (0x61).
  const Case cases[] = {
      {u"abc", u"abc", 0},
      {u"abc", u"abd", -1},
      {u"abd", u"abc", 1},
      {u"ab", u"abc", -1},
      {u"B", u"a", -1},  // ordinal: no case folding
      {std::u16string(u"a\0b", 3), std::u16string(u"a\0c", 3), -1},
      {u"\uFFFF", u"\U00010000", 1},  // code units, not code points
      {u"", u"a", -1},
  };
  for (const Case& c : cases) {
    // 99 is outside the -1 to 1 range of results, so a call that left r unwritten would fail the
    // check.
    int32_t r = 99;
    ASSERT_EQ(WindowsCompareStringOrdinal(hstring(c.a).get(), hstring(c.b).get(), &r), S_OK);
    EXPECT_EQ(r, c.expected) << orvelle::to_utf8(c.a) << " vs " << orvelle::to_utf8(c.b);
  }
}

TEST(Hstring, ValueTypeSharesAndConverts) {
  hstring a(u"shared");
  hstring b = a;
  EXPECT_EQ(a.get(), b.get());  // a copy is a new reference to the same text
  // Moving hands over the handle and leaves null behind, which is the valid empty string, so b may
  // still be queried.
  hstring moved = std::move(b);
  EXPECT_EQ(b.get(), nullptr);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(moved.view(), u"shared");
  EXPECT_EQ(hstring::from_utf8("caf\xC3\xA9").to_utf8(), "caf\xC3\xA9");
  EXPECT_LT(hstring(u"a"), hstring(u"b"));
}

// Four threads copy and destroy the same hstring 10,000 times each. A reference count that lost
// updates could free the text while s still uses it. The lambdas hold s by reference, so the
// threads are joined before s is read again and goes out of scope.
TEST(Hstring, ConcurrentCopiesKeepTheCountRight) {
  hstring s(u"many threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s] {
      for (int i = 0; i < 10000; ++i) {
        hstring copy = s;
        ASSERT_EQ(copy.size(), 12u);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.view(), u"many threads");
}

TEST(Utf, ValidTextRoundTrips) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // The rows cover sequences of one to four bytes, with U+FFFF as the last three-byte character
  // and U+10FFFF as the last code point. U+1F3B5 becomes the pair D83C DFB5: less 0x10000 it is
  // 0xF3B5, whose upper ten bits are 0x3C and lower ten 0x3B5.
  const Case cases[] = {
      {"", u""},
      {"ascii", u"ascii"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xC2\xA9", u"\u00A9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvelle::to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(orvelle::to_utf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Utf, InvalidInputBecomesReplacementCharacters) {
  // A truncated but so far valid prefix yields one U+FFFD, as E2 82 does. A lead byte whose second
  // byte is out of range fails alone, and its continuation bytes then fail one by one: E0 needs A0
  // to BF next, so E0 80 AF yields three. The literal after \xFF is split because "b" would
  // otherwise be read as another hex digit.
  const std::pair<std::string, std::u16string> utf8_cases[] = {
      {"\x80", u"\uFFFD"},  // lone continuation byte
      {"a\xFF"
       "b",
       u"a\uFFFDb"},                                      // byte that never starts a sequence
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong two-byte form
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", u"\uFFFD"},                            // truncated at the end
      {"\xE2\x82"
       "x",
       u"\uFFFDx"},  // truncated before ASCII
      {"\xF0\x9F\x8E", u"\uFFFD"},
  };
  for (const auto& [in, out] : utf8_cases) EXPECT_EQ(orvelle::to_utf16(in), out);

  // In D83C D83C DFB5 the first unit is followed by another high surrogate, so it alone is
  // replaced; the second must still pair with DFB5 rather than be swallowed with it.
  const std::pair<std::u16string, std::string> utf16_cases[] = {
      {u"\xD800", "\xEF\xBF\xBD"},  // lone high surrogate
      {u"\xDC00"
       u"a",
       "\xEF\xBF\xBD"
       "a"},                                                    // lone low surrogate
      {u"\xD83C\xD83C\xDFB5", "\xEF\xBF\xBD\xF0\x9F\x8E\xB5"},  // high, then a valid pair
  };
  for (const auto& [in, out] : utf16_cases) EXPECT_EQ(orvelle::to_utf8(in), out);
}

TEST(DebugOutput, SinkReceivesUtf8Texts) {
  orvelle::test::DebugCapture capture;
  OutputDebugStringA("narrow text\n");
  OutputDebugStringW(u"wide \u00E9\U0001F3B5\n");
  OutputDebugStringW(u"lone \xD800.");
  OutputDebugStringA(nullptr);
  OutputDebugStringW(nullptr);
  // The expected text is just the first three messages in call order, so the two null calls must
  // add nothing. The lone surrogate arrives as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(capture.text(), "narrow text\nwide \xC3\xA9\xF0\x9F\x8E\xB5\nlone \xEF\xBF\xBD.");
}

TEST(DebugOutput, SilentWithoutSinkByDefault) {
  testing::internal::CaptureStderr();
  OutputDebugStringA("not shown\n");
  OutputDebugStringW(u"not shown either\n");
  // Fetching the captured text also ends the capture and restores stderr, so it has to follow both
  // calls.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
