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
  // The file's status when reading stopped.
  struct stat st {};
};

base::Time ModTime(const struct stat& st) {
  return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

int64_t ModNanos(const struct stat& st) {
  base::Result<int64_t> ns = ModTime(st).UnixNano();
  return ns && *ns > 0 ? *ns : 0;
}

// Moves the cursor to the start of another file.
void Enter(agentstate::Cursor& c, uint64_t device, uint64_t inode) {
  c.device = device;
  c.inode = inode;
  c.offset = 0;
  c.discarding_line = false;
  c.fingerprint = 0;
  c.fingerprint_bytes = 0;
}

// True when the open file still holds the bytes the cursor consumed: it is
// not shorter than the offset and its first bytes have the cursor's
// fingerprint. A cursor without a fingerprint cannot tell; its file is
// taken as it is (a truncation is still found by the offset).
base::Result<bool> HoldsCursorBytes(int fd, const agentstate::Cursor& c, const std::string& path) {
  if (c.fingerprint_bytes == 0) return true;
  auto st = base::Fstat(fd, path);
  if (!st) return base::Fail(st.error());
  if (st->st_size < c.offset) return false;
  auto fingerprint = Fingerprint(fd, c.fingerprint_bytes, path);
  if (!fingerprint) return base::Fail(fingerprint.error());
  return fingerprint->has_value() && **fingerprint == c.fingerprint;
}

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
base::Result<FileOutcome> ReadLines(int fd, const Source& source, size_t limit, base::Time now,
                                    char* buf, ReadResult& result) {
  agentstate::Cursor& c = result.cursor;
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
        return FileOutcome{.reached_end = true};
      }
      if (rest > static_cast<int64_t>(kMaxLineBytes)) {
        c.offset += rest;
        c.discarding_line = true;
        return FileOutcome{.reached_end = true};
      }
      return FileOutcome{.reached_end = true, .unterminated = rest};
    }
    if (consumed >= kReadBudgetBytes) break;
  }
  return FileOutcome{};
}

// ReadLines from the cursor, after a truncation below the offset starts the
// file again (a discontinuity). The cursor's fingerprint then covers the
// bytes consumed (up to its bound), and when the cursor moved, or had no
// time yet, it takes the file's modification time.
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
    c.fingerprint = 0;
    c.fingerprint_bytes = 0;
    ++c.discontinuities;
  }
  const int64_t offset = c.offset;
  const bool discarding = c.discarding_line;
  auto outcome = ReadLines(fd, source, limit, now, buf, result);
  if (!outcome) return base::Fail(outcome.error());
  auto after = base::Fstat(fd, source.path);
  if (!after) return base::Fail(after.error());
  outcome->st = *after;
  const int64_t covered = std::min(agentstate::kMaxFingerprintBytes, c.offset);
  if (c.fingerprint_bytes < covered) {
    auto fingerprint = Fingerprint(fd, covered, source.path);
    if (!fingerprint) return base::Fail(fingerprint.error());
    if (*fingerprint) {
      c.fingerprint = **fingerprint;
      c.fingerprint_bytes = covered;
    }
  }
  if (c.offset != offset || c.discarding_line != discarding || c.modified_ns == 0) {
    c.modified_ns = std::max(c.modified_ns, ModNanos(*after));
  }
  return outcome;
}

}  // namespace

