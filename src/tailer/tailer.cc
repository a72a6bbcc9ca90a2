#include "tailer/tailer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "collector/collector.h"
#include "tailer/compressed.h"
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

int64_t ModNanos(base::Time t) {
  base::Result<int64_t> ns = t.UnixNano();
  return ns && *ns > 0 ? *ns : 0;
}

int64_t ModNanos(const struct stat& st) { return ModNanos(ModTime(st)); }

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
                      agentstate::Cursor& c, ReadResult& result) {
  std::string_view content = line.substr(0, line.size() - 1);
  if (line.size() > 1 && content.back() == '\r') content.remove_suffix(1);
  auto parsed = collector::Parse(source.kind, content, now, source.sensitive_fields);
  if (!parsed) {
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

// Reads `fd` from the cursor `c` until `result` holds `limit` records, the
// read budget is spent or the end of the file is reached.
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
// bytes consumed (up to its bound). A file just `entered` (or a cursor
// without a time) gives the cursor its modification time as it is before
// the read: a file's time when the reader reaches it, unlike its last
// change (a writer that never reopens changes a rotated file later), never
// lies after the files rotated after it were written.
base::Result<FileOutcome> ReadOpen(int fd, const Source& source, size_t limit, base::Time now,
                                   bool entered, int64_t later_mod_ns, char* buf,
                                   ReadResult& result) {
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
  if (entered || c.modified_ns == 0) {
    int64_t reached = ModNanos(*st);
    if (later_mod_ns > 0) reached = std::min(reached, later_mod_ns);
    c.modified_ns = std::max(c.modified_ns, reached);
  }
  auto outcome = ReadLines(fd, source, limit, now, buf, c, result);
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
  return outcome;
}

// The cursor's newest record of a file with this identity, or null. While
// the file is open (or followed) its number cannot have been taken by
// another file, so this is its record.
agentstate::FileRead* FindRead(agentstate::Cursor& c, uint64_t device, uint64_t inode) {
  for (auto it = c.files.rbegin(); it != c.files.rend(); ++it) {
    if (it->device == device && it->inode == inode) return &*it;
  }
  return nullptr;
}

// True when the open file is one of `files`: its identity and first bytes
// are those of a record (a file that took the inode number of a file read
// is another file). One that cannot be read is taken for it.
bool AmongRead(const std::vector<agentstate::FileRead>& files, uint64_t device, uint64_t inode,
               int fd, const std::string& path) {
  for (const agentstate::FileRead& f : files) {
    if (f.device != device || f.inode != inode) continue;
    auto fingerprint = Fingerprint(fd, f.fingerprint_bytes, path);
    if (!fingerprint || (*fingerprint && **fingerprint == f.fingerprint)) return true;
  }
  return false;
}

bool HasIdentity(const std::vector<agentstate::FileRead>& files, uint64_t device, uint64_t inode) {
  return std::any_of(files.begin(), files.end(), [&](const agentstate::FileRead& f) {
    return f.device == device && f.inode == inode;
  });
}

// True when `head` (a file's first bytes) begins with the bytes a
// fingerprint covers.
bool HeadMatches(std::string_view head, uint64_t fingerprint, int64_t bytes) {
  return static_cast<int64_t>(head.size()) >= bytes &&
         FingerprintOf(head.substr(0, static_cast<size_t>(bytes))) == fingerprint;
}

// Rotated files in the order they were written: by their last change, and
// files changed in one clock tick by their names (numbered generations
// from the oldest, other names in byte order).
bool WrittenBefore(base::Time a_time, int64_t a_generation, std::string_view a_name,
                   base::Time b_time, int64_t b_generation, std::string_view b_name) {
  if (int o = a_time.Compare(b_time); o != 0) return o < 0;
  if (a_generation >= 0 && b_generation >= 0 && a_generation != b_generation) {
    return a_generation > b_generation;
  }
  return a_name < b_name;
}

}  // namespace

Tailer::Tailer(base::Duration rotated_grace)
    : grace_(rotated_grace), hold_(std::max(4 * rotated_grace, 10 * base::kSecond)) {}

int Tailer::HeldIndex(Identity id, bool open_only) const {
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (chain_[i].id == id && (!open_only || chain_[i].fd.valid())) return static_cast<int>(i);
  }
  return -1;
}

bool Tailer::ReadBefore(const Call& call, Identity id, int fd) const {
  return AmongRead(call.cursor.files, id.device, id.inode, fd, call.source.path) ||
         AmongRead(given_up_, id.device, id.inode, fd, call.source.path);
}

bool Tailer::ReadBefore(const Call& call, const RotatedSibling& s) const {
  if (!HasIdentity(call.cursor.files, s.device, s.inode) &&
      !HasIdentity(given_up_, s.device, s.inode)) {
    return false;
  }
  const std::string path = base::JoinPath(base::Dir(call.source.path), s.name);
  auto file = OpenRegular(path);
  // One that cannot be opened any more is taken for the file read.
  if (!file || file->device != s.device || file->inode != s.inode) return true;
  return ReadBefore(call, Identity{s.device, s.inode}, file->fd.get());
}

void Tailer::RememberRead(Call& call, int fd, int64_t offset, bool followed) {
  agentstate::Cursor& c = call.cursor;
  // An earlier record of this file is replaced; one of another file that
  // had its inode number is kept, so that a compressed copy of that file
  // is still known for one.
  std::erase_if(c.files, [&](const agentstate::FileRead& f) {
    if (f.device != c.device || f.inode != c.inode) return false;
    if (f.fingerprint_bytes == 0) return true;
    auto fingerprint = Fingerprint(fd, f.fingerprint_bytes, call.source.path);
    return !fingerprint || (*fingerprint && **fingerprint == f.fingerprint);
  });
  c.files.push_back(agentstate::FileRead{.device = c.device,
                                         .inode = c.inode,
                                         .fingerprint = c.fingerprint,
                                         .fingerprint_bytes = c.fingerprint_bytes,
                                         .offset = offset,
                                         .followed = followed});
  TrimFilesRead(call);
}

void Tailer::TrimFilesRead(Call& call) {
  std::vector<agentstate::FileRead>& files = call.cursor.files;
  auto followed = [&] {
    return static_cast<size_t>(std::count_if(
        files.begin(), files.end(), [](const agentstate::FileRead& f) { return f.followed; }));
  };
  // More files followed than the cursor keeps: the one that has been quiet
  // longest is given up. What its writer adds later is not read, so it
  // counts as a loss once; it is never read again below what was read.
  while (followed() > agentstate::kMaxFilesFollowed) {
    auto last_change = [&](const agentstate::FileRead& f) -> int64_t {
      for (const Followed& o : followed_) {
        if (o.id == Identity{f.device, f.inode}) {
          auto st = base::Fstat(o.fd.get(), call.source.path);
          return st ? ModNanos(*st) : 0;
        }
      }
      for (const Held& h : chain_) {
        if (h.id == Identity{f.device, f.inode} && h.fd.valid()) {
          auto st = base::Fstat(h.fd.get(), call.source.path);
          return st ? ModNanos(*st) : 0;
        }
      }
      return 0;  // not open: not heard of since the agent started
    };
    agentstate::FileRead* quietest = nullptr;
    int64_t quietest_change = 0;
    for (agentstate::FileRead& f : files) {
      if (!f.followed) continue;
      const int64_t change = last_change(f);
      if (quietest == nullptr || change < quietest_change) {
        quietest = &f;
        quietest_change = change;
      }
    }
    quietest->followed = false;
    const Identity id{quietest->device, quietest->inode};
    std::erase_if(followed_, [&](const Followed& o) { return o.id == id; });
    for (Held& h : chain_) {
      if (h.id == id) h.followed = false;
    }
    given_up_.push_back(*quietest);
    if (given_up_.size() > kMaxChainFiles) given_up_.erase(given_up_.begin());
    ++call.losses;
  }
  // Of the files left, the oldest records go: first those of files nothing
  // was read of (read again, they give nothing twice).
  size_t left = files.size() - followed();
  for (bool empty_only : {true, false}) {
    for (auto it = files.begin(); left > agentstate::kMaxFilesRead && it != files.end();) {
      if (it->followed || (empty_only && it->offset > 0)) {
        ++it;
        continue;
      }
      it = files.erase(it);
      --left;
    }
  }
}

