#include "tailer/match.h"

#include <algorithm>

#include "tailer/open_file.h"

namespace skelmir::tailer {

bool HasFingerprint(std::string_view head, int64_t size, uint64_t fingerprint, int64_t bytes) {
  if (bytes == 0) return true;
  if (size < bytes || static_cast<int64_t>(head.size()) < bytes) return false;
  return FingerprintOf(head.substr(0, static_cast<size_t>(bytes))) == fingerprint;
}

bool HoldsRecord(std::string_view head, int64_t size, const agentstate::FileRecord& r) {
  return HasFingerprint(head, size, r.fingerprint, r.fingerprint_bytes);
}

bool BeginsWithRead(std::string_view head, int64_t size, const agentstate::Cursor& c) {
  if (size <= 0 || c.fingerprint_bytes == 0) return false;
  if (size >= c.fingerprint_bytes) {
    return HasFingerprint(head, size, c.fingerprint, c.fingerprint_bytes);
  }
  if (static_cast<int64_t>(head.size()) < size) return false;
  for (const agentstate::LineStart& s : c.starts) {
    if (s.bytes == size) return FingerprintOf(head.substr(0, static_cast<size_t>(size))) == s.hash;
  }
  return false;
}

bool CopyOfRead(std::string_view head, int64_t size, const agentstate::Cursor& c) {
  return size <= c.offset && BeginsWithRead(head, size, c);
}

bool HeldBy(std::string_view head, int64_t size, std::string_view holder_head, int64_t holder_size) {
  if (size == 0) return true;
  if (holder_size < size) return false;
  const size_t compared = static_cast<size_t>(std::min<int64_t>(size, agentstate::kMaxFingerprintBytes));
  if (head.size() < compared || holder_head.size() < compared) return false;
  return head.substr(0, compared) == holder_head.substr(0, compared);
}

void KeepStartsOfCopies(const std::vector<agentstate::LineStart>& copies, agentstate::Cursor& c) {
  std::vector<agentstate::LineStart> kept;
  auto has = [&](int64_t bytes) {
    return std::any_of(kept.begin(), kept.end(),
                       [&](const agentstate::LineStart& s) { return s.bytes == bytes; });
  };
  for (const agentstate::LineStart& s : copies) {
    if (kept.size() < agentstate::kMaxLineStarts && s.bytes > 0 && s.bytes < c.fingerprint_bytes &&
        !has(s.bytes)) {
      kept.push_back(s);
    }
  }
  for (auto it = c.starts.rbegin();
       it != c.starts.rend() && kept.size() < agentstate::kMaxLineStarts; ++it) {
    if (!has(it->bytes)) kept.push_back(*it);
  }
  std::sort(kept.begin(), kept.end(),
            [](const agentstate::LineStart& a, const agentstate::LineStart& b) {
              return a.bytes < b.bytes;
            });
  c.starts = std::move(kept);
}

bool CompressedCopyOfRecord(std::string_view content_head, int64_t content_size,
                            const agentstate::FileRecord& r) {
  return r.fingerprint_bytes > 0 && content_size <= r.offset &&
         HasFingerprint(content_head, content_size, r.fingerprint, r.fingerprint_bytes);
}

}  // namespace skelmir::tailer
