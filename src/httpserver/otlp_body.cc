#include "httpserver/otlp_body.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "httpcore/body.h"

namespace skelmir::httpserver {
namespace {

// Inflates a gzip stream fed in pieces into `out`, keeping at most
// `cap` bytes. Members follow one another; each must be complete.
class GzipInflater {
 public:
  GzipInflater(std::string& out, size_t cap) : out_(out), cap_(cap) {
    // 16 + MAX_WBITS: gzip framing only.
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipInflater() {
    if (ready_) inflateEnd(&stream_);
  }
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  void Feed(std::string_view input) {
    if (!ready_ || failed_ || over_ || input.empty()) return;
    fed_ = true;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    while (stream_.avail_in > 0) {
      if (member_done_) {
        // Another member follows: it must start with its own gzip header.
        if (inflateReset(&stream_) != Z_OK) {
          failed_ = true;
          return;
        }
        member_done_ = false;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(buffer_);
      stream_.avail_out = sizeof(buffer_);
      int rc = inflate(&stream_, Z_NO_FLUSH);
      size_t produced = sizeof(buffer_) - stream_.avail_out;
      size_t room = cap_ - std::min(cap_, out_.size());
      out_.append(buffer_, std::min(produced, room));
      if (produced > room) {
        over_ = true;  // the rest is neither inflated nor kept
        return;
      }
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc != Z_OK) {
        failed_ = true;
        return;
      }
    }
  }

  // Ok once the input ended on a member boundary; ErrOTLPBodyTooLarge when
  // the output passed the cap.
  base::Status Finish() const {
    if (over_) return base::Fail(ErrOTLPBodyTooLarge);
    if (!ready_) return base::Fail("gzip: cannot start decompression");
    if (!fed_) return base::Fail("gzip: empty body");
    if (failed_) return base::Fail("gzip: invalid data");
    if (!member_done_) return base::Fail("gzip: unexpected end of stream");
    return base::Ok();
  }

 private:
  std::string& out_;
  size_t cap_;
  z_stream stream_{};
  bool ready_ = false;
  bool fed_ = false;
  bool failed_ = false;
  bool over_ = false;
  bool member_done_ = false;
  char buffer_[64 * 1024];
};

}  // namespace

base::Result<std::string> ReadOTLPBody(const httpmsg::Request& req, int64_t limit) {
  limit = std::max<int64_t>(limit, 0);
  std::string encoding = base::ToLower(base::TrimSpace(req.headers.Get("Content-Encoding")));
  if (encoding.empty() || encoding == "identity") {
    auto body = httpcore::ReadBody(req, limit);
    if (!body) return base::Fail(body.error());
    return body;
  }
  if (encoding != "gzip") return base::Fail(ErrOTLPContentEncoding);

  std::string out;
  auto inflater = std::make_unique<GzipInflater>(out, static_cast<size_t>(limit) + 1);
  auto read =
      httpcore::ReadBodyChunks(req, limit, [&](std::string_view chunk) { inflater->Feed(chunk); });
  if (!read) return base::Fail(read.error());
  if (auto s = inflater->Finish(); !s) return base::Fail(s.error());
  if (out.size() > static_cast<size_t>(limit)) return base::Fail(ErrOTLPBodyTooLarge);
  return out;
}

}  // namespace skelmir::httpserver
