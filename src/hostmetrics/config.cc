// Validation of the `linux_metrics` settings.
#include <set>
#include <string>

#include "base/files.h"
#include "hostmetrics/hostmetrics.h"
#include "hostmetrics/parts.h"

namespace skelmir::hostmetrics {
namespace {

// `label` becomes the start of the message, so it must be the name the reader knows the setting
// by.
base::Status AbsoluteClean(std::string_view label, std::string_view path) {
  if (!base::IsCleanAbsolute(path)) {
    return base::Fail(std::string(label) + " must be absolute and clean");
  }
  return base::Ok();
}

// Checks the label rule and uniqueness across every selector list.
base::Status SelectorName(std::string_view kind, const std::string& name,
                          std::set<std::string>& seen) {
  if (!SafeLabel(name)) {
    return base::Fail(base::Wrap(kind, base::Error::New("selector name is invalid")));
  }
  // `insert` reports false for a name already present, so one call both tests and records it.
  if (!seen.insert(name).second) {
    return base::Fail(base::Wrap(kind, base::Error::New("selector name is duplicated")));
  }
  return base::Ok();
}

// Refuses a path that cleaning would change, so `a/../b` fails although it resolves to `b`.
bool CleanRelativeBelow(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (base::Clean(path) != path) return false;
  // A clean relative path can hold `..` only at its front, so testing the start is enough. The
  // slash matters: `..data/x` is an ordinary name and passes.
  return path != "." && path != ".." && !path.starts_with("../");
}

}  // namespace

base::Status Config::Validate() const {
  if (auto s = AbsoluteClean("proc_root", proc_root); !s) return s;
  if (!cgroup_root.empty()) {
    if (auto s = AbsoluteClean("cgroup_root", cgroup_root); !s) return s;
  }
  // Sizes are tested before any entry, so an oversized list is reported ahead of a bad name inside
  // it.
  if (filesystems.size() > kMaxSelectors || processes.size() > kMaxSelectors ||
      cgroups.size() > kMaxSelectors) {
    return base::Fail("Linux metric selector limit exceeded");
  }
  // One set serves all three lists, so a file system and a cgroup cannot share a name.
  std::set<std::string> seen;
  for (const Filesystem& f : filesystems) {
    if (auto s = SelectorName("filesystem", f.name, seen); !s) return s;
    if (auto s = AbsoluteClean("filesystem path", f.path); !s) return s;
  }
  for (const Process& p : processes) {
    if (auto s = SelectorName("process", p.name, seen); !s) return s;
    if (auto s = AbsoluteClean("pid_file", p.pid_file); !s) return s;
  }
  for (const Cgroup& c : cgroups) {
    if (auto s = SelectorName("cgroup", c.name, seen); !s) return s;
    // Tested inside the loop, so an empty root is accepted while no cgroups are selected.
    if (cgroup_root.empty()) {
      return base::Fail("cgroup_root is required when cgroups are selected");
    }
    if (!CleanRelativeBelow(c.path)) {
      return base::Fail("cgroup path must be a clean relative path below cgroup_root");
    }
  }
  return base::Ok();
}

}  // namespace skelmir::hostmetrics
