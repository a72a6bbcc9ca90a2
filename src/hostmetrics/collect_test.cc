/*
 * Writes small proc trees into temporary directories and checks the observations and error texts
 * that collection returns. Some tests call one part directly, so that their counts hold that part
 * alone; others go through `Collect` to see how a part's fault leaves the rest standing and how
 * errors are joined. The last test reads the running machine's own `/proc`, where values are
 * unknown, and so checks just that metrics are present and which error comes last.
 */
#include <unistd.h>

#include <string>
#include <vector>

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

const base::Time kNow = base::Time::Unix(1700000000, 5);

// Turns a missing error into "", so one string column in a table can stand for both success and
// failure.
std::string ErrorText(const std::optional<base::Error>& e) { return e ? e->message() : ""; }

TEST(CollectTest, HostWideMetricsFromAProcTree) {
  testutil::ScopedTempDir dir;
  WriteProcFixture(dir.path());
  CollectResult r = Collect(kNow, Config{.proc_root = dir.path()});
  EXPECT_EQ(ErrorText(r.error), "");
  // `ElementsAre` compares order as well as content, so this list also pins the order of the parts
  // (CPU, uptime, memory, load, network) and of the states within each.
  EXPECT_THAT(Describe(r.observations),
              ElementsAre("system.cpu.time_ticks{state=user,unit=ticks}=10",
                          "system.cpu.time_ticks{state=nice,unit=ticks}=20",
                          "system.cpu.time_ticks{state=system,unit=ticks}=30",
                          "system.cpu.time_ticks{state=idle,unit=ticks}=40",
                          "system.cpu.time_ticks{state=iowait,unit=ticks}=50",
                          "system.cpu.time_ticks{state=irq,unit=ticks}=60",
                          "system.cpu.time_ticks{state=softirq,unit=ticks}=70",
                          "system.cpu.time_ticks{state=steal,unit=ticks}=80",
                          "system.cpu.time_ticks{state=guest,unit=ticks}=90",
                          "system.cpu.time_ticks{state=guest_nice,unit=ticks}=100",
                          "system.uptime{unit=seconds}=1234.56",
                          "system.memory{state=total,unit=bytes}=16384",
                          "system.memory{state=available,unit=bytes}=8192",
                          "system.memory{state=swap_total,unit=bytes}=4096",
                          "system.memory{state=swap_free,unit=bytes}=2",
                          "system.load.average{period=1m,unit=1}=0.5",
                          "system.load.average{period=5m,unit=1}=0.25",
                          "system.load.average{period=15m,unit=1}=0.1",
                          "system.network.bytes{direction=receive,interface=lo,unit=bytes}=100",
                          "system.network.packets{direction=receive,interface=lo,unit=1}=2",
                          "system.network.dropped_packets{direction=receive,interface=lo,unit=1}=3",
                          "system.network.bytes{direction=transmit,interface=lo,unit=bytes}=200",
                          "system.network.packets{direction=transmit,interface=lo,unit=1}=4",
                          "system.network.dropped_packets{direction=transmit,interface=lo,unit=1}=5",
                          "system.network.bytes{direction=receive,interface=eth0,unit=bytes}=1000",
                          "system.network.packets{direction=receive,interface=eth0,unit=1}=20",
                          "system.network.dropped_packets{direction=receive,interface=eth0,unit=1}=30",
                          "system.network.bytes{direction=transmit,interface=eth0,unit=bytes}=2000",
                          "system.network.packets{direction=transmit,interface=eth0,unit=1}=40",
                          "system.network.dropped_packets{direction=transmit,interface=eth0,unit=1}=50"));
  // Every observation of a collection carries the one time passed in, and must pass the model's
  // own validation as a metric.
  for (const auto& o : r.observations) {
    EXPECT_TRUE(o.timestamp == kNow.UTC());
    EXPECT_TRUE(o.Validate("metrics", kNow));
  }
}

