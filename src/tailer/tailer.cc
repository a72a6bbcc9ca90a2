#include "tailer/tailer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "collector/collector.h"
#include "tailer/open_file.h"

namespace skelmir::tailer {
namespace {

struct FileOutcome {
  bool reached_end = false;
  // Bytes of an unfinished last line left for a later call.
  int64_t unterminated = 0;
};

// Appends to the pending bytes of a line, growing them no further than the
// longest line a call keeps (content and line feed).
void AppendBounded(std::string& pending, std::string_view chunk) {
  size_t needed = pending.size() + chunk.size();
  if (needed > pending.capacity()) {
    pending.reserve(std::min(std::max(needed, 2 * pending.capacity()), kMaxLineBytes + 1));
  }
  pending.append(chunk);
}

// Hands one complete line (its line feed included) to the collectors.
base::Status TakeLine(std::string_view line, const Source& source, base::Time now,
                      ReadResult& result) {
  std::string_view content = line.substr(0, line.size() - 1);
  if (line.size() > 1 && content.back() == '\r') content.remove_suffix(1);
  auto parsed = collector::Parse(source.kind, content, now, source.sensitive_fields);
  if (!parsed) {
    ++result.cursor.dropped_records;
    return base::Ok();
  }
  if (!result.signal.empty() && result.signal != parsed->signal) {
    return base::Fail("collector changed signal inside one stream");
  }
  if (result.signal.empty()) result.signal = parsed->signal;
  result.records.push_back(std::move(parsed->observation));
  return base::Ok();
}

// Reads `fd` from the cursor in `result` until `result` holds `limit`
// records, the read budget is spent or the end of the file is reached.
base::Result<FileOutcome> ReadOpen(int fd, const Source& source, size_t limit, base::Time now,
                                   char* buf, ReadResult& result) {
  auto st = base::Fstat(fd, source.path);
  if (!st) return base::Fail(st.error());
  if (st->st_dev == 0 || st->st_ino == 0) {
    return base::Fail("collector file identity is unavailable");
  }
  agentstate::Cursor& c = result.cursor;
  if (c.offset > st->st_size) {
    c.offset = 0;
    c.discarding_line = false;
    ++c.discontinuities;
  }
  if (lseek(fd, c.offset, SEEK_SET) < 0) return base::Fail(base::ErrnoError("seek", source.path, errno));

  size_t start = 0, end = 0;
  bool at_end = false;
  std::string pending;  // a line whose end has not been seen yet
  int64_t consumed = 0;

  while (result.records.size() < limit) {
    const char* newline =
        static_cast<const char*>(std::memchr(buf + start, '\n', end - start));
    if (newline == nullptr && end - start < kReadBufferBytes && !at_end) {
      if (start > 0) {
        std::memmove(buf, buf + start, end - start);
        end -= start;
        start = 0;
      }
      ssize_t n = read(fd, buf + end, kReadBufferBytes - end);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("read", source.path, errno));
      }
      if (n == 0) at_end = true;
      end += static_cast<size_t>(n);
      continue;
    }

