// Sources of random bytes, and the identifiers and tokens made from them.
//
// Services that need randomness take a RandomSource& so tests can make it
// fail or make it reproducible. SystemRandom is the real source.
#ifndef SKELMIR_BASE_RANDOM_H_
#define SKELMIR_BASE_RANDOM_H_

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"

namespace skelmir::base {

// Fills buffers with random bytes. Fill either fills all of `out` and
// returns Ok, or returns an error (a short read is an error). Every
// implementation here is thread-safe.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Status Fill(std::span<uint8_t> out) = 0;
};

// The operating system's cryptographic randomness, through OpenSSL's
// RAND_bytes. Failure: "cryptographic random source failed".
class SystemRandom final : public RandomSource {
 public:
  Status Fill(std::span<uint8_t> out) override;
  // A process-wide instance (stateless, so sharing it is free).
  static SystemRandom& Instance();
};

// For tests: succeeds for the first `successes` calls, then every later
// call fails with `ErrRandomFailed` ("random source failed").
class FailingRandom final : public RandomSource {
 public:
  explicit FailingRandom(int successes = 0) : remaining_(successes) {}
  Status Fill(std::span<uint8_t> out) override;

 private:
  std::mutex mu_;
  int remaining_;
  uint64_t counter_ = 0;
};

// The error FailingRandom returns.
inline const Error ErrRandomFailed = Error::New("random source failed");

// For tests: a reproducible byte stream determined by `seed` (SHA-256 of the
// seed and a block counter). Two sources with the same seed give the same
// bytes for the same sequence of Fill sizes.
class DeterministicRandom final : public RandomSource {
 public:
  explicit DeterministicRandom(uint64_t seed) : seed_(seed) {}
  Status Fill(std::span<uint8_t> out) override;

 private:
  std::mutex mu_;
  uint64_t seed_;
  uint64_t block_ = 0;
  std::string pending_;  // unread bytes of the current block
};

// Exactly `n` random bytes from `source`; the source's error unchanged.
Result<std::string> RandomBytes(RandomSource& source, size_t n);

// `n` random bytes written as unpadded base64url.
Result<std::string> RandomBase64Url(RandomSource& source, size_t n);

// A generated identifier: 18 random bytes as 24 unpadded base64url
// characters. The source's error is returned unchanged (callers wrap it in
// their own "secure randomness unavailable" text).
Result<std::string> NewIdentifier(RandomSource& source);

// A token: 32 random bytes as 43 unpadded base64url characters (sessions,
// invitations, one-time passwords).
Result<std::string> NewToken32(RandomSource& source);

// A token: 32 random bytes as 64 lowercase hexadecimal digits (the secret
// part of source credentials and enrollment tokens).
Result<std::string> NewHexToken32(RandomSource& source);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_RANDOM_H_
