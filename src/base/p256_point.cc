/*
 * Decides whether a byte string names a P-256 public key by letting OpenSSL decode it and testing
 * the resulting point.
 */
#include "base/p256_point.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace skelmir::base {

bool IsP256PublicPoint(std::string_view point) {
  // The prefix test turns away hybrid encodings, which are also 65 bytes long but start with 0x06
  // or 0x07.
  if (point.size() != kP256PointSize || static_cast<unsigned char>(point[0]) != 0x04) return false;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  if (!group) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
  if (!p) return false;
  if (EC_POINT_oct2point(group.get(), p.get(), reinterpret_cast<const unsigned char*>(point.data()),
                         point.size(), nullptr) != 1) {
    return false;
  }
  return EC_POINT_is_at_infinity(group.get(), p.get()) == 0 &&
         EC_POINT_is_on_curve(group.get(), p.get(), nullptr) == 1;
}

}  // namespace skelmir::base
