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
  auto hold = [this](OpenFile file) {
    held_ = std::move(file.fd);
    held_device_ = file.device;
    held_inode_ = file.inode;
  };

  ReadResult result{{}, {}, cursor};
  agentstate::Cursor& c = result.cursor;
  auto switch_to_current = [&] {
    c.device = current->device;
    c.inode = current->inode;
    c.offset = 0;
    c.discarding_line = false;
  };

  if (c.device == 0 || (c.device == current->device && c.inode == current->inode)) {
    c.device = current->device;
    c.inode = current->inode;
    auto outcome = ReadOpen(current->fd.get(), source, limit, now, buffer_.get(), result);
    if (!outcome) return base::Fail(outcome.error());
    hold(std::move(*current));
    return result;
  }

  // The path now names another file. The one the cursor belongs to is the
  // file still held open from the last call, or one found in the directory
  // under another name.
  std::optional<OpenFile> found;
  int old_fd = -1;
  if (held_.valid() && held_device_ == c.device && held_inode_ == c.inode) {
    old_fd = held_.get();
  } else {
    auto search = FindIdentity(base::Dir(source.path), c.device, c.inode);
    if (!search) return base::Fail(search.error());
    found = std::move(*search);
    if (found) old_fd = found->fd.get();
  }
  if (old_fd < 0) {
    ++c.discontinuities;
    switch_to_current();
    auto outcome = ReadOpen(current->fd.get(), source, limit, now, buffer_.get(), result);
    if (!outcome) return base::Fail(outcome.error());
    hold(std::move(*current));
    return result;
  }

  auto drained = ReadOpen(old_fd, source, limit, now, buffer_.get(), result);
  if (!drained) return base::Fail(drained.error());
  if (result.records.size() >= limit || !drained->reached_end) {
    if (found) hold(std::move(*found));
    return result;
  }
  // The old file is finished: an unfinished last line in it will never end.
  if (c.discarding_line) {
    ++c.dropped_records;
  } else if (drained->unterminated > 0) {
    ++c.dropped_records;
  }
  switch_to_current();
  auto outcome = ReadOpen(current->fd.get(), source, limit, now, buffer_.get(), result);
  if (!outcome) return base::Fail(outcome.error());
  hold(std::move(*current));
  return result;
}

}  // namespace skelmir::tailer
