#include "tailer/compressed.h"

#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agentstate/cursor.h"
#include "tailer/tailer_testutil.h"
#include "testutil/gzip.h"
#include "testutil/temp_dir.h"

namespace skelmir::tailer {
namespace {

using testutil::Gzip;

constexpr size_t kHead = static_cast<size_t>(agentstate::kMaxFingerprintBytes);

// Log lines of `bytes` bytes in all, compressible about as well as real ones.
std::string Content(size_t bytes) {
  std::string out;
  uint32_t state = 12345;
  for (int i = 0; out.size() < bytes; ++i) {
    state = state * 1103515245 + 12345;
    out += "2026-01-02T03:04:05Z GET /item/" + std::to_string(i) +
           " took=" + std::to_string(state >> 20) + "ms\n";
  }
  out.resize(bytes);
  return out;
}

std::string LittleEndian(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
  return out;
}

// A zstd frame that records its content size (as `zstd file` writes it).
std::string RecordedFrame(std::string_view content) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(content.size()), '\0');
  size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), content.data(), content.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), content.size());
  return out;
}

// A skippable frame whose 4-byte payload is `value` (pzstd writes the next
// frame's compressed size).
std::string Skippable(uint32_t value, uint32_t magic = 0x184D2A50) {
  return LittleEndian(magic, 4) + LittleEndian(4, 4) + LittleEndian(value, 4);
}

// The content in frames of `chunk` bytes, each after a skippable frame
// (as pzstd writes it); `recorded` frames record their sizes.
std::string Chunked(std::string_view content, size_t chunk, bool recorded) {
  std::string out;
  for (size_t at = 0; at == 0 || at < content.size(); at += chunk) {
    std::string frame = recorded ? RecordedFrame(content.substr(at, chunk))
                                 : StreamedZstdFrame(content.substr(at, chunk));
    out += Skippable(static_cast<uint32_t>(frame.size())) + frame;
  }
  return out;
}

// Frames of varying sizes, with and without recorded sizes, some after a
// skippable frame and some after empty frames.
std::string Mixed(std::string_view content) {
  static constexpr size_t kChunks[] = {300, 1, 70000, 500};
  std::string out = RecordedFrame("") + Skippable(9, 0x184D2A5F);
  for (size_t at = 0, i = 0; at < content.size(); at += kChunks[i % 4], ++i) {
    std::string_view part = content.substr(at, kChunks[i % 4]);
    out += i % 2 == 0 ? StreamedZstdFrame(part) : RecordedFrame(part) + StreamedZstdFrame("");
    if (i % 3 == 0) out += Skippable(0);
  }
  return out;
}

// Hand-made frames and blocks, for what the library never writes.
std::string Frame(std::string_view header, std::string_view blocks) {
  return LittleEndian(0xFD2FB528, 4) + std::string(header) + std::string(blocks);
}
std::string Block(int type, uint32_t size, bool last, std::string_view body) {
  return LittleEndian((size << 3) | (type << 1) | (last ? 1 : 0), 3) + std::string(body);
}

