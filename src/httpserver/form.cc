/*
 * Turns a request body into a map of field names to values in two layers. ReadFormBody checks the
 * media type, reads the bounded body and decodes its pairs; ReadFormFields calls it first and then
 * holds the map against the caller's two name lists. The first failure ends the work, so a caller
 * gets a complete map or one error and never a partial form.
 */
#include "httpserver/form.h"

#include "base/text.h"
#include "base/url_query.h"
#include "httpcore/body.h"
#include "httpserver/responses.h"

namespace skelmir::httpserver {
namespace {

// Decodes one name or value: '+' is a space, %XX a byte.
base::Result<std::string> Unescape(std::string_view text) {
  auto decoded = base::QueryUnescape(text);
  if (!decoded) return base::Fail(ErrFormFields);
  return decoded;
}

bool FormContentType(std::string_view header) {
  auto media = ParseMediaType(header);
  if (!media || media->type != "application/x-www-form-urlencoded") return false;
  if (media->parameters.empty()) return true;
  // The name is compared exactly and the value without case, so "Charset=UTF-8" passes only
  // because ParseMediaType has lowercased the name.
  return media->parameters.size() == 1 && media->parameters[0].name == "charset" &&
         httpmsg::EqualFold(media->parameters[0].value, "utf-8");
}

}  // namespace

base::Result<FormValues> ReadFormBody(const httpmsg::Request& req, httpmsg::Response& res,
                                      int64_t limit) {
  if (!req.headers.Has("Content-Type") || !FormContentType(req.headers.Get("Content-Type"))) {
    return base::Fail(ErrFormType);
  }
  auto body = httpcore::ReadBody(req, limit < 0 ? 0 : limit);
  if (!body) {
    // Only an oversized body sets this: its unread rest must not be taken for the next request on
    // the connection.
    if (body.error().Is(httpcore::ErrBodyTooLarge)) res.headers.Set("Connection", "close");
    return base::Fail(ErrFormBody);
  }
  // Runs before unescaping, so a raw 0xFF byte is refused while "%FF" passes and decodes to that
  // byte.
  if (!base::ValidUTF8(*body)) return base::Fail(ErrFormBody);

  FormValues values;
  for (std::string_view pair : base::Split(*body, "&")) {
    if (pair.empty()) continue;
    // Checked on the raw text: an escaped "%3B" still reaches the value as ';'.
    if (pair.find(';') != std::string_view::npos) return base::Fail(ErrFormFields);
    size_t eq = pair.find('=');
    // Without '=', eq is npos and substr takes the whole pair, so "note" reads the same as
    // "note=".
    auto name = Unescape(pair.substr(0, eq));
    if (!name) return base::Fail(name.error());
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return base::Fail(value.error());
    values[*name].push_back(*std::move(value));
  }
  return values;
}

base::Result<FormValues> ReadFormFields(const httpmsg::Request& req, httpmsg::Response& res,
                                        int64_t limit,
                                        std::initializer_list<std::string_view> required,
                                        std::initializer_list<std::string_view> present) {
  auto read = ReadFormBody(req, res, limit);
  if (!read) return base::Fail(read.error());
  FormValues values = *std::move(read);
  // Counts distinct names: "q=x&q=y" counts once and fails at the value count below. As the sizes
  // match, finding each listed name also proves that no unlisted one is there, provided the lists
  // share no name.
  if (values.size() != required.size() + present.size()) return base::Fail(ErrFormFields);
  for (std::string_view name : required) {
    auto it = values.find(name);
    if (it == values.end() || it->second.size() != 1 || it->second.front().empty()) {
      return base::Fail(ErrFormField);
    }
  }
  for (std::string_view name : present) {
    auto it = values.find(name);
    if (it == values.end() || it->second.size() != 1) return base::Fail(ErrFormField);
  }
  return values;
}

}  // namespace skelmir::httpserver
