/*
 * Carries a body inside the request's values and reads it back under a byte limit. AttachBody
 * stores a holder under a private key, and the readers and the keep functions find it there, so it
 * has to run first: without it a body reads as empty and a value to keep is dropped. A reader
 * announces through Prepare how much it may take, then pulls pieces with Read until 0 bytes mark
 * the end; ReadBody first tries to get everything at once with TakeRest.
 */
#include "httpcore/body.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace skelmir::httpcore {
namespace {

// Only the address is used, as a key no other object shares; the value is never read.
const char kBodyKey = 0;

struct BodyHolder {
  std::shared_ptr<BodyStream> stream;
  // Mutable, like the map, because the request hands the holder out as const while KeepForRequest
  // still has to lock it and add entries.
  mutable std::mutex mu;
  mutable std::map<const void*, std::shared_ptr<void>> kept;  // guarded by mu
};

class MemoryBody final : public BodyStream {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // offset_ never passes the body's size, so the subtraction cannot wrap. Once they are equal k
    // is 0, which ReadInto takes as the end.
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

// Cast directly, a limit of -1 would become the largest uint64_t. The result is at most 2^63 - 1,
// so the callers' cap + 1 cannot overflow.
uint64_t Cap(int64_t limit) { return limit < 0 ? 0 : static_cast<uint64_t>(limit); }

}  // namespace

base::Status BodyStream::Prepare(uint64_t) { return base::Ok(); }

std::optional<std::string> BodyStream::TakeRest(uint64_t) { return std::nullopt; }

void AttachBody(httpmsg::Request& req, std::shared_ptr<BodyStream> body) {
  auto holder = std::make_shared<BodyHolder>();
  holder->stream = std::move(body);
  req.values[&kBodyKey] = std::shared_ptr<const BodyHolder>(std::move(holder));
}

void KeepForRequest(const httpmsg::Request& req, const void* key, std::shared_ptr<void> value) {
  const BodyHolder* holder = req.Value<BodyHolder>(&kBodyKey);
  if (holder == nullptr) return;
  std::lock_guard lock(holder->mu);
  holder->kept[key] = std::move(value);
}

std::shared_ptr<void> KeptForRequest(const httpmsg::Request& req, const void* key) {
  const BodyHolder* holder = req.Value<BodyHolder>(&kBodyKey);
  if (holder == nullptr) return nullptr;
  std::lock_guard lock(holder->mu);
  auto it = holder->kept.find(key);
  return it == holder->kept.end() ? nullptr : it->second;
}

namespace {

// Reads the body piece by piece (each piece handed to `chunk`), failing
// once more than `limit` bytes arrive.
base::Status ReadInto(BodyStream& stream, uint64_t cap, std::string& scratch,
                      const std::function<void(std::string_view)>& chunk) {
  uint64_t total = 0;
  // At most one byte past the limit is asked for, so an over-long body is
  // noticed without reading more of it.
  scratch.resize(static_cast<size_t>(std::min<uint64_t>(kChunkBytes, cap + 1)));
  for (;;) {
    // With cap 10 and total 8 the room is 3: two bytes still allowed and one that proves the body
    // too long. A cap of 0 still asks for one byte, to tell an empty body from an over-long one.
    uint64_t room = cap - std::min(total, cap) + 1;
    size_t want = static_cast<size_t>(std::min<uint64_t>(scratch.size(), room));
    auto n = stream.Read(scratch.data(), want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Ok();
    total += *n;
    // Tested before the piece is handed on, so the piece that crosses the limit is never
    // delivered. Earlier pieces already were, so a caller must be ready to drop them on failure.
    if (total > cap) return base::Fail(ErrBodyTooLarge);
    chunk(std::string_view(scratch.data(), *n));
  }
}

BodyStream* StreamOf(const httpmsg::Request& req) {
  const BodyHolder* holder = req.Value<BodyHolder>(&kBodyKey);
  return holder == nullptr ? nullptr : holder->stream.get();
}

}  // namespace

base::Status ReadBodyChunks(const httpmsg::Request& req, int64_t limit,
                            const std::function<void(std::string_view)>& chunk) {
  BodyStream* stream = StreamOf(req);
  if (stream == nullptr) return base::Ok();
  uint64_t cap = Cap(limit);
  // Asks for one byte beyond the limit, as ReadInto does. Failing here, before the first chunk,
  // leaves the caller with nothing half processed when the handler is run again.
  if (auto ready = stream->Prepare(cap + 1); !ready) return ready;
  std::string scratch;
  return ReadInto(*stream, cap, scratch, chunk);
}

base::Result<std::string> ReadBody(const httpmsg::Request& req, int64_t limit) {
  BodyStream* stream = StreamOf(req);
  if (stream == nullptr) return std::string();
  uint64_t cap = Cap(limit);
  if (auto ready = stream->Prepare(cap + 1); !ready) return base::Fail(ready.error());
  // Spares the piecewise copy when the stream can give up its whole rest. Nothing returned is not
  // an error: the loop below then reads the body, and also reports one that exceeds the cap.
  if (auto whole = stream->TakeRest(cap)) return std::move(*whole);
  std::string scratch;
  std::string out;
  auto status = ReadInto(*stream, cap, scratch, [&](std::string_view c) { out.append(c); });
  if (!status) return base::Fail(status.error());
  return out;
}

std::shared_ptr<BodyStream> StringBody(std::string body) {
  return std::make_shared<MemoryBody>(std::move(body));
}

}  // namespace skelmir::httpcore
