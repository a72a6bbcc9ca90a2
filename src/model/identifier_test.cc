/*
 * Tests the identifier, text and hex rules at their limits, comparing exact error messages. The
 * identifier table runs through both ValidateSourceID and ValidID, which scan the bytes separately
 * and have to agree. The text tests move bad bytes through a string longer than one word, because
 * the check reads eight bytes at a time before it falls back to a full scan.
 */
#include "model/identifier.h"

#include <string>

#include <gtest/gtest.h>

namespace skelmir::model {
namespace {

// An empty string stands for success, which lets the tables expect a pass with "".
std::string ErrorText(const base::Status& s) { return s ? "" : s.error().message(); }

TEST(IdentifierTest, ValidateSourceIDCases) {
  const std::string len_err = "source_id length must be between 1 and 128";
  const std::string char_err = "source_id contains an invalid character";
  // Lengths 128 and 129 sit on either side of the limit. The "caf" row is valid UTF-8 and still
  // fails, since identifiers are ASCII. The last row gives its length explicitly, as a plain
  // literal would stop at the NUL.
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"web-01", ""},
      {"A.b_c-9", ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), len_err},
      {"", len_err},
      {"a b", char_err},
      {"a/b", char_err},
      {"caf\xc3\xa9", char_err},
      {"bad\xff", char_err},
      {std::string("nul\0", 4), char_err},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(ValidateSourceID(c.value)), c.want) << c.value;
    EXPECT_EQ(ValidID(c.value), c.want.empty()) << c.value;
  }
  EXPECT_EQ(ErrorText(ValidateStreamID("")), "stream_id length must be between 1 and 128");
  EXPECT_EQ(ErrorText(ValidateID("organization_id", "x y")),
            "organization_id contains an invalid character");
}

TEST(IdentifierTest, ValidateTextCases) {
  struct Case {
    std::string text;
    bool optional;
    std::string want;
  } cases[] = {
      {"ok", false, ""},
      {"", true, ""},
      {"", false, "name is required"},
      {std::string(8, 'x'), false, ""},
      {std::string(9, 'x'), false, "name exceeds 8 bytes"},
      {std::string("a\0b", 3), true, "name must be valid UTF-8 without NUL"},
      {"\xc3\x28", true, "name must be valid UTF-8 without NUL"},
      // UTF-8 is checked before length: too long and invalid reports UTF-8.
      {std::string(20, '\xff'), true, "name must be valid UTF-8 without NUL"},
  };
  for (const Case& c : cases) {
    // With a limit of 8 bytes, the rows of 8 and 9 characters lie just inside and just outside.
    EXPECT_EQ(ErrorText(ValidateText("name", c.text, 8, c.optional)), c.want) << c.text;
  }
}

// Long texts are checked a word at a time: a bad byte is found wherever it
// lies, and valid multi-byte characters pass wherever they lie.
TEST(IdentifierTest, ValidateTextFindsBadBytesAtEveryPosition) {
  // Twenty bytes make two full words and a tail of four, so the positions cover both words, the
  // borders between them and the tail.
  for (size_t at = 0; at < 20; ++at) {
    std::string text(20, 'x');
    for (std::string_view bad : {std::string_view("\0", 1), std::string_view("\xff"),
                                 std::string_view("\xc3\x28"), std::string_view("\xed\xa0\x80")}) {
      std::string t = text;
      t.replace(at, bad.size(), bad);
      // Near the end the replacement makes the string longer, and the cut back to 20 can split a
      // sequence. At 19 only its first byte is left, which is still invalid.
      t.resize(20);
      EXPECT_EQ(ErrorText(ValidateText("name", t, 64, true)),
                "name must be valid UTF-8 without NUL")
          << at;
    }
    std::string good = text;
    good.replace(at, 2, "\xc3\xa9");
    good.resize(20);
    // At 19 the cut leaves half of the two-byte character, so the text is no longer valid and the
    // position is skipped.
    if (at < 19) {
      EXPECT_EQ(ErrorText(ValidateText("name", good, 64, true)), "") << at;
    }
  }
}

TEST(IdentifierTest, ValidLowerHex) {
  EXPECT_TRUE(ValidLowerHex("0123456789abcdef", 16));
  // The first four are the direct neighbours of the ranges 0-9 and a-f. '\xb0' is '0' with the top
  // bit set, which must not be taken for a digit.
  for (char c : {'/', ':', '`', 'g', 'A', 'F', '\0', '\xb0', '\xe0'}) {
    EXPECT_FALSE(ValidLowerHex(std::string("0123456789abcde") + c, 16)) << static_cast<int>(c);
  }
  EXPECT_FALSE(ValidLowerHex("0123456789ABCDEF", 16));
  EXPECT_FALSE(ValidLowerHex("0123456789abcde", 16));
  EXPECT_FALSE(ValidLowerHex("0123456789abcdeg", 16));
  // No characters are asked for and none are present, so the loop finds nothing to refuse.
  EXPECT_TRUE(ValidLowerHex("", 0));
}

}  // namespace
}  // namespace skelmir::model
