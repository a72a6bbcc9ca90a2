// Helpers for the collector tests.
#ifndef SKELMIR_COLLECTOR_COLLECTOR_TESTUTIL_H_
#define SKELMIR_COLLECTOR_COLLECTOR_TESTUTIL_H_

#include <string>

#include "model/batch.h"

namespace skelmir::collector {

// "k=v k=v ..." in key order, then "| correlation=<id>" when one is set.
std::string DescribeAttributes(const model::Observation& o);

}  // namespace skelmir::collector

#endif  // SKELMIR_COLLECTOR_COLLECTOR_TESTUTIL_H_
