// The segment file's compression: one standard Zstandard frame, produced
// deterministically (same input, same bytes, on one installation) with
// fixed parameters that must never change, and read back with bounded
// memory and output. Internal to the segment module; thread-safe.
#ifndef SKELMIR_SEGMENT_ZSTD_CODEC_H_
#define SKELMIR_SEGMENT_ZSTD_CODEC_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace skelmir::segment::internal {

// The level every segment is compressed at. Fixed forever with the other
// parameters: the bytes of a segment, and so its digest, depend on them.
inline constexpr int kCompressionLevel = 1;

// Compresses `data` into one frame at kCompressionLevel, single-threaded. Fails with
// "create compressor: %w" when the compressor cannot be set up. Each thread
// that compresses keeps some megabytes between calls (its compressor's
// memory and an output buffer for frames up to 8 MiB) until it exits.
base::Result<std::string> Compress(std::string_view data);

// Compress at another level, with the same other parameters: for measuring
// levels against each other. Segments are only ever written by Compress.
base::Result<std::string> CompressAtLevel(std::string_view data, int level);

// Decompresses exactly one frame (nothing before or after it), producing at
// most `limit` bytes. Fails with "create decompressor: %w",
// "decompress segment: %w" or "decoded segment exceeds limit".
base::Result<std::string> Decompress(std::string_view frame, size_t limit);

}  // namespace skelmir::segment::internal

#endif  // SKELMIR_SEGMENT_ZSTD_CODEC_H_
