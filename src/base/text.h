// UTF-8 text helpers with the same results as Go's strings, unicode/utf8
// and strconv packages.
//
//   ValidUTF8("\xed\xa0\x80") == false        (surrogates are invalid)
//   RuneCount("h\xffé") == 3                  (an invalid byte counts as one)
//   TrimSpace("\u00a0 x\u3000") == "x"        (Unicode White_Space)
//   ToLower("\u212a\u0130") == "ki"           (simple per-code-point mapping)
//   Quote("a\tb\x01") == "\"a\\tb\\x01\""
//   Unquote("\"a\\u00e9\"") == "aé";  Unquote("`raw\\n`") == "raw\\n"
//
// Decoding follows Go: a byte that does not begin a valid, shortest-form
// sequence of a scalar value (no surrogates, at most U+10FFFF) is one
// invalid byte. All functions are pure and thread-safe.
#ifndef SKELMIR_BASE_TEXT_H_
#define SKELMIR_BASE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skelmir::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes consumed: 1 for an invalid byte, 0 at the end
};

// Decodes the first code point of `text`.
DecodedRune DecodeRune(std::string_view text);
// Appends the UTF-8 form of `rune`; surrogates and values past U+10FFFF
// append U+FFFD.
void AppendRune(std::string& out, char32_t rune);

bool ValidUTF8(std::string_view text);
// Code points, counting each invalid byte as one.
size_t RuneCount(std::string_view text);

// Unicode White_Space: space, \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t rune);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// U+0020.
bool IsPrint(char32_t rune);

// Removes leading and trailing white space.
std::string_view TrimSpace(std::string_view text);
// Splits around runs of white space; no empty fields.
std::vector<std::string_view> SplitFields(std::string_view text);
// Splits around every occurrence of `separator`, keeping empty parts, as
// Go's strings.Split does: Split("a,,b", ",") == {"a", "", "b"}, Split("",
// ",") == {""}. An empty separator returns {text}.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);

// Lower-cases each code point with the simple Unicode mapping; invalid bytes
// are kept as they are.
std::string ToLower(std::string_view text);

// A double-quoted literal as Go's strconv.Quote writes it: \a \b \f \n \r
// \t \v \\ \" escapes; other control bytes, DEL and invalid bytes as \xNN;
// non-printable code points as \uNNNN or \UNNNNNNNN; printable text raw.
std::string Quote(std::string_view text);

// The inverse of a Go string literal, as strconv.Unquote reads it: a
// double-quoted string with escapes (\a \b \f \n \r \t \v \\ \" \' only
// inside single quotes, \xNN, \NNN octal, \uNNNN, \UNNNNNNNN), a
// back-quoted raw string (carriage returns dropped) or a single-quoted
// character. Anything else fails with ErrSyntax ("invalid syntax", from
// numbers.h).
Result<std::string> Unquote(std::string_view literal);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_TEXT_H_
