/*
 * Reads and writes UTF-8 text that may be malformed, and builds trimming, splitting, lower-casing
 * and quoted literals on top of that. DecodeRune is the base of the scanning loops: a bad byte
 * comes back as kRuneError with size 1, so a loop moves on by at least one byte. Callers test rune
 * and size together, which tells a bad byte from a kRuneError properly encoded in the text. Quote
 * and Unquote are a pair, and ICU supplies the character categories and the case mapping.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include "base/numbers.h"

namespace skelmir::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Continuation bytes have the bit form 10xxxxxx.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Writes exactly the given number of digits, highest first and padded with zeros: 0x7F with 4
// digits starts at shift 12 and gives 007f.
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

}  // namespace

// Yields the first code point and its length in bytes. Empty input has size 0. A malformed or
// cut-off sequence has size 1 whatever its length, so decoding resumes at the very next byte.
DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  constexpr DecodedRune kInvalid = {kRuneError, 1};
  // 80 to BF are continuation bytes, C0 and C1 could only start overlong forms of ASCII, and F5
  // upwards would exceed U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return kInvalid;
  if (c0 < 0xE0) {
    if (n < 2 || !IsContinuation(p[1])) return kInvalid;
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, the letter é.
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  // The second byte's range rules out overlong forms, surrogates and values
  // past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // The limits in numbers: E0 A0 80 is U+0800 and F0 90 80 80 is U+10000, the smallest values that
  // need three and four bytes. ED 9F BF is U+D7FF, the last before the surrogates, and F4 8F BF BF
  // is U+10FFFF.
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (n < 2 || p[1] < lo || p[1] > hi) return kInvalid;
  if (c0 < 0xF0) {
    if (n < 3 || !IsContinuation(p[2])) return kInvalid;
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (n < 4 || !IsContinuation(p[2]) || !IsContinuation(p[3])) return kInvalid;
  return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                (p[3] & 0x3F)),
          4};
}

// Encodes in the shortest form: one byte carries 7 bits, two carry 11, three carry 16 and four the
// rest. Surrogates and values past U+10FFFF have no UTF-8 form and are written as kRuneError.
void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(text.substr(i));
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

size_t RuneCount(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    // A malformed byte counts as one rune, so the bytes 61 FF C3 A9 count as three.
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : DecodeRune(text.substr(i)).size;
    ++count;
  }
  return count;
}

// Covers the code points with the Unicode White_Space property. The zero-width space U+200B lies
// just outside the range and is not one of them.
bool IsSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  // Checked before the cast, because UChar32 is signed and a huge value could turn negative.
  if (r > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    DecodedRune d = DecodeRune(text.substr(start));
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    start += d.size;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point (at most four bytes).
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           IsContinuation(static_cast<unsigned char>(text[begin]))) {
      --begin;
    }
    DecodedRune d = DecodeRune(text.substr(begin, end - begin));
    // A tail that is not one whole code point stops the trimming. For 61 C2 A0, begin steps back
    // from A0 to C2, the two bytes decode to the space U+00A0, and only 61 is left.
    if (d.size != end - begin || !IsSpace(d.rune)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

// Fields are the runs between white space, so leading, trailing and repeated spaces give no empty
// fields. The views point into the text and must not outlive its bytes. A field_start of npos
// means that no field is open.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  size_t field_start = std::string_view::npos;
  while (i < text.size()) {
    DecodedRune d = DecodeRune(text.substr(i));
    bool space = !(d.size == 1 && d.rune == kRuneError) && IsSpace(d.rune);
    if (space) {
      if (field_start != std::string_view::npos) {
        fields.push_back(text.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = i;
    }
    i += d.size;
  }
  if (field_start != std::string_view::npos) fields.push_back(text.substr(field_start));
  return fields;
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  // An empty separator would match at the same place for ever, so the text comes back whole.
  if (separator.empty()) return {text};
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    // Unlike SplitFields this keeps empty parts: "a,,b" split at a comma gives "a", "" and "b".
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : text[i]);
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(text.substr(i));
    if (d.size == 1 && d.rune == kRuneError) {
      // A malformed byte is copied unchanged, not replaced by kRuneError.
      out.push_back(text[i]);
    } else {
      // The length can change: U+023A takes two bytes, its lower-case form U+2C65 three. The size
      // reserved above is therefore only an estimate.
      AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    i += d.size;
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    DecodedRune d = DecodeRune(text.substr(i));
    char32_t r = d.rune;
    if (d.size == 1 && r == kRuneError) {
      out += "\\x";
      // Taken from the text, since r no longer holds the byte: FF becomes \xff.
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(text.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of a quoted literal, escapes resolved. `multibyte` means
// `value` is a code point to encode; otherwise it is a single byte.
struct UnquotedChar {
  char32_t value;
  bool multibyte;
};

// Reads one character from the front of `s` (advancing it); false on a
// syntax error.
bool UnquoteChar(std::string_view& s, char quote, UnquotedChar& out) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote)) return false;
  if (c >= 0x80) {
    DecodedRune d = DecodeRune(s);
    // A malformed raw byte becomes kRuneError here and is replaced in the output. Only the \x and
    // octal forms can carry such a byte through.
    out = {d.rune, true};
    s.remove_prefix(d.size);
    return true;
  }
  if (c != '\\') {
    out = {c, false};
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      out = {'\a', false};
      return true;
    case 'b':
      out = {'\b', false};
      return true;
    case 'f':
      out = {'\f', false};
      return true;
    case 'n':
      out = {'\n', false};
      return true;
    case 'r':
      out = {'\r', false};
      return true;
    case 't':
      out = {'\t', false};
      return true;
    case 'v':
      out = {'\v', false};
      return true;
    case '\\':
      out = {'\\', false};
      return true;
    case '\'':
    case '"':
      // Only the literal's own quote may be escaped, so \' is an error between double quotes.
      if (e != quote) return false;
      out = {static_cast<char32_t>(e), false};
      return true;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is fixed: \x4 is too short, while \x414 is the letter A followed by a
      // plain 4.
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        int x = Unhex(s[j]);
        if (x < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(x);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out = {v, false};
        return true;
      }
      if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return false;
      out = {v, true};
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // Octal escapes have exactly three digits: \101 is 64 + 0 + 1 = 65, the letter A. \400 would
      // be 256 and is refused, as it does not fit a byte.
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; ++j) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return false;
        v = (v << 3) | static_cast<uint32_t>(x);
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      out = {v, false};
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Result<std::string> Unquote(std::string_view in) {
  if (in.size() < 2) return Fail(ErrSyntax);
  const char quote = in[0];
  if (quote == '`') {
    if (in.back() != '`') return Fail(ErrSyntax);
    std::string_view body = in.substr(1, in.size() - 2);
    // Back-quoted literals know no escapes, so they cannot contain a back-quote.
    if (body.find('`') != std::string_view::npos) return Fail(ErrSyntax);
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
      // Dropping carriage returns makes CRLF and LF line ends give the same value.
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(ErrSyntax);
  std::string out;
  std::string_view s = in.substr(1);
  while (!s.empty() && s[0] != quote) {
    if (s[0] == '\n') return Fail(ErrSyntax);
    UnquotedChar ch;
    if (!UnquoteChar(s, quote, ch)) return Fail(ErrSyntax);
    if (ch.value < 0x80 || !ch.multibyte) {
      out.push_back(static_cast<char>(ch.value));
    } else {
      AppendRune(out, ch.value);
    }
    // A single-quoted literal holds one character. Leaving the loop here makes the check below
    // refuse 'ab', where s still starts with b.
    if (quote == '\'') break;
  }
  // The closing quote must end the literal.
  if (s.size() != 1 || s[0] != quote) return Fail(ErrSyntax);
  // Two single quotes with nothing between them pass the check above, so the empty case is refused
  // here.
  if (quote == '\'' && out.empty()) return Fail(ErrSyntax);
  return out;
}

}  // namespace skelmir::base
