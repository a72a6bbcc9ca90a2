/*
 * Turns the unread part of an open file into observations and moves the cursor along with it.
 * ReadCursorFile first starts the cursor over if the file has shrunk below its offset, then lets
 * ReadLines split the bytes into lines and hand them to the parser, and last extends the
 * fingerprint over what was consumed. The offset moves only past lines that are finished or being
 * skipped, so an unfinished line is read again from its start by a later call, while a line too
 * long to keep is remembered through `discarding_line`.
 */
#include "tailer/read_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/files.h"
#include "collector/collector.h"
#include "tailer/open_file.h"

namespace skelmir::tailer {
namespace {

// Appends to the pending bytes of a line, growing them no further than the
// longest line a call keeps (content and line feed).
void AppendBounded(std::string& pending, std::string_view chunk) {
  size_t needed = pending.size() + chunk.size();
  // Doubling keeps repeated appends cheap, and the cap stops it at 1048577 bytes: from a capacity
  // of 600000 it would otherwise ask for 1200000. Callers check the total first, so `needed` stays
  // within the cap.
  if (needed > pending.capacity()) {
    pending.reserve(std::min(std::max(needed, 2 * pending.capacity()), kMaxLineBytes + 1));
  }
  pending.append(chunk);
}

// Hands one complete line (its line feed included) to the collectors.
base::Status TakeLine(std::string_view line, const Source& source, base::Time now,
                      agentstate::Cursor& c, ReadResult& result) {
  std::string_view content = line.substr(0, line.size() - 1);
  // "abc\r\n" becomes "abc". The size test keeps back() off the empty content of a bare line feed.
  if (line.size() > 1 && content.back() == '\r') content.remove_suffix(1);
  auto parsed = collector::Parse(source.kind, content, now, source.sensitive_fields);
  if (!parsed) {
    // A line the parser refuses is counted and passed over, so one bad line doesn't stop the
    // stream.
    ++c.dropped_records;
    return base::Ok();
  }
  if (!result.signal.empty() && result.signal != parsed->signal) {
    return base::Fail("collector changed signal inside one stream");
  }
  if (result.signal.empty()) result.signal = parsed->signal;
  result.records.push_back(std::move(parsed->observation));
  return base::Ok();
}

int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

base::Result<FileOutcome> ReadLines(int fd, const Source& source, size_t limit, base::Time now,
                                    char* buf, agentstate::Cursor& c, ReadResult& result) {
  if (lseek(fd, c.offset, SEEK_SET) < 0) {
    return base::Fail(base::ErrnoError("seek", source.path, errno));
  }

  size_t start = 0, end = 0;
  bool at_end = false;
  std::string pending;  // a line whose end has not been seen yet
  int64_t consumed = 0;

  while (result.records.size() < limit) {
    const char* newline = static_cast<const char*>(std::memchr(buf + start, '\n', end - start));
    // Unread bytes lie in buf[start, end). They move to the front before a read so that a line can
    // fill the whole buffer; only a full buffer or the end of the file lets a chunk without a line
    // feed through.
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
        // Counted where the skipped line ends, so it counts once however many calls it spans.
        ++c.dropped_records;
        c.discarding_line = false;
      } else {
        size_t total = pending.size() + chunk.size();
        c.offset += static_cast<int64_t>(total);
        // The extra byte is the line feed: content of exactly 1048576 bytes is still kept.
        if (total <= kMaxLineBytes + 1) {
          std::string_view line = chunk;
          if (!pending.empty()) {
            AppendBounded(pending, chunk);
            line = pending;
          }
          if (auto s = TakeLine(line, source, now, c, result); !s) return base::Fail(s.error());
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
        // Sixteen full buffers make 1048576 bytes and are kept; a seventeenth proves the line too
        // long. The offset then passes all of it at once, and the flag makes later chunks skip up
        // to the next line feed.
        c.offset += static_cast<int64_t>(pending.size() + chunk.size());
        pending.clear();
        c.discarding_line = true;
      }
    } else {  // the end of the file and the final chunk before it
      int64_t rest = static_cast<int64_t>(pending.size() + (end - start));
      if (c.discarding_line) {
        c.offset += static_cast<int64_t>(end - start);
        return FileOutcome{.reached_end = true};
      }
      if (rest > static_cast<int64_t>(kMaxLineBytes)) {
        c.offset += rest;
        c.discarding_line = true;
        return FileOutcome{.reached_end = true};
      }
      // The offset stays at the start of this line, so a later call reads it whole once its writer
      // finishes it.
      return FileOutcome{.reached_end = true, .unterminated = rest};
    }
    // Pending bytes count here but not in the offset. They are at most 1048576 of the 4194304
    // spent, so a call stopped here has still moved the offset by 3 MiB or more.
    if (consumed >= kReadBudgetBytes) break;
  }
  return FileOutcome{};
}

void TakeStart(std::string_view head, agentstate::Cursor& c) {
  c.fingerprint = FingerprintOf(head);
  c.fingerprint_bytes = static_cast<int64_t>(head.size());
  c.starts.clear();
  for (size_t end = head.size(); end > 0 && c.starts.size() < agentstate::kMaxLineStarts;) {
    const size_t newline = head.rfind('\n', end - 1);
    if (newline == std::string_view::npos) break;
    // A line end that closes `head` is left out, since the fingerprint covers it: "a\nbb\n" gives
    // one start, of 2 bytes.
    if (newline + 1 < head.size()) {
      c.starts.push_back(agentstate::LineStart{.bytes = static_cast<int64_t>(newline + 1),
                                               .hash = FingerprintOf(head.substr(0, newline + 1))});
    }
    end = newline;
  }
  // Found from the back so that the last ones are kept; stored with the shortest first.
  std::reverse(c.starts.begin(), c.starts.end());
}

base::Result<FileOutcome> ReadCursorFile(int fd, const Source& source, size_t limit, base::Time now,
                                         char* buf, ReadResult& result) {
  auto st = base::Fstat(fd, source.path);
  if (!st) return base::Fail(st.error());
  if (st->st_dev == 0 || st->st_ino == 0) {
    return base::Fail("collector file identity is unavailable");
  }
  agentstate::Cursor& c = result.cursor;
  // An offset equal to the size is just a file with nothing new. Below it, the old fingerprint and
  // starts go too, as they describe bytes that may have been replaced.
  if (c.offset > st->st_size) {
    c.offset = 0;
    c.discarding_line = false;
    c.fingerprint = 0;
    c.fingerprint_bytes = 0;
    c.starts.clear();
    ++c.discontinuities;
  }
  auto outcome = ReadLines(fd, source, limit, now, buf, c, result);
  if (!outcome) return base::Fail(outcome.error());
  // Taken again because the file may have changed while it was read.
  auto after = base::Fstat(fd, source.path);
  if (!after) return base::Fail(after.error());
  outcome->size = static_cast<int64_t>(after->st_size);
  outcome->mtime_ns = MtimeNanos(*after);
  const int64_t covered = std::min(agentstate::kMaxFingerprintBytes, c.offset);
  // Rehashed only while the consumed part still grows below the cap; after that the fingerprint
  // stays fixed.
  if (c.fingerprint_bytes < covered) {
    auto head = ReadHead(fd, covered, source.path);
    if (!head) return base::Fail(head.error());
    // If the file was cut meanwhile and the head comes up short, the earlier fingerprint is kept.
    if (static_cast<int64_t>(head->size()) == covered) TakeStart(*head, c);
  }
  return outcome;
}

}  // namespace skelmir::tailer
