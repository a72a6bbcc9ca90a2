/*
 * Checks the hashing functions against fixed digests, and then against each other: the incremental
 * hasher must agree with the one-shot call, and the hex form with the raw bytes. Inputs are chosen
 * around SHA-256's 64-byte block and around embedded zero bytes, where length mistakes would show.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace skelmir::base {
namespace {

std::string Hex(const Sha256Digest& d) { return HexEncode(std::span<const uint8_t>(d)); }

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // The 56-byte message needs a second block: with one padding byte and the 8-byte length it comes
  // to 65 bytes, one more than a block holds.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Printing at most 20 characters keeps the million-byte input out of a failure message.
    EXPECT_EQ(Sha256Hex(c.input), c.hex) << c.input.substr(0, 20);
    EXPECT_EQ(Hex(Sha256(c.input)), c.hex);
  }
}

TEST(Sha256Test, IncrementalMatchesOneShotAndResets) {
  // The explicit length of 3 keeps the zero byte, giving 3 + 300 + 4 = 307 bytes in all.
  std::string message = std::string("a\0b", 3) + std::string(300, 'x') + "tail";
  Sha256Hasher hasher;
  // Uneven pieces, including an empty one, across the 64-byte block size.
  size_t pos = 0;
  // The 1 and 63 fill one block between them, 64 is a whole block, 65 leaves one byte over and 7
  // adds to it. That makes 200 bytes, so 107 remain for the last call.
  for (size_t step : {0, 1, 63, 64, 65, 7}) {
    hasher.Update(std::string_view(message).substr(pos, step));
    pos += step;
  }
  hasher.Update(std::string_view(message).substr(pos));
  EXPECT_EQ(hasher.Finish(), Sha256(message));
  // After Finish the hasher starts a new message.
  hasher.Update("abc");
  EXPECT_EQ(Hex(hasher.Finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(DigestBytes(Sha256("abc")).size(), 32u);
  EXPECT_EQ(HexEncode(DigestBytes(Sha256("abc"))), Sha256Hex("abc"));
}

TEST(HmacSha256Test, KnownVectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.hex) << c.data;
}

TEST(ConstantTimeEqualTest, ComparesBytesAndLengths) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  // The difference sits in the last byte, so a comparison that stopped short would miss it.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  // A C-string comparison would stop at the zero byte and call these equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace skelmir::base
