// Request bodies. The listener attaches a BodyStream to each request;
// handlers read it (or leave it unread) through the helpers below, always
// within a byte limit of their own. A body that is not read to its end
// makes the listener close the connection after the answer.
//
// Handlers never wait for the network: the listener reads a body on its own
// threads and hands the bytes over from memory. When a handler asks for
// more of the body than has arrived, its read fails with ErrBodyPending;
// the listener then discards that run's answer, reads what the handler
// asked for (bounded by the request's read timeout) and runs the handler
// again from the start. Handlers therefore read their body before they do
// anything that should not happen twice; what must last across the runs
// (a held capacity slot) is kept with KeepForRequest.
//
// A BodyStream belongs to the one request task that handles the request.
#ifndef SKELMIR_HTTPCORE_BODY_H_
#define SKELMIR_HTTPCORE_BODY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpcore {

// "http: request body too large": the body holds more than the limit.
inline const base::Error ErrBodyTooLarge = base::Error::New("http: request body too large");
// "http: request body not yet read": the handler asked for bytes that have
// not arrived; the listener runs it again once they have.
inline const base::Error ErrBodyPending = base::Error::New("http: request body not yet read");

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the body. Read errors
  // (connection lost, malformed chunking, read timeout) are returned.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Called before a reader starts with the most bytes it will take from
  // here on. Fails with ErrBodyPending when they cannot be handed over
  // without waiting; the default accepts.
  virtual base::Status Prepare(uint64_t bytes);
  // The rest of the body in one piece when it is all in memory and at most
  // `cap` bytes; nothing otherwise (the caller then reads piece by piece).
  virtual std::optional<std::string> TakeRest(uint64_t cap);
};

// Attaches `body` to the request (the listener does this).
void AttachBody(httpmsg::Request& req, std::shared_ptr<BodyStream> body);

// Calls `chunk` with the body's bytes in order. Fails with ErrBodyTooLarge
// as soon as more than `limit` bytes arrive (a negative limit counts as 0),
// without reading further; a request without a body reads as empty. Fails
// with ErrBodyPending, before calling `chunk`, when the listener has not
// yet read what the limit allows.
base::Status ReadBodyChunks(const httpmsg::Request& req, int64_t limit,
                            const std::function<void(std::string_view)>& chunk);

// The whole body, at most `limit` bytes; errors as ReadBodyChunks.
base::Result<std::string> ReadBody(const httpmsg::Request& req, int64_t limit);

// Keeps `value` under `key` until the request has been answered, through
// every run of its handler; KeptForRequest returns it (null when nothing
// is kept or the request carries no body stream). Thread-safe.
void KeepForRequest(const httpmsg::Request& req, const void* key, std::shared_ptr<void> value);
std::shared_ptr<void> KeptForRequest(const httpmsg::Request& req, const void* key);

// A body held in memory, for tests and in-process callers.
std::shared_ptr<BodyStream> StringBody(std::string body);

}  // namespace skelmir::httpcore

#endif  // SKELMIR_HTTPCORE_BODY_H_
