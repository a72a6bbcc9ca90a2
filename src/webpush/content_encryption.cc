/*
 * Encrypts one push payload into a self-contained aes128gcm body and signs messages with ES256 in
 * raw form. Encrypt draws a scalar and a salt for EncryptWithMaterial, whose output depends on its
 * arguments alone: it agrees on a secret with the subscriber's point, runs two extract-and-expand
 * rounds through HkdfExtract and HkdfExpand, and seals the payload with AES-128-GCM. MakeKey
 * builds the OpenSSL keys for both the agreement and the signature. Working state is local to each
 * call.
 */
#include "webpush/content_encryption.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>
#include <span>

#include "base/crypto.h"
#include "base/p256.h"

namespace skelmir::webpush {
namespace {

constexpr size_t kPayloadMax = 2048;
constexpr size_t kAuthSize = 16;
constexpr size_t kSaltSize = 16;
// The largest payload gives 2048 + 1 + 16 = 2065 bytes of ciphertext and tag, so one record always
// holds it.
constexpr uint32_t kRecordSize = 4096;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
// BN_clear_free wipes the number before releasing it, since it holds a private scalar.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// An EVP key from a private scalar (with its public point) or, when `scalar`
// is empty, from a public point alone. Null on any failure.
PkeyPtr MakeKey(std::string_view scalar, std::string_view point) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  // Declared outside the branch because the builder keeps a reference to the number until
  // OSSL_PARAM_BLD_to_param has run.
  std::unique_ptr<BIGNUM, BnFree> priv;
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return nullptr;
  }
  if (!scalar.empty()) {
    priv.reset(BN_bin2bn(Bytes(scalar), static_cast<int>(scalar.size()), nullptr));
    if (!priv || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1) {
      return nullptr;
    }
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  int selection = scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR;
  if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) return nullptr;
  return PkeyPtr(key);
}

// The order matters: the first byte of p256dh is read only once its length is known. This tests
// shape alone; EncryptWithMaterial checks the point itself.
bool ValidInputs(std::string_view payload, const SubscriberKeys& keys) {
  return !payload.empty() && payload.size() <= kPayloadMax &&
         keys.p256dh.size() == base::kP256PointSize &&
         static_cast<uint8_t>(keys.p256dh[0]) == 0x04 && keys.auth.size() == kAuthSize;
}

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace

std::string HkdfExtract(std::string_view salt, std::string_view input) {
  return base::DigestBytes(base::HmacSha256(salt, input));
}

std::string HkdfExpand(std::string_view key, std::string_view info, size_t length) {
  std::string out;
  std::string previous;
  // Each block is the HMAC of the previous block (empty at first), `info` and a one-byte counter,
  // hence the limit of 255 blocks. A length of 40 takes two rounds, 64 bytes cut to 40; a length
  // of 0 takes none.
  for (unsigned i = 1; out.size() < length; ++i) {
    std::string block = previous;
    block.append(info);
    block.push_back(static_cast<char>(i));
    previous = base::DigestBytes(base::HmacSha256(key, block));
    out.append(previous);
  }
  out.resize(length);
  return out;
}

