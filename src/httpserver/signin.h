// Pieces of the sign-in and password pages that tests and other handlers
// reach: the double-submit sign-in token and the two page renderers.
//
// The sign-in form carries no session yet, so its token is bound to a
// cookie of its own: GET /login/ sets "__Host-skelmir_login_csrf" to a
// fresh random token and puts the same token in the form; a post is read
// only when both are present and equal.
//
// Pure per request apart from the random source; safe from any thread.
#ifndef SKELMIR_HTTPSERVER_SIGNIN_H_
#define SKELMIR_HTTPSERVER_SIGNIN_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "httpserver/server.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpserver {

inline constexpr char kLoginCSRFCookieName[] = "__Host-skelmir_login_csrf";
inline constexpr int64_t kLoginCSRFSeconds = 600;

// Draws 32 bytes from `random` and sets the sign-in cookie to their
// unpadded base64url text (Path=/, Max-Age 600 and Expires the server's
// time plus 600 s, HttpOnly, Secure, SameSite=Strict). Returns the token,
// or "generate login CSRF token: <cause>" with no cookie set.
base::Result<std::string> IssueLoginCSRF(const Server& server, httpmsg::Response& res,
                                         base::RandomSource& random = base::SystemRandom::Instance());

// True only when the request's first sign-in cookie and `submitted` both
// decode as unpadded base64url to 32 bytes and the bytes are equal
// (compared in constant time).
bool ValidLoginCSRF(const httpmsg::Request& req, std::string_view submitted);

// Renders the sign-in page with `status` and `message` (empty: none) after
// issuing a fresh sign-in token; 503 "login unavailable" when the token
// cannot be made.
void RenderLogin(const Server& server, const httpmsg::Request& req, httpmsg::Response& res,
                 int status, std::string_view message,
                 base::RandomSource& random = base::SystemRandom::Instance());

// Renders the password page for the request's session with `status` and
// `message`: 401 "authentication required" without a session cookie, 503
// "session unavailable" when its token cannot be computed.
void RenderPassword(const Server& server, const httpmsg::Request& req, httpmsg::Response& res,
                    int status, std::string_view message);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_SIGNIN_H_
