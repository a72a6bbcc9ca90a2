/*
 * Carries session tokens in a cookie and attaches the signed-in principal to requests. SetSession
 * and ClearSession write the cookie, SessionToken reads it back, and the Optional middleware
 * resolves the token through the service before calling the next handler. PrincipalFromRequest
 * then finds the result under a key private to this code. The cookie functions validate the
 * configuration first, so a bad one yields an error or no token.
 */
#include "web/authhttp/session_cookie.h"

#include <memory>

namespace skelmir::authhttp {

const base::Error ErrCookieName =
    base::Error::New("authhttp: cookie name must use the __Host- prefix");
const base::Error ErrCookieLifetime = base::Error::New("authhttp: invalid cookie lifetime");
const base::Error ErrSameSite = base::Error::New("authhttp: SameSite must be Lax or Strict");
const base::Error ErrSessionToken = base::Error::New("authhttp: invalid session token");

namespace {

constexpr char kHostPrefix[] = "__Host-";
constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMinTokenBytes = 32;
constexpr size_t kMaxTokenBytes = 128;
constexpr base::Duration kMinLifetime = 5 * base::kMinute;
constexpr base::Duration kMaxLifetime = 30 * 24 * base::kHour;

// The private key under which the principal is attached to a request.
const char kPrincipalKey = 0;

bool TokenLengthOk(std::string_view token) {
  return token.size() >= kMinTokenBytes && token.size() <= kMaxTokenBytes;
}

// An unset mode becomes an explicit Lax, so the cookie does not depend on a browser's default.
httpmsg::SameSite Effective(httpmsg::SameSite mode) {
  return mode == httpmsg::SameSite::kUnset ? httpmsg::SameSite::kLax : mode;
}

void Unavailable(httpmsg::Response& res) {
  // Keeps caches from storing a temporary failure and replaying it later.
  res.headers.Set("Cache-Control", "no-store");
  httpmsg::PlainError(res, 503, "authentication unavailable");
}

}  // namespace

base::Status CookieConfig::Validate() const {
  // The explicit length 7 is needed because the set starts with a NUL, which would otherwise end
  // the string and leave nothing to search for. The other characters could break or split the
  // cookie header.
  if (!name.starts_with(kHostPrefix) || name.size() > kMaxNameBytes ||
      name.find_first_of(std::string_view("\0\r\n\t ;,", 7)) != std::string::npos) {
    return base::Fail(ErrCookieName);
  }
  if (lifetime < kMinLifetime || lifetime > kMaxLifetime) return base::Fail(ErrCookieLifetime);
  if (same_site != httpmsg::SameSite::kUnset && same_site != httpmsg::SameSite::kLax &&
      same_site != httpmsg::SameSite::kStrict) {
    return base::Fail(ErrSameSite);
  }
  return base::Ok();
}

base::Status SetSession(httpmsg::Response& res, const CookieConfig& config, std::string_view token,
                        base::Time now) {
  if (auto ok = config.Validate(); !ok) return ok;
  if (!TokenLengthOk(token)) return base::Fail(ErrSessionToken);
  httpmsg::Cookie cookie;
  cookie.name = config.name;
  cookie.value = std::string(token);
  cookie.path = "/";
  cookie.expires = now.Add(config.lifetime);
  // Max-Age is in whole seconds, so a lifetime of 5 minutes gives 300. It describes the same span
  // as the expiry date above.
  cookie.max_age = config.lifetime / base::kSecond;
  cookie.http_only = true;
  cookie.secure = true;
  cookie.same_site = Effective(config.same_site);
  httpmsg::SetCookie(res, cookie);
  return base::Ok();
}

base::Status ClearSession(httpmsg::Response& res, const CookieConfig& config) {
  if (auto ok = config.Validate(); !ok) return ok;
  httpmsg::Cookie cookie;
  cookie.name = config.name;
  cookie.path = "/";
  // A date one second after the epoch, together with a negative max age, tells the browser to drop
  // the cookie. Name, path and Secure must match what SetSession sent, or the browser would keep
  // the old one.
  cookie.expires = base::Time::Unix(1, 0);
  cookie.max_age = -1;
  cookie.http_only = true;
  cookie.secure = true;
  cookie.same_site = Effective(config.same_site);
  httpmsg::SetCookie(res, cookie);
  return base::Ok();
}

std::optional<std::string> SessionToken(const httpmsg::Request& req, const CookieConfig& config) {
  if (!config.Validate()) return std::nullopt;
  for (httpmsg::Cookie& cookie : httpmsg::ReadCookies(req.headers)) {
    if (cookie.name != config.name) continue;
    // The first cookie of the right name decides: if its length is wrong, later ones of the same
    // name are not tried.
    if (!TokenLengthOk(cookie.value)) return std::nullopt;
    return std::move(cookie.value);
  }
  return std::nullopt;
}

httpmsg::Middleware Optional(auth::Service* auth, const CookieConfig& config) {
  // Decided once when the middleware is built. A null service or invalid configuration then
  // answers 503 to all requests instead of treating everyone as signed out.
  const bool enabled = auth != nullptr && config.Validate().has_value();
  return [auth, config, enabled](httpmsg::Handler next) -> httpmsg::Handler {
    return [auth, config, enabled, next = std::move(next)](const httpmsg::Request& req,
                                                           httpmsg::Response& res) {
      if (!enabled) {
        Unavailable(res);
        return;
      }
      auto token = SessionToken(req, config);
      if (!token) {
        next(req, res);
        return;
      }
      auto principal = auth->Session(req.context, *token);
      if (principal) {
        // The principal travels on a derived request passed to the next handler, held by a shared
        // pointer to const.
        next(req.With<auth::Principal>(
                 &kPrincipalKey, std::make_shared<const auth::Principal>(std::move(*principal))),
             res);
        return;
      }
      // A stale or refused session counts as anonymous, so public pages still work. Other errors
      // mean the answer is unknown, and those end in 503 without calling the next handler.
      if (principal.error().Is(auth::ErrSessionNotFound) ||
          principal.error().Is(auth::ErrAccountNotActive)) {
        next(req, res);
        return;
      }
      Unavailable(res);
    };
  };
}

const auth::Principal* PrincipalFromRequest(const httpmsg::Request& req) {
  // The key is the address of kPrincipalKey, not its value, so it must be the same object that
  // Optional used.
  return req.Value<auth::Principal>(&kPrincipalKey);
}

}  // namespace skelmir::authhttp