base::Result<bool> Tailer::ReopenWaiting(Call& call, size_t k) {
  auto opened = OpenWaiting(chain_[k], call.source);
  if (!opened) return base::Fail(opened.error());
  if (!*opened) {
    CountWaitingLost(call, chain_[k].head);
    chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return *opened;
}

void Tailer::CountWaitingLost(Call& call, const Head& head) {
  ++call.losses;
  lost_waiting_.push_back(head);
  if (lost_waiting_.size() > kMaxChainFiles) lost_waiting_.erase(lost_waiting_.begin());
}

base::Result<bool> Tailer::Holds(int fd, const Head& head, const std::string& path) {
  auto st = base::Fstat(fd, path);
  if (!st) return base::Fail(st.error());
  if (st->st_size < head.size) return false;
  if (head.bytes == 0) return true;
  auto fingerprint = Fingerprint(fd, head.bytes, path);
  if (!fingerprint) return base::Fail(fingerprint.error());
  return *fingerprint && **fingerprint == head.fingerprint;
}

base::Status Tailer::TakeHead(Held& held, int fd, const std::string& path) {
  auto st = base::Fstat(fd, path);
  if (!st) return base::Fail(st.error());
  auto head = ReadHead(fd, agentstate::kMaxFingerprintBytes, path);
  if (!head) return base::Fail(head.error());
  held.head = Head{FingerprintOf(*head), static_cast<int64_t>(head->size()),
                   static_cast<int64_t>(st->st_size), std::move(*head)};
  held.mod_ns = ModNanos(*st);
  return base::Ok();
}

Tailer::Candidate Tailer::CandidateOf(const RotatedSibling& s, bool next) {
  return Candidate{.id = {s.device, s.inode},
                   .name = s.name,
                   .mod_time = s.mod_time,
                   .size = s.size,
                   .generation = s.generation,
                   .next = next};
}

std::vector<Tailer::Held> Tailer::HoldInWrittenOrder(Call& call, std::vector<Candidate> candidates,
                                                     size_t open_files) {
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return WrittenBefore(a.mod_time, a.generation, a.name, b.mod_time, b.generation, b.name);
  });
  std::vector<Held> held;
  for (Candidate& candidate : candidates) {
    auto one = Hold(std::move(candidate), call.source, open_files);
    if (!one) {
      ++call.losses;  // gone between the listing and the opening
      continue;
    }
    if (one->fd.valid()) ++open_files;
    held.push_back(std::move(*one));
  }
  return held;
}

bool Tailer::KeepFollowing(Held& held, agentstate::Cursor& c) {
  if (!held.followed || !held.fd.valid() || FindRead(c, held.id.device, held.id.inode) == nullptr) {
    return false;
  }
  followed_.push_back(Followed{std::move(held.fd), held.id});
  return true;
}

size_t Tailer::OpenFiles() const {
  return static_cast<size_t>(
      std::count_if(chain_.begin(), chain_.end(), [](const Held& h) { return h.fd.valid(); }));
}

base::Result<const Tailer::Listing*> Tailer::List(Call& call) {
  if (call.listing) return &*call.listing;
  if (call.listing_error) return base::Fail(*call.listing_error);
  auto siblings = ListRotatedSiblings(base::Dir(call.source.path), base::Base(call.source.path));
  if (!siblings) {
    call.listing_error = siblings.error();
    return base::Fail(siblings.error());
  }
  const agentstate::Cursor& c = call.cursor;
  // At a process's first listing, the rotated files changed since the
  // cursor's last read are the new ones; without that time, none.
  const bool first = !listed_;
  auto appeared = [&](const RotatedSibling& s, const std::set<Seen>& before) {
    if (first) return c.device != 0 && c.modified_ns > 0 && ModNanos(s.mod_time) >= c.modified_ns;
    return !before.contains(Seen{{s.device, s.inode}, ModNanos(s.mod_time)});
  };
  Listing l;
  std::set<std::string_view> plain_names;
  for (const RotatedSibling& s : *siblings) {
    if (!s.compressed) plain_names.insert(s.name);
  }
  std::set<Seen> plain, compressed;
  std::set<Identity> present{call.at_path};
  for (RotatedSibling& s : *siblings) {
    Seen seen{{s.device, s.inode}, ModNanos(s.mod_time)};
    present.insert(seen.id);
    if (s.compressed) {
      // One still being compressed (its uncompressed file beside it) is
      // looked at by the next listing.
      if (plain_names.contains(s.uncompressed_name)) continue;
      l.compressed_appeared.push_back(appeared(s, listed_compressed_));
      l.compressed.push_back(std::move(s));
      compressed.insert(seen);
    } else {
      l.plain_appeared.push_back(appeared(s, listed_plain_));
      l.plain.push_back(std::move(s));
      plain.insert(seen);
    }
  }
  // Files held open take the names they are listed under, for when they
  // have to wait by name. Files waiting by name: renamed ones are known by
  // their identity and time; gone ones (or another file under their inode
  // number) are lost.
  std::map<Identity, const RotatedSibling*> listed_plain;
  for (const RotatedSibling& s : l.plain) listed_plain[Identity{s.device, s.inode}] = &s;
  for (size_t k = 0; k < chain_.size(); ++k) {
    Held& h = chain_[k];
    auto it = listed_plain.find(h.id);
    if (h.fd.valid()) {
      if (it != listed_plain.end()) h.name = it->second->name;
      continue;
    }
    if (it != listed_plain.end()) {
      const std::string name = h.name;
      h.name = it->second->name;
      // Written to since: still the same file if it begins as it did.
      if (ModNanos(it->second->mod_time) == h.mod_ns) continue;
      auto opened = OpenWaiting(h, call.source);
      if (opened && *opened) {
        h.mod_ns = ModNanos(it->second->mod_time);
        h.fd.reset();
        continue;
      }
      h.name = name;
    }
    CountWaitingLost(call, h.head);
    chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(k--));
  }
  if (!first) {
    // Files this tailer read or was reading that left the uncompressed
    // names since: the compressed files that appeared may be their copies.
    std::set<Identity> before{listed_path_};
    for (const Seen& seen : listed_plain_) before.insert(seen.id);
    for (const Identity& id : before) {
      if (present.contains(id)) continue;
      bool ours = (id == Identity{c.device, c.inode}) || HeldIndex(id) >= 0 ||
                  FindRead(call.cursor, id.device, id.inode) != nullptr || IsFollowed(id);
      if (ours) ++l.departed;
    }
  }
  // What was learnt of compressed files is kept while they are listed.
  std::erase_if(compressed_looks_, [&](const auto& entry) {
    return std::none_of(l.compressed.begin(), l.compressed.end(), [&](const RotatedSibling& z) {
      return Identity{z.device, z.inode} == entry.first;
    });
  });
  std::erase_if(held_copies_, [&](const Seen& seen) { return !plain.contains(seen); });
  listed_plain_ = std::move(plain);
  listed_compressed_ = std::move(compressed);
  listed_path_ = call.at_path;
  listed_ = true;
  call.listing = std::move(l);
  return &*call.listing;
}