TEST(CollectTest, CpuAggregateLine) {
  // The expected counts include one observation for uptime where that file is written: 7 counters
  // give 7 + 1 = 8. Of 11 counters the first 10 are kept, giving 10 + 1 = 11. A `cpu0` line ahead
  // of the aggregate is passed over, so 4 + 1 = 5. An unreadable counter discards the whole part,
  // uptime included, whereas a line of three counters yields uptime alone and no error.
  const struct {
    const char* stat;
    bool uptime;
    size_t observations;
    const char* error;
  } cases[] = {
      {"cpu 1 2 3 4 5 6 7\n", true, 8, ""},
      {"cpu 1 2 3 4 5 6 7 8 9 10 11\n", true, 11, ""},
      {"cpu0 1 2 3 4\ncpu 1 2 3 4\n", true, 5, ""},
      {"cpu 1 2 x 4\n", true, 0, "proc stat contains an invalid CPU counter"},
      {"cpu 1 2 0x3 4\n", true, 0, "proc stat contains an invalid CPU counter"},
      {"cpu 1 2 nan 4\n", true, 0, "proc stat contains an invalid CPU counter"},
      {"cpu 1 2 3\nintr 1\n", true, 1, ""},
      {"intr 1\n", false, 0, "proc stat contains no aggregate CPU record"},
  };
  for (const auto& tc : cases) {
    testutil::ScopedTempDir dir;
    WriteFixture(dir.Path("stat"), tc.stat);
    if (tc.uptime) WriteFixture(dir.Path("uptime"), "5.5 1\n");
    // Called directly, so the absent memory, load and network files cause no errors here.
    PartResult r = CollectStat(dir.path(), kNow);
    EXPECT_EQ(r.observations.size(), tc.observations) << tc.stat;
    EXPECT_EQ(ErrorText(r.error), tc.error) << tc.stat;
  }
}

TEST(CollectTest, MemoryAndLoadFaults) {
  testutil::ScopedTempDir dir;
  // `SwapFree` is left out. The three values that were read are still returned, together with the
  // error.
  WriteFixture(dir.Path("meminfo"), "MemTotal: 1 kB\nMemAvailable: 1 kB\nSwapTotal: 1 kB\n");
  PartResult memory = CollectMemory(dir.path(), kNow);
  EXPECT_EQ(memory.observations.size(), 3u);
  EXPECT_EQ(ErrorText(memory.error), "proc meminfo is missing required values");

  // Here a value is present but unreadable, which also discards the valid `MemTotal` read before
  // it.
  WriteFixture(dir.Path("meminfo"), "MemTotal: 1 kB\nMemAvailable: many kB\n");
  memory = CollectMemory(dir.path(), kNow);
  EXPECT_THAT(memory.observations, IsEmpty());
  EXPECT_EQ(ErrorText(memory.error), "proc meminfo contains an invalid value");

  // Load is all or nothing: in both rows the first average is valid, yet none is returned.
  const struct {
    const char* loadavg;
    const char* error;
  } loads[] = {
      {"0.1 0.2\n", "proc loadavg is incomplete"},
      {"0.1 x 0.3 1/2 3\n", "proc loadavg contains an invalid value"},
  };
  for (const auto& tc : loads) {
    WriteFixture(dir.Path("loadavg"), tc.loadavg);
    PartResult load = CollectLoad(dir.path(), kNow);
    EXPECT_THAT(load.observations, IsEmpty());
    EXPECT_EQ(ErrorText(load.error), tc.error);
  }
  // A counter file that is a symbolic link reads like a missing one.
  WriteFixture(dir.Path("real-loadavg"), "0.1 0.2 0.3\n");
  // `symlink` fails when the name exists, and `loadavg` was written above. The link is therefore
  // made under another name and renamed over it.
  ASSERT_EQ(symlink(dir.Path("real-loadavg").c_str(), dir.Path("loadavg.link").c_str()), 0);
  ASSERT_EQ(rename(dir.Path("loadavg.link").c_str(), dir.Path("loadavg").c_str()), 0);
  // The link's target holds three valid averages, so the link itself is the sole reason for the
  // failure.
  EXPECT_EQ(ErrorText(CollectLoad(dir.path(), kNow).error), "read proc loadavg");
}

