#include "segment/zstd_codec.h"

#include <zstd.h>

#include <memory>

namespace skelmir::segment::internal {
namespace {

// Fixed forever: the bytes of a segment, and so its digest, depend on them.
constexpr int kCompressionLevel = 7;
constexpr int kCompressionWindowLog = 23;  // 8 MiB
// The decoder never needs more than a 64 MiB window.
constexpr int kMaxDecoderWindowLog = 26;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

base::Error ZstdError(size_t code) { return base::Error::New(ZSTD_getErrorName(code)); }

}  // namespace

base::Result<std::string> Compress(std::string_view data) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return base::Fail(base::Wrap("create compressor", base::Error::New("out of memory")));
  const std::pair<ZSTD_cParameter, int> params[] = {
      {ZSTD_c_compressionLevel, kCompressionLevel},
      {ZSTD_c_windowLog, kCompressionWindowLog},
      {ZSTD_c_checksumFlag, 1},
      {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_nbWorkers, 0},
  };
  for (const auto& [param, value] : params) {
    const size_t rc = ZSTD_CCtx_setParameter(cctx.get(), param, value);
    if (ZSTD_isError(rc)) return base::Fail(base::Wrap("create compressor", ZstdError(rc)));
  }
  std::string out;
  out.resize(ZSTD_compressBound(data.size()));
  const size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return base::Fail(base::Wrap("compress segment", ZstdError(n)));
  out.resize(n);
  return out;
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
