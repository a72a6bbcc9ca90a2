/*
 * Turns values into escaped markup and hands each one to a sink in a single Write call. Plain
 * values go through WriteEscaped, which builds the whole output with AppendClean in a per-thread
 * buffer before WriteString passes it on and checks the count. WriteURL first runs CanonicalURL,
 * unless the value is a TrustedURL, and escapes the text that comes back. TrustedHTML given to
 * WriteText skips both normalizing and escaping.
 */
#include "tamsel/write.h"

#include <array>

#include "base/text.h"

namespace skelmir::tamsel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ASCII bytes the writers do not copy as they are: the five escaped
// characters and NUL. Bytes from 0x80 up are decoded as UTF-8.
constexpr std::array<bool, 128> kSpecial = [] {
  std::array<bool, 128> table{};
  for (unsigned char c : std::string_view("&'<>\"")) table[c] = true;
  table[0] = true;
  return table;
}();

// Bytes copied without a second look: ASCII that is not special.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 128; ++c) table[c] = !kSpecial[c];
  return table;
}();

void AppendSpecial(std::string& out, char c) {
  switch (c) {
    case '&': out.append("&amp;"); break;
    case '\'': out.append("&#39;"); break;
    case '<': out.append("&lt;"); break;
    case '>': out.append("&gt;"); break;
    case '"': out.append("&#34;"); break;
    default: out.append(kReplacement); break;  // NUL
  }
}

bool InvalidAt(std::string_view text, size_t i, size_t* size) {
  base::DecodedRune r = base::DecodeRune(text.substr(i));
  *size = r.size;
  // A U+FFFD spelled out in the input is three bytes long, so the size of 1 is what marks a bad
  // byte and lets a real replacement character through unchanged.
  return r.rune == base::kRuneError && r.size == 1;
}

// Normalizes and escapes in one pass. With `escape` false only normalizes.
void AppendClean(std::string& out, std::string_view text, bool escape) {
  // start marks the first byte not yet copied; the bytes from start to i are kept as they are and
  // appended in one piece when something needs replacing. For "a<b" escaped, "a" is appended at i
  // = 1, then "&lt;", and start moves to 2.
  size_t start = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && kPlain[static_cast<unsigned char>(text[i])]) ++i;
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // When only normalizing, the five escaped characters stay in the pending run, while NUL
      // still goes on to be replaced.
      if (!escape && c != 0) {
        ++i;
        continue;
      }
      out.append(text.substr(start, i - start));
      AppendSpecial(out, text[i]);
      start = ++i;
      continue;
    }
    // Two-byte sequences, the common non-ASCII case, need no full decode.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n &&
        (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    size_t size = 0;
    if (!InvalidAt(text, i, &size)) {
      i += size;
      continue;
    }
    out.append(text.substr(start, i - start));
    out.append(kReplacement);
    // The replacement just appended stands for the whole run, so the bad bytes after it are
    // skipped. ED A0 80 fails at each of its three bytes and gives one U+FFFD; in FF 'x' C3 the
    // ASCII byte ends the first run, which gives two.
    ++i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80 &&
           InvalidAt(text, i, &size)) {
      ++i;
    }
    start = i;
  }
  out.append(text.substr(start));
}

// A per-thread buffer for building one write. It is taken out while in use,
// so a sink that itself writes markup gets a buffer of its own.
thread_local std::string scratch_buffer;

base::Status WriteEscaped(Writer* w, std::string_view text) {
  if (w == nullptr) return base::Fail(ErrNilWriter);
  std::string out = std::move(scratch_buffer);
  // The buffer still holds the text of an earlier write; clear drops that but normally keeps the
  // capacity.
  out.clear();
  AppendClean(out, text, /*escape=*/true);
  base::Status st = WriteString(w, out);
  // A buffer that grew past 1 MiB is freed on return instead of being held for the life of the
  // thread.
  if (out.capacity() <= (1u << 20)) scratch_buffer = std::move(out);
  return st;
}

bool ValidScheme(std::string_view scheme) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A digit may follow but not lead, so "1http" is refused, and so is the empty scheme of ":x".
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
  AppendClean(out, text, /*escape=*/false);
  return out;
}

void AppendEscaped(std::string& out, std::string_view text) { AppendClean(out, text, true); }

std::expected<std::string, URLSafetyError> CanonicalURL(std::string_view raw) {
  // Normalizing comes first so that the checks below see the same text that is returned. A NUL is
  // already U+FFFD by the time control characters are looked for, so it does not refuse the URL.
  std::string normalized = NormalizeText(raw);
  std::string_view text = normalized;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    if (!Trimmable(r.rune)) break;
    text.remove_prefix(r.size);
  }
  // end moves past each rune that is not trimmable, so white space inside the text stays and only
  // the tail is cut. For "/x" followed by U+0085, end stays at 2.
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    base::DecodedRune r = base::DecodeRune(text.substr(pos));
    pos += r.size;
    if (!Trimmable(r.rune)) end = pos;
  }
  text = text.substr(0, end);
  // This runs after the trimming, so a tab at either end is simply dropped, while the one in
  // "java\tscript:x" refuses the URL before a scheme is looked for.
  for (std::string_view rest = text; !rest.empty();) {
    base::DecodedRune r = base::DecodeRune(rest);
    if (r.rune < 0x20 || r.rune == 0x7F) {
      return std::unexpected(URLSafetyError{"", "control characters are not allowed"});
    }
    rest.remove_prefix(r.size);
  }
  // A colon that follows /, ? or # belongs to a path, query or fragment. In "/a/b:c" the part
  // before the colon is "/a/b", so the text counts as a relative reference.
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
  // The sink's own error is looked at before the count, so a failed write that took 0 bytes is not
  // reported as ErrShortWrite.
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
  // Checked before the URL rule, so a null writer gives ErrNilWriter even when the URL would be
  // refused too.
  if (w == nullptr) return base::Fail(ErrNilWriter);
  if (value.kind() == Value::Kind::kTrustedURL) return WriteEscaped(w, value.text());
  auto url = CanonicalURL(value.text());
  if (!url) return base::Fail(url.error().ToError());
  return WriteEscaped(w, *url);
}

}  // namespace skelmir::tamsel
