#include "segment/zstd_codec.h"

// For ZSTD_createCCtx_advanced and ZSTD_customMem (stable since zstd 1.0).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace skelmir::segment::internal {
namespace {

// Fixed forever, as the level is.
constexpr int kCompressionWindowLog = 23;  // 8 MiB
// The decoder never needs more than a 64 MiB window.
constexpr int kMaxDecoderWindowLog = 26;
// Largest output buffer a thread keeps for its next compression.
constexpr size_t kMaxScratchBytes = 8u << 20;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

base::Error ZstdError(size_t code) { return base::Error::New(ZSTD_getErrorName(code)); }

// Anonymous memory of at least `bytes`, its pages populated in one go: one
// system call instead of a page fault per 4 KiB page on first touch, which
// for megabyte-sized buffers costs more than compressing them. Null on
// failure. `*mapped` receives the mapped length, for munmap.
void* MapPopulated(size_t bytes, size_t* mapped) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  *mapped = (bytes + page - 1) / page * page;
  void* p = ::mmap(nullptr, *mapped, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Memory that one thread's compressions hand back to each other. Every call
// still builds a fresh compression context (nothing of an earlier call can
// reach a later segment's bytes, as with plain malloc, whose memory is just
// as reused), but over blocks that this thread's earlier contexts used, so
// that the several megabytes of a context's tables are not faulted in anew
// for each segment. Blocks of kMapBytes and more are mapped populated.
// Holds at most kCachedBlocks blocks of at most kMaxCachedBlock bytes each
// per thread that has compressed.
class BlockCache {
 public:
  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    for (const Block& block : free_) FreeBlock(block);
  }

  void* Allocate(size_t size) {
    // The smallest cached block that holds `size` bytes.
    size_t best = free_.size();
    for (size_t i = 0; i < free_.size(); ++i) {
      if (free_[i].capacity >= size &&
          (best == free_.size() || free_[i].capacity < free_[best].capacity)) {
        best = i;
      }
    }
    if (best != free_.size()) {
      Block block = free_[best];
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
      return Hand(block);
    }
    if (size > SIZE_MAX - kMapBytes) return nullptr;
    Block block{nullptr, size};
    if (size + kHeader >= kMapBytes) {
      size_t mapped = 0;
      block.start = MapPopulated(size + kHeader, &mapped);
      block.capacity = mapped - kHeader;
    } else {
      block.start = std::malloc(size + kHeader);
    }
    if (block.start == nullptr) return nullptr;
    return Hand(block);
  }

  void Release(void* pointer) {
    if (pointer == nullptr) return;
    Block block{static_cast<char*>(pointer) - kHeader, 0};
    block.capacity = *static_cast<size_t*>(block.start);
    if (block.capacity > kMaxCachedBlock) {
      FreeBlock(block);
      return;
    }
    free_.push_back(block);
    if (free_.size() > kCachedBlocks) {
      // Drop the smallest: the large blocks are the ones worth keeping.
      size_t smallest = 0;
      for (size_t i = 1; i < free_.size(); ++i) {
        if (free_[i].capacity < free_[smallest].capacity) smallest = i;
      }
      FreeBlock(free_[smallest]);
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(smallest));
    }
  }

 private:
  struct Block {
    void* start;      // where the capacity is stored
    size_t capacity;  // usable bytes after the header
  };
  // Keeps the usable part as aligned as malloc's own result.
  static constexpr size_t kHeader = alignof(std::max_align_t);
  static constexpr size_t kMapBytes = 1u << 20;
  static constexpr size_t kCachedBlocks = 4;
  static constexpr size_t kMaxCachedBlock = 32u << 20;

  static void* Hand(const Block& block) {
    *static_cast<size_t*>(block.start) = block.capacity;
    return static_cast<char*>(block.start) + kHeader;
  }
  // Mapped exactly when Allocate mapped it: capacity plus header is then the
  // mapped length, at least kMapBytes; a malloc'd block stays below it.
  static void FreeBlock(const Block& block) {
    if (block.capacity + kHeader >= kMapBytes) {
      ::munmap(block.start, block.capacity + kHeader);
    } else {
      std::free(block.start);
    }
  }

  std::vector<Block> free_;
};

