/*
 * Parses integers, floats and booleans from text, prints floats, and does 64-bit arithmetic that
 * reports overflow. ParseUint and ParseInt share ParseUintRaw, which yields a magnitude or an
 * error kind; the callers add the sign and build the message. ParseFloat64 tries the special words
 * first, then lets ScanFloat check the syntax and clean the text for std::from_chars. Both number
 * paths accept underscores loosely while scanning and leave their placement to UnderscoreOK, which
 * needs the original text with its base prefix. No state is kept between calls.
 */
#include "base/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/format.h"
#include "base/text.h"

namespace skelmir::base {
namespace {

// Sets the ASCII case bit, turning 'X' (0x58) into 'x' (0x78). Digits are unchanged, but '@'
// becomes '`', so compare the result with letters only.
char Lower(char c) { return static_cast<char>(c | 0x20); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `func` is the bare function name shown after "strconv.", and the text is quoted as the caller
// passed it, sign included.
Error NumError(const char* func, std::string_view text, const Error& cause) {
  return Error::WithCause(
      Sprintf("strconv.%s: parsing %s: %s", func, Quote(text).c_str(), cause.message().c_str()),
      cause);
}

// Underscores may only separate digits (or follow a base prefix), never
// lead, trail or double up.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1" is accepted while "_1" is not.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // In "1__0" the second underscore sees the first one in `saw` and fails.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// One result of ParseUintRaw. Test bad_arg first, then error; value is the parsed number only when
// neither is set.
struct UintParse {
  uint64_t value = 0;
  const Error* error = nullptr;  // &ErrSyntax / &ErrRange / nullptr
  std::string bad_arg;           // set for invalid base or bit size
};

// Reads an unsigned magnitude; a sign is a syntax error here, so ParseInt strips it first. Base 0
// takes the base from the prefix and allows underscores, and bit size 0 means 64. The scan stops
// at the first problem, so "300x" with 8 bits is out of range, not bad syntax.
UintParse ParseUintRaw(std::string_view s, int base, int bit_size) {
  UintParse out;
  if (s.empty()) {
    out.error = &ErrSyntax;
    return out;
  }
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // At least one character must follow the prefix. A bare "0b" falls through to octal, where
      // 'b' is no digit, and fails.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A leading zero means octal: "017" is 15. For "0" alone nothing is left to scan and the
        // result is 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    out.bad_arg = Sprintf("invalid base %d", base);
    return out;
  }
  if (bit_size == 0) bit_size = 64;
  if (bit_size < 0 || bit_size > 64) {
    out.bad_arg = Sprintf("invalid bit size %d", bit_size);
    return out;
  }
  // A shift by 64 would be undefined, so the full width is its own case.
  const uint64_t max_val =
      bit_size == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  // The smallest n for which n * base no longer fits 64 bits. For base 10 it is
  // 1844674407370955162, which times 10 is just past 18446744073709551615.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      out.error = &ErrSyntax;
      return out;
    }
    if (d >= base) {
      out.error = &ErrSyntax;
      return out;
    }
    if (n >= cutoff) {
      out.value = max_val;
      out.error = &ErrRange;
      return out;
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches the sum wrapping past 64 bits, the second a narrower bit_size: with 8
    // bits, "256" gives 256 > 255.
    if (n1 < n || n1 > max_val) {
      out.value = max_val;
      out.error = &ErrRange;
      return out;
    }
    n = n1;
  }
  // Uses s0 because s has lost its prefix, and "0x_1" would look like a leading underscore.
  if (underscores && !UnderscoreOK(s0)) {
    out.error = &ErrSyntax;
    return out;
  }
  out.value = n;
  return out;
}

// Parses "inf", "infinity" (after an optional sign) or "nan", any case.
bool ParseSpecial(std::string_view s, double* out) {
  auto equal_fold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      // Only `a` is folded, so `b` must be given in lower case.
      if (Lower(a[i]) != b[i]) return false;
    }
    return true;
  };
  if (equal_fold(s, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  double sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  if (equal_fold(s, "inf") || equal_fold(s, "infinity")) {
    *out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// The pieces of a syntactically valid float: digits with underscores and
// sign removed, ready for std::from_chars.
struct FloatText {
  bool negative = false;
  bool hex = false;
  std::string body;       // mantissa and exponent, no sign, no "0x"
  int64_t magnitude = 0;  // rough exponent of the leading non-zero digit
  bool zero_mantissa = true;
};

// Checks the whole text and fills `out`, which is meaningful only when the result is true. The
// rough magnitude is gathered on the way, because std::from_chars reports a range error without
// telling which end was passed.
bool ScanFloat(std::string_view s, FloatText* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    out->negative = s[i] == '-';
    i++;
  }
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    out->hex = true;
    i += 2;
  }
  auto is_mant_digit = [&](char c) {
    return IsDigit(c) || (out->hex && Lower(c) >= 'a' && Lower(c) <= 'f');
  };
  bool underscores = false, saw_dot = false, saw_digits = false;
  // Where the leading non-zero digit sits relative to the units place: k for
  // the digit worth base^k (integer part: k >= 0, fraction: k < 0).
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t int_digits_after_lead = 0;
  int64_t frac_pos = 0;
  bool found_lead = false;
  int64_t lead = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      out->body.push_back('.');
      continue;
    }
    if (!is_mant_digit(c)) break;
    saw_digits = true;
    out->body.push_back(c);
    // Counts places after the point, leading zeros included: in "0.005" the 5 is at 3, so lead is
    // -3.
    if (saw_dot && frac_pos < kCap) frac_pos++;
    if (c != '0' && !found_lead) {
      found_lead = true;
      if (saw_dot) lead = -frac_pos;
    } else if (found_lead && !saw_dot && int_digits_after_lead < kCap) {
      int_digits_after_lead++;
    }
  }
  if (!saw_digits) return false;
  out->zero_mantissa = !found_lead;
  // A lead in the fraction is negative, so 0 means it was in the integer part. "123.4" has two
  // integer digits after the 1, giving 2.
  if (found_lead && lead == 0) lead = int_digits_after_lead;
  // 'e' is itself a hex digit, so hex exponents are marked with 'p'.
  const char exp_char = out->hex ? 'p' : 'e';
  int64_t exp = 0;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    out->body.push_back(exp_char);
    i++;
    if (i >= s.size()) return false;
    int64_t esign = 1;
    if (s[i] == '+' || s[i] == '-') {
      if (s[i] == '-') esign = -1;
      out->body.push_back(s[i]);
      i++;
    }
    bool exp_digits = false;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (!IsDigit(c)) break;
      exp_digits = true;
      out->body.push_back(c);
      // Further digits are still checked and copied but no longer added, so a very long exponent
      // cannot overflow int64_t.
      if (exp < (int64_t{1} << 40)) exp = exp * 10 + (c - '0');
    }
    if (!exp_digits) return false;
    exp *= esign;
  } else if (out->hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  // Hex digits count four binary places each; compare in binary then.
  out->magnitude = out->hex ? lead * 4 + exp : lead + exp;
  return true;
}

