// HTTP request targets as an access log records them ("/a%20b?x=1",
// "http://h/p", "*"), read the way Go's url.ParseRequestURI reads them.
// Pure functions; thread-safe.
#ifndef SKELMIR_COLLECTOR_REQUEST_TARGET_H_
#define SKELMIR_COLLECTOR_REQUEST_TARGET_H_

#include <optional>
#include <string>
#include <string_view>

namespace skelmir::collector {

struct RequestTarget {
  // The path as written, and its re-encoded form when the written one is not
  // a valid encoding.
  std::string_view written_path;
  std::string reencoded_path;
  // Everything after the first "?", as written.
  std::string_view raw_query;

  // The path in percent-encoded form: as written when that is already a
  // valid encoding, otherwise re-encoded ("/a b" becomes "/a%20b"). Empty
  // for an absolute URI without a path.
  std::string_view EscapedPath() const {
    return reencoded_path.empty() ? written_path : std::string_view(reencoded_path);
  }
};

// The views point into `text`, which must outlive the result. Nothing when
// the text is not a request target: empty, a control byte, a
// bad percent escape, a relative reference, an unusable authority.
std::optional<RequestTarget> ParseRequestTarget(std::string_view text);

}  // namespace skelmir::collector

#endif  // SKELMIR_COLLECTOR_REQUEST_TARGET_H_
