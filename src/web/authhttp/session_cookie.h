// The session cookie: carries the session token of the authentication
// service between browser and server, and the optional-authentication
// middleware that turns it into a principal attached to the request.
//
// Written as "<name>=<token>; Path=/; Expires=<now+lifetime>;
// Max-Age=<lifetime s>; HttpOnly; Secure; SameSite=<mode>". Pure functions
// apart from the middleware's calls into the authentication service; all are
// safe from any thread.
#ifndef SKELMIR_WEB_AUTHHTTP_SESSION_COOKIE_H_
#define SKELMIR_WEB_AUTHHTTP_SESSION_COOKIE_H_

#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "web/auth/records.h"
#include "web/auth/service.h"
#include "web/httpmsg/cookie.h"
#include "web/httpmsg/message.h"

namespace skelmir::authhttp {

extern const base::Error ErrCookieName;      // "authhttp: cookie name must use the __Host- prefix"
extern const base::Error ErrCookieLifetime;  // "authhttp: invalid cookie lifetime"
extern const base::Error ErrSameSite;        // "authhttp: SameSite must be Lax or Strict"
extern const base::Error ErrSessionToken;    // "authhttp: invalid session token"

struct CookieConfig {
  std::string name;             // "__Host-" prefix, at most 128 bytes, no separators
  base::Duration lifetime = 0;  // 5 minutes to 30 days
  httpmsg::SameSite same_site = httpmsg::SameSite::kUnset;  // unset (Lax), Lax or Strict

  // The name rule first, then the lifetime, then SameSite.
  base::Status Validate() const;
};

// Adds the session cookie holding `token` (32 to 128 bytes) to `res`.
base::Status SetSession(httpmsg::Response& res, const CookieConfig& config, std::string_view token,
                        base::Time now);

// Adds a cookie that makes the browser drop the session cookie.
base::Status ClearSession(httpmsg::Response& res, const CookieConfig& config);

// The value of the first cookie named like the configuration's, when that
// value is 32 to 128 bytes long (a later cookie of the name is never used).
// Nothing for an invalid configuration.
std::optional<std::string> SessionToken(const httpmsg::Request& req, const CookieConfig& config);

// Optional authentication. Enabled when `auth` is non-null and the
// configuration is valid (decided once, here). Disabled, every request is
// answered 503 "authentication unavailable" with Cache-Control: no-store.
// Enabled: a request without a token, or whose session is unknown, expired
// or belongs to an inactive account, passes on anonymously; a resolved
// session passes on with its principal attached; any other failure answers
// the same 503. `auth` is borrowed and must outlive the middleware.
httpmsg::Middleware Optional(auth::Service* auth, const CookieConfig& config);

// The principal attached by Optional, or null for an anonymous request.
const auth::Principal* PrincipalFromRequest(const httpmsg::Request& req);

}  // namespace skelmir::authhttp

#endif  // SKELMIR_WEB_AUTHHTTP_SESSION_COOKIE_H_
