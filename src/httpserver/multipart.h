// A bounded reader of multipart/form-data request bodies. The body is read
// through a byte limit and parsed as it arrives; text values and file
// contents are held in memory up to a memory limit, and a file part that
// would pass it continues in an unnamed temporary file (created and
// unlinked at once), so nothing is left on disk on any way out, a crash
// included.
//
//   MultipartLimits limits{.max_body_bytes = 1179648, .max_memory_bytes = 1114112};
//   auto form = ReadMultipartForm(req, limits);
//   if (!form) { /* 400 */ }
//   auto bytes = form->files[0].Read(1048577);
//
// A part is a file part when its Content-Disposition carries a `filename`
// parameter, even an empty one (a browser's file input with no file chosen
// sends an empty part named that way). Parts without a field name are
// skipped. Per request; a MultipartForm belongs to one thread.
#ifndef SKELMIR_HTTPSERVER_MULTIPART_H_
#define SKELMIR_HTTPSERVER_MULTIPART_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "web/httpmsg/message.h"

namespace skelmir::httpserver {

// The body is not multipart/form-data with a usable boundary.
inline const base::Error ErrMultipartType = base::Error::New("multipart form required");
// The body breaks the multipart syntax, ends early, or holds too many parts
// or header bytes.
inline const base::Error ErrMultipartMalformed = base::Error::New("multipart form is malformed");
// The body, or the text values, pass their limit.
inline const base::Error ErrMultipartTooLarge = base::Error::New("multipart form is too large");

struct MultipartLimits {
  int64_t max_body_bytes = 0;
  // Text values and in-memory file contents together; text beyond it fails
  // with ErrMultipartTooLarge, a file continues on disk.
  int64_t max_memory_bytes = 0;
  // Directory of the temporary files; "" is the system's temporary
  // directory ($TMPDIR, else /tmp).
  std::string temp_dir;
};

class MultipartFile {
 public:
  const std::string& field() const { return field_; }
  const std::string& filename() const { return filename_; }
  int64_t size() const { return size_; }
  bool on_disk() const { return spill_.valid(); }
  // The first `limit` bytes of the contents (all of them when shorter).
  // Fails only when the temporary file cannot be read.
  base::Result<std::string> Read(int64_t limit) const;

 private:
  friend class MultipartParser;
  std::string field_;
  std::string filename_;
  int64_t size_ = 0;
  std::string memory_;
  base::UniqueFd spill_;
};

struct MultipartForm {
  // Text field name to its values in body order.
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  // File parts in body order.
  std::vector<MultipartFile> files;
};

// Reads the request's body. Errors: ErrMultipartType, ErrMultipartTooLarge
// (also for a body over the limit, which is not read further),
// ErrMultipartMalformed, a body read error, or a temporary file that cannot
// be created or written.
base::Result<MultipartForm> ReadMultipartForm(const httpmsg::Request& req,
                                              const MultipartLimits& limits);

}  // namespace skelmir::httpserver

#endif  // SKELMIR_HTTPSERVER_MULTIPART_H_
