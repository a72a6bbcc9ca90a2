// The agent's position in one stream: which file it reads, where in that file
// the next unread byte is, how many batches it has spooled, and the counters
// of what the tail reader had to skip.
//
// The tail reader moves it, the runner numbers batches with `sequence`, the
// state file keeps one per stream and every spooled batch carries one as its
// checkpoint. It is the tail reader's whole memory: a reader that starts
// from a stored cursor reads on exactly as the one that returned it would
// have. A plain value; safe to copy between threads.
#ifndef SKELMIR_AGENTSTATE_CURSOR_H_
#define SKELMIR_AGENTSTATE_CURSOR_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agentstate/file_record.h"

namespace skelmir::agentstate {

// The most line starts a cursor keeps of its file.
inline constexpr size_t kMaxLineStarts = 8;

// A hash of the first `bytes` bytes of the cursor's file, where a line or a
// copy of the file ends: a copy made before its last lines were written (one
// shorter than the fingerprint covers) is known by it.
struct LineStart {
  int64_t bytes = 0;
  uint64_t hash = 0;

  bool operator==(const LineStart&) const = default;
};

struct Cursor {
  // Identity of the file `offset` belongs to; both 0 before a file is seen,
  // otherwise both non-zero.
  uint64_t device = 0;
  uint64_t inode = 0;
  // First byte of that file not yet consumed; never negative.
  int64_t offset = 0;
  // Sequence number of the last batch spooled for the stream; 0 before the
  // first.
  uint64_t sequence = 0;
  // True while the bytes up to the next line feed belong to an over-long
  // line that is being skipped.
  bool discarding_line = false;
  // Lines dropped without an observation.
  uint64_t dropped_records = 0;
  // Times the reader lost its place, once per file whose unread lines went.
  uint64_t discontinuities = 0;

  // What the file held at its start: a hash of its first
  // `fingerprint_bytes` bytes (the bytes already consumed, at most
  // kMaxFingerprintBytes). A file that reuses a freed inode number is told
  // apart by it, and so is the copy a file was rotated into. 0 bytes: none
  // (a cursor written before fingerprints, or nothing consumed yet).
  uint64_t fingerprint = 0;
  int64_t fingerprint_bytes = 0;
  // Hashes of the file's first bytes at the sizes of the copies of it seen
  // beside it that are shorter than `fingerprint_bytes`, and at the last line
  // ends before `fingerprint_bytes`; in ascending order, at most
  // kMaxLineStarts.
  std::vector<LineStart> starts;

  // The watermark of rotated files, in nanoseconds since the Unix epoch: an
  // uncompressed rotated file last changed before it, and not among
  // `files`, is settled (read, or there before the reader); one changed at
  // or after it is a file rotated after the cursor's. 0: unknown (a cursor
  // written before it was kept), so every rotated file is taken as settled.
  int64_t modified_ns = 0;
  // The watermark of compressed rotated files: those last changed at or
  // before it were judged already (a copy of a file read, or counted lost).
  // 0 for a cursor written before it was kept: every compressed file then
  // beside the log counts as judged.
  int64_t judged_ns = 0;
  // When the cursor's file was first found renamed away from the log's path
  // (the cycle time), for the grace its writer gets to reopen its log; 1 for
  // a file entered after it was rotated; 0 while it was last seen at the
  // path.
  int64_t rotated_ns = 0;
  // When the cursor's file, read to its end but still changing, began to
  // hold back the file after it (the cycle time); 0 when it does not.
  int64_t holding_ns = 0;

  // Records of the other files that can still change what is read or
  // counted (see file_record.h), at most kMaxFileRecords, of which at most
  // kMaxFilesFollowed followed. Two may share an identity: a file read, then
  // another that took its inode number (told apart by their fingerprints).
  std::vector<FileRecord> files;

  // Field by field.
  bool operator==(const Cursor&) const = default;
};

}  // namespace skelmir::agentstate

#endif  // SKELMIR_AGENTSTATE_CURSOR_H_
