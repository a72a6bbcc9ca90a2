// Reading counter files and directories without following symbolic links,
// and the small text rules the collectors share.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <string>

#include "base/files.h"
#include "base/numbers.h"
#include "base/text.h"
#include "hostmetrics/parts.h"

namespace skelmir::hostmetrics {

// Lstat looks at the path and Fstat at the opened descriptor. Reading starts only when both show a
// regular file with the same device and inode, so a path swapped between the two calls is refused.
base::Result<std::string> ReadCounterFile(const std::string& path) {
  auto before = base::Lstat(path);
  if (!before) return base::Fail(before.error());
  if (!S_ISREG(before->st_mode)) return base::Fail(base::ErrNotRegular);
  // Files of the proc file system report size 0 and pass this test.
  if (before->st_size > static_cast<off_t>(kMaxCounterFileBytes)) {
    return base::Fail("counter file too large");
  }
  // O_NONBLOCK matters if a FIFO has taken the file's place since Lstat: a plain open would wait
  // for a writer, while this one returns and the type check below refuses it.
  auto fd = base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  auto after = base::Fstat(fd->get(), path);
  if (!after) return base::Fail(after.error());
  if (!S_ISREG(after->st_mode) || after->st_dev != before->st_dev ||
      after->st_ino != before->st_ino) {
    return base::Fail("counter file changed while opening");
  }
  auto data = base::ReadBounded(fd->get(), kMaxCounterFileBytes, path);
  if (!data) return base::Fail(data.error());
  // The st_size test cannot bound a file that reports size 0, so the bytes actually read are
  // measured too. Exactly kMaxCounterFileBytes still passes.
  if (data->size() > kMaxCounterFileBytes) return base::Fail("counter file too large");
  if (data->find('\0') != std::string::npos || !base::ValidUTF8(*data)) {
    return base::Fail("counter file is not text");
  }
  return data;
}

bool IsRealDirectory(const std::string& path) {
  auto st = base::Lstat(path);
  return st && S_ISDIR(st->st_mode);
}

// Checks every level, because lstat declines to follow only the last component of a path: a link
// in the middle would go unnoticed if just the full path were tested. With root "/sys" and
// relative "class/net" it tests "/sys", "/sys/class" and "/sys/class/net", and gives nothing at
// the first that fails.
std::optional<std::string> RealDirectoryBelow(const std::string& root,
                                              std::string_view relative) {
  if (!IsRealDirectory(root)) return std::nullopt;
  std::string dir = root;
  for (std::string_view component : base::Split(relative, "/")) {
    // A root that already ends in a slash, such as "/", gets no second one.
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    dir.append(component);
    if (!IsRealDirectory(dir)) return std::nullopt;
  }
  return dir;
}

std::optional<double> ParseNumber(std::string_view field) {
  // Only plain decimal text: an optional sign, digits with an optional
  // fraction, an optional exponent.
  size_t i = 0;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) ++i;
  size_t digits = 0;
  while (i < field.size() && field[i] >= '0' && field[i] <= '9') ++i, ++digits;
  if (i < field.size() && field[i] == '.') {
    ++i;
    while (i < field.size() && field[i] >= '0' && field[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "-" do
  // not.
  if (digits == 0) return std::nullopt;
  if (i < field.size() && (field[i] == 'e' || field[i] == 'E')) {
    ++i;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < field.size() && field[i] >= '0' && field[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  // Leftover text refuses the field: "0x10" stops at the x with i at 1 of 4, and "12 " stops at
  // the space.
  if (i != field.size()) return std::nullopt;
  auto value = base::ParseFloat64(field);
  // Text of the right shape can still lie outside the range of a double, as "1e999" does; no
  // infinity reaches the caller.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return *value;
}

bool SafeLabel(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

model::Observation Metric(base::Time now, std::string_view name, std::string_view unit,
                          Dimensions dimensions, double value) {
  model::Observation o;
  o.timestamp = now.UTC();
  o.name = name;
  o.value = value;
  for (const auto& [key, dimension] : dimensions) {
    o.attributes.insert_or_assign(std::string(key), std::string(dimension));
  }
  // Written after the dimensions, so a dimension keyed "unit" is overwritten by the real unit.
  o.attributes.insert_or_assign("unit", std::string(unit));
  return o;
}

}  // namespace skelmir::hostmetrics
