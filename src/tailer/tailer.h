// The file tailer: for one tailed source, the complete lines appended since
// the stream's cursor, each turned into an observation by the line
// collectors, and the cursor moved past them.
//
//   Tailer tailer;                                   // one per source
//   auto r = tailer.Read(source, cursor, batch_records, now);
//   if (!r) { Report(r.error()); /* keep the stored cursor */ }
//   else { Spool(r->records); Store(r->cursor); }
//
// Where reading stands lives entirely in the cursor. The tailer follows the
// file when it is rotated by renaming inside its directory (the rest of the
// old file first, then the new file), starts again at 0 when the file is
// truncated below the cursor or replaced without a trace (a discontinuity),
// skips over-long and unusable lines while counting them, and leaves an
// unfinished last line for a later call.
//
// Between calls a Tailer keeps the files it may still have to read open, so
// that a file renamed and deleted at once (as web servers rotate and
// compress their logs) is still drained through its descriptor: no line
// written before a rotation is lost. When the file rotated more than once
// between two calls, the rotated copies beside it ("access.log.1",
// "access.log-20260102", "access-2026-01-02T03-04-05.000.log") that
// appeared since are read in the order they were written before the new
// file. Entries that are not regular files, at the path or beside it, are
// never opened.
//
// A file is known by its device, inode and a fingerprint of its first bytes
// (kept in the cursor, with the last few files read before it and the files
// still followed): a file that reuses a freed inode, or one truncated and
// written again, is a new file, read from its start, and a file read once
// is never read again below the offset already read. When bytes not read
// yet went away (copy then truncate, of the cursor's file or of a file
// waiting to be read), a rotated copy with the same first bytes is read
// instead; a copy no longer than what was read holds nothing unread, and a
// copy that the file it was made of still holds (its truncation still to
// come) is read there. The copies of a file nothing was read of yet are
// read before it whenever it changed. A file truncated in a directory too
// large to list is read from its start.
//
// A rotated file is left once it has not grown for the grace period,
// counted for the file that was at the path from the later of its last
// change and the call that found it rotated (an application writes to its
// log until it reopens it, also when the log was idle before). One that
// keeps growing (a writer that never reopens its log) is left after a
// bounded time and then followed: read on beside the files after it until
// it is read to its end and gone. The cursor keeps the record of every file
// it follows; beyond the bound of followed files, the one quiet longest is
// given up (counted as a loss once, and never read again).
//
// Lines are counted as lost (one discontinuity per file) when a file's
// unread bytes are gone and no file holds them: the cursor's file gone or
// replaced, a file waiting to be read gone or written over, and a
// compressed rotated file that is not a copy of what was read (matched by
// its decompressed first bytes and its uncompressed size; for formats that
// cannot be read, by how many rotated files left their names). After a
// restart whose cursor file is gone, the rotated files changed since the
// cursor's last read are read in order before the file at the path.
//
// Not thread-safe: one Tailer per source, used from one task.
#ifndef SKELMIR_TAILER_TAILER_H_
#define SKELMIR_TAILER_TAILER_H_

#include <sys/stat.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentstate/cursor.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "model/batch.h"
#include "tailer/compressed.h"
#include "tailer/open_file.h"

namespace skelmir::tailer {

// What the tailer needs of an agent source.
struct Source {
  std::string kind;                           // handed to the collectors
  std::string path;                           // absolute and clean
  std::vector<std::string> sensitive_fields;  // handed to the collectors
};

struct ReadResult {
  // The signal of the records; empty when there are none.
  model::Signal signal;
  // One observation per accepted line in file order, the rest of a rotated
  // file before the new file's lines; at most the record limit.
  std::vector<model::Observation> records;
  // Where the next call starts; returned (possibly moved) also without
  // records.
  agentstate::Cursor cursor;
};

inline constexpr int kMaxRecordLimit = 5000;
inline constexpr size_t kReadBufferBytes = 65536;
inline constexpr size_t kMaxLineBytes = 1048576;
inline constexpr int64_t kReadBudgetBytes = 4194304;
inline constexpr size_t kMaxDirectoryEntries = 4096;
// Most files a Tailer keeps open from the cursor's file to the one at the
// path; files beyond wait by name.
inline constexpr size_t kMaxChainFiles = 64;

class Tailer {
 public:
  // Rotated files are left as soon as they are read to their end.
  Tailer() = default;
  // Rotated files are left once they have not grown for `rotated_grace`
  // (the agent passes at least two flush intervals), counted from the later
  // of their last change and the call that found them rotated; or, while
  // they keep growing, after four times that (ten seconds at least): they
  // are then read on beside the files after them until they are read to
  // their end and gone.
  explicit Tailer(base::Duration rotated_grace);
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;
  Tailer(Tailer&&) = default;
  Tailer& operator=(Tailer&&) = default;

