#include "httpcore/body.h"

#include <algorithm>
#include <vector>

namespace skelmir::httpcore {
namespace {

const char kBodyKey = 0;

struct BodyHolder {
  std::shared_ptr<BodyStream> stream;
};

class MemoryBody final : public BodyStream {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, body_.size() - offset_);
    std::copy_n(body_.data() + offset_, k, buf);
    offset_ += k;
    return k;
  }

 private:
  std::string body_;
  size_t offset_ = 0;
};

constexpr size_t kChunkBytes = 1024 * 1024;

}  // namespace

void AttachBody(httpmsg::Request& req, std::shared_ptr<BodyStream> body) {
  req.values[&kBodyKey] = std::make_shared<const BodyHolder>(BodyHolder{std::move(body)});
}

namespace {

// Reads the body piece by piece (each piece handed to `chunk`), failing
// once more than `limit` bytes arrive.
base::Status ReadInto(const httpmsg::Request& req, int64_t limit, std::string& scratch,
                      const std::function<void(std::string_view)>& chunk) {
  const BodyHolder* holder = req.Value<BodyHolder>(&kBodyKey);
  if (holder == nullptr || holder->stream == nullptr) return base::Ok();
  uint64_t cap = limit < 0 ? 0 : static_cast<uint64_t>(limit);
  uint64_t total = 0;
  // At most one byte past the limit is asked for, so an over-long body is
  // noticed without reading more of it.
  scratch.resize(static_cast<size_t>(std::min<uint64_t>(kChunkBytes, cap + 1)));
  for (;;) {
    uint64_t room = cap - std::min(total, cap) + 1;
    size_t want = static_cast<size_t>(std::min<uint64_t>(scratch.size(), room));
    auto n = holder->stream->Read(scratch.data(), want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Ok();
    total += *n;
    if (total > cap) return base::Fail(ErrBodyTooLarge);
    chunk(std::string_view(scratch.data(), *n));
  }
}

}  // namespace

base::Status ReadBodyChunks(const httpmsg::Request& req, int64_t limit,
                            const std::function<void(std::string_view)>& chunk) {
  std::string scratch;
  return ReadInto(req, limit, scratch, chunk);
}

base::Result<std::string> ReadBody(const httpmsg::Request& req, int64_t limit) {
  std::string scratch;
  std::string out;
  auto status = ReadInto(req, limit, scratch, [&](std::string_view c) { out.append(c); });
  if (!status) return base::Fail(status.error());
  return out;
}

std::shared_ptr<BodyStream> StringBody(std::string body) {
  return std::make_shared<MemoryBody>(std::move(body));
}

}  // namespace skelmir::httpcore