// Without a precision, std::to_chars writes the fewest digits that read back as the same double.
// The longest scientific form has 24 characters, well within the buffer. The result is not
// terminated, so its length comes from res.ptr.
std::string ToCharsString(double v, std::chars_format fmt) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, res.ptr);
}

}  // namespace

// Prints the shortest digits that read back as v, with an exponent only below 1e-6 or from 1e21
// up. NaN and infinities become null, as JSON has no number for them.
std::string FormatJSONFloat(double v) {
  if (!std::isfinite(v)) return "null";
  double abs = std::fabs(v);
  if (abs == 0) return std::signbit(v) ? "-0" : "0";
  std::string sci = ToCharsString(v, std::chars_format::scientific);
  if (abs < 1e-6 || abs >= 1e21) {
    // "e-07" -> "e-7"
    size_t n = sci.size();
    // std::to_chars writes at least two exponent digits. Only negative exponents can have a
    // padding zero here, since positive ones start at 21.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      sci.erase(n - 2, 1);
    }
    return sci;
  }
  // Plain notation from the shortest digits, padded with zeros. (The fixed
  // form of std::to_chars writes every digit of the exact binary value for
  // large integers, "123456789012345683968" where the shortest digits give
  // "123456789012345680000".)
  std::string out;
  size_t i = 0;
  if (sci[i] == '-') out.push_back(sci[i++]);
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  // i stands on the 'e', so this reads the signed exponent after it.
  const int exp = std::atoi(sci.c_str() + i + 1);
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // digits before the decimal point
  // 0.00123 is "1.23e-03": digits "123" and dp -2 give "0." + "00" + "123".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    // 150 is "1.5e+02": two digits and dp 3, so one zero is added.
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    // 12.5 is "1.25e+01": dp 2 splits "125" into "12" and "5".
    out.append(digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

// NaN and infinities are spelled out here, since std::to_chars would write "nan" and "inf".
std::string FormatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return ToCharsString(v, std::chars_format::general);
}