int Tailer::HeldIndex(Identity id) const {
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (chain_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

base::Result<Tailer::Listed> Tailer::List(const Source& source) {
  auto siblings = ListRotatedSiblings(base::Dir(source.path), base::Base(source.path));
  if (!siblings) return base::Fail(siblings.error());
  Listed out{.siblings = std::move(*siblings)};
  // A listed file is known by its identity and its modification time: a
  // new file that took a freed inode number is another file (renaming
  // keeps the time).
  std::set<Identity> plain_ids;
  std::set<Seen> plain, compressed;
  std::set<std::string_view> plain_names;
  for (const RotatedSibling& sibling : out.siblings) {
    Seen seen{{sibling.device, sibling.inode}, sibling.mod_time};
    if (sibling.compressed) {
      compressed.insert(seen);
    } else {
      plain.insert(seen);
      plain_ids.insert(seen.id);
      plain_names.insert(sibling.name);
    }
  }
  if (listed_) {
    // A compressed file that was not there at the last listing is the copy
    // of a rotated file compressed since, unless its uncompressed file is
    // still beside it (being compressed right now).
    size_t appeared = 0;
    for (const RotatedSibling& sibling : out.siblings) {
      if (sibling.compressed && !plain_names.contains(sibling.uncompressed_name) &&
          !listed_compressed_.contains(Seen{{sibling.device, sibling.inode}, sibling.mod_time})) {
        ++appeared;
      }
    }
    // The files that may have been compressed since: held files (read
    // through their descriptors) and rotated files read before, each once,
    // when they leave the uncompressed names. A file that was waiting to be
    // read and is gone is lost.
    size_t accounted = 0;
    for (Held& held : chain_) {
      if (!held.accounted && !plain_ids.contains(held.id)) {
        held.accounted = true;
        ++accounted;
      }
    }
    for (const Seen& seen : listed_plain_) {
      if (plain.contains(seen) || HeldIndex(seen.id) >= 0) continue;
      if (waiting_.contains(seen.id)) {
        out.lost = true;
      } else {
        ++accounted;
      }
    }
    if (appeared > accounted) out.lost = true;
  }
  std::erase_if(waiting_, [&](const Identity& id) { return !plain_ids.contains(id); });
  listed_plain_ = std::move(plain);
  listed_compressed_ = std::move(compressed);
  listed_ = true;
  return out;
}

base::Status Tailer::ExtendChain(const Source& source, OpenFile current) {
  // A cursor held back for long (a spool full through many rotations) keeps
  // at most kMaxChainFiles files open; the rest wait for a later call.
  if (chain_.size() >= kMaxChainFiles) return base::Ok();
  auto listed = List(source);
  if (!listed) return base::Fail(listed.error());
  unplaced_loss_ = unplaced_loss_ || listed->lost;
  auto last = base::Fstat(chain_.back().fd.get(), source.path);
  if (!last) return base::Fail(last.error());
  const base::Time last_changed = ModTime(*last);
  const Identity now_at_path{current.device, current.inode};

  // Rotated after the last file of the chain and still readable: read next,
  // in the order of their last change.
  std::vector<const RotatedSibling*> next;
  for (const RotatedSibling& sibling : listed->siblings) {
    Identity id{sibling.device, sibling.inode};
    if (sibling.compressed || sibling.mod_time.Before(last_changed) || HeldIndex(id) >= 0 ||
        id == now_at_path) {
      continue;
    }
    next.push_back(&sibling);
  }
  std::sort(next.begin(), next.end(), [](const RotatedSibling* a, const RotatedSibling* b) {
    if (int o = a->mod_time.Compare(b->mod_time); o != 0) return o < 0;
    return a->name < b->name;
  });
  const std::string dir = base::Dir(source.path);
  bool full = false;
  for (const RotatedSibling* sibling : next) {
    Identity id{sibling->device, sibling->inode};
    if (chain_.size() + 1 >= kMaxChainFiles) {
      full = true;
      waiting_.insert(id);
      continue;
    }
    auto file = OpenRegular(base::JoinPath(dir, sibling->name));
    if (!file || file->device != id.device || file->inode != id.inode) {
      unplaced_loss_ = true;  // gone between the listing and the opening
      continue;
    }
    waiting_.erase(id);
    chain_.push_back(Held{.fd = std::move(file->fd), .id = id});
  }
  if (full) return base::Ok();
  chain_.push_back(
      Held{.fd = std::move(current.fd), .id = now_at_path, .lost_before = unplaced_loss_});
  unplaced_loss_ = false;
  return base::Ok();
}

base::Result<bool> Tailer::ReplaceChain(const Source& source, OpenFile current, int at,
                                        agentstate::Cursor& c) {
  auto listed = List(source);
  if (!listed) return base::Fail(listed.error());
  const Identity now_at_path{current.device, current.inode};
  const Identity cursor_file{c.device, c.inode};
  auto excluded = [&](Identity id) { return id == now_at_path || (at >= 0 && id == cursor_file); };
  // Rotated files that may come next: the held ones not read yet (after
  // the cursor's file, or all of them when an earlier call made this chain
  // for the same cursor and its result was not stored), which may be gone
  // from the directory; then the others listed beside the log, opened
  // when needed.
  const bool again = replaced_ && *replaced_ == c;
  replaced_ = c;
  std::vector<Candidate> pool;
  const size_t unread = again ? 0 : at >= 0 ? static_cast<size_t>(at) + 1 : chain_.size();
  for (size_t i = unread; i < chain_.size(); ++i) {
    Held& held = chain_[i];
    if (excluded(held.id)) continue;
    auto st = base::Fstat(held.fd.get(), source.path);
    if (!st) return base::Fail(st.error());
    pool.push_back(Candidate{.fd = std::move(held.fd),
                             .id = held.id,
                             .mod_time = ModTime(*st),
                             .size = static_cast<int64_t>(st->st_size)});
  }
  chain_.clear();
  auto pooled = [&](Identity id) {
    return std::any_of(pool.begin(), pool.end(), [&](const Candidate& k) { return k.id == id; });
  };
  const std::string dir = base::Dir(source.path);
  // Opens a listed file into the pool; one gone meanwhile was never read.
  auto open_listed = [&](const RotatedSibling& sibling) {
    auto file = OpenRegular(base::JoinPath(dir, sibling.name));
    if (!file || file->device != sibling.device || file->inode != sibling.inode) return;
    pool.push_back(Candidate{.fd = std::move(file->fd),
                             .id = {sibling.device, sibling.inode},
                             .mod_time = sibling.mod_time,
                             .size = sibling.size,
                             .name = sibling.name});
  };
  const std::optional<base::Time> last_read =
      c.modified_ns > 0 ? std::optional(base::Time::UnixNano(c.modified_ns)) : std::nullopt;

  // A copy of the cursor's file (copy then truncate) is read on from the
  // cursor's offset: the newest rotated file as long as the offset whose
  // first bytes have the cursor's fingerprint, changed no earlier than the
  // cursor's last read (an older file that merely begins alike is not it).
  std::optional<size_t> copy;
  if (c.fingerprint_bytes > 0) {
    for (const RotatedSibling& sibling : listed->siblings) {
      Identity id{sibling.device, sibling.inode};
      if (sibling.compressed || excluded(id) || pooled(id) || sibling.size < c.offset) continue;
      open_listed(sibling);
    }
    for (size_t i = 0; i < pool.size(); ++i) {
      const Candidate& k = pool[i];
      if (k.size < c.offset || (last_read && k.mod_time.Before(*last_read)) ||
          (copy && !pool[*copy].mod_time.Before(k.mod_time))) {
        continue;
      }
      auto fingerprint = Fingerprint(k.fd.get(), c.fingerprint_bytes, source.path);
      if (!fingerprint) return base::Fail(fingerprint.error());
      if (*fingerprint && **fingerprint == c.fingerprint) copy = i;
    }
  }
  // Then the rotated files changed after the copy, or after the cursor's
  // last read; without that time, none (the file at the path alone).
  const std::optional<base::Time> after = copy ? std::optional(pool[*copy].mod_time) : last_read;
  if (after) {
    for (const RotatedSibling& sibling : listed->siblings) {
      Identity id{sibling.device, sibling.inode};
      if (sibling.compressed || excluded(id) || pooled(id) || !after->Before(sibling.mod_time))
        continue;
      open_listed(sibling);
    }
  }
  std::vector<size_t> next;
  for (size_t i = 0; i < pool.size(); ++i) {
    if (i != copy && after && after->Before(pool[i].mod_time)) next.push_back(i);
  }
  std::sort(next.begin(), next.end(), [&](size_t a, size_t b) {
    if (int o = pool[a].mod_time.Compare(pool[b].mod_time); o != 0) return o < 0;
    return pool[a].name < pool[b].name;
  });

  if (copy) {
    c.device = pool[*copy].id.device;
    c.inode = pool[*copy].id.inode;
    if (listed->lost) ++c.discontinuities;
    chain_.push_back(Held{.fd = std::move(pool[*copy].fd), .id = pool[*copy].id});
  } else {
    ++c.discontinuities;
  }
  bool full = false;
  for (size_t i : next) {
    if (chain_.size() + 1 >= kMaxChainFiles) {
      full = true;
      waiting_.insert(pool[i].id);
      continue;
    }
    chain_.push_back(Held{.fd = std::move(pool[i].fd), .id = pool[i].id});
  }
  if (!full) chain_.push_back(Held{.fd = std::move(current.fd), .id = now_at_path});
  return copy.has_value();
}

bool Tailer::Quiet(Held& held, const struct stat& st, base::Time now) {
  if (grace_ <= 0 || !now.Before(ModTime(st).Add(grace_))) return true;
  // Changed within the grace period by its modification time, which may
  // also lie ahead of this clock: quiet once its size has stood still for
  // the grace period between calls.
  if (held.end_size != static_cast<int64_t>(st.st_size)) {
    held.end_size = static_cast<int64_t>(st.st_size);
    held.end_since = now;
    return false;
  }
  return !now.Before(held.end_since.Add(grace_));
}

base::Status Tailer::Drain(const Source& source, size_t limit, base::Time now, bool first_at_cursor,
                           ReadResult& result) {
  agentstate::Cursor& c = result.cursor;
  for (size_t k = 0; k < chain_.size(); ++k) {
    Held& file = chain_[k];
    if (k > 0 || !first_at_cursor) {
      Enter(c, file.id.device, file.id.inode);
      if (file.lost_before) ++c.discontinuities;
    }
    auto outcome = ReadOpen(file.fd.get(), source, limit, now, buffer_.get(), result);
    if (!outcome) return base::Fail(outcome.error());
    if (k + 1 == chain_.size() || result.records.size() >= limit || !outcome->reached_end) break;
    // The end of a rotated file: its application may still write to it
    // until it reopens its log.
    if (!Quiet(file, outcome->st, now)) break;
    // A rotated file is finished: an unfinished last line in it will never end.
    if (c.discarding_line || outcome->unterminated > 0) ++c.dropped_records;
    c.modified_ns = std::max(c.modified_ns, ModNanos(outcome->st));
  }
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
  if (!listed_tried_) {
    // What lies beside the log at the start, so that files compressed
    // before the first rotation this process sees are noticed. A failure
    // here waits for the rotation search, which reports it.
    listed_tried_ = true;
    (void)List(source);
  }

  ReadResult result{{}, {}, cursor};
  agentstate::Cursor& c = result.cursor;
  const Identity now_at_path{current->device, current->inode};
  auto read_only_current = [&]() -> base::Result<ReadResult> {
    chain_.clear();
    chain_.push_back(Held{.fd = std::move(current->fd), .id = now_at_path});
    if (base::Status s = Drain(source, limit, now, true, result); !s) return base::Fail(s.error());
    return std::move(result);
  };
  if (c.device == 0) {
    replaced_.reset();
    c.device = now_at_path.device;
    c.inode = now_at_path.inode;
    return read_only_current();
  }

  // Where is the cursor's file: held from an earlier call, at the path, or
  // under another name beside it; and does it still hold what was read?
  const Identity cursor_file{c.device, c.inode};
  const int at = HeldIndex(cursor_file);
  const bool at_path = cursor_file == now_at_path;
  std::optional<OpenFile> found;
  int fd = -1;
  if (at >= 0) {
    fd = chain_[static_cast<size_t>(at)].fd.get();
  } else if (at_path) {
    fd = current->fd.get();
  } else {
    auto search = FindIdentity(base::Dir(source.path), c.device, c.inode);
    if (!search) return base::Fail(search.error());
    if (*search) {
      found = std::move(**search);
      fd = found->fd.get();
    }
  }
  bool intact = false;
  if (fd >= 0) {
    auto holds = HoldsCursorBytes(fd, c, source.path);
    if (!holds) return base::Fail(holds.error());
    intact = *holds;
  }

  if (!intact) {
    auto from_cursor = ReplaceChain(source, std::move(*current), at, c);
    if (!from_cursor) return base::Fail(from_cursor.error());
    if (base::Status s = Drain(source, limit, now, *from_cursor, result); !s) {
      return base::Fail(s.error());
    }
    return result;
  }
  replaced_.reset();
  if (at_path) return read_only_current();

  // The path now names another file; the cursor's file comes first.
  if (at >= 0) {
    chain_.erase(chain_.begin(), chain_.begin() + at);
  } else {
    chain_.clear();
    chain_.push_back(Held{.fd = std::move(found->fd), .id = cursor_file});
  }
  int at_current = HeldIndex(now_at_path);
  if (at_current >= 0) {
    chain_.resize(static_cast<size_t>(at_current) + 1);
  } else if (base::Status s = ExtendChain(source, std::move(*current)); !s) {
    return base::Fail(s.error());
  }
  if (base::Status s = Drain(source, limit, now, true, result); !s) return base::Fail(s.error());
  return result;
}

}  // namespace skelmir::tailer