class CompressedTest : public ::testing::Test {
 protected:
  std::optional<CompressedContent> Read(const std::string& name, const std::string& bytes,
                                        int64_t decide_up_to) {
    const std::string path = dir_.Path(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return ReadCompressedContent(path, decide_up_to);
  }

  testutil::ScopedTempDir dir_;
};

// The head and the size as decided: exact up to max(decide_up_to, head),
// "one more" beyond; gzip's recorded size always.
TEST_F(CompressedTest, HeadAndSizeDecidedUpToTheBound) {
  struct Layout {
    const char* name;
    std::string (*make)(std::string_view);
    bool exact;  // the size is always recorded
  };
  const Layout layouts[] = {
      {"recorded.zst", RecordedFrame, false},
      {"streamed.zst", StreamedZstdFrame, false},
      {"pzstd.zst", [](std::string_view c) { return Chunked(c, 700, false); }, false},
      {"pzstd-recorded.zst", [](std::string_view c) { return Chunked(c, 150000, true); }, false},
      {"mixed.zst", Mixed, false},
      {"gzip.gz", Gzip, true},
  };
  for (size_t size : {0, 1, 600, 1024, 1025, 5000, 300000}) {
    const std::string content = Content(size);
    const int64_t s = static_cast<int64_t>(size);
    for (const Layout& layout : layouts) {
      const std::string bytes = layout.make(content);
      for (int64_t decide_up_to : {int64_t{0}, s - 1, s, s + 1, int64_t{2000}, int64_t{1} << 40}) {
        if (decide_up_to < 0) continue;
        SCOPED_TRACE(::testing::Message()
                     << layout.name << " size " << size << " decide_up_to " << decide_up_to);
        auto got = Read(layout.name, bytes, decide_up_to);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->head, content.substr(0, kHead));
        const int64_t bound = std::max<int64_t>(decide_up_to, kHead);
        EXPECT_EQ(got->size, layout.exact || s <= bound ? s : bound + 1);
      }
    }
  }
}

TEST_F(CompressedTest, DamagedFilesAreNotRead) {
  const std::string content = Content(300000);
  const std::string streamed = StreamedZstdFrame(content);
  const std::string recorded = RecordedFrame(content);
  std::string corrupt = streamed;
  corrupt[corrupt.size() / 2] ^= 0x55;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"streamed cut in a block", streamed.substr(0, streamed.size() / 2)},
      {"recorded cut in a block", recorded.substr(0, recorded.size() * 2 / 3)},
      {"cut in the checksum", recorded.substr(0, recorded.size() - 2)},
      {"later frame cut in its header", RecordedFrame("abc") + streamed.substr(0, 5)},
      {"skippable frame past the end",
       Skippable(0) + LittleEndian(0x184D2A50, 4) + LittleEndian(100, 4) + "short"},
      {"bad magic", "not compressed at all, just text\n"},
      {"bad magic after a frame", RecordedFrame("abc") + "not a frame"},
      {"trailing bytes shorter than a magic", streamed + "xy"},
      {"trailing garbage", streamed + std::string(100, '\0')},
      {"decompression error", corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Read("damaged.zst", c.bytes, int64_t{1} << 30).has_value());
  }
  // Hand-made frames, decompressed for the head when first and only walked
  // after a frame that holds the head.
  const struct {
    const char* name;
    std::string frame;
  } frames[] = {
      {"reserved block type", Frame("\x20\x05", Block(3, 5, true, "hello"))},
      {"reserved header bit", Frame("\x28\x05", Block(0, 5, true, "hello"))},
      {"needs a dictionary", Frame(std::string("\x21\x07\x05", 3), Block(0, 5, true, "hello"))},
      {"blocks short of the recorded size", Frame("\x20\x64", Block(0, 10, true, "0123456789"))},
      {"blocks over the recorded size", Frame("\x20\x05", Block(0, 10, true, "0123456789"))},
      {"no last block", Frame("\x20\x05", Block(0, 5, false, "hello"))},
  };
  const std::string head = RecordedFrame(Content(2000));
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(Read("damaged.zst", f.frame, int64_t{1} << 30).has_value());
    EXPECT_FALSE(Read("damaged.zst", head + f.frame, int64_t{1} << 30).has_value());
  }
  // Made right, such a frame is read either way.
  const std::string valid = Frame("\x20\x05", Block(0, 5, true, "hello"));
  auto alone = Read("valid.zst", valid, int64_t{1} << 30);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->head, "hello");
  auto after = Read("valid.zst", head + valid, int64_t{1} << 30);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size, 2005);
}

