// One collection: every part in a fixed order, each failure costing only its
// own part.
#include <vector>

#include "hostmetrics/hostmetrics.h"
#include "hostmetrics/parts.h"

namespace skelmir::hostmetrics {

// A fault found before the first part runs, or a total over the limit, returns no observations at
// all. A part's failure returns its error beside whatever was collected.
CollectResult Collect(base::Time now, const Config& config) {
  if (auto s = config.Validate(); !s) return CollectResult{{}, s.error()};
  if (now.IsZero()) return CollectResult{{}, base::Error::New("collection time is required")};
  if (!IsRealDirectory(config.proc_root)) {
    return CollectResult{{}, base::Error::New("proc_root is unavailable")};
  }
  CollectResult result;
  std::vector<base::Error> errors;
  // Takes the observations even when the part also reports an error, since a part can return both.
  auto keep = [&](PartResult part) {
    for (auto& o : part.observations) result.observations.push_back(std::move(o));
    if (part.error) errors.push_back(std::move(*part.error));
  };
  keep(CollectStat(config.proc_root, now));
  keep(CollectMemory(config.proc_root, now));
  keep(CollectLoad(config.proc_root, now));
  keep(CollectNetwork(config.proc_root, now));
  for (const Filesystem& f : config.filesystems) keep(CollectFilesystem(f.name, f.path, now));
  for (const Process& p : config.processes) {
    keep(CollectProcess(config.proc_root, p.name, p.pid_file, now));
  }
  for (const Cgroup& c : config.cgroups) {
    keep(CollectCgroup(config.cgroup_root, c.name, c.path, now));
  }
  // Tested once all parts have run; part errors gathered so far are dropped with the observations.
  if (result.observations.size() > kMaxObservations) {
    return CollectResult{{}, base::Error::New("Linux metric record limit exceeded")};
  }
  // A lone error is passed on as it is; several are joined in the order the parts ran.
  if (errors.size() == 1) {
    result.error = std::move(errors.front());
  } else if (!errors.empty()) {
    result.error = base::Error::Join(std::move(errors));
  }
  return result;
}

}  // namespace skelmir::hostmetrics
