/*
 * Wraps OpenSSL's SHA-256, HMAC and constant-time comparison behind fixed-size arrays and strings.
 * Hashing works either in one call or piece by piece through an EVP context that the hasher owns.
 * A failed OpenSSL call ends the process, so callers have no error to handle.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "base/encoding.h"

namespace skelmir::base {
namespace {

// OpenSSL reports failure of these calls only on allocation failure or a
// broken library; there is no sensible way to continue with a wrong digest.
void Check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out;
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr));
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256Digest digest = Sha256(data);
  return HexEncode(std::span<const uint8_t>(digest));
}

std::string DigestBytes(const Sha256Digest& digest) {
  // Passing the size keeps zero bytes, at which a C-string constructor would stop.
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  // Tested here rather than through Check() because this call reports failure with a null pointer,
  // not a status.
  if (ctx_ == nullptr) std::abort();
  Check(EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr));
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::Update(std::string_view data) {
  Check(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()));
}

Sha256Digest Sha256Hasher::Finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Sha256Digest out;
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(ctx, out.data(), &len));
  // A finalized context accepts no more data until it is initialized again, so this makes the next
  // Update() start a new message.
  Check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr));
  return out;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest out;
  unsigned int len = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr) {
    std::abort();
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Views of length zero may hold null pointers, so they are settled before the memory comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace skelmir::base
