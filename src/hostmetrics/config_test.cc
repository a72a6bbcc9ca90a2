/*
 * Checks which settings validation accepts and the exact message for those it refuses. Each case
 * starts from a fresh minimal configuration with `proc_root` set, changes it, and validates it.
 * Since validation stops at the first fault, cases with several faults also pin the order of the
 * checks.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "hostmetrics/hostmetrics.h"

namespace skelmir::hostmetrics {
namespace {

TEST(ConfigTest, ValidateReportsTheFirstFault) {
  struct Case {
    std::string name;
    // Edits the minimal configuration in place; the first row leaves it alone to prove that the
    // starting point is valid.
    std::function<void(Config&)> change;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"minimal", [](Config&) {}, ""},
      {"proc trailing slash", [](Config& c) { c.proc_root = "/proc/"; },
       "proc_root must be absolute and clean"},
      {"proc relative", [](Config& c) { c.proc_root = "proc"; },
       "proc_root must be absolute and clean"},
      {"proc empty", [](Config& c) { c.proc_root = ""; }, "proc_root must be absolute and clean"},
      {"cgroup root unclean", [](Config& c) { c.cgroup_root = "/sys/fs/cgroup/../x"; },
       "cgroup_root must be absolute and clean"},
      {"33 file systems",
       [](Config& c) {
         // The names are distinct and the path is valid, so the count, one over the limit, is the
         // only fault.
         for (int i = 0; i < 33; ++i) c.filesystems.push_back({"fs" + std::to_string(i), "/"});
       },
       "Linux metric selector limit exceeded"},
      {"33 cgroups checked before names",
       [](Config& c) {
         // Three more faults are present: a bad name, repeated cgroup names and no `cgroup_root`.
         // The count must still be the one reported.
         c.filesystems.push_back({"bad name", "/"});
         c.cgroups.assign(33, Cgroup{"x", "a"});
       },
       "Linux metric selector limit exceeded"},
      {"file system name with a space",
       [](Config& c) { c.filesystems.push_back({"root fs", "/"}); },
       "filesystem: selector name is invalid"},
      {"name shared by file system and cgroup",
       [](Config& c) {
         c.cgroup_root = "/sys/fs/cgroup";
         // Both names are valid by themselves; the second is refused because the lists share one
         // set of names.
         c.filesystems.push_back({"root", "/"});
         c.cgroups.push_back({"root", "system.slice"});
       },
       "cgroup: selector name is duplicated"},
      {"process name reused", [](Config& c) {
         c.filesystems.push_back({"a", "/"});
         c.processes.push_back({"a", "/run/a.pid"});
       }, "process: selector name is duplicated"},
      {"file system path", [](Config& c) { c.filesystems.push_back({"root", "/var/"}); },
       "filesystem path must be absolute and clean"},
      {"pid file", [](Config& c) { c.processes.push_back({"app", "run/app.pid"}); },
       "pid_file must be absolute and clean"},
      {"cgroup without root", [](Config& c) { c.cgroups.push_back({"app", "system.slice"}); },
       "cgroup_root is required when cgroups are selected"},
      {"128-byte name", [](Config& c) { c.filesystems.push_back({std::string(128, 'n'), "/"}); },
       ""},
      {"129-byte name", [](Config& c) { c.filesystems.push_back({std::string(129, 'n'), "/"}); },
       "filesystem: selector name is invalid"},
  };
  for (const Case& tc : cases) {
    Config config{.proc_root = "/proc"};
    tc.change(config);
    auto status = config.Validate();
    if (tc.error.empty()) {
      EXPECT_TRUE(status) << tc.name << ": " << status.error().message();
    } else {
      // Must stop the test here on an unexpected success, as the next line reads the error.
      ASSERT_FALSE(status) << tc.name;
      EXPECT_EQ(status.error().message(), tc.error) << tc.name;
    }
  }
}

TEST(ConfigTest, CgroupPathsMustStayBelowTheRoot) {
  // Several refused paths, such as `a/../b`, `a/` and `a//b`, would resolve to a place below the
  // root. They fail for not being in clean form, while `..` and `../x` are clean but lead outside.
  const struct {
    const char* path;
    bool ok;
  } cases[] = {
      {"system.slice/app.service", true}, {"user.slice", true}, {"/system.slice", false},
      {".", false}, {"..", false}, {"../x", false}, {"a/../b", false}, {"", false},
      {"a/", false}, {"a//b", false},
  };
  for (const auto& tc : cases) {
    // A new configuration for each path lets every row use the name `app` without counting as a
    // duplicate.
    Config config{.proc_root = "/proc", .cgroup_root = "/sys/fs/cgroup"};
    config.cgroups.push_back({"app", tc.path});
    auto status = config.Validate();
    EXPECT_EQ(static_cast<bool>(status), tc.ok) << tc.path;
    // The name and root are valid, so a refusal must carry the path message whichever of the path
    // rules was broken.
    if (!status) {
      EXPECT_EQ(status.error().message(),
                "cgroup path must be a clean relative path below cgroup_root");
    }
  }
}

}  // namespace
}  // namespace skelmir::hostmetrics
