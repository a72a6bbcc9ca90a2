// Sign-in, password change and sign-out pages, and the public landing page.
#include <array>
#include <cstdint>

#include "base/crypto.h"
#include "base/encoding.h"
#include "httpserver/form.h"
#include "httpserver/page.h"
#include "httpserver/page_head.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "httpserver/signin.h"
#include "httpserver/token_bound_form.h"
#include "site/signin_pages.h"
#include "web/auth/records.h"
#include "web/httpmsg/cookie.h"
#include "web/websec/websec.h"

namespace skelmir::httpserver {
namespace {

// Shown whenever LoginForm turns a post away before looking at the credentials. The page that
// carries it also brings a fresh token, so trying again can work.
constexpr char kLoginExpired[] =
    "This sign-in form expired or could not be verified. Please try again.";
constexpr char kLoginRefused[] = "The username or password was not accepted.";
constexpr char kPasswordExpired[] =
    "This password form expired or could not be verified. Please try again.";
constexpr char kPasswordMismatch[] = "The new passwords did not match. Please enter them again.";
constexpr char kPasswordRefused[] =
    "The password could not be changed. Check the temporary password and choose a different "
    "password of at least 12 characters.";
constexpr char kSessionUnavailable[] = "session unavailable";

// Used both to draw a token and to check one. In unpadded base64url, 32 bytes become 43
// characters.
constexpr size_t kLoginTokenBytes = 32;

// A 303 makes the browser fetch the target with GET, so reloading the next page does not post the
// form again. Cookies already set on the response are kept.
void SeeOther(httpmsg::Response& res, std::string_view location) {
  res.status = 303;
  res.headers.Set("Location", location);
  res.body.clear();
}

// The sign-in cookie with everything but its value and lifetime.
httpmsg::Cookie LoginCookie(std::string value) {
  httpmsg::Cookie cookie;
  cookie.name = kLoginCSRFCookieName;
  cookie.value = std::move(value);
  // Browsers accept a "__Host-" cookie only with Secure, Path=/ and no Domain, so changing the
  // path or the secure flag would make them drop it.
  cookie.path = "/";
  cookie.http_only = true;
  cookie.secure = true;
  cookie.same_site = httpmsg::SameSite::kStrict;
  return cookie;
}

bool HasLoginCookie(const httpmsg::Request& req) {
  for (const httpmsg::Cookie& cookie : httpmsg::ReadCookies(req.headers)) {
    if (cookie.name == kLoginCSRFCookieName) return true;
  }
  return false;
}

// The field must be present with at least one value, as neither is checked here. The result refers
// into `form`, which must outlive it.
const std::string& Field(const FormValues& form, std::string_view name) {
  return form.find(name)->second.front();
}

}  // namespace

base::Result<std::string> IssueLoginCSRF(const Server& server, httpmsg::Response& res,
                                         base::RandomSource& random) {
  std::array<uint8_t, kLoginTokenBytes> bytes{};
  // Returns before a cookie is set, so a failed draw leaves the response without a token.
  if (auto s = random.Fill(bytes); !s) {
    return base::Fail(base::Wrap("generate login CSRF token", s.error()));
  }
  // The encoded text is both the cookie value and the returned token, so form and cookie agree
  // from the start.
  httpmsg::Cookie cookie = LoginCookie(base::Base64UrlEncode(std::span<const uint8_t>(bytes)));
  cookie.max_age = kLoginCSRFSeconds;
  cookie.expires = server.Now().Add(kLoginCSRFSeconds * base::kSecond);
  httpmsg::SetCookie(res, cookie);
  return cookie.value;
}

bool ValidLoginCSRF(const httpmsg::Request& req, std::string_view submitted) {
  for (const httpmsg::Cookie& cookie : httpmsg::ReadCookies(req.headers)) {
    if (cookie.name != kLoginCSRFCookieName) continue;
    // Only the first cookie of the name counts.
    auto held = base::Base64UrlDecode(cookie.value);
    auto sent = base::Base64UrlDecode(submitted);
    // Without the length check, any short value sent in both places would pass: "AAAA" twice
    // decodes to the same 3 bytes.
    if (!held || !sent || held->size() != kLoginTokenBytes || sent->size() != kLoginTokenBytes) {
      return false;
    }
    return base::ConstantTimeEqual(*held, *sent);
  }
  return false;
}

// Each call draws a new token and replaces the browser's cookie, so a copy of the form rendered
// earlier, say in another tab, no longer matches when posted.
void RenderLogin(const Server& server, const httpmsg::Request& req, httpmsg::Response& res,
                 int status, std::string_view message, base::RandomSource& random) {
  auto token = IssueLoginCSRF(server, res, random);
  if (!token) return WriteProblem(res, 503, "login unavailable");
  site::LoginView view{
      PageHead(server.options().public_origin, "Sign in — Dovrane Skelmir",
               "Sign in to the local Dovrane Skelmir workshop.", "/login/"),
      *token, std::string(message)};
  RenderHTML(req, res, status, site::Login(view));
}

// Unlike the sign-in form, this one needs no cookie of its own. Its token is computed from the
// session token, so rendering again for the same session gives the same value, and an older copy
// of the page keeps working.
void RenderPassword(const Server& server, const httpmsg::Request& req, httpmsg::Response& res,
                    int status, std::string_view message) {
  auto session = authhttp::SessionToken(req, server.cookie());
  if (!session) return WriteProblem(res, 401, "authentication required");
  auto token = websec::CSRFToken(*session, websec::kPurposePasswordChange);
  if (!token) return WriteProblem(res, 503, kSessionUnavailable);
  site::PasswordView view{
      PageHead(server.options().public_origin, "Choose your password — Dovrane Skelmir",
               "Replace the one-time Skelmir credential before continuing.", "/account/password/"),
      *token, std::string(message)};
  RenderHTML(req, res, status, site::Password(view));
}

void Server::Landing(const httpmsg::Request& req, httpmsg::Response& res) {
  if (authhttp::PrincipalFromRequest(req) != nullptr) return SeeOther(res, "/app/");
  site::LandingView view{PageHead(
      options_.public_origin, "Dovrane Skelmir",
      "A self-hosted observability platform in development for carefully operated Linux systems.",
      "/")};
  RenderHTML(req, res, 200, site::Landing(view));
}

// Only a visitor without a principal sees the form, and gets a new sign-in token with it. Others
// are sent to where signing in would have taken them.
void Server::LoginPage(const httpmsg::Request& req, httpmsg::Response& res) {
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  if (principal == nullptr) return RenderLogin(*this, req, res, 200, "");
  SeeOther(res, principal->user.password_change_required ? "/account/password/" : "/app/");
}

void Server::LoginForm(const httpmsg::Request& req, httpmsg::Response& res) {
  auto form = ReadFormFields(req, res, 16384, {"identifier", "password"}, {"csrf_token"});
  // The `form &&` must come first, because Field dereferences the form.
  bool token_valid = form && ValidLoginCSRF(req, Field(*form, "csrf_token"));
  // The lines below dereference `form`, so they depend on this check refusing whenever
  // `token_valid` is false.
  if (!TokenBoundFormRequest(req, options_.public_origin, token_valid)) {
    return RenderLogin(*this, req, res, 403, kLoginExpired);
  }
  auth::Service& auth = identity_->auth();
  auto issued = auth.Authenticate(req.context, Field(*form, "identifier"), Field(*form, "password"),
                                  options_.session_lifetime);
  // Which part failed (unknown user, wrong password, inactive account, an
  // unavailable store) is never told.
  if (!issued) return RenderLogin(*this, req, res, 401, kLoginRefused);
  // The session already exists in the store at this point. If its cookie cannot be set, the
  // session is revoked, since no client could ever present it.
  if (auto s = authhttp::SetSession(res, cookie_, issued->token, Now()); !s) {
    (void)auth.RevokeSession(req.context, issued->token);  // nothing more to do if it fails
    res.headers.Del("Set-Cookie");
    return WriteProblem(res, 503, kSessionUnavailable);
  }
  // The sign-in token has done its work, so its cookie is expired if the browser sent one.
  // LoginCookie gives it the same name and path as the issued one, which browsers need in order to
  // replace it.
  if (HasLoginCookie(req)) {
    httpmsg::Cookie expired = LoginCookie("");
    expired.max_age = -1;
    httpmsg::SetCookie(res, expired);
  }
  SeeOther(res, issued->principal.user.password_change_required ? "/account/password/" : "/app/");
}

// The page serves forced changes only: a visitor who is not signed in goes to the sign-in page,
// and a user with nothing to change goes to the app.
void Server::PasswordPage(const httpmsg::Request& req, httpmsg::Response& res) {
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  if (principal == nullptr) return SeeOther(res, "/login/");
  if (!principal->user.password_change_required) return SeeOther(res, "/app/");
  RenderPassword(*this, req, res, 200, "");
}

void Server::PasswordForm(const httpmsg::Request& req, httpmsg::Response& res) {
  const auth::Principal* principal = authhttp::PrincipalFromRequest(req);
  auto session = authhttp::SessionToken(req, cookie_);
  auto form = ReadFormFields(req, res, 8192,
                             {"csrf_token", "current_password", "new_password", "confirm_password"},
                             {});
  // The order matters: `form` and `session` are both dereferenced in the last operand. The token
  // must have been made from this session for the password purpose, so a sign-out token fails.
  bool token_valid = form && session &&
                     websec::VerifyCSRF(*session, websec::kPurposePasswordChange,
                                        Field(*form, "csrf_token"));
  // Worked out before the token check because both outcomes need it: a refusal uses it to choose
  // the page, and an accepted post needs it to go on.
  bool must_change = principal != nullptr && session && principal->user.password_change_required;
  if (!TokenBoundFormRequest(req, options_.public_origin, token_valid)) {
    // A user still under a forced change gets the form again with a usable token. Anyone else has
    // no use for that page and is sent to sign in.
    if (must_change) return RenderPassword(*this, req, res, 403, kPasswordExpired);
    return SeeOther(res, "/login/");
  }
  // A valid token is not enough without a pending forced change. This also guarantees that
  // `principal` is not null where its id is read below.
  if (!must_change) return WriteProblem(res, 403, "password change authorization required");
  const std::string& replacement = Field(*form, "new_password");
  // Compared before the service is called, so a typing slip leaves the stored password untouched.
  if (replacement != Field(*form, "confirm_password")) {
    return RenderPassword(*this, req, res, 422, kPasswordMismatch);
  }
  if (auto s = identity_->auth().ChangePassword(req.context, principal->user.id,
                                                Field(*form, "current_password"), replacement);
      !s) {
    // One message covers whatever made the service refuse. The session cookie is not cleared, so
    // the form can be sent again.
    return RenderPassword(*this, req, res, 422, kPasswordRefused);
  }
  // The change ended every session of the user, this one included.
  if (auto s = authhttp::ClearSession(res, cookie_); !s) {
    return WriteProblem(res, 503, kSessionUnavailable);
  }
  SeeOther(res, "/login/?password=changed");
}

// The form counterpart of the JSON Logout, with the CSRF token taken from a field instead of a
// header. No principal is required, so a session that has already ended does not stand in the way.
void Server::LogoutForm(const httpmsg::Request& req, httpmsg::Response& res) {
  auto form = ReadFormFields(req, res, 4096, {"csrf_token"}, {});
  auto session = authhttp::SessionToken(req, cookie_);
  bool token_valid = form && session &&
                     websec::VerifyCSRF(*session, websec::kPurposeSessionDelete,
                                        Field(*form, "csrf_token"));
  // `*session` is dereferenced right after this, so the check must refuse when the cookie is
  // missing, which `token_valid` already reflects.
  if (!TokenBoundFormRequest(req, options_.public_origin, token_valid)) {
    return WriteProblem(res, 403, "valid sign-out form required");
  }
  // A session that is already gone counts as signed out.
  if (auto s = identity_->auth().RevokeSession(req.context, *session);
      !s && !s.error().Is(auth::ErrSessionNotFound)) {
    return WriteProblem(res, 503, kSessionUnavailable);
  }
  // Cleared only after the revocation. If the store fails, the function has already returned and
  // the browser keeps the cookie it needs to try again.
  if (auto s = authhttp::ClearSession(res, cookie_); !s) {
    return WriteProblem(res, 503, kSessionUnavailable);
  }
  SeeOther(res, "/login/");
}

}  // namespace skelmir::httpserver