const CompressedContent* Tailer::Content(const Call& call, const RotatedSibling& z,
                                         int64_t decide_up_to) {
  CompressedLook& look = compressed_looks_[Identity{z.device, z.inode}];
  const int64_t mod_ns = ModNanos(z.mod_time);
  const bool same_file = look.decided_up_to >= 0 && look.mod_ns == mod_ns && look.size == z.size;
  const bool decided = same_file && (!look.content || look.content->size <= look.decided_up_to ||
                                     decide_up_to <= look.decided_up_to);
  if (!decided) {
    // The head is always read whole: a content up to its bound is decided.
    look = CompressedLook{.mod_ns = mod_ns,
                          .size = z.size,
                          .decided_up_to = std::max(decide_up_to, agentstate::kMaxFingerprintBytes),
                          .content = ReadCompressedContent(
                              base::JoinPath(base::Dir(call.source.path), z.name), decide_up_to)};
  }
  return look.content ? &*look.content : nullptr;
}

base::Result<Tailer::Held> Tailer::Hold(Candidate k, const Source& source, size_t open_files) {
  Held held{.id = k.id, .name = std::move(k.name)};
  base::UniqueFd fd = std::move(k.fd);
  if (!fd.valid()) {
    auto file = OpenRegular(base::JoinPath(base::Dir(source.path), held.name));
    if (!file || file->device != k.id.device || file->inode != k.id.inode) {
      return base::Fail("gone");  // the caller counts it
    }
    fd = std::move(file->fd);
  }
  if (base::Status s = TakeHead(held, fd.get(), source.path); !s) return base::Fail(s.error());
  // Beyond the bound a file waits by its name (one without a name stays open).
  if (open_files < kMaxChainFiles || held.name.empty()) held.fd = std::move(fd);
  return held;
}

base::Result<bool> Tailer::OpenWaiting(Held& held, const Source& source) {
  const std::string dir = base::Dir(source.path);
  auto file = OpenRegular(base::JoinPath(dir, held.name));
  if (!file || file->device != held.id.device || file->inode != held.id.inode) {
    // Renamed since it was listed (numbered names move up): found by its
    // identity.
    auto search = FindIdentity(dir, held.id.device, held.id.inode);
    if (!search || !*search) return false;
    file = std::move(**search);
  }
  auto holds = Holds(file->fd.get(), held.head, source.path);
  if (!holds) return base::Fail(holds.error());
  if (*holds) held.fd = std::move(file->fd);
  return *holds;
}

bool Tailer::OpenCandidate(const Call& call, Candidate& k) {
  if (k.fd.valid()) return true;
  auto file = OpenRegular(base::JoinPath(base::Dir(call.source.path), k.name));
  if (!file || file->device != k.id.device || file->inode != k.id.inode) return false;
  k.fd = std::move(file->fd);
  return true;
}

bool Tailer::HeldBy(const Call& call, int holder, Candidate& k) {
  if (!OpenCandidate(call, k)) return false;
  auto copy = base::Fstat(k.fd.get(), call.source.path);
  auto held = base::Fstat(holder, call.source.path);
  if (!copy || !held || copy->st_size == 0 || held->st_size < copy->st_size) return false;
  const int64_t bytes = std::min<int64_t>(copy->st_size, agentstate::kMaxFingerprintBytes);
  auto copy_head = ReadHead(k.fd.get(), bytes, call.source.path);
  auto held_head = ReadHead(holder, bytes, call.source.path);
  if (!copy_head || !held_head || *copy_head != *held_head) return false;
  if (Identity{static_cast<uint64_t>(held->st_dev), static_cast<uint64_t>(held->st_ino)} ==
      call.at_path) {
    held_copies_.insert(Seen{k.id, ModNanos(*copy)});
  }
  return true;
}

base::Status Tailer::ExtendChain(Call& call, OpenFile current) {
  auto listing = List(call);
  if (!listing) return base::Fail(listing.error());
  const Listing& l = **listing;
  std::vector<Candidate> next;
  for (size_t i = 0; i < l.plain.size(); ++i) {
    const RotatedSibling& s = l.plain[i];
    Identity id{s.device, s.inode};
    if (!l.plain_appeared[i] || id == call.at_path || HeldIndex(id) >= 0) continue;
    if (ReadBefore(call, s)) continue;
    Candidate candidate = CandidateOf(s, true);
    // A copy of the file at the path that is not truncated yet is read there.
    if (HeldBy(call, current.fd.get(), candidate)) continue;
    next.push_back(std::move(candidate));
  }
  for (Held& held : HoldInWrittenOrder(call, std::move(next), OpenFiles() + 1)) {
    chain_.push_back(std::move(held));
  }
  chain_.push_back(Held{.fd = std::move(current.fd), .id = call.at_path});
  return CloseBeyondBound(call.source, 0);
}

base::Status Tailer::CloseBeyondBound(const Source& source, size_t keep) {
  // The first files of the chain stay open; the last ones with a name wait
  // by it.
  for (size_t k = chain_.size() - 1; OpenFiles() > kMaxChainFiles && k-- > 1;) {
    Held& h = chain_[k];
    if (k == keep || !h.fd.valid() || h.name.empty()) continue;
    if (base::Status s = TakeHead(h, h.fd.get(), source.path); !s) return s;
    h.fd.reset();
  }
  return base::Ok();
}

