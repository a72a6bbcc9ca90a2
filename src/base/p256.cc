/*
 * Turns raw scalars into P-256 public points through OpenSSL and checks keys handed in as bytes.
 * DerivePoint is the centre: a scalar counts as valid when a point can be derived from it, so the
 * scalar check, key generation and public-point export apply the same range rule. The curve group
 * is built anew for a call and released on return, so calls share no state here.
 */
#include "base/p256.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace skelmir::base {
namespace {

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
// Wipes the number before freeing it, since these hold private scalars.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

GroupPtr NewGroup() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// The public point of `scalar`, or null when it is not a valid private key.
PointPtr DerivePoint(const EC_GROUP* group, std::string_view scalar) {
  // A failed NewGroup arrives here as null, so callers can pass its result on untested.
  if (group == nullptr || scalar.size() != kP256ScalarSize) return nullptr;
  BnPtr d(BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()),
                    static_cast<int>(scalar.size()), nullptr));
  if (!d || BN_is_zero(d.get())) return nullptr;
  // Borrowed from the group, so it is not freed here.
  const BIGNUM* order = EC_GROUP_get0_order(group);
  // Valid scalars run from 1 to order - 1; zero would give the point at infinity, and order + 1
  // the same point as 1.
  if (order == nullptr || BN_cmp(d.get(), order) >= 0) return nullptr;
  PointPtr point(EC_POINT_new(group));
  // With both point arguments null, this computes d times the curve's generator.
  if (!point || EC_POINT_mul(group, point.get(), d.get(), nullptr, nullptr, nullptr) != 1) {
    return nullptr;
  }
  return point;
}

}  // namespace

bool IsP256PrivateScalar(std::string_view scalar) {
  GroupPtr group = NewGroup();
  return DerivePoint(group.get(), scalar) != nullptr;
}

Result<std::string> GenerateP256PrivateScalar() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return Fail("generate P-256 key");
  // Must start null: OpenSSL then allocates the number and the caller owns it, which is why d
  // takes it over below.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), "priv", &raw) != 1 || raw == nullptr) {
    return Fail("generate P-256 key");
  }
  BnPtr d(raw);
  std::string out(kP256ScalarSize, '\0');
  // Pads with zeros on the left, so a scalar with leading zero bytes still fills 32 bytes.
  if (BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(out.data()),
                   static_cast<int>(out.size())) != static_cast<int>(kP256ScalarSize)) {
    return Fail("generate P-256 key");
  }
  if (!IsP256PrivateScalar(out)) return Fail("generate P-256 key");
  return out;
}

Result<std::string> P256PublicPoint(std::string_view scalar) {
  GroupPtr group = NewGroup();
  PointPtr point = DerivePoint(group.get(), scalar);
  if (!point) return Fail("invalid P-256 private key");
  std::string out(65, '\0');
  // Returns the bytes written, or 0 on error; success is 1 + 32 + 32 = 65.
  size_t n = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                reinterpret_cast<unsigned char*>(out.data()), out.size(), nullptr);
  if (n != out.size()) return Fail("invalid P-256 private key");
  return out;
}

bool IsP256PublicPoint(std::string_view point) {
  // The length test comes first, so point[0] is not read from an empty view.
  if (point.size() != kP256PointSize || static_cast<unsigned char>(point[0]) != 0x04) return false;
  GroupPtr group = NewGroup();
  if (!group) return false;
  PointPtr p(EC_POINT_new(group.get()));
  if (!p) return false;
  if (EC_POINT_oct2point(group.get(), p.get(), reinterpret_cast<const unsigned char*>(point.data()),
                         point.size(), nullptr) != 1) {
    return false;
  }
  return EC_POINT_is_at_infinity(group.get(), p.get()) == 0 &&
         EC_POINT_is_on_curve(group.get(), p.get(), nullptr) == 1;
}

}  // namespace skelmir::base
