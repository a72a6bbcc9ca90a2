// HeaderMap: the header lines of one HTTP message, owned by no HTTP library,
// so that the server and the agent's client share the envelope codec.
//
// Names compare without regard to ASCII case; a name may hold several
// values (one per header line) in the order they were added. Not
// thread-safe for concurrent mutation.
#ifndef SKELMIR_NATIVEPROTOCOL_HEADER_MAP_H_
#define SKELMIR_NATIVEPROTOCOL_HEADER_MAP_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skelmir::nativeprotocol {

// The HTTP canonical form of a header name: the first letter and each
// letter after '-' upper case, the rest lower case ("Skelmir-Stream-Id").
// A name holding a byte that is not a token character is returned as is.
std::string CanonicalHeaderKey(std::string_view name);

class HeaderMap {
 public:
  using Line = std::pair<std::string, std::string>;

  // Appends one line.
  void Add(std::string_view name, std::string_view value);
  // Removes every line of the name, then appends one line with the name in
  // canonical form.
  void Set(std::string_view name, std::string_view value);
  // Removes every line of the name.
  void Remove(std::string_view name);
  // The values of every line of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  // Every line, in order, names as added.
  const std::vector<Line>& lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
};

}  // namespace skelmir::nativeprotocol

#endif  // SKELMIR_NATIVEPROTOCOL_HEADER_MAP_H_
