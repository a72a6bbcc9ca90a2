/*
 * Converts between nanosecond counts and text such as "1h30m0s". Parsing strips the sign, adds up
 * number-and-unit pairs as an unsigned magnitude and applies the sign last, while formatting
 * builds its text from the seconds leftwards. Unsigned arithmetic is what lets both directions
 * handle kMinDuration, whose magnitude is one more than int64_t can hold. Parse errors quote the
 * whole input through QuoteTimeText.
 */
#include "base/duration.h"

#include <limits>

namespace skelmir::base {

namespace time_internal {

std::string QuoteTimeText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned, because a signed char would make bytes from 0x80 up negative and the shift below
  // would give a bad index into kHex.
  for (unsigned char c : text) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

}  // namespace time_internal

namespace {

using time_internal::QuoteTimeText;

// 2^63 is the magnitude of kMinDuration and one more than kMaxDuration.
constexpr uint64_t kOverflowLimit = uint64_t{1} << 63;

Error InvalidDuration(std::string_view orig) {
  return Error::New("time: invalid duration " + QuoteTimeText(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 for an unknown unit, which cannot be confused with a real one because each is worth at
// least 1.
uint64_t UnitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

// Writes the fraction v / 10^prec without trailing zeros (nothing at all when
// it is zero) in front of `tail`, and returns v / 10^prec.
uint64_t PrependFraction(std::string& tail, uint64_t v, int prec) {
  // Digits come off the low end, and zeros are skipped until the first nonzero one. With v = 1500
  // and prec = 3, two zeros are dropped, ".5" goes in front of the tail and 1 is returned.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too, while "00" still needs a unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return Fail(InvalidDuration(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      // Checked before multiplying so that the product cannot wrap. The second check catches the
      // last digit, as in 9223372036854775809.
      if (v > kOverflowLimit / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kOverflowLimit) return Fail(InvalidDuration(orig));
    }
    // Digits may be missing on one side of the point, as in "5.s" or ".5s", but not on both.
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: keeps accumulating precision until it would overflow.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); j++) {
        // Digits beyond the precision that fits are still consumed, so that the unit is found
        // after them, but they no longer count.
        if (overflow) continue;
        if (f > (kOverflowLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kOverflowLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));
    // Unit: everything up to the next number.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) u++;
    if (u == 0) return Fail(Error::New("time: missing unit in duration " + QuoteTimeText(orig)));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return Fail(Error::New("time: unknown unit " + QuoteTimeText(unit_text) + " in duration " +
                             QuoteTimeText(orig)));
    }
    // Dividing the limit avoids a wrapped product: for hours it allows 2562047, so "3000000h" is
    // refused here.
    if (v > kOverflowLimit / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    // For "1.5h", f is 5 and scale is 10, which adds 5 * (3.6e12 / 10) = 1.8e12 ns to the hour.
    if (f > 0) {
      // A double is exact enough here: the fraction of one unit is at most
      // 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflowLimit) return Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > kOverflowLimit) return Fail(InvalidDuration(orig));
  }
  // A total of 2^63 is allowed here: negated as unsigned it stays 2^63, which converts to
  // kMinDuration. Without the minus sign the same total is refused below.
  if (neg) return static_cast<Duration>(0 - total);
  if (total > kOverflowLimit - 1) return Fail(InvalidDuration(orig));
  return static_cast<Duration>(total);
}

std::string FormatDuration(Duration d) {
  const bool neg = d < 0;
  // Negating after the cast avoids signed overflow for kMinDuration.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  if (u < static_cast<uint64_t>(kSecond)) {
    // Under a second: a smaller unit, like "1.2ms".
    if (u == 0) return "0s";
    // The number of decimal places between a nanosecond and the chosen unit.
    int prec;
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      prec = 0;
      out = "ns";
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    // u is whole seconds now.
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    // Tested before the minutes are split off, so a zero minute still prints below an hour: 3600
    // seconds leaves u = 60, giving "0m" and then "1h".
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

double DurationSeconds(Duration d) {
  // A double holds integers exactly only up to 2^53, so whole seconds and the remainder are
  // converted separately.
  Duration sec = d / kSecond;
  Duration nsec = d % kSecond;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

}  // namespace skelmir::base