base::Result<bool> Tailer::ReplaceChain(Call& call, OpenFile current) {
  agentstate::Cursor& c = call.cursor;
  const Identity cursor_file{c.device, c.inode};
  const std::string dir = base::Dir(call.source.path);
  auto listing = List(call);
  if (!listing) {
    // A file truncated in place where the directory cannot be listed: read
    // from its start, as when copies were not looked for.
    if (cursor_file != call.at_path) return base::Fail(listing.error());
    for (Held& h : chain_) KeepFollowing(h, c);
    chain_.clear();
    chain_.push_back(Held{.fd = std::move(current.fd), .id = call.at_path});
    ++c.discontinuities;
    call.cursor_loss_unmatched = true;
    return false;
  }
  const Listing& l = **listing;

  // The files of the chain not read yet may come next, also when they are
  // gone from the directory; those left while growing are read on beside.
  // One under the cursor's identity holds other bytes than the cursor read
  // (a new file that took its inode number, or the file written over): it
  // comes next too.
  std::vector<Candidate> pool;
  for (Held& h : chain_) {
    if (h.id == call.at_path || KeepFollowing(h, c)) continue;
    if (h.fd.valid() ? ReadBefore(call, h.id, h.fd.get())
                     : FindRead(c, h.id.device, h.id.inode) != nullptr) {
      continue;
    }
    Candidate k{.fd = std::move(h.fd), .id = h.id, .name = h.name, .next = true};
    if (k.fd.valid()) {
      auto st = base::Fstat(k.fd.get(), call.source.path);
      if (!st) return base::Fail(st.error());
      k.mod_time = ModTime(*st);
      k.size = static_cast<int64_t>(st->st_size);
    }
    pool.push_back(std::move(k));
  }
  chain_.clear();
  auto pooled = [&](Identity id) {
    return std::any_of(pool.begin(), pool.end(), [&](const Candidate& k) { return k.id == id; });
  };
  for (Candidate& k : pool) {
    for (const RotatedSibling& s : l.plain) {
      if (Identity{s.device, s.inode} != k.id) continue;
      k.name = s.name;
      k.generation = s.generation;
      if (!k.fd.valid()) {
        k.mod_time = s.mod_time;
        k.size = s.size;
      }
    }
  }
  for (size_t i = 0; i < l.plain.size(); ++i) {
    const RotatedSibling& s = l.plain[i];
    Identity id{s.device, s.inode};
    if (id == call.at_path || pooled(id) || ReadBefore(call, s)) continue;
    pool.push_back(CandidateOf(s, l.plain_appeared[i]));
  }
  // Copies the file at the path held when they were listed were left to be
  // read there: now it may not hold them any more, they come next (or are
  // the cursor's copy), whatever their time.
  auto held_copy = [&](const Candidate& k) {
    return held_copies_.contains(Seen{k.id, ModNanos(k.mod_time)});
  };
  for (Candidate& k : pool) {
    if (held_copy(k)) k.next = true;
  }

  // A copy of the cursor's file (copy then truncate) is read on from the
  // cursor's offset: the largest rotated file whose first bytes have the
  // cursor's fingerprint and that is new, or changed no earlier than the
  // cursor's last read (an older file that merely begins alike is not it).
  // A copy shorter than the offset was made before the cursor's last reads
  // (they came from the file before its truncation): it holds nothing
  // unread.
  // What the cursor had read, for the copies made before its last reads.
  const agentstate::Cursor read = c;
  std::optional<size_t> copy;
  if (c.fingerprint_bytes > 0) {
    for (size_t i = 0; i < pool.size(); ++i) {
      Candidate& k = pool[i];
      if (k.size < c.fingerprint_bytes || (!k.next && ModNanos(k.mod_time) < c.modified_ns)) {
        continue;
      }
      if (copy && (pool[*copy].size > k.size ||
                   (pool[*copy].size == k.size && !pool[*copy].mod_time.Before(k.mod_time)))) {
        continue;
      }
      if (!OpenCandidate(call, k)) continue;
      auto fingerprint = Fingerprint(k.fd.get(), c.fingerprint_bytes, call.source.path);
      if (!fingerprint) return base::Fail(fingerprint.error());
      if (*fingerprint && **fingerprint == c.fingerprint) copy = i;
    }
  }
  if (copy) {
    auto st = base::Fstat(pool[*copy].fd.get(), call.source.path);
    if (!st) return base::Fail(st.error());
    c.device = pool[*copy].id.device;
    c.inode = pool[*copy].id.inode;
    c.offset = std::min(c.offset, static_cast<int64_t>(st->st_size));
    c.modified_ns = std::max(c.modified_ns, ModNanos(pool[*copy].mod_time));
    chain_.push_back(
        Held{.fd = std::move(pool[*copy].fd), .id = pool[*copy].id, .name = pool[*copy].name});
  } else {
    // The cursor's unread bytes are gone, unless a compressed copy shows
    // that it had been read to its end.
    std::optional<CompressedContent> match;
    std::optional<Identity> match_id;
    if (c.fingerprint_bytes > 0) {
      for (const RotatedSibling& z : l.compressed) {
        const CompressedContent* head = Content(call, z, 0);
        if (head == nullptr || !HeadMatches(head->head, c.fingerprint, c.fingerprint_bytes)) {
          continue;
        }
        const CompressedContent* content = Content(call, z, c.offset);
        if (content == nullptr || (match && match->size >= content->size)) continue;
        match = *content;
        match_id = Identity{z.device, z.inode};
      }
    }
    if (match) {
      call.accounted.insert(*match_id);
      if (match->size > c.offset) ++c.discontinuities;
    } else {
      ++c.discontinuities;
      call.cursor_loss_unmatched = true;
    }
  }

  // Then the files waiting in the chain or new since the last listing, in
  // the order they were written, and the file at the path.
  // A copy of the file at the path that is not truncated yet is read there.
  // A copy of the cursor's file made before its last reads holds nothing
  // unread.
  std::vector<Candidate> next;
  for (size_t i = 0; i < pool.size(); ++i) {
    if (i == copy || !pool[i].next || HeldBy(call, current.fd.get(), pool[i])) continue;
    auto copy_read = CopyOfWhatWasRead(call, read, pool[i]);
    if (!copy_read) return base::Fail(copy_read.error());
    if (*copy_read) {
      // Known from now on for a file read to its end.
      auto head = ReadHead(pool[i].fd.get(), agentstate::kMaxFingerprintBytes, call.source.path);
      if (!head) return base::Fail(head.error());
      const Identity id = pool[i].id;
      const uint64_t fingerprint = FingerprintOf(*head);
      std::erase_if(c.files, [&](const agentstate::FileRead& f) {
        return Identity{f.device, f.inode} == id && !f.followed;
      });
      c.files.push_back(
          agentstate::FileRead{.device = id.device,
                               .inode = id.inode,
                               .fingerprint = fingerprint,
                               .fingerprint_bytes = static_cast<int64_t>(head->size()),
                               .offset = pool[i].size});
      TrimFilesRead(call);
      continue;
    }
    next.push_back(std::move(pool[i]));
  }
  for (Held& held : HoldInWrittenOrder(call, std::move(next), OpenFiles() + 1)) {
    chain_.push_back(std::move(held));
  }
  chain_.push_back(Held{.fd = std::move(current.fd), .id = call.at_path});
  if (base::Status s = CloseBeyondBound(call.source, 0); !s) return base::Fail(s.error());
  return copy.has_value();
}

void Tailer::KeepCursorStart(int fd, const agentstate::Cursor& c, const std::string& path) {
  if (c.fingerprint_bytes == 0 || CursorStart(c)) return;
  auto head = ReadHead(fd, c.fingerprint_bytes, path);
  if (!head || static_cast<int64_t>(head->size()) != c.fingerprint_bytes ||
      FingerprintOf(*head) != c.fingerprint) {
    return;
  }
  cursor_starts_.push_back(ReadStart{c.fingerprint, std::move(*head)});
  if (cursor_starts_.size() > kCursorStarts) cursor_starts_.erase(cursor_starts_.begin());
}

