// Checking P-256 public keys in their uncompressed form (0x04 || X || Y).
#ifndef SKELMIR_BASE_P256_POINT_H_
#define SKELMIR_BASE_P256_POINT_H_

#include <string_view>

namespace skelmir::base {

inline constexpr size_t kP256PointSize = 65;

// True when `point` is exactly 65 bytes, begins with 0x04 and names a point
// on the P-256 curve (not the point at infinity). Thread-safe.
bool IsP256PublicPoint(std::string_view point);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_P256_POINT_H_
