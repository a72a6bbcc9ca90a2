// Browser request guards: CSRF tokens bound to a session and a purpose, and
// the same-origin check for state-changing requests.
//
// A CSRF token is the unpadded base64url HMAC-SHA-256 of the purpose, keyed
// with the session token's bytes (43 characters). Nothing is stored; the
// token changes whenever the session does. Pure functions; thread-safe.
#ifndef SKELMIR_WEB_WEBSEC_WEBSEC_H_
#define SKELMIR_WEB_WEBSEC_WEBSEC_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "web/httpmsg/message.h"

namespace skelmir::websec {

extern const base::Error ErrInvalidCSRFInput;  // "websec: invalid CSRF input"

// CSRF purposes in use.
inline constexpr char kPurposeSessionDelete[] = "session:delete";
inline constexpr char kPurposePasswordChange[] = "account:password:change";
inline constexpr char kPurposeQueryExecute[] = "query:execute";
inline constexpr char kPurposeIncidentsManage[] = "incidents:manage";
inline constexpr char kPurposePushManage[] = "push:manage";
inline constexpr char kPurposeDashboardsManage[] = "dashboards:manage";

// The token for `purpose` under `key` (the session token). A key shorter
// than 16 bytes, or a purpose that is empty, longer than 128 bytes or holds
// NUL, CR or LF, gives ErrInvalidCSRFInput.
base::Result<std::string> CSRFToken(std::string_view key, std::string_view purpose);

// True when `presented` equals the token for `key` and `purpose`; the bytes
// are compared in constant time. Invalid input or another length is false.
bool VerifyCSRF(std::string_view key, std::string_view purpose, std::string_view presented);

// Whether the request comes from `public_origin` (e.g.
// "https://observe.example.com"): Sec-Fetch-Site must be absent,
// "same-origin" or "none"; an Origin header must name exactly the public
// origin's scheme and host (letter case aside) with no user information,
// path, query or fragment ("null" is refused); without Origin, a fetch
// metadata of "same-origin" or "none" passes, and with neither header only
// GET, HEAD and OPTIONS pass.
bool SameOrigin(const httpmsg::Request& req, std::string_view public_origin);

}  // namespace skelmir::websec

#endif  // SKELMIR_WEB_WEBSEC_WEBSEC_H_
