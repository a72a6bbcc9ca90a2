// Hashing and message authentication over OpenSSL's EVP interface.
//
// Byte strings are passed as std::string_view (any bytes, not only text).
// Every function here is thread-safe; a Sha256Hasher object is not (use one
// per thread).
#ifndef SKELMIR_BASE_CRYPTO_H_
#define SKELMIR_BASE_CRYPTO_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace skelmir::base {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// The SHA-256 digest of `data`.
Sha256Digest Sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// The digest's 32 bytes as a string (for BLOB columns and comparisons).
std::string DigestBytes(const Sha256Digest& digest);

// Incremental SHA-256: Update any number of times, then Finish once.
// After Finish the hasher is reset and may be reused for a new message.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  void* ctx_;  // EVP_MD_CTX*
};

// HMAC-SHA-256 of `data` under `key` (a key of any length, including empty).
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// True when `a` and `b` hold the same bytes. The time taken depends only on
// the lengths, never on where the contents differ (use it for secrets).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_CRYPTO_H_
