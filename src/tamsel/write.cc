#include "tamsel/write.h"

#include <array>

#include "base/text.h"

namespace skelmir::tamsel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether `c` is one of the five characters the escaper replaces.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("&'<>\"")) table[c] = true;
  return table;
}();

// True when the text is plain ASCII without NUL, the common case that needs
// no normalization.
bool PlainASCII(std::string_view text) {
  for (unsigned char c : text) {
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

bool NeedsNormalizing(std::string_view text) {
  if (PlainASCII(text)) return false;
  return text.find('\0') != std::string_view::npos || !base::ValidUTF8(text);
}

base::Status WriteEscaped(Writer* w, std::string_view text) {
  if (w == nullptr) return base::Fail(ErrNilWriter);
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  if (NeedsNormalizing(text)) {
    AppendEscaped(out, NormalizeText(text));
  } else {
    AppendEscaped(out, text);
  }
  return WriteString(w, out);
}

bool ValidScheme(std::string_view scheme) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (scheme.empty() || !letter(scheme[0])) return false;
  for (char c : scheme.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool Trimmable(char32_t rune) { return base::IsSpace(rune) || rune == 0xFEFF; }

}  // namespace

Writer::WriteResult StringWriter::Write(std::string_view bytes) {
  out_.append(bytes);
  return {bytes.size(), base::Ok()};
}

base::Error URLSafetyError::ToError() const {
  if (!scheme.empty()) {
    return base::Error::WithCause(
        ErrUnsafeURL.message() + ": scheme " + base::Quote(scheme) + " is not allowed",
        ErrUnsafeURL);
  }
  if (!reason.empty()) {
    return base::Error::WithCause(ErrUnsafeURL.message() + ": " + reason, ErrUnsafeURL);
  }
  return base::Error::WithCause(ErrUnsafeURL.message(), ErrUnsafeURL);
}

std::string NormalizeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_invalid_run = false;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    if (r.rune == base::kRuneError && r.size == 1) {
      if (!in_invalid_run) out.append(kReplacement);
      in_invalid_run = true;
    } else {
      in_invalid_run = false;
      if (r.rune == 0) {
        out.append(kReplacement);
      } else {
        out.append(text.substr(0, r.size));
      }
    }
    text.remove_prefix(r.size);
  }
  return out;
}

void AppendEscaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(text.substr(start, i - start));
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '\'': out.append("&#39;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      default: out.append("&#34;"); break;
    }
    start = i + 1;
  }
  out.append(text.substr(start));
}

std::expected<std::string, URLSafetyError> CanonicalURL(std::string_view raw) {
  std::string normalized = NormalizeText(raw);
  std::string_view text = normalized;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    if (!Trimmable(r.rune)) break;
    text.remove_prefix(r.size);
  }
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    base::DecodedRune r = base::DecodeRune(text.substr(pos));
    pos += r.size;
    if (!Trimmable(r.rune)) end = pos;
  }
  text = text.substr(0, end);
  for (std::string_view rest = text; !rest.empty();) {
    base::DecodedRune r = base::DecodeRune(rest);
    if (r.rune < 0x20 || r.rune == 0x7F) {
      return std::unexpected(URLSafetyError{"", "control characters are not allowed"});
    }
    rest.remove_prefix(r.size);
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos ||
      text.substr(0, colon).find_first_of("/?#") != std::string_view::npos) {
    return std::string(text);
  }
  std::string_view scheme = text.substr(0, colon);
  if (!ValidScheme(scheme)) {
    return std::unexpected(URLSafetyError{"", "ambiguous scheme syntax"});
  }
  std::string lower = base::ToLower(scheme);
  if (lower != "tel" && lower != "http" && lower != "https" && lower != "mailto") {
    return std::unexpected(URLSafetyError{lower, ""});
  }
  return std::string(text);
}

base::Status WriteString(Writer* w, std::string_view markup) {
  if (w == nullptr) return base::Fail(ErrNilWriter);
  Writer::WriteResult r = w->Write(markup);
  if (!r.status) return r.status;
  if (r.written < markup.size()) return base::Fail(ErrShortWrite);
  return base::Ok();
}

base::Status WriteText(Writer* w, const Value& value) {
  if (value.kind() == Value::Kind::kTrustedHTML) return WriteString(w, value.text());
  return WriteEscaped(w, value.text());
}

base::Status WriteRCDATA(Writer* w, const Value& value) { return WriteEscaped(w, value.text()); }

base::Status WriteAttr(Writer* w, const Value& value) { return WriteEscaped(w, value.text()); }

base::Status WriteURL(Writer* w, const Value& value) {
  if (w == nullptr) return base::Fail(ErrNilWriter);
  if (value.kind() == Value::Kind::kTrustedURL) return WriteEscaped(w, value.text());
  auto url = CanonicalURL(value.text());
  if (!url) return base::Fail(url.error().ToError());
  return WriteEscaped(w, *url);
}

}  // namespace skelmir::tamsel
