// The one token and origin rule of every page form: a form is used only
// when its token verified and the browser says it comes from this site.
//
// Pure per request; safe from any thread.
#ifndef SKELMIR_HTTPSERVER_TOKEN_BOUND_FORM_H_
#define SKELMIR_HTTPSERVER_TOKEN_BOUND_FORM_H_

#include <string_view>

#include "web/httpmsg/message.h"

namespace skelmir::httpserver {

// False when `token_valid` is false (callers that read a form compute it
// only for a form read without error, so an unreadable form ends here too).
// Otherwise Sec-Fetch-Site, trimmed and lower-cased, must be absent,
// "same-origin" or "none"; then a request without an Origin header (or an
// empty one) passes, and any other Origin must name `public_origin` (no
// trailing slash) as websec::SameOrigin checks it. An opaque "null" origin
// passes only with Sec-Fetch-Site "same-origin": browsers send it for our
// own forms because every page carries "Referrer-Policy: no-referrer", while
// sandboxed frames and other opaque senders get another fetch-site value
// (or none, from an older browser) and are refused.
bool TokenBoundFormRequest(const httpmsg::Request& req, std::string_view public_origin,
                           bool token_valid);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_TOKEN_BOUND_FORM_H_
