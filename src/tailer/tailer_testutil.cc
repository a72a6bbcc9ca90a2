/*
 * Builds log files for tests and checks what was read from them. Lines are appended through a
 * descriptor held open across renames, with file times set explicitly, and finished content can be
 * turned into gzip files or zstd frames. Failures are reported through gtest expectations, so the
 * helpers belong inside a running test.
 */
#include "tailer/tailer_testutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "testutil/gzip.h"

namespace skelmir::tailer {

std::string RequestLine(const std::string& id) { return R"({"request_id":")" + id + "\"}\n"; }

// Without O_CREAT the file must already exist.
StuckWriter::StuckWriter(const std::string& path, base::Time zero)
    : fd_(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)), zero_(zero) {
  EXPECT_GE(fd_, 0) << path;
}

StuckWriter::~StuckWriter() {
  if (fd_ >= 0) close(fd_);
}

void StuckWriter::Write(const std::string& id, int64_t millis) {
  const std::string line = RequestLine(id);
  ASSERT_EQ(write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // Set after the write, which itself moves the modification time to the current clock. With
  // `millis` 1500 the file is dated 1.5 seconds after `zero_`.
  const base::Time at = zero_.Add(millis * base::kMillisecond);
  const struct timespec times[2] = {{at.Unix(), at.Nanosecond()}, {at.Unix(), at.Nanosecond()}};
  ASSERT_EQ(futimens(fd_, times), 0);
}

// Sorting the by-value copies drops the order but keeps duplicates, so an id delivered twice fails
// the comparison.
void ExpectEachOnce(std::vector<std::string> got, std::vector<std::string> want) {
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Compress(const std::string& file) {
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
  const std::string to = file + ".gz";
  {
    // The inner block closes the stream before the times are copied; a flush after that would
    // change them again.
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << testutil::Gzip(ReadFile(file));
    ASSERT_TRUE(out.good()) << to;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, to.c_str(), times, 0), 0) << to;
  // Removed last, so a failed assertion above leaves the original in place.
  ASSERT_EQ(unlink(file.c_str()), 0) << file;
}

std::string StreamedZstdFrame(std::string_view content) {
  // One context for all frames, reset for each: a new one costs more than
  // the frames the tests compress.
  thread_local std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(),
                                                                       ZSTD_freeCCtx);
  ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  std::string out;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  auto step = [&](std::string_view piece, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    size_t remaining;
    // One call may fill `buffer` before taking all input, hence the loop; ending repeats until
    // nothing remains to flush.
    do {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      remaining = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
      EXPECT_FALSE(ZSTD_isError(remaining));
      if (ZSTD_isError(remaining)) return;
      out.append(buffer.data(), o.pos);
    } while (in.pos < in.size || (mode == ZSTD_e_end && remaining > 0));
  };
  // Nothing handed over before the input starts: the length stays unknown.
  step({}, ZSTD_e_continue);
  // 10000 bytes go in as 4096, 4096 and 1808.
  for (size_t at = 0; at < content.size(); at += 4096) {
    step(content.substr(at, 4096), ZSTD_e_continue);
  }
  step({}, ZSTD_e_end);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

}  // namespace skelmir::tailer
