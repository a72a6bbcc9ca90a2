#include "tailer/chain.h"

#include <algorithm>

namespace skelmir::tailer {

bool WrittenBefore(const FileView& a, const FileView& b) {
  if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
  if (a.generation >= 0 && b.generation >= 0 && a.generation != b.generation) {
    return a.generation > b.generation;
  }
  if (a.name != b.name) return a.name < b.name;
  return a.id < b.id;
}

Timing Timing::ForGrace(base::Duration grace) {
  return Timing{.grace = grace, .hold = std::max(4 * grace, 10 * base::kSecond)};
}

AtTheEnd DecideAtTheEnd(const agentstate::Cursor& c, int64_t mtime_ns, int64_t now_ns,
                        const Timing& timing) {
  if (timing.grace <= 0) return AtTheEnd::kLeave;
  const int64_t holding = std::min(c.holding_ns, now_ns);
  // A modification time ahead of the clock tells nothing of the last
  // change: the file counts as changed when it began to hold the next back.
  const int64_t changed = mtime_ns <= now_ns ? mtime_ns : (holding > 0 ? holding : now_ns);
  const int64_t rotated = std::min(c.rotated_ns, now_ns);
  const int64_t quiet_from = std::max(changed, rotated) + timing.grace;
  if (now_ns >= quiet_from) return AtTheEnd::kLeave;
  if (holding > 0 && now_ns >= holding + timing.hold) return AtTheEnd::kFollow;
  return AtTheEnd::kHold;
}

}  // namespace skelmir::tailer
