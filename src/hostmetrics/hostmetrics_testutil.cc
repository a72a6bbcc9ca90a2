/*
 * Builds the fake proc files that the host-metrics tests read and turns observations into strings
 * they can compare. Tests write a tree under a temporary directory, run a collector on it and
 * match the output of Describe. Timestamps are not part of those strings.
 */
#include "hostmetrics/hostmetrics_testutil.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/numbers.h"

namespace skelmir::hostmetrics {

// Returns void because ASSERT_TRUE needs it; a failed assertion leaves only this function, and the
// caller runs on. Existing content is replaced, so a test can rewrite a file between two
// collections.
void WriteFixture(const std::string& path, std::string_view content) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path)));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

void WriteProcFixture(const std::string& root) {
  WriteFixture(root + "/stat",
               "cpu  10 20 30 40 50 60 70 80 90 100\n"
               "cpu0 1 2 3 4 5 6 7 8 9 10\n"
               "intr 1 2 3\n");
  WriteFixture(root + "/uptime", "1234.56 789.00\n");
  // MemFree is a key the collector skips, and SwapFree has no unit, so it reads as 2 bytes while
  // SwapTotal reads as 4096.
  WriteFixture(root + "/meminfo",
               "MemTotal:       16 kB\n"
               "MemFree:        1 kB\n"
               "MemAvailable:   8 kB\n"
               "SwapTotal:      4 kB\n"
               "SwapFree:       2\n");
  WriteFixture(root + "/loadavg", "0.50 0.25 0.10 1/100 4242\n");
  WriteFixture(root + "/net/dev",
               "Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
               "packets errs drop fifo colls carrier compressed\n"
               "    lo: 100 2 0 3 0 0 0 0 200 4 0 5 0 0 0 0\n"
               "  eth0: 1000 20 0 30 0 0 0 0 2000 40 0 50 0 0 0 0\n");
}

std::vector<std::string> Describe(const std::vector<model::Observation>& observations) {
  std::vector<std::string> out;
  for (const model::Observation& o : observations) {
    std::string line = o.name + "{";
    bool first = true;
    for (const auto& [k, v] : o.attributes) {
      if (!first) line += ",";
      first = false;
      line += k + "=" + v;
    }
    // An observation without a value prints as "none", which keeps it distinct from 0.
    line += "}=" + (o.value ? base::FormatJSONFloat(*o.value) : std::string("none"));
    out.push_back(line);
  }
  return out;
}

}  // namespace skelmir::hostmetrics
