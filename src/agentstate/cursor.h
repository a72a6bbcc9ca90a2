// The agent's position in one stream: which file it reads, where in that file
// the next unread byte is, how many batches it has spooled, and the counters
// of what the tail reader had to skip.
//
// The tail reader moves it, the runner numbers batches with `sequence`, the
// state file keeps one per stream and every spooled batch carries one as its
// checkpoint. A plain value; safe to copy between threads.
#ifndef SKELMIR_AGENTSTATE_CURSOR_H_
#define SKELMIR_AGENTSTATE_CURSOR_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skelmir::agentstate {

// The most leading bytes of a file its fingerprint covers.
inline constexpr int64_t kMaxFingerprintBytes = 1024;
// The most files a cursor remembers having read before its own and left,
// and beside them the most files it still follows (rotated files a writer
// goes on appending to, read on beside the cursor's file).
inline constexpr size_t kMaxFilesRead = 8;
inline constexpr size_t kMaxFilesFollowed = 8;

// A file the reader has left (or reads on beside its cursor's file): known
// by its identity and the fingerprint of its first bytes, so that it is
// never read again below `offset`, and a compressed copy of it is known for
// one.
struct FileRead {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t fingerprint = 0;
  int64_t fingerprint_bytes = 0;
  // Bytes of the file consumed (read or counted as dropped).
  int64_t offset = 0;
  // Still read on beside the cursor's file: the record is kept for as long
  // as the file is followed, whatever was read after it.
  bool followed = false;

  bool operator==(const FileRead&) const = default;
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
  // Times the reader lost its place (truncation, replacement without a
  // predecessor in the directory).
  uint64_t discontinuities = 0;
  // What the file held at its start: a hash of its first
  // `fingerprint_bytes` bytes (the bytes already consumed, at most
  // kMaxFingerprintBytes). A file that reuses a freed inode is told apart
  // by it, and so is the copy a file was rotated into. 0 bytes: none (a
  // cursor written before fingerprints, or nothing consumed yet).
  uint64_t fingerprint = 0;
  int64_t fingerprint_bytes = 0;
  // The newest modification time, in nanoseconds since the Unix epoch, of
  // the cursor's file and of the files read before it, each as seen when the
  // reader reached it; 0 when unknown. Rotated files changed later were
  // rotated after the cursor's file.
  int64_t modified_ns = 0;
  // The last files read before the cursor's own, oldest first: at most
  // kMaxFilesRead left and kMaxFilesFollowed followed; empty for cursors
  // written before they were kept. Two records may share an identity: a
  // file read, then another that took its inode number (told apart by
  // their fingerprints).
  std::vector<FileRead> files;

  // Field by field.
  bool operator==(const Cursor&) const = default;
};

}  // namespace skelmir::agentstate

#endif  // SKELMIR_AGENTSTATE_CURSOR_H_