void Tailer::RecordShortCopies(Call& call, int fd) {
  agentstate::Cursor& c = call.cursor;
  auto siblings = ListRotatedSiblings(base::Dir(call.source.path), base::Base(call.source.path));
  if (!siblings) return;
  std::optional<std::string> start;
  bool recorded = false;
  for (const RotatedSibling& s : *siblings) {
    const Identity id{s.device, s.inode};
    if (s.compressed || s.size == 0 || s.size >= c.fingerprint_bytes || id == call.at_path) {
      continue;
    }
    if (!start) {
      auto head = ReadHead(fd, c.fingerprint_bytes, call.source.path);
      if (!head) return;
      start = std::move(*head);
    }
    auto file = OpenRegular(base::JoinPath(base::Dir(call.source.path), s.name));
    if (!file || file->device != id.device || file->inode != id.inode) continue;
    auto content = ReadHead(file->fd.get(), s.size + 1, call.source.path);
    if (!content || static_cast<int64_t>(content->size()) != s.size ||
        !std::string_view(*start).starts_with(*content)) {
      continue;
    }
    // Known already (a record of another file under its inode number is not
    // it).
    const uint64_t fingerprint = FingerprintOf(*content);
    if (std::any_of(c.files.begin(), c.files.end(), [&](const agentstate::FileRead& f) {
          return f.device == id.device && f.inode == id.inode && f.fingerprint_bytes > 0 &&
                 f.fingerprint_bytes <= s.size && f.offset >= s.size &&
                 FingerprintOf(std::string_view(*content).substr(
                     0, static_cast<size_t>(f.fingerprint_bytes))) == f.fingerprint;
        })) {
      continue;
    }
    c.files.push_back(agentstate::FileRead{.device = id.device,
                                           .inode = id.inode,
                                           .fingerprint = fingerprint,
                                           .fingerprint_bytes = s.size,
                                           .offset = s.size});
    recorded = true;
  }
  if (recorded) TrimFilesRead(call);
}

base::Result<bool> Tailer::CopyOfWhatWasRead(const Call& call, const agentstate::Cursor& c,
                                             Candidate& k) const {
  if (c.fingerprint_bytes == 0 || k.size == 0 || k.size > c.offset) return false;
  // Shorter than the fingerprint: told by the first bytes kept of the read.
  const bool by_start = k.size < c.fingerprint_bytes;
  const std::optional<std::string_view> start = CursorStart(c);
  if (by_start && !start) return false;
  if (!OpenCandidate(call, k)) return false;
  if (!by_start) {
    auto fingerprint = Fingerprint(k.fd.get(), c.fingerprint_bytes, call.source.path);
    if (!fingerprint) return base::Fail(fingerprint.error());
    return *fingerprint && **fingerprint == c.fingerprint;
  }
  auto head = ReadHead(k.fd.get(), k.size + 1, call.source.path);
  if (!head) return base::Fail(head.error());
  return static_cast<int64_t>(head->size()) == k.size && start->starts_with(*head);
}

std::optional<std::string_view> Tailer::CursorStart(const agentstate::Cursor& c) const {
  if (c.fingerprint_bytes == 0) return std::nullopt;
  for (auto it = cursor_starts_.rbegin(); it != cursor_starts_.rend(); ++it) {
    if (static_cast<int64_t>(it->bytes.size()) < c.fingerprint_bytes) continue;
    // Kept by a later read of the same file (one whose result was not
    // stored), they begin with the cursor's.
    std::string_view start(it->bytes);
    start = start.substr(0, static_cast<size_t>(c.fingerprint_bytes));
    if (it->fingerprint == c.fingerprint || FingerprintOf(start) == c.fingerprint) return start;
  }
  return std::nullopt;
}

base::Result<bool> Tailer::CopiesBeforeTheStart(Call& call) {
  Held& start = chain_[0];
  auto st = base::Fstat(start.fd.get(), call.source.path);
  if (!st) return base::Fail(st.error());
  const int64_t changed = ModNanos(*st);
  if (start.seen_mod_ns == changed) return false;
  start.seen_mod_ns = changed;
  // A directory that cannot be listed shows no copies.
  auto listing = List(call);
  if (!listing) return false;
  const Listing& l = **listing;
  const std::string dir = base::Dir(call.source.path);
  std::vector<Candidate> copies;
  for (size_t i = 0; i < l.plain.size(); ++i) {
    const RotatedSibling& s = l.plain[i];
    Identity id{s.device, s.inode};
    if (!l.plain_appeared[i] || id == call.at_path || ReadBefore(call, s)) continue;
    Candidate candidate = CandidateOf(s, true);
    // One the file still holds is a copy not followed by its truncation yet.
    if (HeldBy(call, start.fd.get(), candidate)) continue;
    copies.push_back(std::move(candidate));
  }
  std::vector<Held> chain = HoldInWrittenOrder(call, std::move(copies), OpenFiles());
  if (chain.empty()) return false;
  chain.push_back(std::move(chain_[0]));
  chain_ = std::move(chain);
  return true;
}

base::Status Tailer::CheckWaiting(Call& call) {
  const std::string dir = base::Dir(call.source.path);
  size_t open_files = OpenFiles();
  for (size_t k = 1; k < chain_.size(); ++k) {
    Held& f = chain_[k];
    if (!f.fd.valid()) {
      if (open_files >= kMaxChainFiles) continue;
      auto opened = ReopenWaiting(call, k);
      if (!opened) return base::Fail(opened.error());
      if (!*opened) {
        --k;
        continue;
      }
      ++open_files;
    }
    auto st = base::Fstat(f.fd.get(), call.source.path);
    if (!st) return base::Fail(st.error());
    const int64_t size = static_cast<int64_t>(st->st_size);
    auto holds_head = Holds(f.fd.get(), f.head, call.source.path);
    if (!holds_head) return base::Fail(holds_head.error());
    const bool holds = *holds_head;
    // Nothing of it was seen at the last look, so a truncation leaves no
    // trace in what was seen: when it changed since, copies that appeared
    // come before it all the same.
    const int64_t changed = ModNanos(*st);
    const bool unseen_change = f.head.bytes == 0 && f.seen_mod_ns != changed;
    f.seen_mod_ns = changed;
    if (!holds || unseen_change) {
      // Written over before it was read (copy then truncate while earlier
      // files were read): the rotated files that appeared since come before
      // it, and its bytes are read from a copy, if one holds them.
      bool copied = holds;
      auto listing = List(call);
      if (listing) {
        const Listing& l = **listing;
        const Head written_over = f.head;
        // Its copy begins with its first bytes. One shorter than the file
        // was at the last look lacks lines written between the copy and the
        // truncation, which were seen and are gone: a loss.
        bool short_copy = false;
        auto holds_its_start = [&](int fd) -> base::Result<bool> {
          if (written_over.bytes == 0) return Holds(fd, written_over, call.source.path);
          auto st = base::Fstat(fd, call.source.path);
          if (!st) return base::Fail(st.error());
          // A copy made before the lines that began the file at the last look
          // were all written: it is all of their start.
          if (st->st_size > 0 && st->st_size < written_over.bytes) {
            auto start = ReadHead(fd, st->st_size + 1, call.source.path);
            if (!start) return base::Fail(start.error());
            if (static_cast<int64_t>(start->size()) != st->st_size ||
                !std::string_view(written_over.start).starts_with(*start)) {
              return false;
            }
            short_copy = true;
            return true;
          }
          auto fingerprint = Fingerprint(fd, written_over.bytes, call.source.path);
          if (!fingerprint) return base::Fail(fingerprint.error());
          if (!*fingerprint || **fingerprint != written_over.fingerprint) return false;
          short_copy = st->st_size < written_over.size;
          return true;
        };
        // A file waiting before it may be its copy already.
        for (size_t i = 0; i < k && !copied; ++i) {
          if (!chain_[i].fd.valid()) continue;
          auto holds_it = holds_its_start(chain_[i].fd.get());
          if (!holds_it) return base::Fail(holds_it.error());
          copied = *holds_it;
        }
        std::vector<Candidate> before;
        for (size_t i = 0; i < l.plain.size(); ++i) {
          const RotatedSibling& s = l.plain[i];
          Identity id{s.device, s.inode};
          if (id == call.at_path || HeldIndex(id) >= 0 || ReadBefore(call, s)) continue;
          Candidate candidate = CandidateOf(s, false);
          bool copy = false;
          if (!copied && (s.size > 0 || written_over.bytes == 0)) {
            auto file = OpenRegular(base::JoinPath(dir, s.name));
            if (file && file->device == id.device && file->inode == id.inode) {
              auto holds_it = holds_its_start(file->fd.get());
              if (!holds_it) return base::Fail(holds_it.error());
              copy = *holds_it;
              candidate.fd = std::move(file->fd);
            }
          }
          // Its copy, even one an earlier listing saw, and the files new
          // since the last listing but for a copy it still holds (not
          // truncated yet).
          if (!copy && (!l.plain_appeared[i] || HeldBy(call, f.fd.get(), candidate) ||
                        HeldBy(call, chain_.back().fd.get(), candidate))) {
            continue;
          }
          copied = copied || copy;
          before.push_back(std::move(candidate));
        }
        for (Held& held : HoldInWrittenOrder(call, std::move(before), open_files)) {
          if (held.fd.valid()) ++open_files;
          chain_.insert(chain_.begin() + static_cast<std::ptrdiff_t>(k), std::move(held));
          ++k;
        }
        if (short_copy) ++call.losses;
        if (!copied) {
          for (const RotatedSibling& z : l.compressed) {
            Identity id{z.device, z.inode};
            if (call.accounted.contains(id)) continue;
            const CompressedContent* content = Content(call, z, 0);
            if (content != nullptr &&
                HeadMatches(content->head, written_over.fingerprint, written_over.bytes)) {
              call.accounted.insert(id);
              break;
            }
          }
        }
      }
      Held& g = chain_[k];
      if (!copied) ++call.losses;
      g.head = Head{};
    }
    Held& g = chain_[k];
    if (g.head.bytes < agentstate::kMaxFingerprintBytes && size > g.head.bytes) {
      auto head = ReadHead(g.fd.get(), agentstate::kMaxFingerprintBytes, call.source.path);
      if (!head) return base::Fail(head.error());
      g.head.fingerprint = FingerprintOf(*head);
      g.head.bytes = static_cast<int64_t>(head->size());
      g.head.start = std::move(*head);
    }
    g.head.size = size;
  }
  return base::Ok();
}

