#include "tailer/compressed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string_view>

#include "agentstate/cursor.h"
#include "base/files.h"

namespace skelmir::tailer {
namespace {

using Bytes = std::basic_string_view<unsigned char>;

constexpr size_t kChunkBytes = 65536;
// The most compressed bytes read to find the first decompressed ones; for
// zstd, the part of the input budget that does not grow with the size to
// decide.
constexpr int64_t kMaxInputBytes = 4 << 20;
constexpr size_t kHeadBytes = static_cast<size_t>(agentstate::kMaxFingerprintBytes);
constexpr int64_t kMaxSize = std::numeric_limits<int64_t>::max();

// The largest zstd window read (the decoder's default limit, set
// explicitly): a frame that declares a larger one is refused, not given
// the memory it asks for.
constexpr int kMaxWindowLog = 27;
constexpr uint32_t kZstdMagic = 0xFD2FB528;
constexpr uint32_t kSkippableMagic = 0x184D2A50;  // the low 4 bits are free
constexpr uint32_t kSkippableMask = 0xFFFFFFF0;
constexpr int64_t kMaxBlockBytes = 128 << 10;
constexpr int64_t kMaxFrameHeaderBytes = 18;
constexpr int64_t kBlockHeaderBytes = 3;
constexpr int64_t kChecksumBytes = 4;

int64_t SaturatingAdd(int64_t a, int64_t b) { return a > kMaxSize - b ? kMaxSize : a + b; }

uint64_t LittleEndian(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Reads the file in chunks from its start; an empty view at its end or on a
// read failure (`failed` set).
class ChunkReader {
 public:
  explicit ChunkReader(int fd) : fd_(fd), buffer_(new unsigned char[kChunkBytes]) {}
  Bytes Next() {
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
  out.size = static_cast<int64_t>(LittleEndian(trailer, 4));
  if (out.size < static_cast<int64_t>(out.head.size())) return std::nullopt;
  return out;
}

// The bytes of a file of known size at any offset, through one buffer, with
// a budget on the bytes read from it.
class FileBytes {
 public:
  FileBytes(int fd, int64_t file_size, int64_t budget)
      : fd_(fd), file_size_(file_size), budget_(budget), buffer_(new unsigned char[kChunkBytes]) {}

  int64_t file_size() const { return file_size_; }

  // The bytes from `offset` on at hand, at least `want` (<= kChunkBytes) of
  // them unless the file ends before; nothing on a read failure, when the
  // file is shorter than its size said, or when reading them would pass the
  // budget.
  std::optional<Bytes> At(int64_t offset, int64_t want) {
    want = std::min(want, file_size_ - offset);
    if (want < 0) return std::nullopt;
    const int64_t buffered_end = start_ + length_;
    if (offset >= start_ && offset + want <= buffered_end) {
      return Bytes(buffer_.get() + (offset - start_), static_cast<size_t>(buffered_end - offset));
    }
    int64_t n = std::min<int64_t>(kChunkBytes, file_size_ - offset);
    n = std::min(n, budget_ - read_);
    if (n < want) return std::nullopt;
    int64_t got = 0;
    while (got < n) {
      ssize_t r = pread(fd_, buffer_.get() + got, static_cast<size_t>(n - got),
                        static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += r;
    }
    read_ += got;
    start_ = offset;
    length_ = got;
    if (got < want) return std::nullopt;
    return Bytes(buffer_.get(), static_cast<size_t>(got));
  }

 private:
  int fd_;
  int64_t file_size_;
  int64_t budget_;
  std::unique_ptr<unsigned char[]> buffer_;
  int64_t start_ = 0;
  int64_t length_ = 0;
  int64_t read_ = 0;
};

// What a zstd frame header (RFC 8878) says.
struct FrameHeader {
  int64_t header_bytes = 0;  // the magic number included
  std::optional<uint64_t> content_size;
  uint64_t window = 0;
  bool checksum = false;
};

// The frame header at the start of `b` (a zstd frame's magic number
// checked); nothing when it is cut short, sets a reserved bit, needs a
// dictionary or declares a window above the limit.
std::optional<FrameHeader> ParseFrameHeader(Bytes b) {
  if (b.size() < 5) return std::nullopt;
  const unsigned descriptor = b[4];
  const unsigned fcs_flag = descriptor >> 6;
  const bool single_segment = (descriptor & 0x20) != 0;
  const bool reserved = (descriptor & 0x08) != 0;
  const unsigned dict_flag = descriptor & 0x03;
  if (reserved) return std::nullopt;
  static constexpr int kDictBytes[] = {0, 1, 2, 4};
  static constexpr int kSizeBytes[] = {0, 2, 4, 8};
  const int dict_bytes = kDictBytes[dict_flag];
  const int size_bytes = fcs_flag == 0 && single_segment ? 1 : kSizeBytes[fcs_flag];
  FrameHeader h;
  h.checksum = (descriptor & 0x04) != 0;
  h.header_bytes = 5 + (single_segment ? 0 : 1) + dict_bytes + size_bytes;
  if (static_cast<int64_t>(b.size()) < h.header_bytes) return std::nullopt;
  const unsigned char* p = b.data() + 5;
  if (!single_segment) {
    const unsigned exponent = *p >> 3;
    const unsigned mantissa = *p & 7;
    const uint64_t base = uint64_t{1} << (10 + exponent);
    h.window = base + base / 8 * mantissa;
    ++p;
  }
  if (LittleEndian(p, dict_bytes) != 0) return std::nullopt;
  p += dict_bytes;
  if (size_bytes > 0) {
    uint64_t size = LittleEndian(p, size_bytes);
    if (size_bytes == 2) size += 256;
    h.content_size = size;
  }
  if (single_segment) h.window = *h.content_size;
  if (h.window > uint64_t{1} << kMaxWindowLog) return std::nullopt;
  return h;
}

// Reads a zstd file frame by frame; see the header for what is decided and
// within which bounds.
class ZstdReader {
 public:
  ZstdReader(FileBytes& in, ZSTD_DCtx* dctx, int64_t bound)
      : in_(in), dctx_(dctx), bound_(bound), scratch_(new unsigned char[kChunkBytes]) {}

  std::optional<CompressedContent> Read() {
    int64_t pos = 0;
    while (!Decided()) {
      if (pos == in_.file_size()) {
        return CompressedContent{.head = std::move(head_), .size = total_};
      }
      auto b = in_.At(pos, kMaxFrameHeaderBytes);
      if (!b || b->size() < 4) return std::nullopt;
      const uint32_t magic = static_cast<uint32_t>(LittleEndian(b->data(), 4));
      std::optional<int64_t> end;
      if ((magic & kSkippableMask) == kSkippableMagic) {
        if (b->size() < 8) return std::nullopt;
        end = SaturatingAdd(pos + 8, static_cast<int64_t>(LittleEndian(b->data() + 4, 4)));
      } else if (magic == kZstdMagic) {
        end = Frame(pos, *b);
        if (Decided()) break;
      }
      if (!end || *end > in_.file_size()) return std::nullopt;
      pos = *end;
    }
    return CompressedContent{.head = std::move(head_), .size = bound_ + 1};
  }

 private:
  bool HeadComplete() const { return head_.size() == kHeadBytes; }
  bool Decided() const { return HeadComplete() && total_ > bound_; }

  // Reads the zstd frame at `pos` (its first bytes `b`) as far as needed;
  // where it ends (of no use once the content is decided), or nothing when
  // it is damaged or cannot be read within the budget.
  std::optional<int64_t> Frame(int64_t pos, Bytes b) {
    auto h = ParseFrameHeader(b);
    if (!h) return std::nullopt;
    if (!h->content_size) return Decompress(pos, /*counted=*/false);
    if (*h->content_size > static_cast<uint64_t>(kMaxSize)) return std::nullopt;
    total_ = SaturatingAdd(total_, static_cast<int64_t>(*h->content_size));
    if (!HeadComplete() && *h->content_size > 0) {
      auto end = Decompress(pos, /*counted=*/true);
      if (!end || *end != kStopped) return end;
    }
    if (Decided()) return kStopped;
    return SkipBlocks(pos + h->header_bytes, *h);
  }

  // Decompresses the frame at `pos`; where it ends, or kStopped when it
  // stopped early: once the content is decided, or, for a frame whose size
  // is `counted` already, once the head is complete.
  static constexpr int64_t kStopped = -1;
  std::optional<int64_t> Decompress(int64_t pos, bool counted) {
    if (ZSTD_isError(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only))) return std::nullopt;
    for (;;) {
      auto b = in_.At(pos, 1);
      if (!b || b->empty()) return std::nullopt;
      ZSTD_inBuffer in{b->data(), b->size(), 0};
      for (;;) {
        ZSTD_outBuffer out{scratch_.get(), kChunkBytes, 0};
        const size_t rc = ZSTD_decompressStream(dctx_, &out, &in);
        if (ZSTD_isError(rc)) return std::nullopt;
        const size_t taken = std::min(out.pos, kHeadBytes - head_.size());
        head_.append(reinterpret_cast<const char*>(scratch_.get()), taken);
        if (!counted) total_ = SaturatingAdd(total_, static_cast<int64_t>(out.pos));
        if (rc == 0) return pos + static_cast<int64_t>(in.pos);
        if (Decided() || (counted && HeadComplete())) return kStopped;
        if (in.pos == in.size && out.pos < out.size) break;
      }
      pos += static_cast<int64_t>(in.pos);
    }
  }

  // Walks the blocks of a frame whose size is recorded from `pos` (just
  // past its header) without decompressing them; where the frame ends, or
  // nothing when its blocks cannot make up its size.
  std::optional<int64_t> SkipBlocks(int64_t pos, const FrameHeader& h) {
    const int64_t max_block = std::min<int64_t>(kMaxBlockBytes, static_cast<int64_t>(h.window));
    const int64_t size = static_cast<int64_t>(*h.content_size);
    int64_t known = 0;  // the content of raw and RLE blocks
    int64_t compressed = 0;
    for (bool last = false; !last;) {
      auto b = in_.At(pos, kBlockHeaderBytes);
      if (!b || b->size() < kBlockHeaderBytes) return std::nullopt;
      const uint32_t header = static_cast<uint32_t>(LittleEndian(b->data(), 3));
      last = (header & 1) != 0;
      const unsigned type = (header >> 1) & 3;
      const int64_t block = header >> 3;
      if (type == 3 || block > max_block) return std::nullopt;
      if (type == 2) {
        ++compressed;
      } else {
        known += block;
      }
      if (known > size) return std::nullopt;
      pos += kBlockHeaderBytes + (type == 1 ? 1 : block);
      if (pos > in_.file_size()) return std::nullopt;
    }
    // A compressed block holds at most `max_block` bytes, and more than
    // its compressed size (so at least one).
    if (known + compressed > size || known + compressed * max_block < size) return std::nullopt;
    return pos + (h.checksum ? kChecksumBytes : 0);
  }

  FileBytes& in_;
  ZSTD_DCtx* dctx_;
  int64_t bound_;
  std::unique_ptr<unsigned char[]> scratch_;
  std::string head_;
  int64_t total_ = 0;
};

std::optional<CompressedContent> ReadZstd(int fd, int64_t file_size, int64_t decide_up_to) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx ||
      ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog))) {
    return std::nullopt;
  }
  const int64_t bound = std::min(std::max<int64_t>(decide_up_to, kHeadBytes), kMaxSize - 1);
  const int64_t budget = SaturatingAdd(kMaxInputBytes, SaturatingAdd(bound + 1, bound + 1));
  FileBytes in(fd, file_size, budget);
  return ZstdReader(in, dctx.get(), bound).Read();
}

}  // namespace

std::optional<CompressedContent> ReadCompressedContent(const std::string& path,
                                                       int64_t decide_up_to) {
  const bool gzip = path.ends_with(".gz");
  const bool zstd = path.ends_with(".zst");
  if (!gzip && !zstd) return std::nullopt;
  auto fd = base::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto st = base::Fstat(fd->get(), path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  const int64_t file_size = static_cast<int64_t>(st->st_size);
  return gzip ? ReadGzip(fd->get(), file_size) : ReadZstd(fd->get(), file_size, decide_up_to);
}

}  // namespace skelmir::tailer
