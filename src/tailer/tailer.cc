#include "tailer/tailer.h"

#include <algorithm>
#include <set>
#include <utility>

#include "tailer/losses.h"
#include "tailer/match.h"
#include "tailer/open_file.h"
#include "tailer/read_file.h"
#include "tailer/records.h"

namespace skelmir::tailer {
namespace {

using agentstate::Cursor;
using agentstate::FileRecord;
using agentstate::FileRole;

// The most files waiting to be read that a cursor records, the first ones.
constexpr size_t kMaxWaitingRecords = 8;

int64_t Nanos(base::Time t) {
  base::Result<int64_t> ns = t.UnixNano();
  return ns && *ns > 0 ? *ns : 0;
}

// One read, from the cursor it was given to the one it returns.
class Call {
 public:
  Call(const Source& source, const Cursor& input, size_t limit, base::Time now,
       const Timing& timing, char* buffer, Survey& survey, ReadResult& result)
      : source_(source),
        input_(input),
        limit_(limit),
        now_(now),
        now_ns_(Nanos(now)),
        timing_(timing),
        buffer_(buffer),
        s_(survey),
        result_(result) {}

  base::Status Run();
  // The files worth keeping open for the next read: those of this read's
  // chain from the cursor's file where reading stopped, and the files
  // followed (`ahead`); and those before it, from the file of the cursor
  // this read was given, and the files that cursor followed (`behind`), for
  // a read again from that cursor when the caller could not store this
  // one's result.
  struct KeptOpen {
    std::vector<Identity> ahead;
    std::vector<Identity> behind;
  };
  KeptOpen KeepOpen() const;

 private:
  Cursor& c() { return result_.cursor; }
  // True when `v` still holds what the cursor consumed of it.
  bool Intact(FileView& v);
  // True when `v` is a copy of what was read, the cursor's own file's or a
  // recorded file's, or one the file at the path still holds.
  bool KnownCopy(FileView& v);
  // Finds the files of the cursor's records again: those gone are counted,
  // those left that grew are followed again.
  void CheckRecords();
  // The record naming `v`, or null.
  const FileRecord* RecordFor(FileView& v);
  // Sorts the rotated files into those to read after the cursor's file, those
  // the file at the path still holds, and those settled.
  void Classify(FileView* cur);
  void BuildChain(FileView* cur, bool nothing_read);
  base::Status ReadFollowed();
  base::Status ReadChain();
  // The cursor moves to the start of `v`.
  void Enter(FileView& v);
  // Records, watermarks and the bound, once reading stopped.
  void Finish();

  const Source& source_;
  const Cursor& input_;
  const size_t limit_;
  const base::Time now_;
  const int64_t now_ns_;
  const Timing& timing_;
  char* buffer_;
  Survey& s_;
  ReadResult& result_;

