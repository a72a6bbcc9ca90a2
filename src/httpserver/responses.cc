/*
 * Holds the request-reading and answer-writing steps that HTTP handlers share, as free functions
 * without state of their own. The readers (DecodeOne, Bearer, ParseMediaType) return a value or a
 * failure and leave the answer to the caller, while the writers fill in the Response they are
 * given. WriteIngestStoreError joins two parts: IsStoreFailure classifies an error by its
 * sentinel, its text and its causes, and that verdict picks the problem WriteProblem sends.
 */
#include "httpserver/responses.h"

#include <sqlite3.h>

#include <cerrno>

#include "base/context.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/sqlite.h"
#include "httpcore/body.h"

namespace skelmir::httpserver {
namespace {

// The characters HTTP allows in a token. Space, '/', ';', '=' and '"' are outside the set, so a
// leftover separator makes IsToken refuse the piece.
bool TokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strips space and tab but not CR or LF, so a line break stays in the piece and fails the token
// check. The result points into the caller's buffer.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  // Without this an empty piece would pass, and "/json" or "application/" would count as a media
  // type.
  if (s.empty()) return false;
  for (char c : s) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

bool SqliteMessage(std::string_view message) {
  // Codes 1 to 28 are SQLite's primary error codes; 0 (OK), 100 (row) and 101 (done) stay out
  // because they are not errors. The whole message must match, so wrapped text is recognized
  // through its cause in IsStoreFailure.
  for (int rc = 1; rc <= 28; ++rc) {
    if (message == sqlite3_errstr(rc)) return true;
  }
  return false;
}

// A file-system failure the input cannot cause ("write /x: no space left on
// device"): the text of an errno that says the disk or the process is out of
// something, as base::ErrnoError writes it.
bool ResourceErrno(std::string_view message) {
  for (int err : {ENOSPC, EIO, EDQUOT, EROFS, EMFILE, ENFILE, ENOMEM}) {
    std::string text = base::ErrnoError("", "", err).message();
    // What follows the last ": " is the bare errno text. Taking it from base::ErrnoError keeps
    // this check in step with that function's wording, whatever operation and path stand in front.
    std::string_view tail = std::string_view(text).substr(text.rfind(": ") + 2);
    if (message.ends_with(": " + std::string(tail))) return true;
  }
  return false;
}

}  // namespace

base::Status DecodeOne(const httpmsg::Request& req, int64_t limit,
                       const std::function<base::Status(const base::JsonValue&)>& read) {
  auto body = httpcore::ReadBody(req, limit);
  if (!body) return base::Fail(body.error());
  auto doc = base::JsonDocument::Parse(*body);
  if (!doc) return base::Fail(doc.error());
  // The document is a local that ends with this call, so `read` must copy out what it wants to
  // keep.
  return read(doc->root());
}

std::optional<std::string> Bearer(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  // The comparison is case-sensitive, so "bearer x" is refused. With two spaces, "Bearer  x"
  // leaves " x" as the credential, which the whitespace check below refuses.
  if (authorization.size() < kPrefix.size() || authorization.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  std::string_view credential = authorization.substr(kPrefix.size());
  if (credential.empty() || credential.find_first_of(" \t\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(credential);
}

// The text goes out as given, so the caller must pass well-formed JSON.
void WriteJSON(httpmsg::Response& res, int status, std::string_view json) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = std::string(json) + "\n";
}

void WriteProblem(httpmsg::Response& res, int status, std::string_view title) {
  std::string json;
  // The title goes through the writer and not into the text directly, so quotes and markup
  // characters in it are escaped.
  base::JsonWriter w(json);
  w.BeginObject();
  w.StringMember("title", title);
  w.IntMember("status", status);
  w.EndObject();
  res.status = status;
  res.headers.Set("Content-Type", "application/problem+json");
  res.body = json + "\n";
}

void ServeFixedBody(httpmsg::Response& res, std::string_view body, std::string_view content_type) {
  res.status = 200;
  res.headers.Set("Content-Type", content_type);
  res.headers.Set("Content-Length", std::to_string(body.size()));
  res.body = std::string(body);
}

std::optional<MediaType> ParseMediaType(std::string_view value) {
  size_t semi = value.find(';');
  // Without a ';' the position is npos, and substr then takes the whole value.
  std::string_view type = TrimOWS(value.substr(0, semi));
  size_t slash = type.find('/');
  // The first '/' splits the type. A second one, as in "a/b/c", lands in the subtype and fails
  // there, since '/' is not a token character.
  if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) ||
      !IsToken(type.substr(slash + 1))) {
    return std::nullopt;
  }
  MediaType out;
  for (char c : type) out.type.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (semi == std::string_view::npos) return out;
  std::string_view rest = value.substr(semi + 1);
  // An empty piece is skipped without setting has_parameters, so "application/json ;" parses as a
  // type without parameters.
  while (!TrimOWS(rest).empty()) {
    size_t next = rest.find(';');
    std::string_view param = TrimOWS(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (param.empty()) continue;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || !IsToken(TrimOWS(param.substr(0, eq)))) return std::nullopt;
    std::string_view v = TrimOWS(param.substr(eq + 1));
    if (v.empty()) return std::nullopt;
    MediaParameter parameter;
    for (char c : TrimOWS(param.substr(0, eq))) {
      parameter.name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (v.front() == '"') {
      // The size check keeps a lone '"' from serving as both the opening and the closing quote.
      if (v.size() < 2 || v.back() != '"') return std::nullopt;
      std::string_view inner = v.substr(1, v.size() - 2);
      for (size_t i = 0; i < inner.size(); ++i) {
        // A backslash yields the character after it, so a\"b becomes a"b. A backslash at the very
        // end has nothing to escape and is kept.
        if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
        parameter.value.push_back(inner[i]);
      }
    } else if (!IsToken(v)) {
      return std::nullopt;
    } else {
      parameter.value = std::string(v);
    }
    out.has_parameters = true;
    out.parameters.push_back(std::move(parameter));
  }
  return out;
}

bool IsStoreFailure(const base::Error& err) {
  // A canceled or timed-out call says nothing about the input, so it counts with the store's
  // failures and not with the refusals.
  if (err.Is(base::ErrSqliteBusy) || err.Is(base::ErrCanceled) ||
      err.Is(base::ErrDeadlineExceeded)) {
    return true;
  }
  if (err.Is(base::ErrPermission)) return true;
  const std::string& m = err.message();
  if (m == "storage engine is closed" || SqliteMessage(m) || ResourceErrno(m)) return true;
  // Wrapping puts context in front of the text, so "authenticate source: disk I/O error" misses
  // the exact comparison above and is found here, one level down. One failing cause at any depth
  // is enough.
  for (const base::Error& cause : err.causes()) {
    if (IsStoreFailure(cause)) return true;
  }
  return false;
}

void WriteIngestStoreError(httpmsg::Response& res, const base::Error& err, int status,
                           std::string_view title) {
  if (IsStoreFailure(err)) {
    // WriteProblem leaves this header in place. The caller's `status` and `title` go unused on
    // this branch, so a sender is not told that its data was refused.
    res.headers.Set("Retry-After", "1");
    WriteProblem(res, 503, "ingestion temporarily unavailable");
    return;
  }
  WriteProblem(res, status, title);
}

}  // namespace skelmir::httpserver