// The size is decided without reading on: damage after that point is not
// looked for.
TEST_F(CompressedTest, ReadingStopsOnceTheSizeIsDecided) {
  const std::string content = Content(300000);
  for (const std::string& bytes :
       {StreamedZstdFrame(content) + "garbage", Chunked(content, 20000, false) + "garbage",
        RecordedFrame(content.substr(0, 20000)) +
            RecordedFrame(content.substr(20000)).substr(0, 100)}) {
    auto got = Read("decided.zst", bytes, 5000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->head, content.substr(0, kHead));
    EXPECT_EQ(got->size, 5001);
    EXPECT_FALSE(Read("decided.zst", bytes, 300000).has_value());
  }
}

TEST_F(CompressedTest, EmptyContent) {
  for (const std::string& bytes :
       {std::string(), Skippable(0), Skippable(1) + Skippable(2, 0x184D2A5A), RecordedFrame(""),
        StreamedZstdFrame(""), Skippable(9) + StreamedZstdFrame("") + Skippable(0)}) {
    auto got = Read("empty.zst", bytes, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->head, "");
    EXPECT_EQ(got->size, 0);
  }
}

// A frame declaring a window beyond the decoder's limit is refused, whether
// it is decompressed or only walked; the limit itself is read.
TEST_F(CompressedTest, WindowLimit) {
  auto with_window = [](unsigned char descriptor) {
    return Frame(std::string{'\0', static_cast<char>(descriptor)}, Block(0, 5, true, "hello"));
  };
  auto recorded_with_window = [](unsigned char descriptor) {
    return Frame(std::string{'\x80', static_cast<char>(descriptor)} + LittleEndian(5, 4),
                 Block(0, 5, true, "hello"));
  };
  const std::string head = RecordedFrame(Content(2000));
  auto limit = Read("window.zst", with_window((27 - 10) << 3), 100);
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->head, "hello");
  const unsigned char too_large[] = {((27 - 10) << 3) + 1, (31 - 10) << 3, 0xFF};
  for (unsigned char descriptor : too_large) {
    SCOPED_TRACE(static_cast<int>(descriptor));
    EXPECT_FALSE(Read("window.zst", with_window(descriptor), 100).has_value());
    EXPECT_FALSE(Read("window.zst", head + recorded_with_window(descriptor), 1 << 20).has_value());
  }
}

// Very many frames cost no more than the input budget: a file that cannot
// be decided within it is not read, one that can holds nothing.
TEST_F(CompressedTest, ManyEmptyFrames) {
  const std::string empty_streamed = Frame(std::string(2, '\0'), Block(0, 0, true, ""));
  const std::string empty_recorded = Frame(std::string("\x20\x00", 2), Block(0, 0, true, ""));
  for (const std::string& frame : {Skippable(0), empty_streamed, empty_recorded}) {
    std::string bytes;
    for (int i = 0; i < 600000; ++i) bytes += frame;  // more than 4 MiB
    EXPECT_FALSE(Read("many.zst", bytes, 0).has_value());
    auto all = Read("many.zst", bytes, static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size, 0);
  }
}

// Files as the command-line tools write them from standard input, the way
// logrotate runs them.
TEST_F(CompressedTest, FilesTheToolsWriteFromStandardInput) {
  if (std::system("command -v zstd >/dev/null 2>&1 && command -v pzstd >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "zstd and pzstd are not both on PATH";
  }
  const std::string content = Content(3 << 20);
  const std::string in = dir_.Path("app.log");
  std::ofstream(in, std::ios::binary) << content;
  for (const std::string tool : {"zstd -q -c", "pzstd -q -c", "pzstd -1 -q -c"}) {
    SCOPED_TRACE(tool);
    const std::string out = dir_.Path("app.log.1.zst");
    ASSERT_EQ(std::system((tool + " < '" + in + "' > '" + out + "'").c_str()), 0);
    for (int64_t decide_up_to : {int64_t{2000}, static_cast<int64_t>(content.size())}) {
      auto got = ReadCompressedContent(out, decide_up_to);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->head, content.substr(0, kHead));
      EXPECT_EQ(got->size, std::min<int64_t>(content.size(), decide_up_to + 1));
    }
  }
}

}  // namespace
}  // namespace skelmir::tailer
