// Message encryption for Web Push: the aes128gcm content coding with the
// Web Push key agreement (one record, no padding), and the HKDF steps it is
// built from. Pure functions over OpenSSL; thread-safe.
#ifndef SKELMIR_WEBPUSH_CONTENT_ENCRYPTION_H_
#define SKELMIR_WEBPUSH_CONTENT_ENCRYPTION_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"

namespace skelmir::webpush {

// HMAC-SHA-256 keyed with `salt` over `input` (32 bytes).
std::string HkdfExtract(std::string_view salt, std::string_view input);
// T(1) || T(2) || ... cut to `length` bytes (length at most 255 * 32).
std::string HkdfExpand(std::string_view key, std::string_view info, size_t length);

// The browser's keys of one subscription.
struct SubscriberKeys {
  std::string p256dh;  // 65-byte uncompressed point
  std::string auth;    // 16-byte secret
};

// Encrypts `payload` (1..2048 bytes) with the given ephemeral private scalar
// (32 bytes) and salt (16 bytes). Returns the whole message body: salt, record
// size 4096, key id length 65, the ephemeral public point, ciphertext + tag.
// Errors: "web push subscription keys are invalid", "web push subscription
// public key is invalid", "derive web push content key", "create web push
// cipher", "create web push authenticated cipher".
base::Result<std::string> EncryptWithMaterial(std::string_view payload, const SubscriberKeys& keys,
                                              std::string_view ephemeral_scalar,
                                              std::string_view salt);

// Same with a fresh ephemeral key and salt drawn from `random`. Extra errors:
// "generate web push content key", "generate web push salt".
base::Result<std::string> Encrypt(std::string_view payload, const SubscriberKeys& keys,
                                  base::RandomSource& random);

// An ES256 signature of SHA-256(`message`) under the private `scalar`, as
// r || s, 32 bytes each with leading zeros kept. Error: "sign VAPID token".
base::Result<std::string> SignEs256(std::string_view scalar, std::string_view message);

}  // namespace skelmir::webpush

#endif  // SKELMIR_WEBPUSH_CONTENT_ENCRYPTION_H_
