/*
 * Table-driven checks of the UTF-8 helpers: decoding and counting, white space, splitting,
 * lower-casing, and the pair Quote and Unquote. Inputs are mostly written as raw byte escapes so
 * that invalid sequences reach the functions unchanged. Many failure labels pass the input through
 * Quote, which keeps control and invalid bytes readable in the log, so a fault in Quote can also
 * garble the labels of other tests.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/numbers.h"

namespace skelmir::base {
namespace {

TEST(TextTest, ValidUTF8AndRuneCount) {
  struct Case {
    std::string_view text;
    bool valid;
    size_t runes;
  };
  // The rows sit on both sides of each limit. A rejected sequence is consumed one byte at a time:
  // in ED A0 80 the lead byte fails, then A0 and 80 each fail as stray continuation bytes, which
  // gives 3 rather than 1.
  const Case cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"h\xc3\xa9", true, 2},          // é
      {"\xf0\x9f\x98\x80", true, 1},   // U+1F600
      {"\xf4\x8f\xbf\xbf", true, 1},   // U+10FFFF
      {"\xed\x9f\xbf", true, 1},       // U+D7FF, just below the surrogates
      {"\xed\xa0\x80", false, 3},      // a surrogate: three invalid bytes
      {"\xc0\x80", false, 2},          // overlong NUL
      {"\xe0\x80\xaf", false, 3},      // overlong '/'
      {"\xf4\x90\x80\x80", false, 4},  // past U+10FFFF
      {"\xe2\x82", false, 2},          // truncated
      {"a\xffz", false, 3},
      {"\x80", false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.text), c.valid) << Quote(c.text);
    EXPECT_EQ(RuneCount(c.text), c.runes) << Quote(c.text);
  }
}

TEST(TextTest, DecodeAndAppendRune) {
  // The trailing '!' shows that decoding stops at the end of the first sequence: size is 3, not 4.
  DecodedRune d = DecodeRune("\xe2\x82\xac!");
  EXPECT_EQ(d.rune, U'€');
  EXPECT_EQ(d.size, 3u);
  d = DecodeRune("\xff");
  EXPECT_EQ(d.rune, kRuneError);
  EXPECT_EQ(d.size, 1u);
  EXPECT_EQ(DecodeRune("").size, 0u);

  std::string out;
  // The first four values take 1, 2, 3 and 4 bytes. The surrogate and the value past the limit
  // each become EF BF BD, so the expected string has 16 bytes.
  for (char32_t r :
       {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(TextTest, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, want;
  };
  // Trimming from the back has to recognise whole sequences. E3 80 is the start of U+3000 but not
  // a space by itself, so it stays. An invalid byte also stops the trim, which is why the spaces
  // inside "\xff x \xff" survive.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\xff x \xff", "\xff x \xff"},      // invalid bytes are not space
      {" \xc2", "\xc2"},                   // truncated sequence at the end
      {"\xe3\x80", "\xe3\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, SplitFields) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  // Input that is empty or all white space gives no fields, unlike Split, which gives one empty
  // part. An invalid byte does not separate fields.
  const Case cases[] = {
      {"", {}},
      {" \u3000 ", {}},
      {"a", {"a"}},
      {"  a  bc\td\u00a0e ", {"a", "bc", "d", "e"}},
      {"x\xffy z", {"x\xffy", "z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitFields(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, SplitKeepsEmptyParts) {
  struct Case {
    std::string_view in, sep;
    std::vector<std::string_view> want;
  };
  // A non-empty separator gives one part more than it has matches: the four commas in ",a,,b,"
  // give five parts. Matches are taken left to right without overlap, so "---z" loses its first
  // two dashes and leaves "-z".
  const Case cases[] = {
      {"", ",", {""}},
      {"a", ",", {"a"}},
      {"a,b,c", ",", {"a", "b", "c"}},
      {",a,,b,", ",", {"", "a", "", "b", ""}},
      {"a | b||c", "|", {"a ", " b", "", "c"}},
      {"x--y---z", "--", {"x", "y", "-z"}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.in, c.sep), c.want) << Quote(c.in) << " on " << Quote(c.sep);
  }
}

TEST(TextTest, ToLowerSimpleMapping) {
  struct Case {
    std::string_view in, want;
  };
  // Lower-casing can change the byte length: U+212A shrinks from three bytes to one. The literal
  // with \xff is cut in two because a hex escape takes every hex digit that follows, and B is one.
  const Case cases[] = {
      {"", ""},
      {"HeLLo 123", "hello 123"},
      {"\u212a", "k"},  // KELVIN SIGN
      {"\u0130", "i"},  // capital I with dot: simple mapping only
      {"\u00c0\u00c9\u03a3", "\u00e0\u00e9\u03c3"},
      {"A\xff"
       "B\xed\xa0\x80",
       "a\xff"
       "b\xed\xa0\x80"},  // invalid bytes kept
      {"\u00df", "\u00df"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, QuoteMatchesGo) {
  struct Case {
    std::string_view in, want;
  };
  // The NUL row passes its length, since a view built from a plain literal would end at the NUL. A
  // genuine U+FFFD is printed raw, while an invalid byte, which decodes to the same rune, becomes
  // \xNN; only the decoded size, 3 against 1, tells them apart.
  const Case cases[] = {
      {"", R"("")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\"\\", R"("\"\\")"},
      {"'", R"("'")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {std::string_view("\x00", 1), R"("\x00")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\u263a\u65e5\u00e9", "\"\u263a\u65e5\u00e9\""},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u200b\ufeff\u0085", R"("\u200b\ufeff\u0085")"},
      {"\u0378\ue000", R"("\u0378\ue000")"},  // unassigned, private use
      {"\U0010ffff\U000e0001", R"("\U0010ffff\U000e0001")"},
      {"\U0001F600\ufffd", "\"\U0001F600\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(TextTest, UnquoteAccepts) {
  struct Case {
    std::string_view in, want;
  };
  // \U takes exactly eight digits, so the last "11" of the ten-digit row is plain text. A raw tab
  // is allowed inside double quotes, but a raw newline is refused in the next test.
  const Case cases[] = {
      {R"("")", ""},
      {R"("a")", "a"},
      {R"("hello world")", "hello world"},
      {"\"\u263a\"", "\u263a"},
      {R"("\xFF")", "\xff"},
      {R"("\377\000")", std::string_view("\xff\x00", 2)},
      {R"("\u1234")", "\u1234"},
      {R"("\U00010111")", "\U00010111"},
      {R"("\U0001011111")",
       "\U00010111"
       "11"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("'")", "'"},
      {"\"tab\there\"", "tab\there"},
      {"`a`", "a"},
      {"`\\n\"`", "\\n\""},
      {"`a\r\nb`", "a\nb"},
      {"``", ""},
      {"'a'", "a"},
      {R"('\'')", "'"},
      {"'\u263a'", "\u263a"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Unquote(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(TextTest, UnquoteRefuses) {
  // Octal escapes need three digits and must fit a byte: \377 is 255 and passes, \400 is 256 and
  // fails. Each quote style refuses the escaped form of the other quote.
  const std::string_view cases[] = {
      "",
      "\"",
      "\"a",
      "\"'",
      "b\"",
      R"("\")",
      R"("\9")",
      R"("\19")",
      R"("\129")",
      R"("\400")",
      R"("\x1!")",
      R"("\U12345678")",
      R"("\ud800")",
      R"("\z")",
      R"("\'")",
      "\"a\nb\"",
      "\"a\"b",
      "\"a\"\"",
      "`",
      "`xxx",
      "`a`b`",
      "'ab'",
      R"('\"')",
      "'\n'",
      "abc",
  };
  for (std::string_view c : cases) {
    Result<std::string> got = Unquote(c);
    ASSERT_FALSE(got.has_value()) << c;
    EXPECT_EQ(got.error().message(), "invalid syntax");
    EXPECT_TRUE(Is(got.error(), ErrSyntax));
  }
}

TEST(TextTest, QuoteRoundTripsThroughUnquote) {
  for (std::string_view s : {"plain", "\x01\x7f\"\\", "\u00e9\u200b\U0010ffff", "\n\t"}) {
    // The quoted temporary lives until the end of this statement, and the result owns its string,
    // so nothing dangles afterwards.
    Result<std::string> back = Unquote(Quote(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
}

TEST(TextTest, IsPrintCategories) {
  for (char32_t r : {U' ', U'a', U'\u00e9', U'\u0301', U'\u00bd', U'!', U'\u20ac', U'\ufffd'}) {
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
  // The last two values are written as numbers because a character escape cannot name a surrogate
  // or a value past U+10FFFF.
  for (char32_t r : {U'\t', U'\u007f', U'\u00a0', U'\u2028', U'\u200b', U'\ue000', char32_t{0x0378},
                     char32_t{0xD800}, char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace skelmir::base
