// The collectors that Collect runs, and the file reading they share. Exposed
// for tests and the benchmark; callers outside this module use Collect.
//
// Each collector returns the observations it made and, when it failed, its
// fixed error (causes are never attached: the texts of the operating system
// do not reach the agent's log). All functions are thread-safe.
#ifndef SKELMIR_HOSTMETRICS_PARTS_H_
#define SKELMIR_HOSTMETRICS_PARTS_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "hostmetrics/hostmetrics.h"
#include "model/batch.h"

namespace skelmir::hostmetrics {

// What one collector made: observations, an error, or both.
struct PartResult {
  std::vector<model::Observation> observations;
  std::optional<base::Error> error;
};

PartResult CollectStat(std::string_view proc_root, base::Time now);
PartResult CollectMemory(std::string_view proc_root, base::Time now);
PartResult CollectLoad(std::string_view proc_root, base::Time now);
PartResult CollectNetwork(std::string_view proc_root, base::Time now);
PartResult CollectFilesystem(std::string_view name, std::string_view path, base::Time now);
PartResult CollectProcess(std::string_view proc_root, std::string_view name,
                          std::string_view pid_file, base::Time now);
PartResult CollectCgroup(std::string_view cgroup_root, std::string_view name,
                         std::string_view relative_path, base::Time now);

// A counter file: a regular file (not a symbolic link) of at most 1 MiB,
// still the same file once opened, holding valid UTF-8 without NUL. Any
// failure is a plain error that callers replace with their own words.
base::Result<std::string> ReadCounterFile(const std::string& path);

// True when `path` is a directory and not a symbolic link.
bool IsRealDirectory(const std::string& path);

// `root`/`relative`, each component of the relative path checked in turn
// with IsRealDirectory (so no symbolic link is followed on the way).
std::optional<std::string> RealDirectoryBelow(const std::string& root,
                                              std::string_view relative);

// A decimal number ("12", "-1.5", "2e3"); hexadecimal forms, "inf", "nan"
// and values too large for a double are not numbers.
std::optional<double> ParseNumber(std::string_view field);

// 1 to 128 bytes of ASCII letters, digits, '.', '_' and '-'.
bool SafeLabel(std::string_view text);

using Dimensions = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// A metric observation: timestamp `now` in UTC, the value, the dimensions as
// attributes and "unit" set last.
model::Observation Metric(base::Time now, std::string_view name, std::string_view unit,
                          Dimensions dimensions, double value);

}  // namespace skelmir::hostmetrics

#endif  // SKELMIR_HOSTMETRICS_PARTS_H_
