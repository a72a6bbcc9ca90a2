/*
 * Exercises the random sources through RandomBytes and the identifier and token makers, which take
 * the source as an argument. The system source can only be checked for shape and difference, the
 * seeded one for exact repetition, and the failing one for how its error reaches the caller.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/encoding.h"

namespace skelmir::base {
namespace {

TEST(RandomTest, SystemRandomFillsAndDiffers) {
  auto a = RandomBytes(SystemRandom::Instance(), 32);
  auto b = RandomBytes(SystemRandom::Instance(), 32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two equal 32-byte draws would have a chance of 1 in 2^256, so this does not flake.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(RandomBytes(SystemRandom::Instance(), 0).has_value());
}

TEST(RandomTest, IdentifierAndTokenShapes) {
  SystemRandom random;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = NewIdentifier(random);
    ASSERT_TRUE(id.has_value());
    // 18 bytes are 144 bits, which is exactly 24 characters of 6 bits.
    EXPECT_EQ(id->size(), 24u);
    EXPECT_TRUE(IsBase64UrlAlphabet(*id)) << *id;
    EXPECT_EQ(Base64UrlDecode(*id).value().size(), 18u);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);

  auto token = NewToken32(random);
  ASSERT_TRUE(token.has_value());
  // 256 bits need 43 characters of 6 bits, without padding.
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(Base64UrlDecode(*token).value().size(), 32u);

  auto hex = NewHexToken32(random);
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(hex->size(), 64u);
  EXPECT_TRUE(IsLowerHex(*hex));
}

TEST(RandomTest, DeterministicSourceRepeatsPerSeed) {
  DeterministicRandom a(7), b(7), c(8);
  // The same sequence of reads gives the same bytes, across block boundaries.
  for (size_t n : {5, 40, 18, 100}) {
    auto x = RandomBytes(a, n);
    auto y = RandomBytes(b, n);
    ASSERT_TRUE(x.has_value() && y.has_value());
    EXPECT_EQ(*x, *y);
  }
  // The loop has already drawn 163 bytes from a, so a new source puts both sides at their start
  // and only the seed differs.
  DeterministicRandom fresh(7);
  EXPECT_NE(*NewIdentifier(fresh), *NewIdentifier(c));
  DeterministicRandom d1(3), d2(3);
  // Reading 10 then 10 equals reading 20 at once: the stream is continuous.
  std::string first = *RandomBytes(d1, 10);
  std::string second = *RandomBytes(d1, 10);
  EXPECT_EQ(first + second, *RandomBytes(d2, 20));
}

TEST(RandomTest, FailingSourceFailsAfterItsSuccesses) {
  FailingRandom never;
  auto id = NewIdentifier(never);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(Is(id.error(), ErrRandomFailed));
  EXPECT_EQ(id.error().message(), "random source failed");

  FailingRandom once(1);
  // Uses up the single allowed success, so the next call must fail.
  EXPECT_TRUE(NewToken32(once).has_value());
  auto second = NewHexToken32(once);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrRandomFailed));
}

}  // namespace
}  // namespace skelmir::base