TEST(CollectTest, NetworkFaultsDiscardEveryInterface) {
  // Stands for the two heading lines that precede the interfaces in `net/dev`.
  std::string heading = "Inter-| Receive | Transmit\n face |bytes packets|bytes packets\n";
  std::string good = "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  std::string many = heading;
  // 129 interfaces, one more than the limit.
  for (int i = 0; i < 129; ++i) {
    many += "if" + std::to_string(i) + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  }
  // The first three rows put a valid `eth0` line before the faulty one, to show that counters
  // already read are thrown away too.
  const struct {
    std::string dev;
    const char* error;
  } cases[] = {
      {heading + good + "bad name: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
       "proc network interface name is invalid"},
      {heading + good + "eth1: 1 2 3\n", "proc network counter record is invalid"},
      {heading + good + "eth1: 1 2 3 4 5 6 7 8 x 10 11 12 13 14 15 16\n",
       "proc network counter is invalid"},
      {many, "proc network interface limit exceeded"},
  };
  for (const auto& tc : cases) {
    testutil::ScopedTempDir dir;
    WriteProcFixture(dir.path());
    // Replaces just the network file of a complete tree, so the network error is the only one and
    // its text arrives unjoined.
    WriteFixture(dir.Path("net/dev"), tc.dev);
    CollectResult r = Collect(kNow, Config{.proc_root = dir.path()});
    EXPECT_EQ(ErrorText(r.error), tc.error);
    // CPU (10), uptime, memory (4) and load (3) are still returned.
    EXPECT_EQ(r.observations.size(), 18u) << tc.error;
    for (const auto& o : r.observations) EXPECT_FALSE(o.name.starts_with("system.network"));
  }
  // 128 interfaces are within the limit.
  testutil::ScopedTempDir dir;
  std::string limit = heading;
  for (int i = 0; i < 128; ++i) {
    limit += "if" + std::to_string(i) + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  }
  WriteFixture(dir.Path("net/dev"), limit);
  PartResult r = CollectNetwork(dir.path(), kNow);
  // Six observations per interface, three for each direction: 128 × 6 = 768.
  EXPECT_EQ(r.observations.size(), 768u);
  EXPECT_EQ(ErrorText(r.error), "");
}

// Covers the three checks made before any part runs, then the limit tested after all of them.
TEST(CollectTest, ProcRootAndCollectionLimits) {
  testutil::ScopedTempDir dir;
  WriteProcFixture(dir.Path("proc"));
  // The link leads to a complete tree, so the root is refused for being a link and not for its
  // content.
  ASSERT_EQ(symlink(dir.Path("proc").c_str(), dir.Path("link").c_str()), 0);
  CollectResult linked = Collect(kNow, Config{.proc_root = dir.Path("link")});
  EXPECT_THAT(linked.observations, IsEmpty());
  EXPECT_EQ(ErrorText(linked.error), "proc_root is unavailable");

  // The root is valid here, which leaves the zero time as the only fault.
  CollectResult zero = Collect(base::Time(), Config{.proc_root = dir.Path("proc")});
  EXPECT_EQ(ErrorText(zero.error), "collection time is required");

  // The trailing slash is caught by `Validate`, before the directory itself is looked at.
  CollectResult invalid = Collect(kNow, Config{.proc_root = dir.Path("proc") + "/"});
  EXPECT_EQ(ErrorText(invalid.error), "proc_root must be absolute and clean");

  // Makes 1300 × 4 = 5200 lines. The test relies on repeated keys each adding an observation,
  // which takes the total over the limit.
  std::string meminfo;
  for (int i = 0; i < 1300; ++i) {
    meminfo += "MemTotal: 1 kB\nMemAvailable: 1 kB\nSwapTotal: 1 kB\nSwapFree: 1 kB\n";
  }
  WriteFixture(dir.Path("proc/meminfo"), meminfo);
  WriteFixture(dir.Path("proc/loadavg"), "bad\n");  // a part error that must not show
  CollectResult over = Collect(kNow, Config{.proc_root = dir.Path("proc")});
  EXPECT_THAT(over.observations, IsEmpty());
  EXPECT_EQ(ErrorText(over.error), "Linux metric record limit exceeded");
}

