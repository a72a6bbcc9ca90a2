// Reading the body of an OTLP request: identity or gzip content encoding,
// bounded both as received and once inflated. Safe from any thread; each
// call reads its own request.
#ifndef SKELMIR_HTTPSERVER_OTLP_BODY_H_
#define SKELMIR_HTTPSERVER_OTLP_BODY_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpserver {

// The body inflates to more than the limit.
inline const base::Error ErrOTLPBodyTooLarge = base::Error::New("decoded body exceeds limit");
// Content-Encoding names something other than identity or gzip.
inline const base::Error ErrOTLPContentEncoding = base::Error::New("unsupported content encoding");

// The request body, at most `limit` bytes. Content-Encoding (trimmed,
// compared without case) may be absent, empty, "identity" or "gzip"; a gzip
// body may hold several members, read as one stream, and is inflated no
// further than one byte past the limit, so a small body that inflates to
// gigabytes costs no more memory than the limit. Fails with
// ErrOTLPContentEncoding before reading anything, with
// httpcore::ErrBodyTooLarge when more than the limit arrives (the rest of
// the body is left unread), with ErrOTLPBodyTooLarge when it inflates past
// the limit, or with another error for a body that cannot be read or is not a
// complete gzip stream (an empty gzip body included).
base::Result<std::string> ReadOTLPBody(const httpmsg::Request& req, int64_t limit);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_OTLP_BODY_H_
