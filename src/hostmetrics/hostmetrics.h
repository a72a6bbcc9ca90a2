// Linux host metrics: CPU time, uptime, memory, load averages and network
// counters of the whole host, plus file systems, processes (by PID file) and
// control groups (cgroup v2) selected by name in an agent source's
// `linux_metrics` settings.
//
//   Config cfg{.proc_root = "/proc"};
//   if (auto s = cfg.Validate(); !s) return s;
//   CollectResult r = Collect(now, cfg);
//   Spool(r.observations);          // whatever the working parts produced
//   if (r.error) Report(*r.error);  // then what failed, one line per part
//
// Every observation is a metric (`value` set, a "unit" attribute) stamped with
// the collection time in UTC. Counter files are read without following
// symbolic links and never beyond 1 MiB. Collect reads everything afresh and
// keeps no state; it is safe to call from any thread.
#ifndef SKELMIR_HOSTMETRICS_HOSTMETRICS_H_
#define SKELMIR_HOSTMETRICS_HOSTMETRICS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "model/batch.h"

namespace skelmir::hostmetrics {

// A file system to measure: any directory on it.
struct Filesystem {
  std::string name;
  std::string path;
  bool operator==(const Filesystem&) const = default;
};

// A process found through the file holding its process ID.
struct Process {
  std::string name;
  std::string pid_file;
  bool operator==(const Process&) const = default;
};

// A control group, by its path relative to `Config::cgroup_root`.
struct Cgroup {
  std::string name;
  std::string path;
  bool operator==(const Cgroup&) const = default;
};

inline constexpr size_t kMaxSelectors = 32;
inline constexpr size_t kMaxCounterFileBytes = 1048576;
inline constexpr size_t kMaxInterfaces = 128;
inline constexpr size_t kMaxObservations = 5000;

// The `linux_metrics` settings of an agent source. Selector names are unique
// across the three lists and become the value of the selector's dimension.
struct Config {
  std::string proc_root;
  std::string cgroup_root;
  std::vector<Filesystem> filesystems;
  std::vector<Process> processes;
  std::vector<Cgroup> cgroups;

  // Checks in a fixed order and returns the first failure, e.g.
  // "proc_root must be absolute and clean", "Linux metric selector limit
  // exceeded", "filesystem: selector name is duplicated", "cgroup path must
  // be a clean relative path below cgroup_root".
  base::Status Validate() const;

  bool operator==(const Config&) const = default;
};

// Observations and the error of whatever failed may come together.
struct CollectResult {
  std::vector<model::Observation> observations;
  // The failing parts' errors joined (one message per line); absent when
  // every part worked.
  std::optional<base::Error> error;
};

// One sample of everything the configuration names. An invalid
// configuration, a zero time, an unusable proc root or more than 5000
// observations give an error alone; any other failure costs only the
// observations of its own part.
CollectResult Collect(base::Time now, const Config& config);

}  // namespace skelmir::hostmetrics

#endif  // SKELMIR_HOSTMETRICS_HOSTMETRICS_H_
