// Strict reading of the first JSON value of a text, telling a complete
// value followed by more data ("trailing data") from a broken value, the
// way a streaming decoder reads one value and then looks for more.
//
//   Result<FirstJsonValue> v = ParseFirstJsonValue(body);
//   if (!v) return Fail("invalid answer");
//   ... read v->doc.root() ...
//   if (v->trailing) return Fail("answer has trailing data");
//
// Pure and thread-safe.
#ifndef SKELMIR_BASE_JSON_FIRST_H_
#define SKELMIR_BASE_JSON_FIRST_H_

#include <string_view>

#include "base/error.h"
#include "base/json_reader.h"

namespace skelmir::base {

struct FirstJsonValue {
  JsonDocument doc;  // the first value alone
  bool trailing = false;  // more than JSON white space follows it
};

// Fails with the strict parser's error when the first value is not one
// well-formed value (an empty text included).
Result<FirstJsonValue> ParseFirstJsonValue(std::string_view text);

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_JSON_FIRST_H_
