/*
 * Flattens an observation into one line of text, so that a test can compare it with one string.
 */
#include "collector/collector_testutil.h"

namespace skelmir::collector {

std::string DescribeAttributes(const model::Observation& o) {
  std::string out;
  for (const auto& [k, v] : o.attributes) {
    if (!out.empty()) out += " ";
    out += k + "=" + v;
  }
  if (!o.correlation_id.empty()) out += " | correlation=" + o.correlation_id;
  return out;
}

}  // namespace skelmir::collector
