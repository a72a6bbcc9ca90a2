/*
 * Checks the hexadecimal and base64 functions in both directions against fixed texts, and checks
 * that malformed text yields the exact error message, including the byte or offset it names. The
 * larger tests run a table of cases through one loop. Because the messages are compared whole,
 * they also pin down the order in which the decoders make their checks.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace skelmir::base {
namespace {

TEST(HexTest, EncodeIsLowercaseAndRoundTrips) {
  EXPECT_EQ(HexEncode(std::string_view()), "");
  // The explicit length is needed because the literal starts with a zero byte, which would end a
  // string built from a plain pointer.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  const uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(HexEncode(std::span<const uint8_t>(bytes)), "deadbeef");
  EXPECT_EQ(HexDecode("0001abff").value(), std::string("\x00\x01\xab\xff", 4));
  // Digits of both cases may be mixed in one text; only the encoder is limited to lower case.
  EXPECT_EQ(HexDecode("DEADbeef").value(), "\xde\xad\xbe\xef");
  EXPECT_EQ(HexDecode("").value(), "");
}

TEST(HexTest, DecodeRefusesWithGoMessages) {
  struct Case {
    std::string text;
    const char* error;
  };
  // In "zz" the high digit of the pair fails and in "0g" the low one, so both checks in the
  // decoding loop are reached.
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      // An invalid byte is reported before the odd length.
      {"00x", "encoding/hex: invalid byte: U+0078 'x'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {std::string("\x00\x00", 2), "encoding/hex: invalid byte: U+0000"},
      {std::string("\xff") + "0", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const Case& c : cases) {
    auto got = HexDecode(c.text);
    // Stops the test on an unexpected success, since calling error() on a result that holds a
    // value is undefined.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(HexTest, IsLowerHex) {
  EXPECT_TRUE(IsLowerHex(""));
  EXPECT_TRUE(IsLowerHex("0123456789abcdef"));
  EXPECT_FALSE(IsLowerHex("ABCDEF"));
  EXPECT_FALSE(IsLowerHex("0g"));
}

TEST(Base64Test, EncodingsOfKnownInputs) {
  struct Case {
    std::string bytes;
    const char* std_padded;
    const char* std_raw;
    const char* url;
  };
  // Lengths from zero to six cover every remainder modulo three. The bytes 0xfb 0xff split into
  // 62, 63 and 60, which include the two indexes where the alphabets differ, and the last row's 18
  // bytes split into 0, 1, 2 and so on up to 23.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8", "-_8"},
      {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97", 18),
       "ABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRSTUVWX"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.std_padded);
    EXPECT_EQ(Base64RawEncode(c.bytes), c.std_raw);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.url);
    EXPECT_EQ(Base64Decode(c.std_padded).value(), c.bytes) << c.std_padded;
    EXPECT_EQ(Base64RawDecode(c.std_raw).value(), c.bytes) << c.std_raw;
    EXPECT_EQ(Base64UrlDecode(c.url).value(), c.bytes) << c.url;
  }
  const uint8_t bytes[] = {0xfb, 0xff};
  EXPECT_EQ(Base64UrlEncode(std::span<const uint8_t>(bytes)), "-_8");
}

TEST(Base64Test, StrictDecodersRefuseNonCanonicalText) {
  enum Which { kStd, kRaw, kUrl };
  struct Case {
    Which which;
    std::string text;
    const char* error;
  };
  // Offsets count from zero. "Z===" loses two "=" and then fails on the one left at offset 1,
  // before its length or padding is looked at; "Zg==Zg==" fails likewise at offset 2.
  const Case cases[] = {
      // Unpadded url: no padding, no standard alphabet, no stray bits or bytes.
      {kUrl, "Zg==", "illegal base64 data at input byte 2"},
      {kUrl, "Zm8=", "illegal base64 data at input byte 3"},
      {kUrl, "+/8", "illegal base64 data at input byte 0"},
      {kUrl, "Zh", "illegal base64 data at input byte 1"},   // trailing bits 0001
      {kUrl, "Zm9", "illegal base64 data at input byte 2"},  // trailing bits 01
      {kUrl, "Z", "illegal base64 data at input byte 0"},    // one char is no byte
      {kUrl, "Zm9vY", "illegal base64 data at input byte 4"},
      {kUrl, "Zm9v\n", "illegal base64 data at input byte 4"},
      {kUrl, " Zm9v", "illegal base64 data at input byte 0"},
      // Unpadded standard: same rules with "+/".
      {kRaw, "Zg==", "illegal base64 data at input byte 2"},
      {kRaw, "-_8", "illegal base64 data at input byte 0"},
      {kRaw, "Zh", "illegal base64 data at input byte 1"},
      // Padded standard: padding exactly as required.
      {kStd, "Zg", "illegal base64 data at input byte 2"},
      {kStd, "Zg=", "illegal base64 data at input byte 3"},
      {kStd, "Zm9v=", "illegal base64 data at input byte 4"},
      {kStd, "Zg===", "illegal base64 data at input byte 2"},
      {kStd, "Zh==", "illegal base64 data at input byte 1"},
      {kStd, "Z===", "illegal base64 data at input byte 1"},
      {kStd, "Zg==Zg==", "illegal base64 data at input byte 2"},
      {kStd, "Zm9v\r\nYmFy", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = c.which == kStd   ? Base64Decode(c.text)
                              : c.which == kRaw ? Base64RawDecode(c.text)
                                                : Base64UrlDecode(c.text);
    // The unscoped enum prints as a number: 0 for the padded decoder, 1 for the raw one, 2 for the
    // url one.
    ASSERT_FALSE(got.has_value()) << c.which << " " << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.which << " " << c.text;
  }
}

TEST(Base64Test, AlphabetCheck) {
  EXPECT_TRUE(IsBase64UrlAlphabet(""));
  EXPECT_TRUE(IsBase64UrlAlphabet("AZaz09-_"));
  EXPECT_FALSE(IsBase64UrlAlphabet("a+b"));
  EXPECT_FALSE(IsBase64UrlAlphabet("ab="));
}

}  // namespace
}  // namespace skelmir::base