Result<uint64_t> ParseUint(std::string_view text, int base, int bit_size) {
  UintParse p = ParseUintRaw(text, base, bit_size);
  if (!p.bad_arg.empty()) {
    return Fail(
        Sprintf("strconv.ParseUint: parsing %s: %s", Quote(text).c_str(), p.bad_arg.c_str()));
  }
  if (p.error != nullptr) return Fail(NumError("ParseUint", text, *p.error));
  return p.value;
}

// Parses the magnitude unsigned and then applies the sign, so the most negative value, whose
// magnitude has no positive counterpart, can be read.
Result<int64_t> ParseInt(std::string_view text, int base, int bit_size) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  UintParse p = ParseUintRaw(s, base, bit_size);
  if (!p.bad_arg.empty()) {
    return Fail(
        Sprintf("strconv.ParseInt: parsing %s: %s", Quote(text).c_str(), p.bad_arg.c_str()));
  }
  if (p.error != nullptr) return Fail(NumError("ParseInt", text, *p.error));
  if (bit_size == 0) bit_size = 64;
  // ParseUintRaw has already refused widths outside 0 to 64, so the shift is defined. With 8 bits
  // cutoff is 128: "-128" passes and "128" does not.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if ((!neg && p.value >= cutoff) || (neg && p.value > cutoff)) {
    return Fail(NumError("ParseInt", text, ErrRange));
  }
  // Two's complement negation of the magnitude is exact for cutoff itself.
  return neg ? static_cast<int64_t>(0 - p.value) : static_cast<int64_t>(p.value);
}

Result<int64_t> ParseInt64(std::string_view text) { return ParseInt(text, 10, 64); }

Result<uint64_t> ParseUint64(std::string_view text) { return ParseUint(text, 10, 64); }

Result<double> ParseFloat64(std::string_view text) {
  double special;
  if (ParseSpecial(text, &special)) return special;
  FloatText ft;
  if (!ScanFloat(text, &ft)) return Fail(NumError("ParseFloat", text, ErrSyntax));
  const double sign = ft.negative ? -1.0 : 1.0;
  // A zero has no leading digit to judge its size by, so "0e999" is settled here whatever its
  // exponent. The product keeps the sign of "-0".
  if (ft.zero_mantissa) return sign * 0.0;
  double value = 0;
  const char* first = ft.body.data();
  const char* last = first + ft.body.size();
  // std::from_chars takes neither a leading '+', a "0x" nor underscores, hence the cleaned body.
  auto res = std::from_chars(first, last, value,
                             ft.hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // The leading digit's position tells overflow from underflow: every
    // overflowing value is far above 1, every underflowing one far below.
    if (ft.magnitude > 0) return Fail(NumError("ParseFloat", text, ErrRange));
    // Underflow is not an error: "-1e-400" has magnitude -400 and gives negative zero.
    return sign * 0.0;
  }
  if (res.ec != std::errc() || res.ptr != last) {
    return Fail(NumError("ParseFloat", text, ErrSyntax));
  }
  // An infinity can therefore come only from the words ParseSpecial accepts.
  if (std::isinf(value)) return Fail(NumError("ParseFloat", text, ErrRange));
  return sign * value;
}

// Accepts just these spellings; mixed case such as "tRUE" and surrounding spaces are syntax
// errors.
Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Fail(NumError("ParseBool", text, ErrSyntax));
}

// The builtin reports whether the exact sum fits, without the undefined behaviour of a plain
// signed overflow.
std::optional<int64_t> CheckedAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Not the same as adding -b, because negating the smallest int64_t would itself overflow.
std::optional<int64_t> CheckedSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The smallest int64_t times -1 also gives nullopt, since 2^63 does not fit.
std::optional<int64_t> CheckedMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Plain unsigned addition would wrap silently; here the largest value plus 1 gives nullopt, not 0.
std::optional<uint64_t> CheckedAddUnsigned(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// 2^32 times 2^32 is 2^64, one past the largest value, and gives nullopt.
std::optional<uint64_t> CheckedMulUnsigned(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace skelmir::base
