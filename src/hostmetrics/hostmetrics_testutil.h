// Fixture proc and cgroup trees for the host-metrics tests.
#ifndef SKELMIR_HOSTMETRICS_HOSTMETRICS_TESTUTIL_H_
#define SKELMIR_HOSTMETRICS_HOSTMETRICS_TESTUTIL_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/batch.h"

namespace skelmir::hostmetrics {

// Writes `content` to `path`, creating missing parent directories.
void WriteFixture(const std::string& path, std::string_view content);

// A plausible proc tree: stat, uptime, meminfo, loadavg, net/dev (lo, eth0).
void WriteProcFixture(const std::string& root);

// "name{key=value,...}=value" per observation, attributes in key order
// (unit included), for compact expectations.
std::vector<std::string> Describe(const std::vector<model::Observation>& observations);

}  // namespace skelmir::hostmetrics

#endif  // SKELMIR_HOSTMETRICS_HOSTMETRICS_TESTUTIL_H_
