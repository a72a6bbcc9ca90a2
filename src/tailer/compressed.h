// Reading the start of a compressed rotated file ("access.log.2.gz"), so that
// it can be told whether it is a copy of a file the tailer has read: its
// first decompressed bytes and the size its content had before compression.
//
// gzip (the size from its trailer) and zstd (the size from its frame header)
// are read; other formats, damaged files and files whose size is not
// recorded are not. Thread-safe (touches only the file system).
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
  // The size of the decompressed content. gzip records it modulo 2^32, so a
  // content of 4 GiB or more reads as smaller than it is.
  int64_t size = 0;
};

// The start and size of the compressed file at `path`, named with its
// compression suffix; nothing when the file cannot be opened, its format is
// not one read here, or it is damaged or incomplete.
std::optional<CompressedContent> ReadCompressedContent(const std::string& path);

}  // namespace skelmir::tailer

#endif  // SKELMIR_TAILER_COMPRESSED_H_