void Tailer::Account(Call& call) {
  const Listing& l = *call.listing;
  agentstate::Cursor& c = call.cursor;
  const std::string dir = base::Dir(call.source.path);
  // A compressed file that appeared is a copy of a file read, or of one
  // still open to be read, unless it holds more than that file: otherwise
  // a file went unread.
  size_t unreadable = 0;
  for (size_t i = 0; i < l.compressed.size(); ++i) {
    const RotatedSibling& z = l.compressed[i];
    if (!l.compressed_appeared[i] || call.accounted.contains(Identity{z.device, z.inode})) continue;
    const CompressedContent* head = Content(call, z, 0);
    if (head == nullptr) {
      ++unreadable;
      continue;
    }
    if (head->size == 0) continue;
    // Its size matters only beside the files that begin as it does: it is
    // decided up to the largest of them.
    auto begins_alike = [&](int fd) {
      auto start = ReadHead(fd, static_cast<int64_t>(head->head.size()), call.source.path);
      return start && *start == head->head;
    };
    int64_t needed = 0;
    auto consider_open = [&](int fd) {
      auto st = base::Fstat(fd, call.source.path);
      if (st && begins_alike(fd)) needed = std::max(needed, static_cast<int64_t>(st->st_size));
    };
    for (const Held& h : chain_) {
      if (h.fd.valid()) consider_open(h.fd.get());
    }
    for (const Followed& f : followed_) consider_open(f.fd.get());
    for (const agentstate::FileRead& f : c.files) {
      if (HeadMatches(head->head, f.fingerprint, f.fingerprint_bytes)) {
        needed = std::max(needed, f.offset);
      }
    }
    const CompressedContent* content = Content(call, z, needed);
    if (content == nullptr) {
      ++unreadable;
      continue;
    }
    auto copy_of_open = [&](int fd) {
      auto st = base::Fstat(fd, call.source.path);
      return st && st->st_size >= content->size && begins_alike(fd);
    };
    bool known = std::any_of(chain_.begin(), chain_.end(), [&](const Held& h) {
      return h.fd.valid() && copy_of_open(h.fd.get());
    });
    known = known || std::any_of(followed_.begin(), followed_.end(),
                                 [&](const Followed& f) { return copy_of_open(f.fd.get()); });
    known =
        known || std::any_of(c.files.begin(), c.files.end(), [&](const agentstate::FileRead& f) {
          return HeadMatches(content->head, f.fingerprint, f.fingerprint_bytes) &&
                 content->size <= f.offset;
        });
    if (known) continue;
    // The copy of a file counted lost while it waited by name: that loss
    // is this one.
    auto waited = std::find_if(lost_waiting_.begin(), lost_waiting_.end(), [&](const Head& h) {
      return h.bytes > 0 && HeadMatches(content->head, h.fingerprint, h.bytes);
    });
    if (waited != lost_waiting_.end()) {
      lost_waiting_.erase(waited);
      continue;
    }
    ++call.losses;
  }
  // Compressed files that cannot be read: those beyond the files read that
  // left their names are files that went unread.
  size_t departed = l.departed + (call.cursor_loss_unmatched ? 1 : 0);
  if (unreadable > departed) call.losses += unreadable - departed;

  // Rotated files the cursor still follows (after a restart), and rotated
  // files read before that grew since (a writer that did not reopen its
  // log in time), are read on.
  for (const RotatedSibling& s : l.plain) {
    Identity id{s.device, s.inode};
    if (HeldIndex(id) >= 0 || IsFollowed(id) || HasIdentity(given_up_, id.device, id.inode)) {
      continue;
    }
    agentstate::FileRead* read = FindRead(c, id.device, id.inode);
    if (read == nullptr) continue;
    if (!read->followed && s.size <= read->offset) {
      // Looked at again by the name it has now, should it grow later.
      if (read->fingerprint_bytes > 0) NoteLeft(id, s.name);
      continue;
    }
    auto file = OpenRegular(base::JoinPath(dir, s.name));
    if (!file || file->device != id.device || file->inode != id.inode) continue;
    auto fingerprint = Fingerprint(file->fd.get(), read->fingerprint_bytes, call.source.path);
    if (!fingerprint || !*fingerprint || **fingerprint != read->fingerprint) continue;
    followed_.push_back(Followed{std::move(file->fd), id});
    if (!read->followed) {
      read->followed = true;
      TrimFilesRead(call);
    }
  }
  // Files the cursor followed that are no longer beside the log (or are
  // other files now) are done with.
  for (agentstate::FileRead& f : c.files) {
    const Identity id{f.device, f.inode};
    if (f.followed && !IsFollowed(id) && HeldIndex(id) < 0 && id != Identity{c.device, c.inode}) {
      f.followed = false;
    }
  }
}

