// Process and control-group collectors. Both report whether their target is
// there at all through an "up" metric of 1 or 0.
#include <unistd.h>

#include <array>
#include <string>

#include "base/files.h"
#include "base/numbers.h"
#include "base/text.h"
#include "hostmetrics/parts.h"

namespace skelmir::hostmetrics {
namespace {

// For a target that cannot be found: the "up" metric is still sent, as 0, together with the error,
// so a stopped target shows as down and not as a gap in the data.
PartResult Down(base::Time now, std::string_view metric, std::string_view dimension,
                std::string_view name, std::string message) {
  PartResult result;
  result.observations.push_back(Metric(now, metric, "1", {{dimension, name}}, 0));
  result.error = base::Error::New(std::move(message));
  return result;
}

// For a process whose stat file was read but makes no sense. No "up" value is given, neither 1 nor
// 0, since the target's state is not known.
PartResult Failed(std::string message) {
  return PartResult{{}, base::Error::New(std::move(message))};
}

// The page size is fixed while the system runs, so it is asked for once; initialization of a local
// static is thread-safe, which the collectors rely on.
double PageSize() {
  static const double page_size = static_cast<double>(sysconf(_SC_PAGESIZE));
  return page_size;
}

}  // namespace

// Goes from the PID file to the process directory, then to its stat and io files. Failures up to
// opening stat report "up" as 0, a malformed stat gives an error alone, and trouble with io is
// ignored. Nothing is added to the result until all five stat counters have parsed, so a process
// is never half reported from stat.
PartResult CollectProcess(std::string_view proc_root, std::string_view name,
                          std::string_view pid_file, base::Time now) {
  const std::string label(name);
  auto pid_data = ReadCounterFile(std::string(pid_file));
  if (!pid_data) {
    return Down(now, "process.up", "process", name, "process " + label + " PID is unavailable");
  }
  std::string_view pid_text = base::TrimSpace(*pid_data);
  auto pid = base::ParseInt(pid_text, 10, 64);
  // Parsing in 64 bits lets a value such as 2147483648 be read and then refused here. The lower
  // bound rejects 0 and negative numbers, which name no single process.
  if (!pid || *pid < 1 || *pid > 2147483647) {
    return Down(now, "process.up", "process", name, "process " + label + " PID is invalid");
  }
  // The directory is named by the PID text exactly as written, so "042"
  // does not reach process 42.
  const std::string dir = base::JoinPath(proc_root, pid_text);
  auto stat = ReadCounterFile(dir + "/stat");
  if (!stat) {
    return Down(now, "process.up", "process", name, "process " + label + " is unavailable");
  }
  // The command (field 2) may itself hold parentheses and spaces; the
  // fields that follow begin after the last ")".
  size_t close = stat->rfind(')');
  // A well-formed line has at least a PID digit and "(" before the ")", so a position below 2
  // cannot be right. This also covers text that starts with ")".
  if (close == std::string::npos || close < 2) return Failed("process " + label + " stat is invalid");
  std::vector<std::string_view> fields = base::SplitFields(std::string_view(*stat).substr(close + 1));
  // The highest field used is 24, which sits at index 21, so 22 entries are needed for the lookups
  // below to stay in range.
  if (fields.size() < 22) return Failed("process " + label + " stat is incomplete");
  // fields[0] is stat field 3.
  auto field = [&](int number) { return ParseNumber(fields[number - 3]); };
  // With state at index 0, field 14 is index 11 and field 24 is index 21.
  auto user = field(14), system = field(15), start = field(22), virt = field(23),
       resident = field(24);
  if (!user || !system || !start || !virt || !resident) {
    return Failed("process " + label + " stat contains an invalid counter");
  }
  PartResult result;
  auto& out = result.observations;
  out.push_back(Metric(now, "process.up", "1", {{"process", name}}, 1));
  out.push_back(Metric(now, "process.start_time_ticks", "ticks", {{"process", name}}, *start));
  out.push_back(Metric(now, "process.cpu.time_ticks", "ticks",
                       {{"process", name}, {"state", "user"}}, *user));
  out.push_back(Metric(now, "process.cpu.time_ticks", "ticks",
                       {{"process", name}, {"state", "system"}}, *system));
  out.push_back(Metric(now, "process.memory.virtual", "bytes", {{"process", name}}, *virt));
  // The kernel gives resident memory in pages, unlike virtual memory, which is already in bytes: 5
  // pages of 4096 bytes make 20480.
  out.push_back(Metric(now, "process.memory.resident", "bytes", {{"process", name}},
                       *resident * PageSize()));
  // The io file of another user's process is unreadable: that is not a
  // failure.
  auto io = ReadCounterFile(dir + "/io");
  if (!io) return result;
  for (std::string_view line : base::Split(*io, "\n")) {
    std::vector<std::string_view> kv = base::SplitFields(line);
    if (kv.size() != 2) continue;
    std::string_view direction;
    // The colon is part of the key after splitting on spaces, and the match is exact, so
    // "cancelled_write_bytes:" is not taken for "write_bytes:".
    if (kv[0] == "read_bytes:") direction = "read";
    else if (kv[0] == "write_bytes:") direction = "write";
    else continue;
    auto value = ParseNumber(kv[1]);
    // The stat metrics are already in the result, so a bad io number costs only its own line.
    if (!value) continue;
    out.push_back(Metric(now, "process.io.bytes", "bytes",
                         {{"process", name}, {"direction", direction}}, *value));
  }
  return result;
}

// Once the directory is found the group counts as up and no error follows. The files in it depend
// on the enabled controllers and the kernel, so each missing file or unreadable number just leaves
// its metric out.
PartResult CollectCgroup(std::string_view cgroup_root, std::string_view name,
                         std::string_view relative_path, base::Time now) {
  auto dir = RealDirectoryBelow(std::string(cgroup_root), relative_path);
  if (!dir) {
    return Down(now, "cgroup.up", "cgroup", name, "cgroup " + std::string(name) + " is unavailable");
  }
  PartResult result;
  auto& out = result.observations;
  out.push_back(Metric(now, "cgroup.up", "1", {{"cgroup", name}}, 1));

  struct SingleValue {
    std::string_view file;
    std::string_view metric;
    std::string_view unit;
    std::string_view state;
  };
  static constexpr std::array<SingleValue, 4> kSingleValues = {{
      {"memory.current", "cgroup.memory", "bytes", "current"},
      {"memory.peak", "cgroup.memory", "bytes", "peak"},
      {"memory.swap.current", "cgroup.memory", "bytes", "swap"},
      {"pids.current", "cgroup.pids", "1", "current"},
  }};
  for (const SingleValue& v : kSingleValues) {
    auto data = ReadCounterFile(*dir + "/" + std::string(v.file));
    if (!data) continue;
    auto value = ParseNumber(base::TrimSpace(*data));
    // Text such as "max" is not a number and is skipped, not reported as 0.
    if (!value) continue;
    out.push_back(Metric(now, v.metric, v.unit, {{"cgroup", name}, {"state", v.state}}, *value));
  }

  if (auto cpu = ReadCounterFile(*dir + "/cpu.stat")) {
    for (std::string_view line : base::Split(*cpu, "\n")) {
      std::vector<std::string_view> kv = base::SplitFields(line);
      // Only "key value" pairs are considered; blank lines and lines with more fields fall out
      // here.
      if (kv.size() != 2) continue;
      std::string_view state;
      if (kv[0] == "usage_usec") state = "usage";
      else if (kv[0] == "user_usec") state = "user";
      else if (kv[0] == "system_usec") state = "system";
      else continue;
      auto value = ParseNumber(kv[1]);
      if (!value) continue;
      out.push_back(Metric(now, "cgroup.cpu.time", "microseconds",
                           {{"cgroup", name}, {"state", state}}, *value));
    }
  }

  auto io = ReadCounterFile(*dir + "/io.stat");
  // Without the file there are no io metrics at all, whereas an existing but empty file reports 0
  // for both directions.
  if (!io) return result;
  // Totals over all devices, since the metric has no device dimension. "8:0 rbytes=100 wbytes=50"
  // and "8:16 rbytes=1 wbytes=2" give 101 read and 52 written.
  double read = 0, write = 0;
  for (std::string_view line : base::Split(*io, "\n")) {
    for (std::string_view field : base::SplitFields(line)) {
      size_t eq = field.find('=');
      // Skips the leading device number such as "8:0", which has no "=".
      if (eq == std::string_view::npos) continue;
      std::string_view key = field.substr(0, eq);
      if (key != "rbytes" && key != "wbytes") continue;
      auto value = ParseNumber(field.substr(eq + 1));
      if (!value) continue;
      (key == "rbytes" ? read : write) += *value;
    }
  }
  out.push_back(Metric(now, "cgroup.io.bytes", "bytes", {{"cgroup", name}, {"direction", "read"}}, read));
  out.push_back(Metric(now, "cgroup.io.bytes", "bytes", {{"cgroup", name}, {"direction", "write"}}, write));
  return result;
}

}  // namespace skelmir::hostmetrics
