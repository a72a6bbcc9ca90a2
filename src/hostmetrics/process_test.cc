/*
 * Checks the process and cgroup collectors against small file trees in a temporary directory. Each
 * test writes the files it needs, calls a collector directly or through Collect, and compares the
 * error text and the described observations. Expected lists are ordered, so they also fix the
 * order in which metrics are emitted. Symbolic links and removed files stand for targets that are
 * absent or must not be followed.
 */
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "hostmetrics/hostmetrics.h"
#include "hostmetrics/hostmetrics_testutil.h"
#include "hostmetrics/parts.h"
#include "testutil/temp_dir.h"

namespace skelmir::hostmetrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed, nonzero time, since Collect rejects a zero one.
const base::Time kNow = base::Time::Unix(1700000000, 0);

// Maps "no error" to the empty string, so success and failure are compared in the same way.
std::string ErrorText(const std::optional<base::Error>& e) { return e ? e->message() : ""; }

// Stat fields 3 onwards: state, then 4..13, then utime (14), stime (15),
// 16..21, starttime (22), vsize (23), rss (24), then a few more.
std::string StatAfterCommand() {
  // The small numbers mostly count up as filler, while the fields the collector reads have values
  // that stand out: 111, 222, 3333, 4096 and 5. An index that is off by one therefore shows up as
  // a wrong number. The leading space separates the state from the ")" the caller adds.
  return " S 1 2 3 4 5 6 7 8 9 10 111 222 15 16 17 18 19 20 3333 4096 5 26 27\n";
}

TEST(ProcessTest, ReadsStatAndIoThroughThePidFile) {
  testutil::ScopedTempDir dir;
  const std::string proc = dir.Path("proc");
  // The command is "a) b", so searching for the first ")" instead of the last would shift the
  // fields by one.
  WriteFixture(proc + "/42/stat", "42 (a) b)" + StatAfterCommand());
  // The unparsable "write_bytes: x" must be skipped without stopping the loop, so the later 7 is
  // still found. "rchar:" and "cancelled_write_bytes:" are not wanted keys.
  WriteFixture(proc + "/42/io", "rchar: 9\nread_bytes: 100\nwrite_bytes: x\nwrite_bytes: 7\n"
                                "cancelled_write_bytes: 1\n");
  WriteFixture(dir.Path("app.pid"), "42\n");
  PartResult r = CollectProcess(proc, "app", dir.Path("app.pid"), kNow);
  EXPECT_EQ(ErrorText(r.error), "");
  // Computed from the running system's page size, because the 5 resident pages are 20480 bytes
  // only where pages have 4096 bytes.
  const std::string page = std::to_string(5 * sysconf(_SC_PAGESIZE));
  EXPECT_THAT(Describe(r.observations),
              ElementsAre("process.up{process=app,unit=1}=1",
                          "process.start_time_ticks{process=app,unit=ticks}=3333",
                          "process.cpu.time_ticks{process=app,state=user,unit=ticks}=111",
                          "process.cpu.time_ticks{process=app,state=system,unit=ticks}=222",
                          "process.memory.virtual{process=app,unit=bytes}=4096",
                          "process.memory.resident{process=app,unit=bytes}=" + page,
                          "process.io.bytes{direction=read,process=app,unit=bytes}=100",
                          "process.io.bytes{direction=write,process=app,unit=bytes}=7"));

  // Without a readable io file the six stat observations stand alone.
  ASSERT_EQ(unlink((proc + "/42/io").c_str()), 0);
  r = CollectProcess(proc, "app", dir.Path("app.pid"), kNow);
  EXPECT_EQ(r.observations.size(), 6u);
  EXPECT_EQ(ErrorText(r.error), "");
}

// Separates the two kinds of failure: a process that cannot be reached gives "up" as 0 with an
// error, and a stat file that was read but is malformed gives an error and no observations.
TEST(ProcessTest, FaultsReportUpZeroOrNothing) {
  const struct {
    const char* pid_file;  // nullptr: no PID file
    const char* stat;      // for process 42
    // True for the cases that end before stat has been read, false for those that fail while
    // parsing it.
    bool up_zero;
    const char* error;
  } cases[] = {
      {nullptr, "", true, "process app PID is unavailable"},
      {"0\n", "", true, "process app PID is invalid"},
      {"-42\n", "", true, "process app PID is invalid"},
      {"app\n", "", true, "process app PID is invalid"},
      {"2147483648\n", "", true, "process app PID is invalid"},
      {"042\n", "", true, "process app is unavailable"},
      {"43\n", "", true, "process app is unavailable"},
      {"42", "42 no parenthesis S 1", false, "process app stat is invalid"},
      {"42", ")x S 1 2 3", false, "process app stat is invalid"},
      {"42", "42 (a) S 1 2 3", false, "process app stat is incomplete"},
      {"42",
       "42 (a) S 1 2 3 4 5 6 7 8 9 10 x 222 15 16 17 18 19 20 3333 4096 5\n", false,
       "process app stat contains an invalid counter"},
  };
  for (const auto& tc : cases) {
    testutil::ScopedTempDir dir;
    // Process 42 always has a stat file, so "43" and "042" fail because no directory has that
    // name. In the rows with an empty stat text the content is never parsed.
    WriteFixture(dir.Path("proc/42/stat"), tc.stat);
    if (tc.pid_file) WriteFixture(dir.Path("app.pid"), tc.pid_file);
    PartResult r = CollectProcess(dir.Path("proc"), "app", dir.Path("app.pid"), kNow);
    EXPECT_EQ(ErrorText(r.error), tc.error);
    if (tc.up_zero) {
      EXPECT_THAT(Describe(r.observations), ElementsAre("process.up{process=app,unit=1}=0"));
    } else {
      EXPECT_THAT(r.observations, IsEmpty()) << tc.error;
    }
  }
}