  // Reads from `cursor` at most `record_limit` (1 to 5000) records. `now` is
  // the collection time for records without a time of their own. No file at
  // the path gives an empty result with the cursor unchanged. Errors: "tail
  // batch limit is invalid", the opening error of the path (a symbolic
  // link, no access), "collector source must be a regular file", "collector
  // file identity is unavailable", "collector directory exceeds safe entry
  // limit" (a file replaced in a directory too large to search), "collector
  // changed signal inside one stream", and status, seek, read and directory
  // listing failures. An error comes without a result: the caller keeps the
  // cursor it has, and losses seen meanwhile are counted in a later result.
  base::Result<ReadResult> Read(const Source& source, const agentstate::Cursor& cursor,
                                int record_limit, base::Time now);

 private:
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const Identity&) const = default;
  };
  // A rotated file at a listing: renaming keeps both, a new file that took
  // a freed inode number has another time.
  struct Seen {
    Identity id;
    int64_t mod_ns = 0;
    auto operator<=>(const Seen&) const = default;
  };
  // What a file held at its start when last looked at.
  struct Head {
    uint64_t fingerprint = 0;
    int64_t bytes = 0;  // covered by the fingerprint
    int64_t size = 0;   // the file's size then
    std::string start;  // the bytes covered, to know a copy shorter than them
  };
  // A file of the chain: the cursor's file, the files to read after it, the
  // file at the path last.
  struct Held {
    // Closed for files beyond kMaxChainFiles open ones: opened by `name`
    // when a place comes free.
    base::UniqueFd fd;
    Identity id;
    std::string name;    // where it was listed; empty for the file at the path
    Head head;           // checked before the file is entered
    int64_t mod_ns = 0;  // its modification time when it was closed
    // A rotated file read to its end: the size last seen there and the call
    // time that first saw it; the call time it first held a later file
    // back; left while still growing.
    int64_t end_size = -1;
    base::Time end_since;
    std::optional<base::Time> holding_since;
    // For the file last seen at the path: the call time that first found
    // it rotated.
    std::optional<base::Time> rotated_since;
    bool followed = false;
    // The file at the path while the cursor has read nothing of it: its
    // modification time at the last look.
    int64_t seen_mod_ns = 0;
  };
  // A rotated file left while still growing, read on from its offset in
  // the cursor's files.
  struct Followed {
    base::UniqueFd fd;
    Identity id;
  };
  // The rotated files beside the log at one listing.
  struct Listing {
    std::vector<RotatedSibling> plain;
    std::vector<RotatedSibling> compressed;
    // New since the last listing; at a process's first listing, changed no
    // earlier than the cursor's last read.
    std::vector<bool> plain_appeared;
    std::vector<bool> compressed_appeared;
    // Rotated files that left the uncompressed names (or the path) since the
    // last listing and had been read, or were being read.
    size_t departed = 0;
  };
  // What one call found; losses are counted once per file.
  struct Call {
    const Source& source;
    base::Time now;
    // The caller's cursor, and the one this call moves.
    const agentstate::Cursor& input;
    agentstate::Cursor& cursor;
    Identity at_path;
    std::optional<Listing> listing;
    std::optional<base::Error> listing_error;
    // Losses found from what changed since the last listing; they are
    // counted again while the caller passes the same cursor.
    uint64_t losses = 0;
    // Compressed files already taken for a copy of some file in this call.
    std::set<Identity> accounted;
    // The cursor's unread bytes were counted lost and no readable
    // compressed file held them.
    bool cursor_loss_unmatched = false;
  };
  // A file that may be read after the cursor's.
  struct Candidate {
    base::UniqueFd fd;
    Identity id;
    std::string name;
    base::Time mod_time;
    int64_t size = 0;
    int64_t generation = -1;
    // Waiting in the chain already, or new since the last listing.
    bool next = false;
  };
  // What a compressed rotated file was found to hold, with its size and
  // time then; its content's size decided up to `decided_up_to`.
  struct CompressedLook {
    int64_t mod_ns = 0;
    int64_t size = 0;
    int64_t decided_up_to = -1;
    std::optional<CompressedContent> content;
  };
  struct Carry {
    agentstate::Cursor from;
    uint64_t count = 0;
  };

  base::Status ReadChain(Call& call, OpenFile current, size_t limit, ReadResult& result);
  // Lists the rotated files once per call.
  base::Result<const Listing*> List(Call& call);
  // Puts the rotated files that appeared since the last listing, then the
  // file now at the path, at the end of the chain.
  base::Status ExtendChain(Call& call, OpenFile current);
  // The cursor's file is gone, or holds other bytes than the cursor read:
  // builds the chain from a rotated copy with the cursor's fingerprint (read
  // on from the cursor's offset), or else counts what was lost, then the
  // files waiting or new since the last listing and the file at the path.
  // True when the chain starts at the cursor's offset.
  base::Result<bool> ReplaceChain(Call& call, OpenFile current);
  // Opens the files waiting by name as places come free, and checks that
  // the files waiting to be read still hold what they held: one written
  // over is preceded by its copy, or its loss is counted.
  base::Status CheckWaiting(Call& call);
  // Counts the files lost since the last listing; rotated files read
  // before that grew since are read on.
  void Account(Call& call);
  // The cursor is at the start of the file at the path and has read
  // nothing of it, so a truncation leaves no trace in the cursor: when the
  // file changed since the last look, the copies that appeared since (copy
  // then truncate) are put before it. True when the chain now starts with
  // them.
  base::Result<bool> CopiesBeforeTheStart(Call& call);
  // The rotated files left once they were quiet, while the cursor keeps
  // their records and they keep their names: one that grew since (a writer
  // that did not reopen its log in time) is read on beside the cursor's
  // file. One renamed since is found by the listing of its rotation.
  void FollowGrownLeft(Call& call);
  // Reads the followed files on from their offsets.
  base::Status ReadFollowed(Call& call, size_t limit, ReadResult& result);
  // Reads the chain in order from the cursor; a file is left only at its
  // end and, but for the last, once it has stopped growing or held the
  // next back for too long.
  base::Status Drain(Call& call, size_t limit, bool first_at_cursor, ReadResult& result);
  // Drain's loop; `k` is the index of the file reading stopped in.
  base::Status DrainFrom(Call& call, size_t limit, bool first_at_cursor, ReadResult& result,
                         size_t& k);
  // True when `held`, read to its end and last changed as `st` says, has
  // not grown for the grace period, counted from the later of its last
  // change and (for the file that was at the path) the call that first
  // found it rotated.
  bool Quiet(Held& held, const struct stat& st, base::Time now);
  // Opens a file waiting by name; false when it is gone or another file.
  base::Result<bool> OpenWaiting(Held& held, const Source& source);
  // Opens the chain's file `k` waiting by name; when it is gone, counts it
  // lost, takes it out of the chain and returns false.
  base::Result<bool> ReopenWaiting(Call& call, size_t k);
  // A new chain entry for a candidate (closed beyond the open bound).
  base::Result<Held> Hold(Candidate candidate, const Source& source, size_t open_files);
  // The candidates held in the order they were written; those gone before
  // they could be opened are counted lost. `open_files` are open already.
  std::vector<Held> HoldInWrittenOrder(Call& call, std::vector<Candidate> candidates,
                                       size_t open_files);
  static Candidate CandidateOf(const RotatedSibling& sibling, bool next);
  // Opens the candidate by its name when it is not open; false when the
  // name no longer leads to it.
  static bool OpenCandidate(const Call& call, Candidate& k);
  // True when the open file `holder` still holds all the candidate holds,
  // as far as their first bytes tell: it begins with them and is no
  // shorter (a copy of it made before a truncation still to come). Opens
  // the candidate when it is not open; false when it cannot be read.
  bool HeldBy(const Call& call, int holder, Candidate& k);
  // True when the open file is no shorter than `head` says and begins with
  // its bytes.
  static base::Result<bool> Holds(int fd, const Head& head, const std::string& path);
  // Takes the head and modification time of `held` from the open file.
  static base::Status TakeHead(Held& held, int fd, const std::string& path);
  // Moves a file of the chain that was left while still growing, and is
  // still among the cursor's files, to the followed files.
  bool KeepFollowing(Held& held, agentstate::Cursor& c);
  // Leaves files at the end of the chain (but the last, and the one at
  // index `keep`) waiting by name while more than kMaxChainFiles are open.
  base::Status CloseBeyondBound(const Source& source, size_t keep);
  // The index of the chain's file with this identity, or -1; with
  // `open_only`, only files held open count (one waiting by name does not
  // keep its inode number from being reused).
  int HeldIndex(Identity id, bool open_only = false) const;
  // Counts a file waiting by name as lost, and remembers its first bytes so
  // that a compressed copy of it is not counted again.
  void CountWaitingLost(Call& call, const Head& head);
  // True when the open file with this identity, or the listed file, is one
  // the cursor has read or one given up (known by identity and first
  // bytes).
  bool ReadBefore(const Call& call, Identity id, int fd) const;
  bool ReadBefore(const Call& call, const RotatedSibling& s) const;
  // Notes that the cursor leaves its file, open as `fd`, consumed up to
  // `offset`; `followed` when the file is read on beside the next ones.
  void RememberRead(Call& call, int fd, int64_t offset, bool followed);
  // Keeps the first bytes the cursor's fingerprint covers of its file, open
  // as `fd`, unless they are kept already.
  void KeepCursorStart(int fd, const agentstate::Cursor& c, const std::string& path);
  // The cursor's fingerprint, of the file at the path open as `fd`, grew:
  // the rotated files shorter than it covers that it begins with (copies
  // made before the cursor's last reads, which the fingerprint can no longer
  // tell) are recorded among the cursor's files as read.
  void RecordShortCopies(Call& call, int fd);
  // The kept first bytes of the cursor's file, as many as its fingerprint
  // covers, when they are those; otherwise nothing.
  std::optional<std::string_view> CursorStart(const agentstate::Cursor& c) const;
  // True when the candidate is a copy of the cursor's file (it begins with
  // the cursor's first bytes) no longer than what the cursor consumed: a
  // copy made before the cursor's last reads, which holds nothing unread.
  base::Result<bool> CopyOfWhatWasRead(const Call& call, const agentstate::Cursor& c,
                                       Candidate& k) const;
  // Keeps the cursor's files within their bounds: the oldest files left
  // go; beyond kMaxFilesFollowed followed files, the quietest is given up
  // (counted as a loss once).
  void TrimFilesRead(Call& call);
  // The start of a listed compressed file and its content's size, decided
  // up to `decide_up_to` (see ReadCompressedContent); null when it cannot
  // be read. Each file is decompressed once for as far as it was asked,
  // and again only when asked further.
  const CompressedContent* Content(const Call& call, const RotatedSibling& z, int64_t decide_up_to);
  size_t OpenFiles() const;
  bool IsFollowed(Identity id) const;
  // Remembers a rotated file left once quiet under the name it has now.
  void NoteLeft(Identity id, const std::string& name);

  base::Duration grace_ = 0;
  base::Duration hold_ = 0;
  // The files from the last returned cursor's file to the file at the path,
  // in rotation order. The cursor's file stays open until a call starts
  // from a later one, so a batch that could not be stored (a full spool)
  // is read again even when its file is gone from the directory.
  std::vector<Held> chain_;
  std::vector<Followed> followed_;
  // Rotated files left once quiet, by the name they were listed under,
  // while the cursor has their records (see FollowGrownLeft).
  struct Left {
    Identity id;
    std::string name;
  };
  std::vector<Left> left_;
  // The rotated files at the last listing, uncompressed and compressed
  // (those being compressed at the time are left for the next), the file at
  // the path then, and whether there was one.
  std::set<Seen> listed_plain_;
  std::set<Seen> listed_compressed_;
  Identity listed_path_;
  // Rotated files (of the last listing) found to be copies the file at the
  // path still held, not truncated yet.
  std::set<Seen> held_copies_;
  bool listed_ = false;
  bool listed_tried_ = false;
  // The first bytes of files counted lost while waiting by name, newest
  // last (at most kMaxChainFiles).
  std::vector<Head> lost_waiting_;
  // Followed files given up for the bound, newest last (at most
  // kMaxChainFiles): never read again below what was read.
  std::vector<agentstate::FileRead> given_up_;
  std::optional<Carry> carry_;
  // The compressed files of the last listing looked at so far.
  std::map<Identity, CompressedLook> compressed_looks_;
  // The file at the path at the end of the last call that succeeded.
  std::optional<Identity> previous_at_path_;
  // The cursor for which the chain starts with copies put before the
  // cursor's own file: while the caller passes it again (it could not
  // store the result), they are read again first.
  std::optional<agentstate::Cursor> copies_for_;
  // The first bytes of the cursor's file as the cursor read them (as far as
  // its fingerprint covers), so that once the file is truncated a copy made
  // of it too short to carry the fingerprint is still known for one.
  struct ReadStart {
    uint64_t fingerprint = 0;
    std::string bytes;
  };
  // Newest last: a cursor passed again (its successor not stored) still
  // finds its own.
  static constexpr size_t kCursorStarts = 4;
  std::vector<ReadStart> cursor_starts_;
  // The read buffer, allocated on first use.
  std::unique_ptr<char[]> buffer_;
};

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_TAILER_H_
