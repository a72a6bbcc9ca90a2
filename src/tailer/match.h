// Telling files apart by what they hold: a file is known by its device and
// inode numbers and by its first bytes, since a freed inode number is soon
// given to another file, and a copy of a file (copy then truncate, or a
// compressed copy) begins with the bytes the file began with.
//
// Every function here compares bytes already read (a file's first bytes, at
// most agentstate::kMaxFingerprintBytes, and its size); none touches a file.
#ifndef SKELMIR_TAILER_MATCH_H_
#define SKELMIR_TAILER_MATCH_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "agentstate/cursor.h"

namespace skelmir::tailer {

// True when a file of `size` bytes beginning with `head` begins with the
// bytes a fingerprint of `bytes` bytes covers (always, for 0 bytes).
bool HasFingerprint(std::string_view head, int64_t size, uint64_t fingerprint, int64_t bytes);

// True when the file holds the record's file: its first bytes are the
// record's.
bool HoldsRecord(std::string_view head, int64_t size, const agentstate::FileRecord& r);

// True when a file of `size` bytes (at least one) beginning with `head` begins
// with what the cursor consumed of its own file, as far as the cursor can
// tell: by its fingerprint when the file is no shorter than the fingerprint
// covers, else by the line start of exactly its size. A cursor that consumed
// nothing tells nothing.
bool BeginsWithRead(std::string_view head, int64_t size, const agentstate::Cursor& c);

// True when the file is a copy of what the cursor consumed of its own file:
// it begins with it and is no longer (a copy made before the cursor's last
// reads, which holds nothing unread).
bool CopyOfRead(std::string_view head, int64_t size, const agentstate::Cursor& c);

// True when the file `holder` (of `holder_size` bytes, beginning with
// `holder_head`) holds all a file of `size` bytes beginning with `head`
// holds, as far as their first bytes tell: a copy of it whose truncation is
// still to come, read in the file itself. An empty file is held by any.
bool HeldBy(std::string_view head, int64_t size, std::string_view holder_head, int64_t holder_size);

// Keeps the line starts at the sizes of `copies`, copies of the part of the
// cursor's file its fingerprint covers that are shorter than it, so that they
// are told once the file is truncated: they come first, then the largest of
// the cursor's other starts, at most agentstate::kMaxLineStarts in all.
void KeepStartsOfCopies(const std::vector<agentstate::LineStart>& copies, agentstate::Cursor& c);

// True when a compressed copy with this content (its first bytes and size)
// is a copy of the file a record names, no larger than what was read of it.
bool CompressedCopyOfRecord(std::string_view content_head, int64_t content_size,
                            const agentstate::FileRecord& r);

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_MATCH_H_