// Mixes one good file system with three faults in different places, to check that the good values
// survive and that the errors keep collection order.
TEST(CollectTest, FileSystemsAndJoinedErrors) {
  testutil::ScopedTempDir dir;
  WriteProcFixture(dir.Path("proc"));
  WriteFixture(dir.Path("proc/loadavg"), "1\n");
  ASSERT_TRUE(base::MkdirAll(dir.Path("data")));
  ASSERT_EQ(symlink(dir.Path("data").c_str(), dir.Path("data-link").c_str()), 0);
  Config config{.proc_root = dir.Path("proc")};
  // The first entry works, the second is a link to that same directory, and the third does not
  // exist. Both failures give the same kind of message, told apart by the selector's name.
  config.filesystems = {{"data", dir.Path("data")},
                        {"linked", dir.Path("data-link")},
                        {"missing", dir.Path("missing")}};
  CollectResult r = Collect(kNow, config);
  // Load runs before the file systems, so its error comes first; the other two follow in the order
  // configured. Joined errors are separated by a newline.
  EXPECT_EQ(ErrorText(r.error),
            "proc loadavg is incomplete\nfilesystem linked is unavailable\n"
            "filesystem missing is unavailable");
  std::vector<std::string> fs;
  for (const auto& o : r.observations) {
    if (o.name.starts_with("system.filesystem")) {
      fs.push_back(o.name + " " + o.attributes.at("filesystem") + " " + o.attributes.at("state"));
      // Sizes differ between hosts, so the test asks just for values above zero. The temporary
      // directory must be on a file system that reports inode counts.
      EXPECT_GT(*o.value, 0);
    }
  }
  EXPECT_THAT(fs, ElementsAre("system.filesystem.bytes data total",
                              "system.filesystem.bytes data available",
                              "system.filesystem.inodes data total",
                              "system.filesystem.inodes data free"));
}

TEST(CollectTest, ReadsThisMachinesProc) {
  Config config{.proc_root = "/proc"};
  config.filesystems = {{"root", "/"}};
  config.processes = {{"self", "/proc/self/stat"}};  // not a PID file: PID is invalid
  // Real files are read, so the real clock is used in place of `kNow`.
  CollectResult r = Collect(base::Time::FromChrono(std::chrono::system_clock::now()), config);
  // Each flag is set once a metric of that name is seen; the number of observations depends on the
  // host.
  bool cpu = false, memory = false, load = false, fs = false;
  for (const auto& o : r.observations) {
    ASSERT_TRUE(o.value.has_value());
    cpu |= o.name == "system.cpu.time_ticks";
    memory |= o.name == "system.memory";
    load |= o.name == "system.load.average";
    fs |= o.name == "system.filesystem.bytes";
  }
  EXPECT_TRUE(cpu && memory && load && fs);
  // Whatever else this host's files hold, the selector's fault is reported
  // last.
  ASSERT_TRUE(r.error.has_value());
  // Processes are collected after the host-wide parts and file systems, and no cgroups are
  // configured, so this error ends the text whether it stands alone or is joined to others.
  EXPECT_TRUE(r.error->message().ends_with("process self PID is invalid")) << r.error->message();
}

}  // namespace
}  // namespace skelmir::hostmetrics