    if (newline != nullptr) {  // a chunk that ends a line
      std::string_view chunk(buf + start, static_cast<size_t>(newline + 1 - (buf + start)));
      start += chunk.size();
      consumed += static_cast<int64_t>(chunk.size());
      if (c.discarding_line) {
        c.offset += static_cast<int64_t>(chunk.size());
        ++c.dropped_records;
        c.discarding_line = false;
      } else {
        size_t total = pending.size() + chunk.size();
        c.offset += static_cast<int64_t>(total);
        if (total <= kMaxLineBytes + 1) {
          std::string_view line = chunk;
          if (!pending.empty()) {
            AppendBounded(pending, chunk);
            line = pending;
          }
          if (auto s = TakeLine(line, source, now, result); !s) return base::Fail(s.error());
        } else {
          ++c.dropped_records;
        }
        pending.clear();
      }
    } else if (end - start == kReadBufferBytes) {  // a full buffer without a line feed
      std::string_view chunk(buf + start, end - start);
      start = end;
      consumed += static_cast<int64_t>(chunk.size());
      if (c.discarding_line) {
        c.offset += static_cast<int64_t>(chunk.size());
      } else if (pending.size() + chunk.size() <= kMaxLineBytes) {
        AppendBounded(pending, chunk);
      } else {
        c.offset += static_cast<int64_t>(pending.size() + chunk.size());
        pending.clear();
        c.discarding_line = true;
      }
    } else {  // the end of the file and the final chunk before it
      int64_t rest = static_cast<int64_t>(pending.size() + (end - start));
      if (c.discarding_line) {
        c.offset += static_cast<int64_t>(end - start);
        return FileOutcome{true, 0};
      }
      if (rest > static_cast<int64_t>(kMaxLineBytes)) {
        c.offset += rest;
        c.discarding_line = true;
        return FileOutcome{true, 0};
      }
      return FileOutcome{true, rest};
    }
    if (consumed >= kReadBudgetBytes) break;
  }
  return FileOutcome{false, 0};
}

}  // namespace

int Tailer::HeldIndex(uint64_t device, uint64_t inode) const {
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (chain_[i].device == device && chain_[i].inode == inode) return static_cast<int>(i);
  }
  return -1;
}

base::Status Tailer::ExtendChain(const Source& source, OpenFile current) {
  // A cursor held back for long (a spool full through many rotations) keeps
  // at most kMaxChainFiles files open; the rest wait for a later call.
  if (chain_.size() >= kMaxChainFiles) return base::Ok();
  const std::string dir = base::Dir(source.path);
  auto siblings = ListRotatedSiblings(dir, base::Base(source.path));
  if (!siblings) return base::Fail(siblings.error());
  auto mod_time = [&](const Held& held) -> base::Result<base::Time> {
    auto st = base::Fstat(held.fd.get(), source.path);
    if (!st) return base::Fail(st.error());
    return base::Time::Unix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
  };
  auto first_changed = mod_time(chain_.front());
  if (!first_changed) return base::Fail(first_changed.error());
  auto last_changed = mod_time(chain_.back());
  if (!last_changed) return base::Fail(last_changed.error());

  // Rotated names that belong to files of the chain; a held file that is no
  // longer listed and was never seen under a rotated name may account for
  // one new name (its compressed copy).
  std::set<std::string> accounted;
  size_t unnamed = 0;
  for (Held& held : chain_) {
    for (const RotatedSibling& sibling : *siblings) {
      if (sibling.device == held.device && sibling.inode == held.inode) {
        held.rotated_name = sibling.uncompressed_name;
      }
    }
    if (held.rotated_name.empty()) {
      ++unnamed;
    } else {
      accounted.insert(held.rotated_name);
    }
  }

  // Rotated after the last file of the chain and still readable: read next,
  // in the order of their last change.
  std::vector<const RotatedSibling*> next;
  for (const RotatedSibling& sibling : *siblings) {
    if (sibling.compressed || sibling.mod_time.Before(*last_changed) ||
        HeldIndex(sibling.device, sibling.inode) >= 0 ||
        (sibling.device == current.device && sibling.inode == current.inode)) {
      continue;
    }
    next.push_back(&sibling);
  }
  std::sort(next.begin(), next.end(), [](const RotatedSibling* a, const RotatedSibling* b) {
    if (int o = a->mod_time.Compare(b->mod_time); o != 0) return o < 0;
    return a->name < b->name;
  });
  bool lost = false;
  for (const RotatedSibling* sibling : next) {
    if (chain_.size() + 1 >= kMaxChainFiles) return base::Ok();
    auto file = OpenRegular(base::JoinPath(dir, sibling->name));
    if (!file || file->device != sibling->device || file->inode != sibling->inode) {
      lost = true;  // gone between the listing and the opening
      continue;
    }
    accounted.insert(sibling->uncompressed_name);
    chain_.push_back(Held{.fd = std::move(file->fd), .device = file->device,
                          .inode = file->inode, .rotated_name = sibling->uncompressed_name});
  }

  // Rotated names that appeared since the last listing, changed no earlier
  // than the chain's first file, and belong to no file of the chain: files
  // rotated and removed (compressed) before they could be read.
  std::set<std::string> appeared;
  std::set<std::string> listed;
  for (const RotatedSibling& sibling : *siblings) {
    listed.insert(sibling.uncompressed_name);
    if (accounted.contains(sibling.uncompressed_name) || sibling.mod_time.Before(*first_changed)) continue;
    if (listed_ && seen_rotated_.contains(sibling.uncompressed_name)) continue;
    appeared.insert(sibling.uncompressed_name);
  }
  if (appeared.size() > unnamed) lost = true;
  seen_rotated_ = std::move(listed);
  listed_ = true;
  chain_.push_back(Held{.fd = std::move(current.fd), .device = current.device,
                        .inode = current.inode, .lost_before = lost});
  return base::Ok();
}

