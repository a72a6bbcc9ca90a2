/*
 * Tests the scalar range at both ends and the path from a fresh key to its public point, with the
 * curve's generator as a known answer.
 */
#include "base/p256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace skelmir::base {
namespace {

// The order n of the P-256 group.
const char kOrderHex[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TEST(P256Test, ScalarBounds) {
  std::string order = *HexDecode(kOrderHex);
  std::string below = order;
  // The order ends in 0x51, so this takes one from the whole number without a borrow.
  below.back() = static_cast<char>(below.back() - 1);
  std::string one(32, '\0');
  one.back() = 1;
  EXPECT_TRUE(IsP256PrivateScalar(one));
  EXPECT_TRUE(IsP256PrivateScalar(below));
  EXPECT_FALSE(IsP256PrivateScalar(order));
  EXPECT_FALSE(IsP256PrivateScalar(std::string(32, '\xff')));
  EXPECT_FALSE(IsP256PrivateScalar(std::string(32, '\0')));
  // The length alone must fail this: read as a number, 31 bytes of 0x01 would lie within range.
  EXPECT_FALSE(IsP256PrivateScalar(std::string(31, '\x01')));
  EXPECT_FALSE(IsP256PrivateScalar(std::string(33, '\x01')));
}

TEST(P256Test, GeneratedKeyHasPublicPoint) {
  auto a = GenerateP256PrivateScalar();
  auto b = GenerateP256PrivateScalar();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto point = P256PublicPoint(*a);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->size(), 65u);
  EXPECT_EQ((*point)[0], '\x04');
  // The generator point is the public key of the scalar 1.
  std::string one(32, '\0');
  one.back() = 1;
  // Byte 0 is the 0x04 prefix; the 32 bytes after it are X.
  EXPECT_EQ(HexEncode(P256PublicPoint(one)->substr(1, 32)),
            "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
}

}  // namespace
}  // namespace skelmir::base
