// Errors are values. An Error carries a message, an optional chain of causes
// and an identity: sentinel errors are created once and recognised later with
// Is(), through any number of wraps and joins.
//
//   inline const base::Error ErrNotFound = base::Error::New("auth: session not found");
//   Error e = Wrap("load session", ErrNotFound);   // "load session: auth: ..."
//   Is(e, ErrNotFound) == true
//
// Sentinels are declared one way: as inline constants (as above) in the
// header of the module that returns them, so that callers can test for them
// and read their text where the contract is stated; never as `extern`
// constants defined in a .cc file.
//
// Error is cheap to copy (one shared pointer) and immutable, so it may be
// shared between threads freely.
#ifndef SKELMIR_BASE_ERROR_H_
#define SKELMIR_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace skelmir::base {

class Error {
 public:
  // A new error with its own identity and no cause. Use it for sentinels too.
  static Error New(std::string message);

  // An error whose text is `message` (already complete: it is printed as is)
  // and whose cause stays reachable for Is(). This is what "text: %w" builds
  // when the text does not end with the cause, e.g. "%w: detail".
  static Error WithCause(std::string message, Error cause);

  // "prefix: cause text", with the cause reachable.
  static Error Wrap(std::string_view prefix, Error cause);

  // One message per error, joined by "\n"; every error stays reachable.
  static Error Join(std::vector<Error> errors);

  const std::string& message() const;
  // The causes this error wraps: none, one, or several for a joined error.
  const std::vector<Error>& causes() const;

  // True when `target` is this error or any error reachable from it.
  bool Is(const Error& target) const;

  // Identity comparison (not text comparison).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline Error Wrap(std::string_view prefix, Error cause) {
  return Error::Wrap(prefix, std::move(cause));
}
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Result<T> is either a T or an Error; Status (Result<void>) is "ok or an
// error". Both are std::expected with one addition: they must be used. A
// caller that drops one gets a compiler warning; where ignoring a failure is
// truly right (best-effort clean-up after an earlier error), say why in a
// comment next to an explicit `(void)` cast.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // Adopts a plain std::expected (e.g. one built by generic code).
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

// Shorthands for returning failures: `return Fail("bad input");`
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline std::unexpected<Error> Fail(const char* message) {
  return std::unexpected<Error>(Error::New(message));
}

// The success value of a Status.
inline Status Ok() { return {}; }

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_ERROR_H_
