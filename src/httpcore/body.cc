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

constexpr size_t kChunkBytes = 64 * 1024;

}  // namespace

void AttachBody(httpmsg::Request& req, std::shared_ptr<BodyStream> body) {
  req.values[&kBodyKey] = std::make_shared<const BodyHolder>(BodyHolder{std::move(body)});
}

base::Status ReadBodyChunks(const httpmsg::Request& req, int64_t limit,
                            const std::function<void(std::string_view)>& chunk) {
  const BodyHolder* holder = req.Value<BodyHolder>(&kBodyKey);
  if (holder == nullptr || holder->stream == nullptr) return base::Ok();
  uint64_t cap = limit < 0 ? 0 : static_cast<uint64_t>(limit);
  uint64_t total = 0;
  std::vector<char> buf(kChunkBytes);
  for (;;) {
    // Ask for at most one byte past the limit, so an over-long body is
    // noticed without reading more of it.
    uint64_t room = cap - std::min(total, cap) + 1;
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), room));
    auto n = holder->stream->Read(buf.data(), want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Ok();
    total += *n;
    if (total > cap) return base::Fail(ErrBodyTooLarge);
    chunk(std::string_view(buf.data(), *n));
  }
}

base::Result<std::string> ReadBody(const httpmsg::Request& req, int64_t limit) {
  std::string out;
  auto status = ReadBodyChunks(req, limit, [&](std::string_view c) { out.append(c); });
  if (!status) return base::Fail(status.error());
  return out;
}

std::shared_ptr<BodyStream> StringBody(std::string body) {
  return std::make_shared<MemoryBody>(std::move(body));
}

}  // namespace skelmir::httpcore
