// The shapes every JSON endpoint shares: strict reading of one request
// value, bearer credentials, JSON and problem answers, fixed bodies. Pure
// functions; safe from any thread.
#ifndef SKELMIR_HTTPSERVER_RESPONSES_H_
#define SKELMIR_HTTPSERVER_RESPONSES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpserver {

// Reads the request body within `limit` bytes and hands its one JSON value
// to `read`. Fails for a body over the limit (as soon as it proves longer),
// an empty or malformed body, a second value after the first ("request
// must contain exactly one JSON value") and with `read`'s own error.
base::Status DecodeOne(const httpmsg::Request& req, int64_t limit,
                       const std::function<base::Status(const base::JsonValue&)>& read);

// The credential of an "Authorization: Bearer <credential>" value: exactly
// "Bearer " then a non-empty credential without space, tab, CR or LF.
std::optional<std::string> Bearer(std::string_view authorization);

// A JSON answer: Content-Type application/json, `json` and a newline.
void WriteJSON(httpmsg::Response& res, int status, std::string_view json);

// A problem answer: Content-Type application/problem+json and
// {"title":…,"status":…} with a newline. Other headers stay.
void WriteProblem(httpmsg::Response& res, int status, std::string_view title);

// A 200 answer of fixed bytes with their Content-Type and Content-Length
// (HEAD keeps the headers; the listener drops the body).
void ServeFixedBody(httpmsg::Response& res, std::string_view body, std::string_view content_type);

// A media type as Content-Type carries it: the type lower-cased, whether
// any parameter follows, and the parameters in order (names lower-cased,
// quoted values without their quotes). Nothing when the value does not
// parse.
struct MediaParameter {
  std::string name;
  std::string value;
};
struct MediaType {
  std::string type;
  bool has_parameters = false;
  std::vector<MediaParameter> parameters;
};
std::optional<MediaType> ParseMediaType(std::string_view value);

// Whether an error of the storage engine is a failure of the store itself
// (database, file system, closed store) rather than a refusal of the input.
bool IsStoreFailure(const base::Error& err);

// Answers an error of the storage engine on an ingest endpoint: a failure
// of the store itself with 503 "ingestion temporarily unavailable" and
// Retry-After: 1, so the sender retries; a refusal with `status` and
// `title`.
void WriteIngestStoreError(httpmsg::Response& res, const base::Error& err, int status,
                           std::string_view title);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_RESPONSES_H_
