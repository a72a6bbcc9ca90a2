/*
 * Turns Cookie request lines into names and values, and a Cookie into one Set-Cookie line. Both
 * directions share the token test for names and the byte test for values, but reading skips a
 * cookie that has a bad byte while writing drops just that byte. A name that is not a token makes
 * String() return an empty string, which SetCookie takes as nothing to add.
 */
#include "web/httpmsg/cookie.h"

#include "base/format.h"

namespace skelmir::httpmsg {

namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidCookieValueByte(unsigned char b) {
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// Strips ASCII space and tab at both ends (textproto.TrimString).
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> ParseCookieValue(std::string_view raw) {
  // Quotes come off only as a pair. The size check keeps a single quote character from counting as
  // both ends; it then fails the byte test below.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (unsigned char c : raw) {
    if (!ValidCookieValueByte(c)) return std::nullopt;
  }
  return std::string(raw);
}

std::string SanitizeValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (ValidCookieValueByte(c)) out.push_back(static_cast<char>(c));
  }
  // Space and comma pass the byte test but need quotes around the value: a;b c loses the semicolon
  // and is written as "ab c".
  if (out.find_first_of(" ,") != std::string::npos) out = "\"" + out + "\"";
  return out;
}

std::string SanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (0x20 <= c && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

std::string Cookie::String() const {
  if (!IsToken(name)) return "";
  std::string out = name + "=" + SanitizeValue(value);
  if (!path.empty()) out += "; Path=" + SanitizePath(path);
  // Dates before the year 1601 are left out, like the zero time.
  if (!expires.IsZero() && expires.UTC().Year() >= 1601) {
    out += "; Expires=" + expires.FormatHTTPDate();
  }
  if (max_age > 0) {
    out += base::Sprintf("; Max-Age=%lld", static_cast<long long>(max_age));
  } else if (max_age < 0) {
    out += "; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
    // kUnset and kDefault write no attribute.
    default:
      break;
  }
  return out;
}

std::vector<Cookie> ReadCookies(const Header& headers) {
  std::vector<Cookie> out;
  for (const std::string& line_text : headers.Values("Cookie")) {
    std::string_view line = TrimOws(line_text);
    // Each pass takes the text up to the next semicolon, so line shrinks until it is empty.
    while (!line.empty()) {
      std::string_view part;
      size_t semi = line.find(';');
      if (semi == std::string_view::npos) {
        part = line;
        line = {};
      } else {
        part = line.substr(0, semi);
        line = line.substr(semi + 1);
      }
      part = TrimOws(part);
      if (part.empty()) continue;
      // Without an equals sign the whole part is the name and the value is empty. Only the first
      // one splits, so a=b=c gives the value b=c.
      std::string_view name = part, raw_value;
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        name = part.substr(0, eq);
        raw_value = part.substr(eq + 1);
      }
      if (!IsToken(name)) continue;
      auto value = ParseCookieValue(raw_value);
      if (!value) continue;
      Cookie cookie;
      cookie.name = std::string(name);
      cookie.value = std::move(*value);
      out.push_back(std::move(cookie));
    }
  }
  return out;
}

void SetCookie(Response& res, const Cookie& cookie) {
  std::string line = cookie.String();
  if (!line.empty()) res.headers.Add("Set-Cookie", line);
}

}  // namespace skelmir::httpmsg
