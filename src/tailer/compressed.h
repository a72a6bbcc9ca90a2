// Reading the start of a compressed rotated file ("access.log.2.gz",
// "access.log-2026.zst"), so that it can be told whether it is a copy of a
// file the tailer has read: its first decompressed bytes and how large its
// content was before compression.
//
// gzip files give their size from their trailer. zstd files are read frame
// by frame from their start, their content being the concatenation of their
// frames': skippable frames (such as the ones pzstd writes before each
// frame) are passed over unread, a frame that records its content size
// counts that size and is decompressed only as far as the head needs, and a
// frame that does not (as zstd and pzstd write when compressing their
// standard input, which is how logrotate runs them) is decompressed, into a
// fixed scratch buffer, only until the size is decided (see
// `ReadCompressedContent`). Thread-safe (touches only the file system).
#ifndef SKELMIR_TAILER_COMPRESSED_H_
#define SKELMIR_TAILER_COMPRESSED_H_

#include <cstdint>
#include <optional>
#include <string>

namespace skelmir::tailer {

struct CompressedContent {
  // The first bytes of the decompressed content, at most
  // agentstate::kMaxFingerprintBytes (fewer only when the content is
  // shorter).
  std::string head;
  // The size of the decompressed content, as far as it was decided (see
  // `ReadCompressedContent`); never smaller than `head`.
  int64_t size = 0;
};

// The start and size of the compressed file at `path`, named with its
// compression suffix (".gz" or ".zst"); nothing when the file cannot be
// opened or is not a regular file, its format is not one read here, it is
// found damaged (a bad magic number, a reserved block type or header bit, a
// frame, block or checksum cut short, bytes after the last frame, a
// decompression or checksum error, blocks that cannot make up the size a
// frame records, a frame that needs a dictionary or declares a window above
// 2^27 bytes), or its size cannot be decided within the bounds below.
//
// `decide_up_to` (>= 0) is the largest size the caller compares the
// content's with. Let B = max(decide_up_to, agentstate::kMaxFingerprintBytes)
// (and at most INT64_MAX - 1).
//  - gzip: `size` is the size the trailer records (the content's size
//    modulo 2^32, so a content of 4 GiB or more reads as smaller than it
//    is); `decide_up_to` is not used.
//  - zstd: `size` is the exact size of the content when it is at most B
//    bytes, and B + 1 (meaning "more than B") when it is larger, whether
//    the frames record their sizes or not. So `size` compared with any
//    threshold up to `decide_up_to` gives the answer the content's true
//    size would. Reading stops as soon as the head is complete and the
//    content is known to be larger than B: damage after that point is not
//    looked for.
//
// Bounds for zstd, whatever the file holds:
//  - memory: a 64 KiB input buffer, a 64 KiB output scratch buffer and the
//    decoder, whose window is at most 2^27 bytes (as the frame declares);
//    the content is not gathered in memory;
//  - input: at most 4 MiB + 2 * (B + 1) bytes are read from the file. Frame
//    and block headers count as well as the decoder's input, while the
//    payloads of skippable frames and the blocks of frames not
//    decompressed are passed over unread; each frame or block walked costs
//    at least its 3-byte header, which bounds their number too;
//  - decompression: little more than B bytes (B plus a few blocks of at
//    most 128 KiB).
// Files as zstd and pzstd write them fit whenever their content is at most
// B bytes, since zstd's output is never much larger than its input.
// For gzip, at most 4 MiB are read for the head, and the trailer.
std::optional<CompressedContent> ReadCompressedContent(const std::string& path,
                                                       int64_t decide_up_to);

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_COMPRESSED_H_