// The output buffer a thread keeps between compressions.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer() { Reset(); }

  // At least `bytes` of memory, or null.
  char* Reserve(size_t bytes) {
    if (bytes > size_) {
      Reset();
      void* p = MapPopulated(bytes, &size_);
      if (p == nullptr) {
        size_ = 0;
        return nullptr;
      }
      data_ = static_cast<char*>(p);
    }
    return data_;
  }

 private:
  void Reset() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
};

BlockCache& ThreadBlockCache() {
  static thread_local BlockCache cache;
  return cache;
}

void* CacheAllocate(void*, size_t size) { return ThreadBlockCache().Allocate(size); }
void CacheRelease(void*, void* pointer) { ThreadBlockCache().Release(pointer); }

}  // namespace

base::Result<std::string> Compress(std::string_view data) {
  return CompressAtLevel(data, kCompressionLevel);
}

base::Result<std::string> CompressAtLevel(std::string_view data, int level) {
  // Created and freed on this thread, as the cache requires.
  const ZSTD_customMem memory = {CacheAllocate, CacheRelease, nullptr};
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx_advanced(memory));
  if (!cctx) return base::Fail(base::Wrap("create compressor", base::Error::New("out of memory")));
  const std::pair<ZSTD_cParameter, int> params[] = {
      {ZSTD_c_compressionLevel, level},
      {ZSTD_c_windowLog, kCompressionWindowLog},
      {ZSTD_c_checksumFlag, 1},
      {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_nbWorkers, 0},
  };
  for (const auto& [param, value] : params) {
    const size_t rc = ZSTD_CCtx_setParameter(cctx.get(), param, value);
    if (ZSTD_isError(rc)) return base::Fail(base::Wrap("create compressor", ZstdError(rc)));
  }
  const size_t bound = ZSTD_compressBound(data.size());
  if (bound > kMaxScratchBytes) {
    std::string out;
    out.resize(bound);
    const size_t n = ZSTD_compress2(cctx.get(), out.data(), bound, data.data(), data.size());
    if (ZSTD_isError(n)) return base::Fail(base::Wrap("compress segment", ZstdError(n)));
    out.resize(n);
    return out;
  }
  // Up to kMaxScratchBytes the frame is written into this thread's scratch
  // buffer and copied out: frames are far smaller than the bound, which a
  // new buffer would have to zero (and fault in) whole.
  static thread_local ScratchBuffer scratch;
  char* out = scratch.Reserve(bound);
  if (out == nullptr) {
    return base::Fail(base::Wrap("compress segment", base::Error::New("out of memory")));
  }
  const size_t n = ZSTD_compress2(cctx.get(), out, bound, data.data(), data.size());
  if (ZSTD_isError(n)) return base::Fail(base::Wrap("compress segment", ZstdError(n)));
  return std::string(out, n);
}

base::Result<std::string> Decompress(std::string_view frame, size_t limit) {
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) {
    return base::Fail(base::Wrap("create decompressor", base::Error::New("out of memory")));
  }
  const size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxDecoderWindowLog);
  if (ZSTD_isError(rc)) return base::Fail(base::Wrap("create decompressor", ZstdError(rc)));

  // Grow the output as needed but never past limit + 1 bytes: one byte more
  // than allowed is enough to know the content is too large.
  const size_t cap = limit + 1;
  size_t reserve = 1 << 16;
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > limit) return base::Fail("decoded segment exceeds limit");
    reserve = static_cast<size_t>(declared) + 1;
  }
  std::string out;
  out.resize(std::min(reserve, cap));
  ZSTD_inBuffer in = {frame.data(), frame.size(), 0};
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= cap) return base::Fail("decoded segment exceeds limit");
      out.resize(std::min(cap, out.size() * 2));
    }
    ZSTD_outBuffer buf = {out.data() + produced, out.size() - produced, 0};
    const size_t ret = ZSTD_decompressStream(dctx.get(), &buf, &in);
    if (ZSTD_isError(ret)) return base::Fail(base::Wrap("decompress segment", ZstdError(ret)));
    produced += buf.pos;
    if (produced > limit) return base::Fail("decoded segment exceeds limit");
    if (ret == 0) {
      // The frame is complete; nothing may follow it.
      if (in.pos != in.size) {
        return base::Fail(
            base::Wrap("decompress segment", base::Error::New("data after zstd frame")));
      }
      break;
    }
    if (in.pos == in.size && buf.pos < buf.size) {
      return base::Fail(base::Wrap("decompress segment", base::Error::New("truncated zstd frame")));
    }
  }
  out.resize(produced);
  return out;
}

}  // namespace skelmir::segment::internal
