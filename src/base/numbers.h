// Number formatting and parsing with fixed, locale-independent texts.
//
//   FormatJSONFloat(1e-7) == "1e-7"       FormatG(1e6) == "1e+06"
//   ParseInt64("+007") == 7               ParseInt("0x10", 0, 64) == 16
//   ParseFloat64("1e400") fails (range)   ParseBool("T") == true
//
// Parse errors carry the sentinel ErrSyntax or ErrRange as their cause
// and read like
//   strconv.ParseInt: parsing "x": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
// (callers usually wrap or replace them). All functions are pure and
// thread-safe.
#ifndef SKELMIR_BASE_NUMBERS_H_
#define SKELMIR_BASE_NUMBERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skelmir::base {

// "invalid syntax" and "value out of range".
inline const Error ErrSyntax = Error::New("invalid syntax");
inline const Error ErrRange = Error::New("value out of range");

// The canonical JSON number for a finite double: shortest digits that read
// back to the same value; plain notation when 1e-6 <= |v| < 1e21
// ("0.000001", "100000000000000000000", "1.5"), otherwise exponent form
// ("1e-7", "1.5e-7", "1e+21"); negative zero is "-0". NaN and infinities
// have no JSON form: they give "null" — check std::isfinite first where the
// caller must refuse them.
std::string FormatJSONFloat(double v);

// Shortest "%g" form: the shortest round-trip digits, in exponent form when
// the decimal exponent is < -4 or >= 6, with at least two exponent digits:
// "1e+06", "1.234567e+06", "123456", "0.0001", "1e-05", "1.5e-05", "-0",
// "NaN", "+Inf", "-Inf".
std::string FormatG(double v);

// Integers. `base` is 2..36, or 0 to take it from the prefix ("0x", "0o",
// "0b", a leading "0" for octal) with "_" allowed between digits only in
// that case. `bit_size` is 8, 16, 32 or 64 (0 means 64). ParseInt takes an
// optional "+" or "-"; ParseUint takes no sign. Leading zeros are fine.
Result<int64_t> ParseInt(std::string_view text, int base, int bit_size);
Result<uint64_t> ParseUint(std::string_view text, int base, int bit_size);
// Base 10, 64 bits.
Result<int64_t> ParseInt64(std::string_view text);
Result<uint64_t> ParseUint64(std::string_view text);

// Floats, as Go literals are written: optional sign, then decimal ("1.5",
// ".5", "1.", "1e-3") or hexadecimal with a mandatory "p" exponent
// ("0x1.8p1"); "_" may separate digits ("1_000.5"); or "inf", "infinity"
// (with an optional sign) and "nan", in any case. No spaces. Values too
// large fail with ErrRange; values too small round to (signed) zero.
// Callers that must refuse NaN or infinities check the result.
Result<double> ParseFloat64(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE", "false",
// "False"; anything else fails with ErrSyntax.
Result<bool> ParseBool(std::string_view text);

// Checked arithmetic: nullopt on overflow.
std::optional<int64_t> CheckedAdd(int64_t a, int64_t b);
std::optional<int64_t> CheckedSub(int64_t a, int64_t b);
std::optional<int64_t> CheckedMul(int64_t a, int64_t b);
std::optional<uint64_t> CheckedAddUnsigned(uint64_t a, uint64_t b);
std::optional<uint64_t> CheckedMulUnsigned(uint64_t a, uint64_t b);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_NUMBERS_H_
