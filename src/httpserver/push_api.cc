// The push subscription API: a signed-in, same-origin page registers the
// browser's push subscription for an organization, asks whether it is
// registered, and removes it. Answered 404 when Web Push is not configured.
#include <optional>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/p256.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "web/access/policy.h"
#include "web/websec/websec.h"
#include "webpush/endpoint.h"

namespace skelmir::httpserver {
namespace {

// Upper limit for a request body, passed to DecodeOne; a larger one ends as the 400 answer.
constexpr int64_t kMaxPushRequestBytes = 8192;
constexpr char kPermissionIncidentsRead[] = "incidents.read";
// Shared title for bad keys, bad endpoints and refused saves, so the client is not told which part
// failed.
constexpr char kRejected[] = "push subscription rejected";

// Decoded keys, as the store takes them.
struct PushKeys {
  std::string p256dh;
  std::string auth;
};

// Strict unpadded base64url of a valid 65-byte point and a 16-byte secret.
std::optional<PushKeys> DecodeKeys(const std::string& p256dh, const std::string& auth) {
  auto point = base::Base64UrlDecode(p256dh);
  auto secret = base::Base64UrlDecode(auth);
  // The order matters: both decodes are tested before either result is dereferenced, and the moves
  // below happen only after the checks have read the bytes.
  if (!point || !secret || secret->size() != 16 || !base::IsP256PublicPoint(*point)) return std::nullopt;
  return PushKeys{std::move(*point), std::move(*secret)};
}

}  // namespace

// Common gate of the three handlers. It checks configuration, origin, session, body, organization
// access and CSRF token in that order, and the first failure writes its problem. An empty result
// therefore means the response is already complete and the caller must return without writing. The
// key strings come back still encoded and unchecked.
std::optional<Server::PushRequest> Server::AuthorizePushRequest(const httpmsg::Request& req,
                                                               httpmsg::Response& res) {
  if (options_.push_dispatcher == nullptr) {
    WriteProblem(res, 404, "Web Push is not configured");
    return std::nullopt;
  }
  if (!websec::SameOrigin(req, options_.public_origin)) {
    WriteProblem(res, 403, "same-origin request required");
    return std::nullopt;
  }
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  if (principal == nullptr) {
    WriteProblem(res, 401, "authentication required");
    return std::nullopt;
  }
  PushRequest request;
  // The user comes from the session and not from the body, so a client cannot name somebody else.
  request.user_id = principal->user.id;
  // The body must hold exactly one JSON value, and an unknown member is refused. Status and delete
  // requests may leave out "keys"; the two key strings then stay empty.
  auto decoded = DecodeOne(req, kMaxPushRequestBytes, [&](const base::JsonValue& v) {
    return base::ReadJsonObject(
        v, {{"organization_id", base::JsonInto(&request.organization_id)},
            {"endpoint", base::JsonInto(&request.endpoint)},
            {"keys", [&](const base::JsonValue& keys) {
               return base::ReadJsonObject(keys, {{"p256dh", base::JsonInto(&request.p256dh)},
                                                  {"auth", base::JsonInto(&request.auth)}});
             }}});
  });
  if (!decoded) {
    WriteProblem(res, 400, "invalid push subscription request");
    return std::nullopt;
  }
  access::Scope scope;
  scope.organization_id = request.organization_id;
  auto allowed = identity_->access().Authorize(req.context, request.user_id, scope, kPermissionIncidentsRead);
  // A lookup that fails is treated like a refusal, so access is granted only on a definite yes.
  if (!allowed || !allowed->allowed) {
    WriteProblem(res, 403, "incident access denied");
    return std::nullopt;
  }
  // Runs after the permission check, so a user without access gets the same 403 whether or not the
  // organization exists.
  if (auto s = identity_->ValidateResourceScope(req.context, scope); !s) {
    WriteProblem(res, 400, "invalid organization");
    return std::nullopt;
  }
  auto token = authhttp::SessionToken(req, cookie_);
  // The token is bound to this session and to the push purpose; one issued for another session or
  // another purpose does not pass.
  if (!token || !websec::VerifyCSRF(*token, websec::kPurposePushManage, req.headers.Get("X-CSRF-Token"))) {
    WriteProblem(res, 403, "valid push CSRF token required");
    return std::nullopt;
  }
  return request;
}

void Server::SavePushSubscription(const httpmsg::Request& req, httpmsg::Response& res) {
  auto request = AuthorizePushRequest(req, res);
  if (!request) return;
  auto keys = DecodeKeys(request->p256dh, request->auth);
  // Only saving decodes the keys, since status and deletion identify a subscription by
  // organization, user and endpoint alone.
  if (!keys || !webpush::ValidateEndpoint(request->endpoint)) return WriteProblem(res, 422, kRejected);
  storage::PushSubscriptionInput input{request->organization_id, request->user_id, request->endpoint,
                                       keys->p256dh, keys->auth};
  auto saved = store_->SavePushSubscription(req.context, input, Now());
  // Covers refusals by the store itself, such as one endpoint too many for this user and
  // organization.
  if (!saved) return WriteProblem(res, 422, kRejected);
  WriteJSON(res, 201, "{\"id\":" + base::JsonQuote(saved->id) + "}");
}

void Server::PushSubscriptionStatus(const httpmsg::Request& req, httpmsg::Response& res) {
  auto request = AuthorizePushRequest(req, res);
  if (!request) return;
  if (!webpush::ValidateEndpoint(request->endpoint)) return WriteProblem(res, 422, kRejected);
  auto has = store_->HasPushSubscription(req.context, request->organization_id, request->user_id,
                                         request->endpoint);
  // Two levels: an empty result means the lookup failed and gives 503, while a value of false is a
  // real answer and gives 200 with "subscribed":false.
  if (!has) return WriteProblem(res, 503, "push subscription status unavailable");
  WriteJSON(res, 200, *has ? "{\"subscribed\":true}" : "{\"subscribed\":false}");
}

void Server::DeletePushSubscription(const httpmsg::Request& req, httpmsg::Response& res) {
  auto request = AuthorizePushRequest(req, res);
  if (!request) return;
  if (!webpush::ValidateEndpoint(request->endpoint)) return WriteProblem(res, 422, kRejected);
  auto remaining = store_->DeletePushSubscription(req.context, request->organization_id,
                                                  request->user_id, request->endpoint);
  // Here too an empty result differs from false: it gives 404, whereas false is a successful
  // deletion reported as "remaining":false.
  if (!remaining) return WriteProblem(res, 404, "push subscription not found");
  WriteJSON(res, 200, *remaining ? "{\"remaining\":true}" : "{\"remaining\":false}");
}

}  // namespace skelmir::httpserver