// Covers a group with some files absent: there is no memory.swap.current, and memory.peak is not a
// number, yet the other metrics arrive and no error is set.
TEST(CgroupTest, ReadsTheGroupsFiles) {
  testutil::ScopedTempDir dir;
  const std::string root = dir.Path("cgroup");
  const std::string group = root + "/system.slice/app.service";
  WriteFixture(group + "/memory.current", "4096\n");
  WriteFixture(group + "/memory.peak", "max\n");  // not a number: skipped
  WriteFixture(group + "/pids.current", "7\n");
  // "nr_periods" is an unknown key and "extra a b" has three fields, so both are passed over.
  WriteFixture(group + "/cpu.stat", "usage_usec 300\nuser_usec 200\nsystem_usec 100\n"
                                    "nr_periods 0\nextra a b\n");
  // Two devices to be added up: 100 + 1 = 101 read and 50 + 2 = 52 written. The other keys,
  // "dbytes" among them, must not enter the sums.
  WriteFixture(group + "/io.stat",
               "8:0 rbytes=100 wbytes=50 rios=1 wios=2\n8:16 rbytes=1 wbytes=2 dbytes=9\n");
  PartResult r = CollectCgroup(root, "app", "system.slice/app.service", kNow);
  EXPECT_EQ(ErrorText(r.error), "");
  EXPECT_THAT(Describe(r.observations),
              ElementsAre("cgroup.up{cgroup=app,unit=1}=1",
                          "cgroup.memory{cgroup=app,state=current,unit=bytes}=4096",
                          "cgroup.pids{cgroup=app,state=current,unit=1}=7",
                          "cgroup.cpu.time{cgroup=app,state=usage,unit=microseconds}=300",
                          "cgroup.cpu.time{cgroup=app,state=user,unit=microseconds}=200",
                          "cgroup.cpu.time{cgroup=app,state=system,unit=microseconds}=100",
                          "cgroup.io.bytes{cgroup=app,direction=read,unit=bytes}=101",
                          "cgroup.io.bytes{cgroup=app,direction=write,unit=bytes}=52"));

  // An empty io.stat still yields both io metrics, with value 0, as the last two observations:
  // read, then write.
  WriteFixture(group + "/io.stat", "");
  r = CollectCgroup(root, "app", "system.slice/app.service", kNow);
  EXPECT_EQ(r.observations.back().attributes.at("direction"), "write");
  EXPECT_EQ(*r.observations.back().value, 0);
  EXPECT_EQ(*r.observations[r.observations.size() - 2].value, 0);
}

// The four cases are a link on the way, a missing directory, a path ending in a regular file and a
// root that is itself a link. All must look the same to the caller.
TEST(CgroupTest, MissingOrLinkedDirectoriesAreDown) {
  testutil::ScopedTempDir dir;
  const std::string root = dir.Path("cgroup");
  WriteFixture(root + "/real/app/pids.current", "1\n");
  ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/linked").c_str()), 0);
  ASSERT_EQ(symlink(root.c_str(), dir.Path("root-link").c_str()), 0);
  const struct {
    std::string root;
    const char* path;
  } cases[] = {
      {root, "linked/app"},
      {root, "missing"},
      {root, "real/app/pids.current"},
      {dir.Path("root-link"), "real/app"},
  };
  for (const auto& tc : cases) {
    PartResult r = CollectCgroup(tc.root, "app", tc.path, kNow);
    EXPECT_EQ(ErrorText(r.error), "cgroup app is unavailable") << tc.path;
    EXPECT_THAT(Describe(r.observations), ElementsAre("cgroup.up{cgroup=app,unit=1}=0"));
  }
  // The same group reached by its real path works, which shows that the links caused the failures
  // above and not the fixture.
  EXPECT_EQ(ErrorText(CollectCgroup(root, "app", "real/app", kNow).error), "");
}

// Each list has a working entry followed by a failing one. The failing ones must neither stop the
// others nor change the order: processes come before cgroups, each in the order configured.
TEST(CgroupTest, SelectorsKeepListOrderInCollect) {
  testutil::ScopedTempDir dir;
  // Collect also runs the host-wide parts, so they need a complete proc tree; otherwise their
  // errors would join the expected text.
  WriteProcFixture(dir.Path("proc"));
  WriteFixture(dir.Path("proc/7/stat"), "7 (x)" + StatAfterCommand());
  WriteFixture(dir.Path("a.pid"), "7");
  WriteFixture(dir.Path("cgroup/g1/pids.current"), "1");
  Config config{.proc_root = dir.Path("proc"), .cgroup_root = dir.Path("cgroup")};
  config.processes = {{"p1", dir.Path("a.pid")}, {"p2", dir.Path("none.pid")}};
  config.cgroups = {{"g1", "g1"}, {"g2", "g2"}};
  CollectResult r = Collect(kNow, config);
  // One message per line, in the same order as the selectors.
  EXPECT_EQ(ErrorText(r.error), "process p2 PID is unavailable\ncgroup g2 is unavailable");
  std::vector<std::string> ups;
  for (const auto& o : r.observations) {
    // Keeps only the "up" metrics, which mark each selector's place among all the other
    // observations.
    if (o.name.ends_with(".up")) ups.push_back(o.name + "=" + std::to_string(int(*o.value)));
  }
  EXPECT_THAT(ups, ElementsAre("process.up=1", "process.up=0", "cgroup.up=1", "cgroup.up=0"));
}

}  // namespace
}  // namespace skelmir::hostmetrics
