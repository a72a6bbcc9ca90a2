/*
 * Turns a subscription into one encrypted, authorized POST and maps the answer to a status. New
 * checks its inputs and fills in defaults for null collaborators; no member is reassigned
 * afterwards. Send validates the endpoint, encrypts the message, has Vapid sign a token for the
 * endpoint's host, posts through the client under a deadline and hands the result to Deliver. If a
 * step before the post fails, its own error is returned and nothing is sent.
 */
#include "webpush/sender.h"

#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/p256.h"
#include "webpush/content_encryption.h"

namespace skelmir::webpush {
namespace {

// Added to the clock's time to give the token's exp claim: 43,200 seconds, so a token made at
// 1700000000 expires at 1700043200.
constexpr base::Duration kTokenLifetime = 12 * 3600 * base::kSecond;

// Fixed-text wrapper for exchange failures: the cause stays inside.
base::Status Deliver(const base::Result<int>& status) {
  if (!status) return base::Fail("deliver web push notification");
  int code = *status;
  // Both codes carry the shared error object, so callers can recognise a dead subscription with
  // base::Is instead of comparing text.
  if (code == 404 || code == 410) return base::Fail(ErrSubscriptionGone);
  if (code >= 200 && code <= 299) return base::Ok();
  return base::Fail("web push service returned status " + std::to_string(code));
}

}  // namespace

base::Result<std::unique_ptr<Sender>> Sender::New(std::string_view private_key,
                                                  std::string_view subject, base::Duration timeout,
                                                  std::unique_ptr<PushClient> client,
                                                  const base::Clock* clock,
                                                  base::RandomSource* random) {
  auto point = base::P256PublicPoint(private_key);
  if (!base::IsP256PrivateScalar(private_key) || !point) {
    return base::Fail("web push private key is invalid");
  }
  if (auto st = ValidateSubject(subject); !st) return base::Fail(st.error());
  if (timeout < base::kSecond || timeout > 30 * base::kSecond) {
    return base::Fail("web push timeout must be between 1s and 30s");
  }
  std::unique_ptr<Sender> sender(new Sender());
  sender->private_ = std::string(private_key);
  sender->public_key_ = base::Base64UrlEncode(*point);
  sender->subject_ = std::string(subject);
  sender->timeout_ = timeout;
  sender->client_ = client ? std::move(client) : NewSafeClient(timeout);
  sender->now_ = clock ? clock : &base::RealClock();
  // The default source is a member of this same object, so the pointer stays good because the
  // Sender lives on the heap. A caller's own clock or random source must outlive it.
  sender->random_ = random ? random : &sender->system_random_;
  return sender;
}

base::Result<std::string> Sender::Vapid(const Endpoint& endpoint) const {
  std::string audience = "https://";
  for (char c : endpoint.host) audience.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  int64_t expiry = now_->Now().Add(kTokenLifetime).Unix();
  std::string claims = "{\"aud\":";
  base::AppendJsonString(claims, audience);
  claims += ",\"exp\":" + std::to_string(expiry) + ",\"sub\":";
  base::AppendJsonString(claims, subject_);
  claims += "}";
  std::string input = base::Base64UrlEncode(std::string_view("{\"typ\":\"JWT\",\"alg\":\"ES256\"}")) +
                      "." + base::Base64UrlEncode(claims);
  auto signature = SignEs256(private_, input);
  if (!signature) return base::Fail(signature.error());
  return input + "." + base::Base64UrlEncode(*signature);
}

base::Status Sender::Send(const base::Context& ctx, const Subscription& subscription) const {
  auto endpoint = ValidateEndpoint(subscription.endpoint);
  if (!endpoint) return base::Fail(endpoint.error());
  auto body = Encrypt(kAttentionMessage, {subscription.p256dh, subscription.auth}, *random_);
  if (!body) return base::Fail(body.error());
  auto token = Vapid(*endpoint);
  if (!token) return base::Fail(token.error());
  // The bound starts after encryption and signing, so it covers only the client's work: lookup,
  // connection and exchange.
  auto [request_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  Headers headers = {
      {"Authorization", "vapid t=" + *token + ", k=" + public_key_},
      {"Content-Encoding", "aes128gcm"},
      {"Content-Type", "application/octet-stream"},
      {"TTL", "300"},
      {"Urgency", "high"},
  };
  base::Result<int> status = client_->Post(request_ctx, *endpoint, headers, *body);
  cancel();
  return Deliver(status);
}

}  // namespace skelmir::webpush
