#include "tailer/records.h"

#include <algorithm>
#include <functional>

#include "tailer/match.h"
#include "tailer/open_file.h"

namespace skelmir::tailer {
namespace {

using agentstate::FileRecord;
using agentstate::FileRole;

// A file left is settled for good once the watermark covers it, it was left
// this long ago, and it is not among this many files left last: a writer
// that had not reopened its log may still add to it until then.
constexpr int64_t kLeftRecently = int64_t{3600} * 1000000000;
constexpr size_t kLeftKeptAnyway = 8;

size_t CountRole(const agentstate::Cursor& c, FileRole role) {
  return static_cast<size_t>(
      std::count_if(c.files.begin(), c.files.end(), [&](const FileRecord& f) { return f.role == role; }));
}

}  // namespace

FileView* FindRecorded(Survey& s, const FileRecord& r) {
  FileView* v = s.Find(Identity{r.device, r.inode});
  if (v == nullptr) return nullptr;
  // Of the files recorded, only one waiting to be read is at the path.
  if (v->at_path && r.role != FileRole::kWaiting) return nullptr;
  return HoldsRecord(s.Head(*v), v->size, r) ? v : nullptr;
}

void Remember(Survey& s, agentstate::Cursor& c, FileView& v, FileRole role, int64_t offset,
              int64_t now_ns) {
  const std::string& head = s.Head(v);
  if (head.empty() && role != FileRole::kLeft) return;
  c.files.push_back(FileRecord{.device = v.id.device,
                               .inode = v.id.inode,
                               .fingerprint = head.empty() ? 0 : FingerprintOf(head),
                               .fingerprint_bytes = static_cast<int64_t>(head.size()),
                               .offset = offset,
                               .role = role,
                               .left_ns = role == FileRole::kLeft ? now_ns : 0});
}

void ForgetFile(Survey& s, agentstate::Cursor& c, FileView& v) {
  std::erase_if(c.files, [&](const FileRecord& r) {
    return Identity{r.device, r.inode} == v.id && HoldsRecord(s.Head(v), v.size, r);
  });
}

uint64_t GiveUpBeyondBound(Survey& s, agentstate::Cursor& c) {
  uint64_t given_up = 0;
  while (CountRole(c, FileRole::kFollowed) > agentstate::kMaxFilesFollowed) {
    FileRecord* quietest = nullptr;
    int64_t quietest_change = 0;
    for (FileRecord& r : c.files) {
      if (r.role != FileRole::kFollowed) continue;
      const FileView* v = s.Find(Identity{r.device, r.inode});
      const int64_t change = v == nullptr ? 0 : v->mtime_ns;
      if (quietest == nullptr || change < quietest_change) {
        quietest = &r;
        quietest_change = change;
      }
    }
    quietest->role = FileRole::kGivenUp;
    ++given_up;
  }
  return given_up;
}

void KeepWithinBound(Survey& s, agentstate::Cursor& c, int64_t now_ns) {
  auto covered = [&](const FileRecord& r) {
    if (r.role != FileRole::kLeft) return false;
    const FileView* v = s.Find(Identity{r.device, r.inode});
    return v != nullptr && v->mtime_ns < c.modified_ns;
  };
  size_t left = 0;
  for (size_t i = c.files.size(); i-- > 0;) {
    const FileRecord& r = c.files[i];
    if (r.role != FileRole::kLeft) continue;
    const bool recent = now_ns - std::min(r.left_ns, now_ns) < kLeftRecently;
    if (++left > kLeftKeptAnyway && !recent && covered(r)) {
      c.files.erase(c.files.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // Beyond the bound, the files quiet longest give way first: a file that
  // keeps changing has a writer that may add to it again.
  auto last_change = [&](const FileRecord& r) -> int64_t {
    const FileView* v = s.Find(Identity{r.device, r.inode});
    return v == nullptr ? 0 : v->mtime_ns;
  };
  auto drop_quietest = [&](const std::function<bool(const FileRecord&)>& which) {
    while (c.files.size() > agentstate::kMaxFileRecords) {
      auto quietest = c.files.end();
      for (auto it = c.files.begin(); it != c.files.end(); ++it) {
        if (which(*it) && (quietest == c.files.end() || last_change(*it) < last_change(*quietest))) {
          quietest = it;
        }
      }
      if (quietest == c.files.end()) return;
      c.files.erase(quietest);
    }
  };
  // Files left empty first: one that grows after its record went is not
  // read, but nothing of it was read twice either.
  auto empty = [](const FileRecord& r) { return r.role == FileRole::kLeft && r.fingerprint_bytes == 0; };
  drop_quietest([&](const FileRecord& r) { return empty(r) && covered(r); });
  drop_quietest(empty);
  // Files waiting to be read are found again by the watermark: the last
  // ones give way first.
  while (c.files.size() > agentstate::kMaxFileRecords) {
    auto it = std::find_if(c.files.rbegin(), c.files.rend(),
                           [](const FileRecord& r) { return r.role == FileRole::kWaiting; });
    if (it == c.files.rend()) break;
    c.files.erase(std::next(it).base());
  }
  drop_quietest(covered);
  drop_quietest([](const FileRecord& r) { return r.role == FileRole::kLeft; });
  drop_quietest([](const FileRecord& r) { return r.role == FileRole::kGivenUp; });
}

}  // namespace skelmir::tailer