void Tailer::FollowGrownLeft(Call& call) {
  agentstate::Cursor& c = call.cursor;
  const std::string dir = base::Dir(call.source.path);
  bool followed = false;
  std::erase_if(left_, [&](const Left& f) {
    agentstate::FileRead* read = FindRead(c, f.id.device, f.id.inode);
    // One nothing was read of cannot be told from a file that took its
    // inode number.
    if (read == nullptr || read->followed || read->fingerprint_bytes == 0 || IsFollowed(f.id) ||
        HasIdentity(given_up_, f.id.device, f.id.inode)) {
      return true;
    }
    if (HeldIndex(f.id) >= 0) return false;
    const std::string path = base::JoinPath(dir, f.name);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} != f.id ||
        st.st_size < read->offset) {
      return true;
    }
    if (st.st_size == read->offset) return false;
    // Grown since it was left: still the file read if it begins as it did.
    auto file = OpenRegular(path);
    if (!file || file->device != f.id.device || file->inode != f.id.inode) return true;
    auto fingerprint = Fingerprint(file->fd.get(), read->fingerprint_bytes, call.source.path);
    if (!fingerprint || !*fingerprint || **fingerprint != read->fingerprint) return true;
    followed_.push_back(Followed{std::move(file->fd), f.id});
    read->followed = followed = true;
    return true;
  });
  if (followed) TrimFilesRead(call);
}

void Tailer::NoteLeft(Identity id, const std::string& name) {
  std::erase_if(left_, [&](const Left& f) { return f.id == id; });
  left_.push_back(Left{id, name});
}

bool Tailer::IsFollowed(Identity id) const {
  return std::any_of(followed_.begin(), followed_.end(),
                     [&](const Followed& f) { return f.id == id; });
}

base::Status Tailer::ReadFollowed(Call& call, size_t limit, ReadResult& result) {
  agentstate::Cursor& c = result.cursor;
  for (Followed& f : followed_) {
    if (result.records.size() >= limit) break;
    agentstate::FileRead* read = FindRead(c, f.id.device, f.id.inode);
    if (read == nullptr) continue;
    auto st = base::Fstat(f.fd.get(), call.source.path);
    if (!st) return base::Fail(st.error());
    if (st->st_size <= read->offset) continue;
    agentstate::Cursor at{.device = f.id.device, .inode = f.id.inode, .offset = read->offset};
    auto outcome = ReadLines(f.fd.get(), call.source, limit, call.now, buffer_.get(), at, result);
    if (!outcome) return base::Fail(outcome.error());
    c.dropped_records += at.dropped_records;
    read->offset = at.offset;
    if (outcome->reached_end && (outcome->unterminated > 0 || at.discarding_line)) {
      auto after = base::Fstat(f.fd.get(), call.source.path);
      if (!after) return base::Fail(after.error());
      // Nobody writes to it any more: its unfinished last line never ends.
      if (after->st_nlink == 0 || !call.now.Before(ModTime(*after).Add(hold_))) {
        ++c.dropped_records;
        read->offset = static_cast<int64_t>(after->st_size);
      }
    }
  }
  return base::Ok();
}

bool Tailer::Quiet(Held& held, const struct stat& st, base::Time now) {
  if (grace_ <= 0) return true;
  bool quiet = !now.Before(ModTime(st).Add(grace_));
  if (!quiet) {
    // Changed within the grace period by its modification time, which may
    // also lie ahead of this clock: quiet once its size has stood still for
    // the grace period between calls.
    if (held.end_size != static_cast<int64_t>(st.st_size)) {
      held.end_size = static_cast<int64_t>(st.st_size);
      held.end_since = now;
    } else {
      quiet = !now.Before(held.end_since.Add(grace_));
    }
  }
  // An application writes to its log until it reopens it after the
  // rotation, also when the log was idle before: the grace runs from the
  // later of its last change and the rotation.
  return quiet && !(held.rotated_since && now.Before(held.rotated_since->Add(grace_)));
}

base::Status Tailer::Drain(Call& call, size_t limit, bool first_at_cursor, ReadResult& result) {
  // The file that was at the path at the last call (at a process's first,
  // the cursor's), found rotated for the first time, was rotated by now.
  // Its application may still write to it; copies and files rotated more
  // than once meanwhile get no more writes.
  // (A file held since the last call keeps its inode number; the cursor's
  // file after a restart is told by its first bytes too.)
  const Identity was_at_path =
      previous_at_path_.value_or(Identity{call.input.device, call.input.inode});
  for (size_t i = 0; i + 1 < chain_.size(); ++i) {
    Held& h = chain_[i];
    if (h.id != was_at_path || h.rotated_since || !h.fd.valid()) continue;
    if (!previous_at_path_) {
      auto holds = HoldsCursorBytes(h.fd.get(), call.input, call.source.path);
      if (!holds || !*holds) continue;
    }
    h.rotated_since = call.now;
  }
  size_t k = 0;
  base::Status read = DrainFrom(call, limit, first_at_cursor, result, k);
  // Files opened by name on the way are closed again where the chain holds
  // too many.
  if (base::Status s = CloseBeyondBound(call.source, k); !s && read) return s;
  return read;
}

base::Status Tailer::DrainFrom(Call& call, size_t limit, bool first_at_cursor, ReadResult& result,
                               size_t& k) {
  agentstate::Cursor& c = result.cursor;
  for (k = 0; k < chain_.size(); ++k) {
    Held& file = chain_[k];
    if (k > 0 || !first_at_cursor) {
      if (!file.fd.valid()) {
        auto opened = ReopenWaiting(call, k);
        if (!opened) return base::Fail(opened.error());
        if (!*opened) {
          --k;
          continue;
        }
      }
      Enter(c, file.id.device, file.id.inode);
    }
    // A writer that never reopens may have added to a rotated file after the
    // files rotated after it were written: its time when reached is then
    // taken no later than theirs.
    int64_t later_mod_ns = 0;
    for (size_t j = k + 1; (k > 0 || !first_at_cursor) && j < chain_.size(); ++j) {
      int64_t mod_ns = chain_[j].mod_ns;
      if (chain_[j].fd.valid()) {
        auto st = base::Fstat(chain_[j].fd.get(), call.source.path);
        if (!st) return base::Fail(st.error());
        mod_ns = ModNanos(*st);
      }
      if (mod_ns > 0 && (later_mod_ns == 0 || mod_ns < later_mod_ns)) later_mod_ns = mod_ns;
    }
    const int64_t covered_before = c.fingerprint_bytes;
    auto outcome = ReadOpen(file.fd.get(), call.source, limit, call.now, k > 0 || !first_at_cursor,
                            later_mod_ns, buffer_.get(), result);
    if (!outcome) return base::Fail(outcome.error());
    KeepCursorStart(file.fd.get(), c, call.source.path);
    if (c.fingerprint_bytes > covered_before && file.id == call.at_path) {
      RecordShortCopies(call, file.fd.get());
    }
    if (k + 1 == chain_.size() || result.records.size() >= limit || !outcome->reached_end) break;
    // The end of a rotated file: its application may still write to it
    // until it reopens its log, but holds the next file back only so long.
    if (!Quiet(file, outcome->st, call.now)) {
      if (!file.holding_since) file.holding_since = call.now;
      if (call.now.Before(file.holding_since->Add(hold_))) break;
      file.followed = true;
      RememberRead(call, file.fd.get(), c.offset, true);
      continue;
    }
    // A rotated file is finished: an unfinished last line in it will never end.
    if (c.discarding_line || outcome->unterminated > 0) ++c.dropped_records;
    RememberRead(call, file.fd.get(), static_cast<int64_t>(outcome->st.st_size), false);
    if (outcome->st.st_nlink > 0 && !file.name.empty()) NoteLeft(file.id, file.name);
  }
  return base::Ok();
}

