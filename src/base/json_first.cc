/*
 * Parses a text's first JSON value and notes whether more follows.
 */
#include "base/json_first.h"

#include "base/json_scan.h"

namespace skelmir::base {

Result<FirstJsonValue> ParseFirstJsonValue(std::string_view text) {
  std::optional<size_t> first = FirstJsonValueLength(text);
  bool trailing = first && !IsJsonSpaceOnly(text.substr(*first));
  // If no length was found, the parser gets the whole text and supplies the error.
  Result<JsonDocument> doc = JsonDocument::Parse(trailing ? text.substr(0, *first) : text);
  if (!doc) return Fail(doc.error());
  return FirstJsonValue{std::move(*doc), trailing};
}

}  // namespace skelmir::base
