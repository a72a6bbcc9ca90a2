// The session and password API: sign-in, sign-out and the forced password
// change as JSON calls, guarded by the same-origin check and CSRF tokens.
#include "base/json_writer.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "web/auth/records.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

constexpr char kSameOriginRequired[] = "same-origin request required";
constexpr char kSessionUnavailable[] = "session unavailable";
// Logout gives this one text both for a missing session cookie and for a token that does not
// verify, so the answer does not say which it was.
constexpr char kLogoutCSRF[] = "valid session CSRF token required";
constexpr char kChangeAuthorization[] = "password change authorization required";

}  // namespace

// Checks the origin before the body is decoded, so a cross-site post gets 403 whatever it
// contains. After that the steps are decode, authenticate, set the cookie, derive the tokens and
// write the JSON. Once a session has been issued, any failing step must leave through `fail`.
void Server::Login(const httpmsg::Request& req, httpmsg::Response& res) {
  if (!websec::SameOrigin(req, options_.public_origin)) {
    return WriteProblem(res, 403, kSameOriginRequired);
  }
  std::string identifier, password;
  auto decoded = DecodeOne(req, 16384, [&](const base::JsonValue& v) {
    return base::ReadJsonObject(v, {{"identifier", base::JsonInto(&identifier)},
                                    {"password", base::JsonInto(&password)}});
  });
  if (!decoded) return WriteProblem(res, 400, "invalid session request");
  auth::Service& auth = identity_->auth();
  auto issued = auth.Authenticate(req.context, identifier, password, options_.session_lifetime);
  // A wrong password and an unknown user get the same 401, so the answer does not reveal which
  // accounts exist.
  if (!issued) return WriteProblem(res, 401, "invalid credentials");

  // A session whose cookie or tokens cannot be produced is revoked again, so
  // none is left behind unusable. The revocation's own failure changes
  // nothing for the client: it gets the same 503 either way.
  auto fail = [&] {
    (void)auth.RevokeSession(req.context, issued->token);
    // SetSession may already have put the cookie on the response. Without this line the 503 could
    // hand the client a cookie for a session that was just revoked.
    res.headers.Del("Set-Cookie");
    WriteProblem(res, 503, kSessionUnavailable);
  };
  if (auto s = authhttp::SetSession(res, cookie_, issued->token, Now()); !s) return fail();
  // The token is computed from the session token and a purpose. Logout checks it with the same
  // purpose, so the two constants must stay in step.
  auto csrf = websec::CSRFToken(issued->token, websec::kPurposeSessionDelete);
  if (!csrf) return fail();
  const auth::User& user = issued->principal.user;
  // Stays empty for a user without a forced change, and the `password_change_csrf` member is then
  // left out of the JSON.
  std::string change_csrf;
  if (user.password_change_required) {
    auto token = websec::CSRFToken(issued->token, websec::kPurposePasswordChange);
    if (!token) return fail();
    change_csrf = *token;
  }
  std::string json;
  base::JsonWriter w(json);
  w.BeginObject();
  w.StringMember("user_id", user.id);
  w.StringMember("username", user.username);
  w.StringMember("display_name", user.display_name);
  w.StringMember("csrf_token", *csrf);
  if (!change_csrf.empty()) w.StringMember("password_change_csrf", change_csrf);
  w.BoolMember("password_change_required", user.password_change_required);
  w.EndObject();
  WriteJSON(res, 200, json);
}

// Works from the cookie alone and asks for no principal, so a client whose session has already
// ended can still have its cookie cleared.
void Server::Logout(const httpmsg::Request& req, httpmsg::Response& res) {
  if (!websec::SameOrigin(req, options_.public_origin)) {
    return WriteProblem(res, 403, kSameOriginRequired);
  }
  auto token = authhttp::SessionToken(req, cookie_);
  if (!token) return WriteProblem(res, 403, kLogoutCSRF);
  if (!websec::VerifyCSRF(*token, websec::kPurposeSessionDelete, req.headers.Get("X-CSRF-Token"))) {
    return WriteProblem(res, 403, kLogoutCSRF);
  }
  // A session the store no longer knows counts as signed out, which makes a repeated DELETE answer
  // 204 again. On another error the cookie is left in place, so the client can retry with it.
  if (auto s = identity_->auth().RevokeSession(req.context, *token);
      !s && !s.error().Is(auth::ErrSessionNotFound)) {
    return WriteProblem(res, 503, kSessionUnavailable);
  }
  if (auto s = authhttp::ClearSession(res, cookie_); !s) {
    return WriteProblem(res, 503, kSessionUnavailable);
  }
  res.status = 204;
  res.body.clear();
}

void Server::ChangePassword(const httpmsg::Request& req, httpmsg::Response& res) {
  if (!websec::SameOrigin(req, options_.public_origin)) {
    return WriteProblem(res, 403, kSameOriginRequired);
  }
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  auto token = authhttp::SessionToken(req, cookie_);
  // The null test must stay first, because the last condition dereferences `principal`.
  if (principal == nullptr || !token || !principal->user.password_change_required) {
    return WriteProblem(res, 403, kChangeAuthorization);
  }
  // Login hands out this token apart from the sign-out one. The purposes differ, so a sign-out
  // token does not authorize a password change.
  if (!websec::VerifyCSRF(*token, websec::kPurposePasswordChange, req.headers.Get("X-CSRF-Token"))) {
    return WriteProblem(res, 403, kChangeAuthorization);
  }
  std::string current, replacement;
  auto decoded = DecodeOne(req, 8192, [&](const base::JsonValue& v) {
    return base::ReadJsonObject(v, {{"current_password", base::JsonInto(&current)},
                                    {"new_password", base::JsonInto(&replacement)}});
  });
  if (!decoded) return WriteProblem(res, 400, "invalid password change request");
  // The user id comes from the signed-in principal and not from the body, so a caller can change
  // no password but their own.
  if (auto s = identity_->auth().ChangePassword(req.context, principal->user.id, current, replacement);
      !s) {
    return WriteProblem(res, 422, "password change rejected");
  }
  if (auto s = authhttp::ClearSession(res, cookie_); !s) {
    return WriteProblem(res, 503, kSessionUnavailable);
  }
  res.status = 204;
  res.body.clear();
}

}  // namespace skelmir::httpserver
