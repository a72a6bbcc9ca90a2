// Sender: delivers the fixed attention message to one browser push
// subscription, encrypted for it (aes128gcm with the Web Push key agreement)
// and authorized with a VAPID token signed by the server's P-256 key.
//
//   auto sender = webpush::Sender::New(key, "mailto:ops@example.com",
//                                      10 * base::kSecond);
//   base::Status st = sender->Send(ctx, {endpoint, p256dh, auth});
//   if (!st && base::Is(st.error(), webpush::ErrSubscriptionGone)) ...
//
// Immutable after New; Send may be called from several threads at once.
#ifndef SKELMIR_WEBPUSH_SENDER_H_
#define SKELMIR_WEBPUSH_SENDER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/random.h"
#include "webpush/endpoint.h"
#include "webpush/push_client.h"

namespace skelmir::webpush {

inline const base::Error ErrSubscriptionGone = base::Error::New("web push subscription is gone");

// The text every message carries.
inline constexpr std::string_view kAttentionMessage = "Dovrane Skelmir needs your attention.";

struct Subscription {
  std::string endpoint;
  std::string p256dh;  // 65-byte uncompressed P-256 point
  std::string auth;    // 16-byte secret
};

class Sender {
 public:
  // `client`, `clock` and `random` may be null: the restricted client with
  // `timeout`, the system clock and the system random source are used.
  // Errors: "web push private key is invalid", the subject's error, "web
  // push timeout must be between 1s and 30s".
  static base::Result<std::unique_ptr<Sender>> New(std::string_view private_key,
                                                   std::string_view subject, base::Duration timeout,
                                                   std::unique_ptr<PushClient> client = nullptr,
                                                   const base::Clock* clock = nullptr,
                                                   base::RandomSource* random = nullptr);

  // The application server key: the public point as unpadded base64url.
  const std::string& PublicKey() const { return public_key_; }

  // Ok when the push service accepted the message (2xx); ErrSubscriptionGone
  // for 404 and 410; otherwise the endpoint's or encryption's own error,
  // "deliver web push notification" or "web push service returned status N".
  base::Status Send(const base::Context& ctx, const Subscription& subscription) const;

  // The VAPID token for `endpoint` at the clock's current time.
  base::Result<std::string> Vapid(const Endpoint& endpoint) const;

 private:
  Sender() = default;

  std::string private_;
  std::string public_key_;
  std::string subject_;
  base::Duration timeout_ = 0;
  std::unique_ptr<PushClient> client_;
  const base::Clock* now_ = nullptr;
  base::SystemRandom system_random_;
  base::RandomSource* random_ = nullptr;
};

}  // namespace skelmir::webpush

#endif  // SKELMIR_WEBPUSH_SENDER_H_
