#include "tailer/compressed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "agentstate/cursor.h"
#include "base/files.h"

namespace skelmir::tailer {
namespace {

constexpr size_t kChunkBytes = 65536;
// The most compressed bytes read to find the first decompressed ones.
constexpr int64_t kMaxInputBytes = 4 << 20;
constexpr size_t kHeadBytes = static_cast<size_t>(agentstate::kMaxFingerprintBytes);

// Reads the file in chunks from its start; an empty view at its end or on a
// read failure (`failed` set).
class ChunkReader {
 public:
  explicit ChunkReader(int fd) : fd_(fd), buffer_(new unsigned char[kChunkBytes]) {}
  std::basic_string_view<unsigned char> Next() {
    if (read_ >= kMaxInputBytes) return {};
    ssize_t n;
    do {
      n = pread(fd_, buffer_.get(), kChunkBytes, static_cast<off_t>(read_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      failed_ = n < 0;
      return {};
    }
    read_ += n;
    return {buffer_.get(), static_cast<size_t>(n)};
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  std::unique_ptr<unsigned char[]> buffer_;
  int64_t read_ = 0;
  bool failed_ = false;
};

std::optional<CompressedContent> ReadGzip(int fd, int64_t file_size) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  std::string head(kHeadBytes, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(head.data());
  zs.avail_out = static_cast<uInt>(head.size());
  ChunkReader reader(fd);
  bool ended = false;
  while (zs.avail_out > 0 && !ended) {
    auto chunk = reader.Next();
    if (chunk.empty()) break;
    zs.next_in = const_cast<Bytef*>(chunk.data());
    zs.avail_in = static_cast<uInt>(chunk.size());
    while (zs.avail_in > 0 && zs.avail_out > 0) {
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (rc != Z_OK) return std::nullopt;
    }
  }
  if (reader.failed()) return std::nullopt;
  CompressedContent out;
  out.head = head.substr(0, zs.total_out);
  if (ended) {
    // The whole content fitted: its size is exact.
    out.size = static_cast<int64_t>(zs.total_out);
    return out;
  }
  if (zs.avail_out > 0 || file_size < 18) return std::nullopt;  // cut short
  // The trailer's last four bytes: the content's size modulo 2^32.
  unsigned char trailer[4];
  if (pread(fd, trailer, sizeof trailer, static_cast<off_t>(file_size - 4)) != 4) {
    return std::nullopt;
  }
  out.size = static_cast<int64_t>(trailer[0]) | static_cast<int64_t>(trailer[1]) << 8 |
             static_cast<int64_t>(trailer[2]) << 16 | static_cast<int64_t>(trailer[3]) << 24;
  if (out.size < static_cast<int64_t>(out.head.size())) return std::nullopt;
  return out;
}

std::optional<CompressedContent> ReadZstd(int fd) {
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(),
                                                                 ZSTD_freeDStream);
  if (!stream) return std::nullopt;
  std::string head(kHeadBytes, '\0');
  ZSTD_outBuffer out{head.data(), head.size(), 0};
  ChunkReader reader(fd);
  std::optional<int64_t> size;
  bool ended = false;
  while (out.pos < out.size && !ended) {
    auto chunk = reader.Next();
    if (chunk.empty()) break;
    if (!size) {
      unsigned long long declared = ZSTD_getFrameContentSize(chunk.data(), chunk.size());
      if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR ||
          declared > static_cast<unsigned long long>(INT64_MAX)) {
        return std::nullopt;
      }
      size = static_cast<int64_t>(declared);
    }
    ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
    while (in.pos < in.size && out.pos < out.size) {
      size_t rc = ZSTD_decompressStream(stream.get(), &out, &in);
      if (ZSTD_isError(rc)) return std::nullopt;
      if (rc == 0) {
        ended = true;
        break;
      }
    }
  }
  if (reader.failed() || !size) return std::nullopt;
  head.resize(out.pos);
  if (static_cast<int64_t>(head.size()) != std::min<int64_t>(*size, kHeadBytes)) {
    return std::nullopt;
  }
  return CompressedContent{.head = std::move(head), .size = *size};
}

}  // namespace

std::optional<CompressedContent> ReadCompressedContent(const std::string& path) {
  const bool gzip = path.ends_with(".gz");
  const bool zstd = path.ends_with(".zst");
  if (!gzip && !zstd) return std::nullopt;
  auto fd = base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto st = base::Fstat(fd->get(), path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return gzip ? ReadGzip(fd->get(), static_cast<int64_t>(st->st_size)) : ReadZstd(fd->get());
}

}  // namespace skelmir::tailer
