// Escaping writers for HTML markup. Every value a page shows passes through
// the writer of the place it lands in:
//
//   WriteText    element content ("a < b" -> "a &lt; b")
//   WriteRCDATA  content of title and textarea
//   WriteAttr    a double-quoted attribute value that is not a URL
//   WriteURL     href, src and action values, and identifiers placed in URLs
//   WriteString  literal markup, written unchanged
//
// Values are normalized before escaping: each maximal run of bytes that is
// not valid UTF-8 becomes one U+FFFD, and so does every NUL. The five
// characters & ' < > " are escaped; nothing else changes.
//
// WriteURL accepts relative references and the schemes http, https, mailto
// and tel; any other URL writes nothing and returns an error that Is
// ErrUnsafeURL. Each writer makes exactly one Write call on the sink.
//
// The library keeps no state; everything here is safe from any thread (a
// Writer itself belongs to one thread).
#ifndef SKELMIR_TAMSEL_WRITE_H_
#define SKELMIR_TAMSEL_WRITE_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skelmir::tamsel {

inline const base::Error ErrNilComponent = base::Error::New("tamsel: nil component");
inline const base::Error ErrNilContext = base::Error::New("tamsel: nil context");
inline const base::Error ErrNilWriter = base::Error::New("tamsel: nil writer");
inline const base::Error ErrUnsafeURL = base::Error::New("tamsel: unsafe URL");
// A sink took fewer bytes than it was given without reporting an error.
inline const base::Error ErrShortWrite = base::Error::New("short write");

// A byte sink. Write reports how many bytes it took and, on failure, why.
class Writer {
 public:
  struct WriteResult {
    size_t written = 0;
    base::Status status;
  };
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view bytes) = 0;
};

// A sink that appends to a string it owns. Never fails.
class StringWriter : public Writer {
 public:
  WriteResult Write(std::string_view bytes) override;
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Text a caller vouches for. Only TrustedHTML (in WriteText) and TrustedURL
// (in WriteURL) change what a writer does; the other two are plain values.
struct TrustedHTML { std::string value; };
struct TrustedURL { std::string value; };
struct TrustedCSS { std::string value; };
struct TrustedJS { std::string value; };

// A value handed to a writer: a string, an integer or a trusted wrapper.
class Value {
 public:
  enum class Kind { kPlain, kTrustedHTML, kTrustedURL };

  Value(std::string_view text) : text_(text) {}
  Value(const std::string& text) : text_(text) {}
  Value(const char* text) : text_(text) {}
  template <std::integral T>
  Value(T number) : owned_(std::to_string(number)), text_(owned_) {}
  Value(const TrustedHTML& v) : text_(v.value), kind_(Kind::kTrustedHTML) {}
  Value(const TrustedURL& v) : text_(v.value), kind_(Kind::kTrustedURL) {}
  Value(const TrustedCSS& v) : text_(v.value) {}
  Value(const TrustedJS& v) : text_(v.value) {}
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  std::string_view text() const { return text_; }
  Kind kind() const { return kind_; }

 private:
  std::string owned_;
  std::string_view text_;
  Kind kind_ = Kind::kPlain;
};

// Why a URL was refused: exactly one of `scheme` (lower case) and `reason`
// is set.
struct URLSafetyError {
  std::string scheme;
  std::string reason;
  // "tamsel: unsafe URL: scheme \"x\" is not allowed", or "tamsel: unsafe
  // URL: <reason>"; the error Is ErrUnsafeURL.
  base::Error ToError() const;
};

// The URL rule: the normalized text trimmed of Unicode white space and
// U+FEFF at both ends, or why it is refused. The accepted text is otherwise
// unchanged (scheme case kept, nothing encoded).
std::expected<std::string, URLSafetyError> CanonicalURL(std::string_view text);

// Replaces each maximal run of invalid UTF-8 and every NUL with U+FFFD.
std::string NormalizeText(std::string_view text);

// Appends `text` normalized and with & ' < > " escaped.
void AppendEscaped(std::string& out, std::string_view text);

// Writers. An absent (null) writer gives ErrNilWriter; a sink error is
// returned as it is; a short write gives ErrShortWrite.
base::Status WriteString(Writer* w, std::string_view markup);
base::Status WriteText(Writer* w, const Value& value);
base::Status WriteRCDATA(Writer* w, const Value& value);
base::Status WriteAttr(Writer* w, const Value& value);
base::Status WriteURL(Writer* w, const Value& value);

}  // namespace skelmir::tamsel

#endif  // SKELMIR_TAMSEL_WRITE_H_
