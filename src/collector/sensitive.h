// Whether a source opted in to keeping one sensitive field.
#ifndef SKELMIR_COLLECTOR_SENSITIVE_H_
#define SKELMIR_COLLECTOR_SENSITIVE_H_

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace skelmir::collector {

inline bool Keeps(const std::vector<std::string>& sensitive_fields, std::string_view field) {
  return std::find(sensitive_fields.begin(), sensitive_fields.end(), field) !=
         sensitive_fields.end();
}

}  // namespace skelmir::collector

#endif  // SKELMIR_COLLECTOR_SENSITIVE_H_
