// Request bodies read on demand. The listener attaches a BodyStream to each
// request; handlers read it (or leave it unread) through the helpers below,
// always within a byte limit of their own. A body that is not read to its
// end makes the listener close the connection after the answer.
//
// A BodyStream belongs to the one request task that handles the request.
#ifndef SKELMIR_HTTPCORE_BODY_H_
#define SKELMIR_HTTPCORE_BODY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpcore {

// "http: request body too large": the body holds more than the limit.
inline const base::Error ErrBodyTooLarge = base::Error::New("http: request body too large");

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the body. Read errors
  // (connection lost, malformed chunking, read timeout) are returned.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Attaches `body` to the request (the listener does this).
void AttachBody(httpmsg::Request& req, std::shared_ptr<BodyStream> body);

// Calls `chunk` with the body's bytes in order. Fails with ErrBodyTooLarge
// as soon as more than `limit` bytes arrive (a negative limit counts as 0),
// without reading further; a request without a body reads as empty.
base::Status ReadBodyChunks(const httpmsg::Request& req, int64_t limit,
                            const std::function<void(std::string_view)>& chunk);

// The whole body, at most `limit` bytes; errors as ReadBodyChunks.
base::Result<std::string> ReadBody(const httpmsg::Request& req, int64_t limit);

// A body held in memory, for tests and in-process callers.
std::shared_ptr<BodyStream> StringBody(std::string body);

}  // namespace skelmir::httpcore

#endif  // SKELMIR_HTTPCORE_BODY_H_
