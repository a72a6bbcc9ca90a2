#include "tailer/losses.h"

#include <functional>
#include <string_view>

#include "tailer/match.h"

namespace skelmir::tailer {
namespace {

using ContentTest = std::function<bool(std::string_view head, int64_t size)>;

// The largest compressed copy whose content passes `begins`, its size decided
// up to `decide_up_to`; null when none.
FileView* LargestCompressedCopy(Survey& s, int64_t decide_up_to, const ContentTest& begins,
                                const CompressedContent** content) {
  FileView* best = nullptr;
  for (FileView* z : s.Compressed()) {
    const CompressedContent* head = s.Content(*z, 0);
    if (head == nullptr || !begins(head->head, head->size)) continue;
    const CompressedContent* decided = s.Content(*z, decide_up_to);
    if (decided == nullptr) continue;
    if (best == nullptr || (*content)->size < decided->size) {
      best = z;
      *content = decided;
    }
  }
  return best;
}

}  // namespace

CursorFate FateOfCursorFile(Survey& s, const agentstate::Cursor& c, const FileView* written_over,
                            Accounted& accounted) {
  CursorFate fate;
  for (FileView* v : s.Plain()) {
    if (v == written_over || v->size == 0) continue;
    if (!BeginsWithRead(s.Head(*v), v->size, c)) continue;
    const bool more = v->size > c.offset;
    if (fate.copy == nullptr || (more && !fate.read_on) ||
        (more == fate.read_on && v->size > fate.copy->size)) {
      fate.copy = v;
      fate.read_on = more;
    }
  }
  if (fate.copy != nullptr) return fate;
  const CompressedContent* content = nullptr;
  FileView* z = LargestCompressedCopy(
      s, c.offset, [&](std::string_view head, int64_t size) { return BeginsWithRead(head, size, c); },
      &content);
  if (z != nullptr) {
    accounted.insert(z->id);
    fate.lost = content->size > c.offset ? 1 : 0;
    return fate;
  }
  // Nothing read of it: whatever it held is judged by its compressed copy,
  // like any file the reader never saw.
  fate.lost = c.offset == 0 && c.fingerprint_bytes == 0 ? 0 : 1;
  fate.untold = true;
  return fate;
}

GoneFate FateOfGoneRecord(Survey& s, const agentstate::FileRecord& r, Accounted& accounted) {
  using agentstate::FileRole;
  GoneFate fate;
  if (r.role == FileRole::kWaiting) {
    // Copied before it was truncated: the copy is read in its place.
    for (FileView* v : s.Plain()) {
      if (v->id != Identity{r.device, r.inode} && v->size > 0 && HoldsRecord(s.Head(*v), v->size, r)) return fate;
    }
  }
  const CompressedContent* content = nullptr;
  FileView* z = nullptr;
  if (r.fingerprint_bytes > 0) {
    z = LargestCompressedCopy(
        s, r.offset,
        [&](std::string_view head, int64_t size) { return HoldsRecord(head, size, r); }, &content);
  }
  if (z != nullptr) accounted.insert(z->id);
  switch (r.role) {
    case FileRole::kWaiting:
      fate.lost = 1;
      break;
    case FileRole::kLeft:
      fate.lost = z != nullptr && content->size > r.offset ? 1 : 0;
      break;
    case FileRole::kFollowed:
      fate.lost = z == nullptr || content->size > r.offset ? 1 : 0;
      break;
    case FileRole::kGivenUp:
      break;
  }
  fate.untold = z == nullptr;
  return fate;
}

uint64_t JudgeCompressed(Survey& s, const agentstate::Cursor& input,
                         const std::vector<agentstate::FileRecord>& records,
                         const Accounted& accounted, uint64_t untold) {
  uint64_t lost = 0, unreadable = 0;
  for (FileView* z : s.Compressed()) {
    if (z->mtime_ns <= input.judged_ns || z->mtime_ns < input.modified_ns ||
        accounted.contains(z->id)) {
      continue;
    }
    const CompressedContent* content = s.Content(*z, 0);
    if (content == nullptr) {
      ++unreadable;
      continue;
    }
    if (content->size == 0 || BeginsWithRead(content->head, content->size, input)) continue;
    bool known = false;
    for (const agentstate::FileRecord& r : records) {
      known = known || (r.fingerprint_bytes > 0 && HoldsRecord(content->head, content->size, r));
    }
    std::vector<FileView*> plain = s.Plain();
    plain.push_back(&s.at_path());
    for (FileView* v : plain) {
      known = known || HeldBy(content->head, content->size, s.Head(*v), v->size);
    }
    if (!known) ++lost;
  }
  if (unreadable > untold) lost += unreadable - untold;
  return lost;
}

}  // namespace skelmir::tailer