base::Result<ReadResult> Tailer::Read(const Source& source, const agentstate::Cursor& cursor,
                                      int record_limit, base::Time now) {
  if (record_limit < 1 || record_limit > kMaxRecordLimit) {
    return base::Fail("tail batch limit is invalid");
  }
  const size_t limit = static_cast<size_t>(record_limit);
  if (!buffer_) buffer_.reset(new char[kReadBufferBytes]);
  auto current = OpenRegular(source.path);
  if (!current) {
    // Nothing at the path for now; a rotated file waits until there is.
    if (base::Is(current.error(), base::ErrNotExist)) return ReadResult{{}, {}, cursor};
    return base::Fail(current.error());
  }

  ReadResult result{{}, {}, cursor};
  agentstate::Cursor& c = result.cursor;
  auto read_only_current = [&]() -> base::Result<ReadResult> {
    auto outcome = ReadOpen(current->fd.get(), source, limit, now, buffer_.get(), result);
    if (!outcome) return base::Fail(outcome.error());
    chain_.clear();
    chain_.push_back(Held{.fd = std::move(current->fd), .device = current->device,
                          .inode = current->inode});
    return std::move(result);
  };

  if (c.device == 0 || (c.device == current->device && c.inode == current->inode)) {
    c.device = current->device;
    c.inode = current->inode;
    return read_only_current();
  }

  // The path now names another file. The one the cursor belongs to is held
  // open from an earlier call, or found in the directory under another name.
  int at = HeldIndex(c.device, c.inode);
  if (at >= 0) {
    chain_.erase(chain_.begin(), chain_.begin() + at);
  } else {
    chain_.clear();
    auto search = FindIdentity(base::Dir(source.path), c.device, c.inode);
    if (!search) return base::Fail(search.error());
    if (!*search) {
      ++c.discontinuities;
      c.device = current->device;
      c.inode = current->inode;
      c.offset = 0;
      c.discarding_line = false;
      return read_only_current();
    }
    chain_.push_back(Held{.fd = std::move((*search)->fd), .device = c.device, .inode = c.inode});
  }
  int at_current = HeldIndex(current->device, current->inode);
  if (at_current >= 0) {
    chain_.resize(static_cast<size_t>(at_current) + 1);
  } else if (base::Status s = ExtendChain(source, std::move(*current)); !s) {
    return base::Fail(s.error());
  }

  // Drain the chain in order; a file is left only at its end.
  for (size_t k = 0; k < chain_.size(); ++k) {
    const Held& file = chain_[k];
    if (k > 0) {
      c.device = file.device;
      c.inode = file.inode;
      c.offset = 0;
      c.discarding_line = false;
      if (file.lost_before) ++c.discontinuities;
    }
    auto outcome = ReadOpen(file.fd.get(), source, limit, now, buffer_.get(), result);
    if (!outcome) return base::Fail(outcome.error());
    if (k + 1 == chain_.size() || result.records.size() >= limit || !outcome->reached_end) break;
    // A rotated file is finished: an unfinished last line in it will never end.
    if (c.discarding_line || outcome->unterminated > 0) ++c.dropped_records;
  }
  return result;
}

}  // namespace skelmir::tailer
