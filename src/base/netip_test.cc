/*
 * Checks the address, prefix and host/port parsers against fixed text, covering accepted forms,
 * refused forms and exact error messages. Accepted addresses are printed again, so parsing and
 * String are tested together. Error wording is compared in full, so a change to a message in the
 * parsers must be matched here.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

namespace skelmir::base {
namespace {

// The printed form may differ from the input: hex digits become lower case and the first of two
// equal zero runs is shortened. "::102:304" stays in hex since its bytes 10 and 11 are zero, which
// makes it no mapped address.
TEST(IpAddrTest, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::1", "::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::102:304", "::102:304"},
      {"010.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"256.0.0.1", nullptr},
      {"fe80::1%", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    // The table's strings outlive each call, so the views made from them stay valid.
    auto ip = IpAddr::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.out);
  }
}

TEST(IpAddrTest, UnmapAndPrefixes) {
  auto mapped = *IpAddr::Parse("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_EQ(mapped.Unmap(), *IpAddr::Parse("10.0.0.1"));
  auto v4 = *IpPrefix::Parse("10.9.8.7/8");
  EXPECT_EQ(v4.Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(v4.Masked().Contains(mapped.Unmap()));
  EXPECT_FALSE(v4.Contains(mapped));  // families differ until unmapped
  EXPECT_FALSE(v4.Contains(*IpAddr::Parse("11.0.0.1")));
  auto v6 = *IpPrefix::Parse("2001:db8::ff/32");
  EXPECT_EQ(v6.Masked().String(), "2001:db8::/32");
  // The third group differs, but a /32 covers just the first two.
  EXPECT_TRUE(v6.Contains(*IpAddr::Parse("2001:db8:1::2")));
  EXPECT_FALSE(v6.Contains(*IpAddr::Parse("2001:db8::1%eth0")));
  for (const char* bad :
       {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "fe80::1%x/64", "x/8", "10.0.0.0/08"}) {
    EXPECT_FALSE(IpPrefix::Parse(bad).has_value()) << bad;
  }
  // A length that is well formed but too wide gets a different message from one that is badly
  // written.
  const std::pair<const char*, const char*> kErrors[] = {
      {"10.0.0.0/33", R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {"::/1000", R"(netip.ParsePrefix("::/1000"): prefix length out of range)"},
      {"10.0.0.0/08", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"10.0.0.0/", R"(netip.ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"10.0.0.0/+8", R"(netip.ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
  };
  for (const auto& [in, want] : kErrors) {
    auto p = IpPrefix::Parse(in);
    ASSERT_FALSE(p.has_value()) << in;
    EXPECT_EQ(p.error().message(), want);
  }
}

TEST(SplitHostPortTest, Forms) {
  auto a = SplitHostPort("10.0.0.1:443");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first, "10.0.0.1");
  EXPECT_EQ(a->second, "443");
  auto b = SplitHostPort("[::ffff:10.0.0.1]:80");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->first, "::ffff:10.0.0.1");
  // "::1:80" is refused because an IPv6 host needs brackets to set its colons apart from the
  // port's.
  for (const char* bad : {"10.0.0.1", "::1:80", "[::1]", "[::1]x:80", "[::1:80"}) {
    EXPECT_FALSE(SplitHostPort(bad).has_value()) << bad;
  }
  // The empty input comes first as the one whose message carries no "address ..." part.
  const std::pair<const char*, const char*> kErrors[] = {
      {"", "missing port in address"},
      {"a]:80", "address a]:80: unexpected ']' in address"},
      {"a[:80", "address a[:80: unexpected '[' in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
  };
  for (const auto& [in, want] : kErrors) {
    auto r = SplitHostPort(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace
}  // namespace skelmir::base
