/*
 * Fills buffers from a cryptographic, a failing or a reproducible source, and turns random bytes
 * into identifiers and tokens. The helpers draw through RandomBytes, encode the result, and pass
 * on a source's error instead of encoding. The two test sources advance their state under a mutex.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"

namespace skelmir::base {

Status SystemRandom::Fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t chunk = out.size() - done;
    // RAND_bytes takes an int length, so larger buffers are filled in pieces.
    if (chunk > INT_MAX) chunk = INT_MAX;
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return Fail("cryptographic random source failed");
    }
    done += chunk;
  }
  return Ok();
}

SystemRandom& SystemRandom::Instance() {
  static SystemRandom instance;
  return instance;
}

Status FailingRandom::Fill(std::span<uint8_t> out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (remaining_ <= 0) return Fail(ErrRandomFailed);
  // Counted per call, not per byte, so an empty buffer uses up a success too.
  --remaining_;
  // Distinct, recognisable bytes for the calls that succeed.
  for (uint8_t& b : out) b = static_cast<uint8_t>(counter_++);
  return Ok();
}

Status DeterministicRandom::Fill(std::span<uint8_t> out) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t done = 0;
  while (done < out.size()) {
    if (pending_.empty()) {
      char block[16];
      std::memcpy(block, &seed_, 8);
      std::memcpy(block + 8, &block_, 8);
      ++block_;
      // A block yields 32 bytes, and what a call leaves over stays in pending_, so fills of 10 and
      // 22 bytes read the same stream as one of 32.
      pending_ = DigestBytes(Sha256(std::string_view(block, sizeof(block))));
    }
    size_t n = std::min(pending_.size(), out.size() - done);
    std::memcpy(out.data() + done, pending_.data(), n);
    pending_.erase(0, n);
    done += n;
  }
  return Ok();
}

Result<std::string> RandomBytes(RandomSource& source, size_t n) {
  std::string out(n, '\0');
  auto status = source.Fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!status) return Fail(status.error());
  return out;
}

Result<std::string> RandomBase64Url(RandomSource& source, size_t n) {
  auto bytes = RandomBytes(source, n);
  if (!bytes) return Fail(bytes.error());
  return Base64UrlEncode(*bytes);
}

// 18 is a multiple of 3, so base64 needs no padding: 18 / 3 * 4 = 24 characters.
Result<std::string> NewIdentifier(RandomSource& source) { return RandomBase64Url(source, 18); }

Result<std::string> NewToken32(RandomSource& source) { return RandomBase64Url(source, 32); }

Result<std::string> NewHexToken32(RandomSource& source) {
  auto bytes = RandomBytes(source, 32);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

}  // namespace skelmir::base
