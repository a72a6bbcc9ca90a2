#include "segment/zstd_codec.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace skelmir::segment::internal {
namespace {

// Text that compresses like a batch: repetitive, with varying numbers.
std::string Sample(size_t bytes, int seed) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "{\"name\":\"caddy.http.request\",\"status\":\"" + std::to_string(200 + (i * seed) % 7) +
           "\",\"duration_ns\":\"" + std::to_string((i * 7919 + seed) % 1000003) + "\"}";
  }
  out.resize(bytes);
  return out;
}

// A segment's bytes must depend on its content alone: compressions of other
// sizes before it, on the same thread, must not change them.
TEST(ZstdCodecTest, CompressIsRepeatable) {
  const std::vector<std::string> inputs = {Sample(2 << 20, 1), Sample(100, 2),
                                           Sample((2 << 20) + 1, 3), Sample(300 << 10, 4)};
  std::vector<std::string> fresh;
  for (const std::string& input : inputs) {
    // Each reference frame comes from a thread of its own.
    std::string frame;
    std::thread([&] { frame = Compress(input).value(); }).join();
    fresh.push_back(frame);
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      auto frame = Compress(inputs[i]);
      ASSERT_TRUE(frame) << frame.error().message();
      EXPECT_EQ(*frame, fresh[i]) << "input " << i << ", round " << round;
      auto back = Decompress(*frame, inputs[i].size());
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, inputs[i]);
    }
  }
}

}  // namespace
}  // namespace skelmir::segment::internal