// The content key and nonce follow from the keys, scalar and salt, not from the payload. Callers
// must not repeat a scalar and salt for another payload to the same subscriber: GCM does not
// survive a reused key and nonce.
base::Result<std::string> EncryptWithMaterial(std::string_view payload, const SubscriberKeys& keys,
                                              std::string_view ephemeral_scalar,
                                              std::string_view salt) {
  if (!ValidInputs(payload, keys) || ephemeral_scalar.empty() || salt.size() != kSaltSize) {
    return base::Fail("web push subscription keys are invalid");
  }
  if (!base::IsP256PublicPoint(keys.p256dh)) {
    return base::Fail("web push subscription public key is invalid");
  }
  PkeyPtr peer = MakeKey("", keys.p256dh);
  if (!peer) return base::Fail("web push subscription public key is invalid");

  auto as_public = base::P256PublicPoint(ephemeral_scalar);
  if (!as_public) return base::Fail("derive web push content key");
  PkeyPtr own = MakeKey(ephemeral_scalar, *as_public);
  if (!own) return base::Fail("derive web push content key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> dctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::string secret(32, '\0');
  // Buffer size on entry, bytes written on return. A P-256 shared secret is a 32-byte x
  // coordinate; any other length is refused.
  size_t secret_len = secret.size();
  if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &secret_len) != 1 ||
      secret_len != secret.size()) {
    return base::Fail("derive web push content key");
  }

  std::string prk_key = HkdfExtract(keys.auth, secret);
  // The zero byte ending each label is part of the input, so the length is explicit: 13 characters
  // plus the zero make 14. The receiver's point precedes the sender's; swapped, the browser would
  // derive a different key.
  std::string key_info = Cat({std::string_view("WebPush: info\0", 14), keys.p256dh, *as_public});
  std::string ikm = HkdfExpand(prk_key, key_info, 32);
  std::string prk = HkdfExtract(salt, ikm);
  std::string cek = HkdfExpand(prk, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
  // Twelve bytes is the GCM default nonce length, so the cipher needs no extra setup. The nonce is
  // used as derived because the message has a single record, number 0.
  std::string nonce = HkdfExpand(prk, std::string_view("Content-Encoding: nonce\0", 24), 12);

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cctx(EVP_CIPHER_CTX_new());
  if (!cctx) return base::Fail("create web push cipher");
  if (EVP_EncryptInit_ex(cctx.get(), EVP_aes_128_gcm(), nullptr, Bytes(cek), Bytes(nonce)) != 1) {
    return base::Fail("create web push authenticated cipher");
  }
  // The byte 2 marks the last record; the receiver strips it after decryption.
  std::string plain = Cat({payload, std::string_view("\x02", 1)});

  std::string body;
  // The header takes 16 + 4 + 1 + 65 = 86 bytes, so a 5-byte payload makes a body of 86 + 6 + 16 =
  // 108.
  body.reserve(86 + plain.size() + 16);
  body.append(salt);
  // Big-endian: 4096 is written as 00 00 10 00 in hexadecimal.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>(kRecordSize >> shift));
  body.push_back(static_cast<char>(base::kP256PointSize));
  body.append(*as_public);
  size_t header_size = body.size();
  body.resize(header_size + plain.size() + 16);
  auto* out = reinterpret_cast<unsigned char*>(body.data() + header_size);
  int n = 0;
  int tail = 0;
  // The tag exists only after the final call, so these three calls must stay in order. It lands
  // right behind the ciphertext.
  if (EVP_EncryptUpdate(cctx.get(), out, &n, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(cctx.get(), out + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + n + tail) != 1) {
    return base::Fail("create web push authenticated cipher");
  }
  return body;
}

base::Result<std::string> Encrypt(std::string_view payload, const SubscriberKeys& keys,
                                  base::RandomSource& random) {
  // Checked before drawing, so bad input uses up no random bytes.
  if (!ValidInputs(payload, keys)) return base::Fail("web push subscription keys are invalid");
  // A scalar drawn from the source is valid with overwhelming probability;
  // a few draws bound the loop.
  std::string scalar;
  for (int attempt = 0; attempt < 8 && scalar.empty(); ++attempt) {
    auto drawn = base::RandomBytes(random, base::kP256ScalarSize);
    if (!drawn) return base::Fail("generate web push content key");
    if (base::IsP256PrivateScalar(*drawn)) scalar = std::move(*drawn);
  }
  if (scalar.empty()) return base::Fail("generate web push content key");
  auto salt = base::RandomBytes(random, kSaltSize);
  if (!salt) return base::Fail("generate web push salt");
  return EncryptWithMaterial(payload, keys, scalar, *salt);
}

base::Result<std::string> SignEs256(std::string_view scalar, std::string_view message) {
  auto point = base::P256PublicPoint(scalar);
  if (!point) return base::Fail("sign VAPID token");
  PkeyPtr key = MakeKey(scalar, *point);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return base::Fail("sign VAPID token");
  }
  size_t der_len = 0;
  // Without an output buffer this call only reports an upper bound. The second call sets der_len
  // to the real length, which may be smaller, so the parser gets der_len and not der.size().
  if (EVP_DigestSign(md.get(), nullptr, &der_len, Bytes(message), message.size()) != 1) {
    return base::Fail("sign VAPID token");
  }
  std::string der(der_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     Bytes(message), message.size()) != 1) {
    return base::Fail("sign VAPID token");
  }
  const unsigned char* p = Bytes(der);
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return base::Fail("sign VAPID token");
  std::string out(64, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(out.data());
  // DER drops leading zeros, so r or s may be short; padding restores them. A 31-byte r becomes
  // one zero byte and its 31 bytes. Both numbers still belong to `sig`.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return base::Fail("sign VAPID token");
  }
  return out;
}

}  // namespace skelmir::webpush
