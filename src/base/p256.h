// P-256 (secp256r1) keys: private keys as raw 32-byte big-endian scalars, the
// form in which Web Push keys are stored, and public keys as uncompressed
// points (0x04 || X || Y). Built on OpenSSL; thread-safe.
#ifndef SKELMIR_BASE_P256_H_
#define SKELMIR_BASE_P256_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace skelmir::base {

inline constexpr size_t kP256ScalarSize = 32;
inline constexpr size_t kP256PointSize = 65;

// True when `scalar` is exactly 32 bytes forming a valid private key: not
// zero and less than the group order (the public point can be derived).
bool IsP256PrivateScalar(std::string_view scalar);

// A new private key from the system's cryptographic random source, as 32
// bytes. Fails with "generate P-256 key" (no cause) when OpenSSL does.
Result<std::string> GenerateP256PrivateScalar();

// The uncompressed public point (65 bytes, 0x04 || X || Y) of a valid
// private scalar; "invalid P-256 private key" otherwise.
Result<std::string> P256PublicPoint(std::string_view scalar);

// True when `point` is exactly 65 bytes, begins with 0x04 and names a point
// on the P-256 curve (not the point at infinity).
bool IsP256PublicPoint(std::string_view point);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_P256_H_
