/*
 * Pins down the number formatters, parsers and checked arithmetic by example, mostly through
 * tables of inputs and expected results. Rows sit on both sides of a limit, so a change that
 * shifts a cutoff, a rounding rule or an accepted spelling breaks a named row. The loops check
 * that a result holds a value before reading it, and where they tell failures apart they do so by
 * sentinel. Exact message texts have a test of their own. The tests share only constants, so they
 * can run in any order.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace skelmir::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FormatJSONFloatTest, Table) {
  struct Case {
    double v;
    const char* want;
  };
  const Case kCases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {12345678901234567.0, "12345678901234568"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.5e20, "150000000000000000000"},
      // Large integers keep the shortest digits, zero-padded, not the
      // exact binary value.
      {123456789012345678901.0, "123456789012345680000"},
      {1.23456789e20, "123456789000000000000"},
      {-9.999999999999999e20, "-999999999999999900000"},
      {0.000123, "0.000123"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {2.5e300, "2.5e+300"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {kInf, "null"},
      {std::nan(""), "null"},
  };
  // Comparing texts is what tells -0.0 from 0.0, which are equal as doubles.
  for (const Case& c : kCases) EXPECT_EQ(FormatJSONFloat(c.v), c.want) << c.want;
}

// Decimal exponent 5 (999999) stays plain and 6 (1e6) does not; at the small end 0.0001 is plain
// and 1e-5 becomes 1e-05. 1234567 must keep its seven digits, where printf's plain %g would round
// to 1.23457e+06.
TEST(FormatGTest, Table) {
  struct Case {
    double v;
    const char* want;
  };
  const Case kCases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456, "123456"},
      {100000, "100000"},
      {999999, "999999"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FormatG(c.v), c.want) << c.want;
}

struct IntCase {
  const char* text;
  int base;
  int bits;
  // Read only on success; the failing rows leave it 0.
  int64_t want;
  const Error* err;  // nullptr when the parse succeeds
};

// The signed limits are uneven: 9223372036854775808 overflows, yet with a minus sign it is
// INT64_MIN and must parse. With base 0, "010" is octal 8, while "08" is a syntax error because 8
// is no octal digit. "0x_1f" shows that an underscore may also follow the prefix directly. "zz" in
// base 36 is 35 * 36 + 35 = 1295.
TEST(ParseIntTest, Table) {
  const Error* syn = &ErrSyntax;
  const Error* rng = &ErrRange;
  const IntCase kCases[] = {
      {"0", 10, 64, 0, nullptr},
      {"42", 10, 64, 42, nullptr},
      {"+007", 10, 64, 7, nullptr},
      {"-007", 10, 64, -7, nullptr},
      {"9223372036854775807", 10, 64, INT64_MAX, nullptr},
      {"-9223372036854775808", 10, 64, INT64_MIN, nullptr},
      {"9223372036854775808", 10, 64, 0, rng},
      {"-9223372036854775809", 10, 64, 0, rng},
      {"99999999999999999999999", 10, 64, 0, rng},
      {"", 10, 64, 0, syn},
      {"+", 10, 64, 0, syn},
      {"-", 10, 64, 0, syn},
      {"+-1", 10, 64, 0, syn},
      {" 1", 10, 64, 0, syn},
      {"1 ", 10, 64, 0, syn},
      {"1_000", 10, 64, 0, syn},
      {"0x10", 10, 64, 0, syn},
      {"12a", 10, 64, 0, syn},
      {"1.0", 10, 64, 0, syn},
      {"\xd9\xa1", 10, 64, 0, syn},  // ARABIC-INDIC DIGIT ONE
      // Base 0 (flags): the prefix decides.
      {"010", 0, 64, 8, nullptr},
      {"0", 0, 64, 0, nullptr},
      {"0x10", 0, 64, 16, nullptr},
      {"0X1f", 0, 64, 31, nullptr},
      {"-0x10", 0, 64, -16, nullptr},
      {"0b101", 0, 64, 5, nullptr},
      {"0o17", 0, 64, 15, nullptr},
      {"1_000", 0, 64, 1000, nullptr},
      {"0x_1f", 0, 64, 31, nullptr},
      {"08", 0, 64, 0, syn},
      {"0x", 0, 64, 0, syn},
      {"0b2", 0, 64, 0, syn},
      {"1__0", 0, 64, 0, syn},
      {"_1", 0, 64, 0, syn},
      {"1_", 0, 64, 0, syn},
      {"0x7fffffffffffffff", 0, 64, INT64_MAX, nullptr},
      {"0x8000000000000000", 0, 64, 0, rng},
      // Other bases and sizes.
      {"ff", 16, 64, 255, nullptr},
      {"zz", 36, 64, 1295, nullptr},
      {"127", 10, 8, 127, nullptr},
      {"-128", 10, 8, -128, nullptr},
      {"128", 10, 8, 0, rng},
      {"-2147483648", 10, 32, INT32_MIN, nullptr},
      {"2147483648", 10, 32, 0, rng},
  };
  for (const IntCase& c : kCases) {
    Result<int64_t> got = ParseInt(c.text, c.base, c.bits);
    if (c.err == nullptr) {
      // ASSERT leaves the test on a mismatch, so the dereference below runs only on success; the
      // streamed error() is evaluated only when the check fails.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
      // The sentinel is the cause of the error, not the error itself, so it is looked up with Is.
      EXPECT_TRUE(Is(got.error(), *c.err)) << c.text << ": " << got.error().message();
    }
  }
}

TEST(ParseUintTest, Table) {
  struct Case {
    const char* text;
    int base;
    int bits;
    uint64_t want;
    // False stands for a refused sign as well as for a value too large; these rows do not separate
    // the two.
    bool ok;
  };
  const Case kCases[] = {
      {"18446744073709551615", 10, 64, UINT64_MAX, true},
      {"18446744073709551616", 10, 64, 0, false},
      {"007", 10, 64, 7, true},
      {"+1", 10, 64, 0, false},
      {"-1", 10, 64, 0, false},
      {"255", 10, 8, 255, true},
      {"256", 10, 8, 0, false},
      {"0xffffffffffffffff", 0, 64, UINT64_MAX, true},
  };
  for (const Case& c : kCases) {
    Result<uint64_t> got = ParseUint(c.text, c.base, c.bits);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  // 2^63 is one above INT64_MAX: it must fit here although the signed parser refuses the same
  // text.
  EXPECT_EQ(ParseUint64("9223372036854775808").value(), uint64_t{1} << 63);
}

TEST(ParseNumbersTest, ErrorTexts) {
  // The 64-bit shorthand reports the name ParseInt, not its own.
  EXPECT_EQ(ParseInt64("x").error().message(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_EQ(ParseInt64("99999999999999999999").error().message(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
  EXPECT_EQ(ParseUint64("-1").error().message(),
            "strconv.ParseUint: parsing \"-1\": invalid syntax");
  // A base or bit size that is not allowed gets its own text naming the offending number, though
  // the input "1" is well formed.
  EXPECT_EQ(ParseInt("1", 1, 64).error().message(),
            "strconv.ParseInt: parsing \"1\": invalid base 1");
  EXPECT_EQ(ParseInt("1", 10, 65).error().message(),
            "strconv.ParseInt: parsing \"1\": invalid bit size 65");
  EXPECT_EQ(ParseFloat64("1e400").error().message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  // The input holds a real tab; the message must show it quoted, as a backslash and a "t".
  EXPECT_EQ(ParseFloat64("a\tb").error().message(),
            "strconv.ParseFloat: parsing \"a\\tb\": invalid syntax");
  EXPECT_EQ(ParseBool("yes").error().message(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_TRUE(Is(ParseBool("yes").error(), ErrSyntax));
  EXPECT_EQ(ErrSyntax.message(), "invalid syntax");
  EXPECT_EQ(ErrRange.message(), "value out of range");
}

// The finest rows sit around half the smallest subnormal, about 2.47032822920623272e-324. The
// decimal with digits ending in 28 is just above and rounds up to 5e-324, the one ending in 27 is
// just below and gives 0, and 0x1p-1075 is exactly half, a tie that goes to even, so 0. A zero
// mantissa stays 0 however large its exponent. In hexadecimal, 0x1.8p1 is 1.5 * 2 = 3.
TEST(ParseFloat64Test, Accepts) {
  struct Case {
    const char* text;
    double want;
  };
  const Case kCases[] = {
      {"1", 1},
      {"+1", 1},
      {"-1", -1},
      {"1.5", 1.5},
      {".5", 0.5},
      {"1.", 1},
      {"007", 7},
      {"1e3", 1000},
      {"1E3", 1000},
      {"1e+3", 1000},
      {"1e-3", 0.001},
      {"0.1", 0.1},
      {"1_000.5", 1000.5},
      {"1e1_0", 1e10},
      {"0x1p-2", 0.25},
      {"0x1.8p1", 3},
      {"0X1P4", 16},
      {"-0x.8p1", -1},
      {"1.7976931348623157e308", DBL_MAX},
      {"4.9e-324", 5e-324},
      {"2.2250738585072014e-308", DBL_MIN},
      {"0.000000000000000000000000000001e30", 1},
      {"100000000000000000000000000000000e-340", 1e-308},
      {"1e-310", 1e-310},
      {"0x1p-1074", 5e-324},
      {"2.4703282292062328e-324", 5e-324},
      {"2.4703282292062327e-324", 0},
      {"0x1p-1075", 0},
      {"1e-400", 0},
      {"0e99999999999999999999", 0},
      {"inf", kInf},
      {"+Inf", kInf},
      {"-infinity", -kInf},
      {"INFINITY", kInf},
  };
  for (const Case& c : kCases) {
    Result<double> got = ParseFloat64(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The table's == treats -0 and 0 as equal and NaN as unequal to itself, so these cases need
  // signbit and isnan. -1e-400 must keep its sign when it underflows.
  EXPECT_TRUE(std::signbit(ParseFloat64("-0").value()));
  EXPECT_TRUE(std::signbit(ParseFloat64("-1e-400").value()));
  EXPECT_TRUE(std::isnan(ParseFloat64("nan").value()));
  EXPECT_TRUE(std::isnan(ParseFloat64("NaN").value()));
}

// 0x1.fffffffffffff8p1023 lies exactly halfway between DBL_MAX and 2^1024; the tie rounds up, so
// it is out of range. 0x0.0001p1040 is 2^-16 * 2^1040 = 2^1024, so leading zeros do not hide an
// overflow. 0x1e3 is a syntax error because "e" is a hex digit there and the "p" exponent is
// missing.
TEST(ParseFloat64Test, Refuses) {
  struct Case {
    const char* text;
    bool range;  // otherwise a syntax error
  };
  const Case kCases[] = {
      {"", false},
      {"+", false},
      {"-", false},
      {".", false},
      {"1e", false},
      {"1e+", false},
      {"e1", false},
      {"1.5.", false},
      {"1..5", false},
      {" 1", false},
      {"1 ", false},
      {"1,5", false},
      {"0x", false},
      {"0x1.8", false},
      {"0xp1", false},
      {"0x1e3", false},
      {"infin", false},
      {"+nan", false},
      {"nanx", false},
      {"1__0", false},
      {"_1", false},
      {"1_", false},
      {"1_.5", false},
      {"1f", false},
      {"1e400", true},
      {"-1e400", true},
      {"1.8e308", true},
      {"0x1p1024", true},
      {"1e99999999999999999999", true},
      {"0x1.fffffffffffff8p1023", true},
      {"0x0.0001p1040", true},
  };
  for (const Case& c : kCases) {
    Result<double> got = ParseFloat64(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_TRUE(Is(got.error(), c.range ? ErrRange : ErrSyntax))
        << c.text << ": " << got.error().message();
  }
}

TEST(ParseBoolTest, Table) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The fallback is the opposite of the expected value, so a failed parse cannot pass as a
    // match.
    EXPECT_EQ(ParseBool(t).value_or(false), true) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f).value_or(true), false) << f;
  }
  // Case is not folded: "tRUE" is refused though "TRUE" and "true" pass.
  for (const char* bad : {"", "yes", "tRUE", "1 ", "2", "on"}) {
    EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
  }
}

TEST(CheckedArithmeticTest, DetectsOverflow) {
  EXPECT_EQ(CheckedAdd(INT64_MAX - 1, 1), INT64_MAX);
  EXPECT_EQ(CheckedAdd(INT64_MAX, 1), std::nullopt);
  EXPECT_EQ(CheckedSub(INT64_MIN, 1), std::nullopt);
  // -1 - (2^63 - 1) is exactly -2^63, the lowest value, so it must not count as overflow.
  EXPECT_EQ(CheckedSub(-1, INT64_MAX), INT64_MIN);
  // The product would be 2^63, one more than INT64_MAX.
  EXPECT_EQ(CheckedMul(INT64_MIN, -1), std::nullopt);
  // 3037000499 is the largest integer whose square fits in int64_t.
  EXPECT_EQ(CheckedMul(3037000499, 3037000499), 9223372030926249001);
  EXPECT_EQ(CheckedAddUnsigned(UINT64_MAX, 1), std::nullopt);
  // The product is 2^64, one past UINT64_MAX; halving one factor on the next line gives 2^63,
  // which fits.
  EXPECT_EQ(CheckedMulUnsigned(uint64_t{1} << 32, uint64_t{1} << 32), std::nullopt);
  EXPECT_EQ(CheckedMulUnsigned(uint64_t{1} << 31, uint64_t{1} << 32), uint64_t{1} << 63);
}

}  // namespace
}  // namespace skelmir::base