base::Result<ReadResult> Tailer::Read(const Source& source, const agentstate::Cursor& cursor,
                                      int record_limit, base::Time now) {
  if (record_limit < 1 || record_limit > kMaxRecordLimit) {
    return base::Fail("tail batch limit is invalid");
  }
  if (!buffer_) buffer_.reset(new char[kReadBufferBytes]);
  auto current = OpenRegular(source.path);
  if (!current) {
    // Nothing at the path for now; a rotated file waits until there is.
    if (base::Is(current.error(), base::ErrNotExist)) return ReadResult{{}, {}, cursor};
    return base::Fail(current.error());
  }
  ReadResult result{{}, {}, cursor};
  // Losses found by the last call, from what changed since the listing
  // before it, belong to this cursor until a later one is stored.
  const bool again = carry_ && carry_->from == cursor;
  if (again) result.cursor.discontinuities += carry_->count;
  Call call{.source = source,
            .now = now,
            .input = cursor,
            .cursor = result.cursor,
            .at_path = {current->device, current->inode}};
  base::Status read =
      ReadChain(call, std::move(*current), static_cast<size_t>(record_limit), result);
  const uint64_t carried = (again ? carry_->count : 0) + call.losses;
  if (carried > 0) {
    carry_ = Carry{cursor, carried};
  } else {
    carry_.reset();
  }
  if (!read) return base::Fail(read.error());
  previous_at_path_ = call.at_path;
  result.cursor.discontinuities += call.losses;
  return result;
}

base::Status Tailer::ReadChain(Call& call, OpenFile current, size_t limit, ReadResult& result) {
  agentstate::Cursor& c = result.cursor;
  const Source& source = call.source;
  if (c.device == 0) {
    c.device = call.at_path.device;
    c.inode = call.at_path.inode;
    chain_.clear();
    followed_.clear();
    chain_.push_back(Held{.fd = std::move(current.fd), .id = call.at_path});
    // What lies beside the log at the start is not read.
    if (!listed_tried_) {
      listed_tried_ = true;
      (void)List(call);
    }
    return Drain(call, limit, true, result);
  }

  // Where is the cursor's file: held from an earlier call, at the path, or
  // under another name beside it; and does it still hold what was read?
  Identity cursor_file{c.device, c.inode};
  int at = HeldIndex(cursor_file);
  if (at >= 0 && !chain_[static_cast<size_t>(at)].fd.valid()) {
    auto opened = OpenWaiting(chain_[static_cast<size_t>(at)], source);
    if (!opened) return base::Fail(opened.error());
    if (!*opened) at = -1;
  }
  std::optional<OpenFile> found;
  if (at < 0 && cursor_file != call.at_path) {
    auto search = FindIdentity(base::Dir(source.path), c.device, c.inode);
    if (!search) return base::Fail(search.error());
    if (*search) found = std::move(**search);
  }
  // Nothing was read of a rotated file found by its inode number alone (a
  // restart lost the files held): when the file at the path still holds it
  // (a copy whose truncation is still to come), it is read there.
  if (found && c.offset == 0 && c.fingerprint_bytes == 0) {
    Candidate k{.fd = std::move(found->fd), .id = cursor_file};
    if (HeldBy(call, current.fd.get(), k)) {
      found.reset();
      Enter(c, call.at_path.device, call.at_path.inode);
      cursor_file = call.at_path;
    } else {
      found->fd = std::move(k.fd);
    }
  }
  const bool at_path = cursor_file == call.at_path;
  int fd = -1;
  if (at >= 0) {
    fd = chain_[static_cast<size_t>(at)].fd.get();
  } else if (at_path) {
    fd = current.fd.get();
  } else if (found) {
    fd = found->fd.get();
  }
  bool intact = false;
  if (fd >= 0) {
    auto holds = HoldsCursorBytes(fd, c, source.path);
    if (!holds) return base::Fail(holds.error());
    intact = *holds;
  }

  bool from_cursor = true;
  const bool copies_again = copies_for_ && *copies_for_ == call.input && at > 0;
  if (!copies_again) copies_for_.reset();
  if (!intact) {
    auto replaced = ReplaceChain(call, std::move(current));
    if (!replaced) return base::Fail(replaced.error());
    from_cursor = *replaced;
  } else if (copies_again) {
    // The same cursor again: the copies put before its file are read first
    // again.
    from_cursor = false;
  } else {
    // The files before the cursor's were read: those left while still
    // growing are read on beside it.
    if (at > 0) {
      for (int i = 0; i < at; ++i) KeepFollowing(chain_[static_cast<size_t>(i)], c);
      chain_.erase(chain_.begin(), chain_.begin() + at);
    } else if (at < 0) {
      chain_.clear();
      chain_.push_back(
          Held{.fd = at_path ? std::move(current.fd) : std::move(found->fd), .id = cursor_file});
    }
    if (at_path) {
      chain_.resize(1);
      if (c.offset == 0 && c.fingerprint_bytes == 0) {
        auto copies = CopiesBeforeTheStart(call);
        if (!copies) return base::Fail(copies.error());
        if (*copies) {
          copies_for_ = call.input;
          from_cursor = false;
        }
      }
    } else if (int at_current = HeldIndex(call.at_path, true); at_current >= 0) {
      chain_.resize(static_cast<size_t>(at_current) + 1);
    } else if (base::Status s = ExtendChain(call, std::move(current)); !s) {
      return base::Fail(s.error());
    }
  }
  // Followed files the cursor no longer names, or read to their end and
  // gone (a writer may add to a rotated file long after a quiet spell), or
  // written over, are done with.
  std::erase_if(followed_, [&](const Followed& f) {
    agentstate::FileRead* read = FindRead(c, f.id.device, f.id.inode);
    if (read == nullptr || HeldIndex(f.id) >= 0) return true;
    auto st = base::Fstat(f.fd.get(), source.path);
    const bool done =
        !st || st->st_size < read->offset || (st->st_size == read->offset && st->st_nlink == 0);
    if (done) read->followed = false;
    return done;
  });
  // The others keep their records while they are followed (the cursor
  // passed in may be one returned before they were).
  bool newly_followed = false;
  for (const Followed& f : followed_) {
    agentstate::FileRead* read = FindRead(c, f.id.device, f.id.inode);
    if (!read->followed) read->followed = newly_followed = true;
  }
  if (newly_followed) TrimFilesRead(call);
  FollowGrownLeft(call);

  // The first call of a process lists what lies beside the log, so that
  // files compressed and rotated files grown since are known. A directory
  // that cannot be listed is tried again only when a rotation needs it.
  if (!listed_tried_) {
    listed_tried_ = true;
    (void)List(call);
  }
  if (base::Status s = CheckWaiting(call); !s) return base::Fail(s.error());
  if (call.listing) Account(call);
  if (base::Status s = ReadFollowed(call, limit, result); !s) return base::Fail(s.error());
  if (result.records.size() >= limit) return base::Ok();
  return Drain(call, limit, from_cursor, result);
}

}  // namespace skelmir::tailer