  // Nothing tells which rotated files are new (a first read, or a cursor
  // from before the watermark was kept): all that lies beside the log is
  // settled.
  bool settle_all_ = false;
  uint64_t losses_ = 0;
  // Files gone in this read whose content no readable copy told.
  uint64_t untold_ = 0;
  Accounted accounted_;
  std::vector<FileView*> after_;
  std::vector<FileView*> held_by_path_;
  std::vector<FileView*> passed_empty_;
  std::vector<FileView*> settled_;
  // The files to read in order, the file at the path last; the first one
  // from the cursor's offset when `from_cursor_`, every other from its start.
  std::vector<FileView*> chain_;
  bool from_cursor_ = true;
  // The index in `chain_` of the cursor's file when reading stopped.
  size_t position_ = 0;
};

bool Call::KnownCopy(FileView& v) {
  const std::string& head = s_.Head(v);
  if (HeldBy(head, v.size, s_.Head(s_.at_path()), s_.at_path().size)) return true;
  if (CopyOfRead(head, v.size, c())) return true;
  for (const FileRecord& r : c().files) {
    if (r.role != FileRole::kWaiting && r.fingerprint_bytes > 0 && v.size <= r.offset &&
        HoldsRecord(head, v.size, r)) {
      return true;
    }
  }
  return false;
}

bool Call::Intact(FileView& v) {
  return v.size >= c().offset &&
         HasFingerprint(s_.Head(v), v.size, c().fingerprint, c().fingerprint_bytes);
}

const FileRecord* Call::RecordFor(FileView& v) {
  for (const FileRecord& r : c().files) {
    if (Identity{r.device, r.inode} == v.id && FindRecorded(s_, r) == &v) return &r;
  }
  return nullptr;
}

base::Status Call::Run() {
  FileView& path = s_.at_path();
  if (input_.device == 0) {
    c().device = path.id.device;
    c().inode = path.id.inode;
  }
  settle_all_ = input_.device == 0 || input_.modified_ns == 0;
  const bool nothing_read = c().offset == 0 && c().fingerprint_bytes == 0;

  // The cursor's file: held open, at the path, or beside it.
  const Identity cursor_file{c().device, c().inode};
  FileView* cur = s_.Find(cursor_file);
  bool intact = cur != nullptr && Intact(*cur);
  // While the cursor's file is shorter than a fingerprint covers, a copy of
  // it may be too short for the fingerprint to tell: the listing finds it.
  if (!(cur == &path && intact) || nothing_read || !c().files.empty() || settle_all_ ||
      c().fingerprint_bytes < agentstate::kMaxFingerprintBytes) {
    (void)s_.List();
  }
  if (cur == nullptr) {
    if (base::Status listed = s_.List(); !listed) return listed;
    auto found = s_.Search(cursor_file);
    if (!found) return base::Fail(found.error());
    cur = *found;
    intact = cur != nullptr && Intact(*cur);
  }
  if (cur != nullptr && intact && cur != &path) {
    // Renamed away from the path: the files written after it are listed.
    if (base::Status listed = s_.List(); !listed) return listed;
    if (c().rotated_ns == 0) c().rotated_ns = now_ns_;
  }
  if (!intact) {
    if (!s_.listed()) {
      if (cur != &path) return s_.List();
      // Truncated in place where the directory cannot be listed: read from
      // its start, its unread rest counted.
      ++losses_;
      chain_ = {&path};
      from_cursor_ = false;
      if (base::Status s = ReadChain(); !s) return s;
      Finish();
      return base::Ok();
    }
    CursorFate fate = FateOfCursorFile(s_, c(), cur, accounted_);
    losses_ += fate.lost;
    untold_ += fate.untold ? 1 : 0;
    if (fate.copy != nullptr && fate.read_on) {
      // Copied then truncated: read on in the copy.
      c().device = fate.copy->id.device;
      c().inode = fate.copy->id.inode;
      c().rotated_ns = 1;
      c().holding_ns = 0;
      cur = fate.copy;
    } else {
      if (fate.copy != nullptr) settled_.push_back(fate.copy);
      cur = nullptr;
    }
  }
  if (cur != nullptr) ForgetFile(s_, c(), *cur);
  if (s_.listed()) {
    CheckRecords();
    Classify(cur);
  }
  BuildChain(cur, nothing_read);
  // A cursor from before compressed files were judged has them all judged
  // now, as what lay beside the log when it was first read.
  if (s_.listed() && !settle_all_ && input_.judged_ns != 0) {
    losses_ += JudgeCompressed(s_, input_, c().files, accounted_, untold_);
  }
  if (base::Status s = ReadFollowed(); !s) return s;
  if (result_.records.size() < limit_) {
    if (base::Status s = ReadChain(); !s) return s;
  } else {
    position_ = 0;
    if (!from_cursor_) Enter(*chain_[0]);
  }
  Finish();
  return base::Ok();
}

void Call::CheckRecords() {
  std::vector<FileRecord> kept;
  for (FileRecord& r : c().files) {
    FileView* v = FindRecorded(s_, r);
    if (v == nullptr) {
      GoneFate fate = FateOfGoneRecord(s_, r, accounted_);
      losses_ += fate.lost;
      untold_ += fate.untold ? 1 : 0;
      continue;
    }
    if (r.role == FileRole::kLeft && v->size < r.offset) continue;  // emptied: nothing to come
    if (r.role == FileRole::kLeft && v->size > r.offset) {
      // Empty when it was left: the file under its inode number may be
      // another by now, so it is read only if it is no copy of what was
      // read.
      if (r.fingerprint_bytes == 0) {
        if (KnownCopy(*v)) continue;
        const std::string& head = s_.Head(*v);
        r.fingerprint = FingerprintOf(head);
        r.fingerprint_bytes = static_cast<int64_t>(head.size());
      }
      // Written to after it was left (its writer had not reopened its log
      // yet): read on from where reading ended.
      r.role = FileRole::kFollowed;
    }
    kept.push_back(r);
  }
  c().files = std::move(kept);
  losses_ += GiveUpBeyondBound(s_, c());
}

void Call::Classify(FileView* cur) {
  FileView& path = s_.at_path();
  for (FileView* v : s_.Plain()) {
    if (v == cur) continue;
    if (const FileRecord* r = RecordFor(*v)) {
      if (r->role == FileRole::kWaiting) after_.push_back(v);
      continue;
    }
    if (settle_all_ || v->mtime_ns < input_.modified_ns) {
      settled_.push_back(v);
      continue;
    }
    if (v->size == 0) {
      // Nothing to read for now; should its writer still add to it, it is
      // read from its start.
      passed_empty_.push_back(v);
      continue;
    }
    const std::string& head = s_.Head(*v);
    if (CopyOfRead(head, v->size, c())) {
      settled_.push_back(v);
      continue;
    }
    if (HeldBy(head, v->size, s_.Head(path), path.size)) {
      held_by_path_.push_back(v);
      continue;
    }
    if (KnownCopy(*v)) {
      settled_.push_back(v);
      continue;
    }
    after_.push_back(v);
  }
  std::sort(after_.begin(), after_.end(),
            [](const FileView* a, const FileView* b) { return WrittenBefore(*a, *b); });
}

void Call::BuildChain(FileView* cur, bool nothing_read) {
  FileView& path = s_.at_path();
  chain_.clear();
  if (cur == &path) {
    if (nothing_read && !after_.empty()) {
      // Nothing was read of the file at the path, so a truncation leaves no
      // trace in the cursor: the files written before it (copies of it made
      // before a truncation) come first.
      chain_ = after_;
      from_cursor_ = false;
    } else {
      // The file at the path holds what the cursor read: no file was
      // rotated after it. A rotated file that looks new all the same (a copy
      // the file no longer holds, or a file whose record is gone that grew
      // since) is never read from its start.
      settled_.insert(settled_.end(), after_.begin(), after_.end());
      after_.clear();
      from_cursor_ = true;
    }
  } else {
    if (cur != nullptr) chain_.push_back(cur);
    chain_.insert(chain_.end(), after_.begin(), after_.end());
    from_cursor_ = cur != nullptr;
  }
  chain_.push_back(&path);
}

base::Status Call::ReadFollowed() {
  for (FileRecord& r : c().files) {
    if (r.role != FileRole::kFollowed) continue;
    if (result_.records.size() >= limit_) break;
    FileView* v = FindRecorded(s_, r);
    if (v == nullptr) continue;
    const int fd = s_.Fd(*v);
    if (fd < 0 || v->size <= r.offset) continue;
    Cursor at{.device = r.device, .inode = r.inode, .offset = r.offset};
    auto outcome = ReadLines(fd, source_, limit_, now_, buffer_, at, result_);
    if (!outcome) return base::Fail(outcome.error());
    c().dropped_records += at.dropped_records;
    r.offset = at.offset;
    s_.Refresh(*v);
    if (outcome->reached_end && (outcome->unterminated > 0 || at.discarding_line)) {
      // Nobody writes to it any more: its unfinished last line never ends.
      if (!v->linked || now_ns_ >= v->mtime_ns + timing_.hold) {
        ++c().dropped_records;
        r.offset = v->size;
      }
    }
  }
  // Followed files read to their end and gone are done with.
  std::erase_if(c().files, [&](const FileRecord& r) {
    if (r.role != FileRole::kFollowed) return false;
    const FileView* v = FindRecorded(s_, r);
    return v != nullptr && !v->linked && r.offset >= v->size;
  });
  return base::Ok();
}

base::Status Call::ReadChain() {
  size_t k = 0;
  if (!from_cursor_) Enter(*chain_[0]);
  for (;;) {
    FileView& f = *chain_[k];
    position_ = k;
    const int fd = s_.Fd(f);
    if (fd < 0) {
      // Gone since it was listed.
      ++losses_;
      Enter(*chain_[++k]);
      continue;
    }
    auto outcome = ReadCursorFile(fd, source_, limit_, now_, buffer_, result_);
    if (!outcome) return base::Fail(outcome.error());
    s_.Refresh(f);
    if (result_.records.size() >= limit_ || !outcome->reached_end || k + 1 == chain_.size()) break;
    // A rotated file read to its end, with a file after it.
    switch (DecideAtTheEnd(c(), outcome->mtime_ns, now_ns_, timing_)) {
      case AtTheEnd::kHold:
        if (c().holding_ns == 0) c().holding_ns = now_ns_;
        return base::Ok();
      case AtTheEnd::kFollow:
        Remember(s_, c(), f, FileRole::kFollowed, c().offset, now_ns_);
        losses_ += GiveUpBeyondBound(s_, c());
        break;
      case AtTheEnd::kLeave:
        // An unfinished last line in a rotated file will never end.
        if (c().discarding_line || outcome->unterminated > 0) ++c().dropped_records;
        if (f.linked) Remember(s_, c(), f, FileRole::kLeft, outcome->size, now_ns_);
        break;
    }
    Enter(*chain_[++k]);
  }
  return base::Ok();
}

void Call::Enter(FileView& v) {
  Cursor& cursor = c();
  cursor.device = v.id.device;
  cursor.inode = v.id.inode;
  cursor.offset = 0;
  cursor.discarding_line = false;
  cursor.fingerprint = 0;
  cursor.fingerprint_bytes = 0;
  cursor.starts.clear();
  cursor.rotated_ns = v.at_path ? 0 : 1;
  cursor.holding_ns = 0;
  ForgetFile(s_, cursor, v);
}

void Call::Finish() {
  Cursor& cursor = c();
  FileView& path = s_.at_path();
  const bool at_path = chain_[position_] == &path;
  std::vector<FileView*> unread(chain_.begin() + static_cast<std::ptrdiff_t>(position_) + 1,
                                chain_.end());
  if (s_.listed()) {
    std::erase_if(cursor.files, [](const FileRecord& r) { return r.role == FileRole::kWaiting; });
    for (size_t i = 0; i < unread.size() && i < kMaxWaitingRecords; ++i) {
      Remember(s_, cursor, *unread[i], FileRole::kWaiting, 0, now_ns_);
    }
  } else if (at_path) {
    std::erase_if(cursor.files, [](const FileRecord& r) { return r.role == FileRole::kWaiting; });
  }

  // Copies of the file at the path that the cursor has read past there are
  // read; those shorter than its fingerprint keep their sizes among its line
  // starts, to be told once the file is truncated.
  if (at_path) {
    std::erase_if(held_by_path_, [&](FileView* v) {
      if (v->size > cursor.offset) return false;
      settled_.push_back(v);
      return true;
    });
  }
  if (s_.listed() && cursor.fingerprint_bytes < agentstate::kMaxFingerprintBytes) {
    FileView& file = *chain_[position_];
    std::vector<agentstate::LineStart> copies;
    for (FileView* v : s_.Plain()) {
      if (v == &file || v->size <= 0 || v->size >= cursor.fingerprint_bytes ||
          v->size > cursor.offset) {
        continue;
      }
      const std::string& head = s_.Head(*v);
      if (HeldBy(head, v->size, s_.Head(file), file.size)) {
        const std::string_view copied = std::string_view(head).substr(0, static_cast<size_t>(v->size));
        copies.push_back(agentstate::LineStart{.bytes = v->size, .hash = FingerprintOf(copied)});
      }
    }
    if (!copies.empty()) KeepStartsOfCopies(copies, cursor);
  }
  // The watermark rises to the cursor's file's last change, but never past
  // a file still to be read, nor past a copy the file at the path holds
  // (it is read from the copy should the file be truncated first).
  int64_t cap = chain_[position_]->mtime_ns;
  for (const FileView* v : unread) cap = std::min(cap, v->mtime_ns);
  for (const FileView* v : held_by_path_) cap = std::min(cap, v->mtime_ns);
  cursor.modified_ns = std::max(cursor.modified_ns, cap);

  if (s_.listed()) {
    // Settled files the watermark does not cover are recorded as read, so
    // that they are not taken for files written after the cursor's.
    for (FileView* v : settled_) {
      if (!v->linked || v->mtime_ns < cursor.modified_ns || RecordFor(*v) != nullptr) continue;
      Remember(s_, cursor, *v, FileRole::kLeft, v->size, now_ns_);
    }
    // Empty files are passed as files left: one that grows is read on.
    for (FileView* v : passed_empty_) {
      if (v->linked && RecordFor(*v) == nullptr) Remember(s_, cursor, *v, FileRole::kLeft, 0, now_ns_);
    }
    // Never 0 once a listing was judged (0 stands for a cursor from before).
    int64_t judged = 1;
    for (const FileView* z : s_.Compressed()) judged = std::max(judged, z->mtime_ns);
    cursor.judged_ns = std::max(cursor.judged_ns, judged);
    KeepWithinBound(s_, cursor, now_ns_);
  }
  losses_ += GiveUpBeyondBound(s_, cursor);
  cursor.discontinuities += losses_;
}

Call::KeptOpen Call::KeepOpen() const {
  KeptOpen kept;
  std::set<Identity> seen;
  auto keep = [&](std::vector<Identity>& into, Identity id) {
    if (seen.size() < kMaxOpenFiles && seen.insert(id).second) into.push_back(id);
  };
  for (size_t k = position_; k < chain_.size(); ++k) keep(kept.ahead, chain_[k]->id);
  for (const FileRecord& r : result_.cursor.files) {
    if (r.role == FileRole::kFollowed) keep(kept.ahead, Identity{r.device, r.inode});
  }
  keep(kept.behind, Identity{input_.device, input_.inode});
  for (size_t k = 0; k < position_ && k < chain_.size(); ++k) keep(kept.behind, chain_[k]->id);
  for (const FileRecord& r : input_.files) {
    if (r.role == FileRole::kFollowed) keep(kept.behind, Identity{r.device, r.inode});
  }
  return kept;
}

}  // namespace

Tailer::Tailer() : timing_(Timing::ForGrace(0)) {}

Tailer::Tailer(base::Duration rotated_grace) : timing_(Timing::ForGrace(rotated_grace)) {}

base::Result<ReadResult> Tailer::Read(const Source& source, const Cursor& cursor, int record_limit,
                                      base::Time now) {
  if (record_limit < 1 || record_limit > kMaxRecordLimit) {
    return base::Fail("tail batch limit is invalid");
  }
  if (!buffer_) buffer_.reset(new char[kReadBufferBytes]);
  auto at_path = OpenRegular(source.path);
  if (!at_path) {
    // Nothing at the path for now; a rotated file waits until there is.
    if (base::Is(at_path.error(), base::ErrNotExist)) return ReadResult{{}, {}, cursor};
    return base::Fail(at_path.error());
  }
  // Files the last read went past are read again only from the cursor it
  // was given, which its caller could not store.
  std::vector<OpenFile> held = std::move(open_);
  if (retry_for_ && *retry_for_ == cursor) {
    for (OpenFile& f : retry_) held.push_back(std::move(f));
  }
  open_.clear();
  retry_.clear();
  retry_for_.reset();
  Survey survey(source, std::move(*at_path), std::move(held), &looks_, &heads_);
  ReadResult result{{}, {}, cursor};
  Call call(source, cursor, static_cast<size_t>(record_limit), now, timing_, buffer_.get(), survey,
            result);
  base::Status read = call.Run();
  Call::KeptOpen kept = call.KeepOpen();
  open_ = survey.TakeOpen(kept.ahead);
  retry_ = survey.TakeOpen(kept.behind);
  if (!retry_.empty()) retry_for_ = cursor;
  if (!read) return base::Fail(read.error());
  return result;
}

}  // namespace skelmir::tailer
