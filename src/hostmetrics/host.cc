// Host-wide collectors: CPU time and uptime, memory, load averages, network
// interface counters and file-system space.
#include <sys/stat.h>
#include <sys/vfs.h>

#include <array>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "hostmetrics/parts.h"

namespace skelmir::hostmetrics {
namespace {

// Used for failures that leave a part with nothing to deliver: the observations are empty, so
// anything a collector had gathered before calling this is dropped with its local result.
PartResult Failed(std::string message) {
  return PartResult{{}, base::Error::New(std::move(message))};
}

std::string Under(std::string_view root, std::string_view name) {
  return base::JoinPath(root, name);
}

// Labels by position: entry i - 1 names column i of the "cpu" line, counted after the word "cpu"
// itself. The order must stay that of the kernel's columns; reordering or inserting an entry would
// put counters under the wrong state without any error.
constexpr std::array<std::string_view, 10> kCpuStates = {
    "user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"};

}  // namespace

// Takes the CPU counters from the summary line of stat, then adds the uptime from a second file.
// An unreadable stat fails the part, while a missing, empty or unparsable uptime just leaves that
// one metric out.
PartResult CollectStat(std::string_view proc_root, base::Time now) {
  auto stat = ReadCounterFile(Under(proc_root, "stat"));
  if (!stat) return Failed("read proc stat");
  PartResult result;
  for (std::string_view line : base::Split(*stat, "\n")) {
    std::vector<std::string_view> fields = base::SplitFields(line);
    // The exact comparison with "cpu" passes over per-processor lines such as "cpu0". A usable
    // line needs the label and at least four counters.
    if (fields.size() < 5 || fields[0] != "cpu") continue;
    // Bounded on both sides: a line with fewer than ten counters yields fewer metrics, and columns
    // past the tenth are ignored rather than read beyond kCpuStates.
    for (size_t i = 1; i < fields.size() && i <= kCpuStates.size(); ++i) {
      auto value = ParseNumber(fields[i]);
      if (!value) return Failed("proc stat contains an invalid CPU counter");
      result.observations.push_back(
          Metric(now, "system.cpu.time_ticks", "ticks", {{"state", kCpuStates[i - 1]}}, *value));
    }
    // One summary line is enough; reading on could only produce the same states a second time.
    break;
  }
  if (auto uptime = ReadCounterFile(Under(proc_root, "uptime"))) {
    std::vector<std::string_view> fields = base::SplitFields(*uptime);
    if (!fields.empty()) {
      // Only the first number is the uptime: "1234.56 789.00" gives 1234.56.
      if (auto value = ParseNumber(fields[0])) {
        result.observations.push_back(Metric(now, "system.uptime", "seconds", {}, *value));
      }
    }
  }
  if (result.observations.empty()) return Failed("proc stat contains no aggregate CPU record");
  return result;
}

// Picks four keys out of meminfo in file order and ignores the others. An unreadable file or a bad
// number in a wanted line gives an error alone, but missing keys give an error beside the values
// that were found.
PartResult CollectMemory(std::string_view proc_root, base::Time now) {
  auto meminfo = ReadCounterFile(Under(proc_root, "meminfo"));
  if (!meminfo) return Failed("read proc meminfo");
  PartResult result;
  for (std::string_view line : base::Split(*meminfo, "\n")) {
    std::vector<std::string_view> fields = base::SplitFields(line);
    if (fields.size() < 2) continue;
    std::string_view key = fields[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    std::string_view state;
    if (key == "MemTotal") state = "total";
    else if (key == "MemAvailable") state = "available";
    else if (key == "SwapTotal") state = "swap_total";
    else if (key == "SwapFree") state = "swap_free";
    else continue;
    auto value = ParseNumber(fields[1]);
    if (!value) return Failed("proc meminfo contains an invalid value");
    double bytes = *value;
    // The unit is a separate third field, so "16 kB" becomes 16 * 1024 = 16384 bytes, and a bare
    // "2" stays 2.
    if (fields.size() >= 3 && fields[2] == "kB") bytes *= 1024;
    result.observations.push_back(Metric(now, "system.memory", "bytes", {{"state", state}}, bytes));
  }
  // Each wanted line adds one observation, so four means all keys were seen once. A repeated key
  // also trips this check. The observations collected so far are kept in the result.
  if (result.observations.size() != 4) {
    result.error = base::Error::New("proc meminfo is missing required values");
  }
  return result;
}

PartResult CollectLoad(std::string_view proc_root, base::Time now) {
  auto loadavg = ReadCounterFile(Under(proc_root, "loadavg"));
  if (!loadavg) return Failed("read proc loadavg");
  std::vector<std::string_view> fields = base::SplitFields(*loadavg);
  // Only the three averages at the front are needed; what follows them, such as "1/100 4242", is
  // not looked at.
  if (fields.size() < 3) return Failed("proc loadavg is incomplete");
  constexpr std::array<std::string_view, 3> kPeriods = {"1m", "5m", "15m"};
  PartResult result;
  for (size_t i = 0; i < kPeriods.size(); ++i) {
    auto value = ParseNumber(fields[i]);
    if (!value) return Failed("proc loadavg contains an invalid value");
    result.observations.push_back(
        Metric(now, "system.load.average", "1", {{"period", kPeriods[i]}}, *value));
  }
  return result;
}

// Turns each interface line into six metrics, three per direction. The part is all or nothing: one
// bad name, record or number discards the interfaces already read.
PartResult CollectNetwork(std::string_view proc_root, base::Time now) {
  auto dev = ReadCounterFile(Under(proc_root, "net/dev"));
  if (!dev) return Failed("read proc network counters");
  struct Counter {
    // Field 9 is read from index 8, so for "eth0: 1000 20 0 30 0 0 0 0 2000 ..." the transmitted
    // bytes are 2000. Fields 1 to 8 are receive counters and 9 to 16 transmit counters.
    size_t field;  // 1-based, after the interface name
    std::string_view metric;
    std::string_view unit;
    std::string_view direction;
  };
  static constexpr std::array<Counter, 6> kCounters = {{
      {1, "system.network.bytes", "bytes", "receive"},
      {2, "system.network.packets", "1", "receive"},
      {4, "system.network.dropped_packets", "1", "receive"},
      {9, "system.network.bytes", "bytes", "transmit"},
      {10, "system.network.packets", "1", "transmit"},
      {12, "system.network.dropped_packets", "1", "transmit"},
  }};
  PartResult result;
  for (std::string_view line : base::Split(*dev, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two heading lines
    std::string_view name = base::TrimSpace(line.substr(0, colon));
    if (!SafeLabel(name)) return Failed("proc network interface name is invalid");
    // Cutting at the colon before splitting means the first counter need not be separated from the
    // name by a space.
    std::vector<std::string_view> fields = base::SplitFields(line.substr(colon + 1));
    // The exact count guards the fixed positions in kCounters, which reach field 12; a different
    // layout is refused instead of being read under wrong names.
    if (fields.size() != 16) return Failed("proc network counter record is invalid");
    for (const Counter& counter : kCounters) {
      auto value = ParseNumber(fields[counter.field - 1]);
      if (!value) return Failed("proc network counter is invalid");
      result.observations.push_back(
          Metric(now, counter.metric, counter.unit,
                 {{"interface", name}, {"direction", counter.direction}}, *value));
    }
    // Checked after each interface: 128 interfaces give 768 observations and pass, and the 129th
    // brings 774 and fails the part.
    if (result.observations.size() > kMaxInterfaces * kCounters.size()) {
      return Failed("proc network interface limit exceeded");
    }
  }
  return result;
}

PartResult CollectFilesystem(std::string_view name, std::string_view path, base::Time now) {
  std::string dir(path);
  // statfs follows symbolic links, so the path is checked first to refuse one that is itself a
  // link or is not a directory.
  if (!IsRealDirectory(dir)) return Failed("filesystem " + std::string(name) + " is unavailable");
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) return Failed("inspect filesystem " + std::string(name));
  // Block counts are multiplied as doubles, which avoids integer overflow on large file systems at
  // the cost of exactness above 2^53.
  double block = static_cast<double>(fs.f_bsize);
  PartResult result;
  result.observations.push_back(Metric(now, "system.filesystem.bytes", "bytes",
                                       {{"filesystem", name}, {"state", "total"}},
                                       static_cast<double>(fs.f_blocks) * block));
  // f_bavail counts the blocks open to unprivileged users, which can be fewer than all free
  // blocks, hence the state "available" and not "free".
  result.observations.push_back(Metric(now, "system.filesystem.bytes", "bytes",
                                       {{"filesystem", name}, {"state", "available"}},
                                       static_cast<double>(fs.f_bavail) * block));
  result.observations.push_back(Metric(now, "system.filesystem.inodes", "1",
                                       {{"filesystem", name}, {"state", "total"}},
                                       static_cast<double>(fs.f_files)));
  result.observations.push_back(Metric(now, "system.filesystem.inodes", "1",
                                       {{"filesystem", name}, {"state", "free"}},
                                       static_cast<double>(fs.f_ffree)));
  return result;
}

}  // namespace skelmir::hostmetrics
