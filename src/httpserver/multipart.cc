/*
 * Parses a multipart/form-data body chunk by chunk into text values and files, moving a file to
 * disk when the memory limit shared by the form would be passed. ReadMultipartForm takes the
 * boundary from Content-Type, feeds the chunks to a MultipartParser and asks it for the form once
 * the body has ended. The parser collects bytes in pending_ and steps through its states;
 * StartPart chooses where a part goes, Append fills it and EndPart lets go of it. Bytes that may
 * begin a delimiter wait in pending_ until later bytes settle the matter.
 */
#include "httpserver/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/temp_file.h"
#include "httpcore/body.h"
#include "httpserver/responses.h"

namespace skelmir::httpserver {
namespace {

// Bounds on the parts of one form, whatever the body limit.
constexpr size_t kMaxParts = 1000;
constexpr size_t kMaxHeaderBytes = 16 * 1024;

// Where char is signed, bytes above 127 are negative and fail the first comparison; where it is
// unsigned, the second catches them. NUL must be refused before strchr, which would match it
// against the string's terminator.
bool TokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Content-Disposition: "form-data" and its parameters, quoted strings
// honoured (a filename may hold ";").
struct Disposition {
  std::string type;
  std::optional<std::string> name;
  // Set but empty for filename="", which still makes a file part; an absent parameter makes a text
  // part.
  std::optional<std::string> filename;
};

// Returns nullopt on a syntax error or a repeated name or filename. The lambdas share the index i
// and move it forward. Other parameters are parsed and dropped, and a trailing ";" is accepted.
std::optional<Disposition> ParseDisposition(std::string_view v) {
  Disposition out;
  size_t i = 0;
  auto skip_space = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  // Lower-cases what it reads, so the type and the parameter names match in whatever case they are
  // sent. Unquoted values are read separately below because they must keep their case.
  auto token = [&] {
    size_t start = i;
    while (i < v.size() && TokenChar(v[i])) ++i;
    std::string t(v.substr(start, i - start));
    for (char& c : t) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return t;
  };
  skip_space();
  out.type = token();
  if (out.type.empty()) return std::nullopt;
  while (true) {
    skip_space();
    if (i == v.size()) return out;
    if (v[i] != ';') return std::nullopt;
    ++i;
    skip_space();
    if (i == v.size()) return out;
    std::string key = token();
    if (key.empty() || i == v.size() || v[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next byte literal, so an escaped quote does not end the string: "a
        // \"b\"" yields a "b".
        if (c == '\\' && i < v.size()) c = v[i++];
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      size_t start = i;
      while (i < v.size() && TokenChar(v[i])) ++i;
      // An empty value has to be written as "", so name= with nothing after it is an error.
      if (i == start) return std::nullopt;
      value = std::string(v.substr(start, i - start));
    }
    if (key == "name") {
      if (out.name) return std::nullopt;
      out.name = std::move(value);
    } else if (key == "filename") {
      if (out.filename) return std::nullopt;
      out.filename = std::move(value);
    }
  }
}

std::optional<std::string> Boundary(std::string_view content_type) {
  auto media = ParseMediaType(content_type);
  if (!media || media->type != "multipart/form-data") return std::nullopt;
  std::optional<std::string> boundary;
  for (const MediaParameter& p : media->parameters) {
    if (p.name != "boundary") continue;
    if (boundary) return std::nullopt;
    boundary = p.value;
  }
  // No boundary, an empty one, one over 70 bytes or two of them all end as ErrMultipartType in
  // ReadMultipartForm.
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

std::string TempDirectory(const MultipartLimits& limits) {
  if (!limits.temp_dir.empty()) return limits.temp_dir;
  const char* env = std::getenv("TMPDIR");
  // A relative or empty TMPDIR is ignored, so the directory does not depend on the process's
  // working directory.
  return env != nullptr && env[0] == '/' ? env : "/tmp";
}

// A new temporary file whose name is removed at once: only the descriptor
// reaches it, and closing it frees the space.
base::Result<base::UniqueFd> AnonymousTempFile(const std::string& dir) {
  auto file = base::CreateTempFile(dir, ".skelmir-upload-");
  if (!file) return base::Fail(file.error());
  if (::unlink(file->path.c_str()) != 0) {
    // Saved first, because the calls that follow may change errno.
    int err = errno;
    base::TempFileRemover remover(file->path);
    return base::Fail("unlink " + file->path + ": " + std::strerror(err));
  }
  return std::move(file->fd);
}

// write may take fewer bytes than offered, so the loop goes on with the remainder; an interrupted
// call is simply repeated.
base::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(std::string("write upload: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<std::string> MultipartFile::Read(int64_t limit) const {
  // Clamped to 0..size_: with 5000 bytes stored, a limit of 3 gives 3, 10000 gives 5000 and a
  // negative limit gives 0.
  size_t want = static_cast<size_t>(std::max<int64_t>(0, std::min(limit, size_)));
  if (!spill_.valid()) return memory_.substr(0, want);
  std::string out(want, '\0');
  size_t have = 0;
  while (have < want) {
    // pread takes its own offset and leaves the descriptor's alone, so each Read starts at the
    // beginning of the file.
    ssize_t n = ::pread(spill_.get(), out.data() + have, want - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("read upload: ") + std::strerror(errno));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

// The parser state between chunks of the body. The stream is read as if it
// began with CRLF, so the first boundary line is found like every other
// delimiter and a preamble before it is skipped.
class MultipartParser {
 public:
  MultipartParser(std::string boundary, const MultipartLimits& limits)
      : delimiter_("\r\n--" + boundary), limits_(limits), pending_("\r\n") {}

  base::Status Feed(std::string_view chunk) {
    if (!status_) return status_;
    pending_.append(chunk);
    status_ = Process();
    return status_;
  }

  // Succeeds only once the closing delimiter has been seen, so a body cut short anywhere before it
  // is malformed. The form is moved out, so this is to be called once.
  base::Result<MultipartForm> Finish() {
    if (!status_) return base::Fail(status_.error());
    if (state_ != State::kEpilogue) return base::Fail(ErrMultipartMalformed);
    return std::move(form_);
  }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue };

  // Runs until the bytes at hand are used up. In a state, `return {}` means more input is needed
  // and `break` means go round again in the new state.
  base::Status Process() {
    while (true) {
      switch (state_) {
        case State::kPreamble: {
          size_t at = pending_.find(delimiter_);
          if (at == std::string::npos) {
            Keep(delimiter_.size() - 1);
            return {};
          }
          pending_.erase(0, at + delimiter_.size());
          state_ = State::kAfterDelimiter;
          break;
        }
        case State::kAfterDelimiter: {
          // "--" ends the form; otherwise optional blanks, then CRLF.
          if (pending_.size() < 2) return {};
          if (pending_.starts_with("--")) {
            state_ = State::kEpilogue;
            break;
          }
          size_t i = 0;
          while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
          // Bounds the blanks, which would otherwise pile up in pending_ while the line end is
          // awaited.
          if (i > 256) return base::Fail(ErrMultipartMalformed);
          if (pending_.size() < i + 2) return {};
          if (pending_.compare(i, 2, "\r\n") != 0) return base::Fail(ErrMultipartMalformed);
          pending_.erase(0, i + 2);
          state_ = State::kHeaders;
          break;
        }
        case State::kHeaders: {
          // A part without headers has its blank line right here, since the CRLF of the boundary
          // line is already gone. Searching for the double CRLF in that case would run on into the
          // part's contents.
          size_t end = pending_.starts_with("\r\n") ? 0 : pending_.find("\r\n\r\n");
          if (end == std::string::npos) {
            // Refusing before the end is found keeps pending_ from growing with an endless header
            // block.
            if (pending_.size() > kMaxHeaderBytes) return base::Fail(ErrMultipartMalformed);
            return {};
          }
          if (end > kMaxHeaderBytes) return base::Fail(ErrMultipartMalformed);
          if (auto s = StartPart(std::string_view(pending_).substr(0, end)); !s) return s;
          pending_.erase(0, end == 0 ? 2 : end + 4);
          state_ = State::kBody;
          break;
        }
        case State::kBody: {
          size_t from = 0;
          while (true) {
            size_t at = pending_.find(delimiter_, from);
            if (at == std::string::npos) {
              // A whole delimiter would have been found, so at most its size less one byte can be
              // the start of one. With the delimiter "\r\n--b" (5 bytes) and 10 bytes pending, 6
              // are passed on and 4 are kept.
              size_t keep = delimiter_.size() - 1;
              if (pending_.size() > keep) {
                size_t emit = pending_.size() - keep;
                if (auto s = Append(std::string_view(pending_).substr(0, emit)); !s) return s;
                pending_.erase(0, emit);
              }
              return {};
            }
            // A delimiter must be followed by "--" or blanks and CRLF;
            // anything else is content that happens to look like one.
            size_t after = at + delimiter_.size();
            std::string_view rest = std::string_view(pending_).substr(after);
            size_t i = 0;
            while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
            std::string_view line_end = rest.substr(i);
            bool closing = rest.starts_with("--");
            bool delimiter = closing || line_end.starts_with("\r\n");
            // True while the bytes after the match are still too few to judge: nothing, a single
            // "-", or blanks followed by nothing or by a lone CR. The content before the match is
            // then passed on, so pending_ starts with the delimiter when the next chunk arrives.
            bool undecided = !delimiter && i <= 256 &&
                             (std::string_view("--").starts_with(rest) ||
                              std::string_view("\r\n").starts_with(line_end));
            if (undecided) {
              if (auto s = Append(std::string_view(pending_).substr(0, at)); !s) return s;
              pending_.erase(0, at);
              return {};
            }
            if (delimiter) {
              // Stops at the delimiter's own CRLF, which is therefore not part of the content.
              if (auto s = Append(std::string_view(pending_).substr(0, at)); !s) return s;
              pending_.erase(0, after);
              EndPart();
              state_ = State::kAfterDelimiter;
              // Leaves the inner loop; the break after it leaves the switch, and the new state
              // reads what follows the delimiter.
              break;
            }
            // Searches on from the next byte and leaves the look-alike in pending_, to be passed
            // on later as content.
            from = at + 1;
          }
          break;
        }
        case State::kEpilogue:
          pending_.clear();
          return {};
      }
    }
  }

  // Drops all but the last `n` bytes: they may begin a delimiter.
  void Keep(size_t n) {
    if (pending_.size() > n) pending_.erase(0, pending_.size() - n);
  }

  base::Status StartPart(std::string_view headers) {
    // Counts parts that are skipped as well, so nameless parts cannot get round the bound.
    if (++parts_ > kMaxParts) return base::Fail(ErrMultipartMalformed);
    std::optional<Disposition> disposition;
    size_t start = 0;
    while (start < headers.size()) {
      size_t end = headers.find("\r\n", start);
      std::string_view line = headers.substr(start, end == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : end - start);
      start = end == std::string_view::npos ? headers.size() : end + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return base::Fail(ErrMultipartMalformed);
      // Other headers need a colon but are otherwise ignored, the part's Content-Type among them.
      if (!httpmsg::EqualFold(line.substr(0, colon), "Content-Disposition")) continue;
      if (disposition) return base::Fail(ErrMultipartMalformed);
      disposition = ParseDisposition(line.substr(colon + 1));
      if (!disposition || disposition->type != "form-data") {
        return base::Fail(ErrMultipartMalformed);
      }
    }
    skip_ = !disposition || !disposition->name || disposition->name->empty();
    file_ = nullptr;
    text_ = nullptr;
    if (skip_) return {};
    if (disposition->filename) {
      // Growing the vector may move the earlier files, so a pointer into it is good only until the
      // next file part starts; file_ is set afresh for each part.
      MultipartFile& file = form_.files.emplace_back();
      file.field_ = *disposition->name;
      file.filename_ = *disposition->filename;
      file_ = &file;
    } else {
      // Adds a value even if no bytes follow, so an empty field is present as "" and a repeated
      // name keeps its values in order.
      text_ = &form_.values[*disposition->name].emplace_back();
    }
    return {};
  }

  base::Status Append(std::string_view bytes) {
    if (bytes.empty() || skip_) return {};
    if (text_ != nullptr) {
      memory_used_ += static_cast<int64_t>(bytes.size());
      // Text has no way to disk, so passing the limit fails the form.
      if (memory_used_ > limits_.max_memory_bytes) return base::Fail(ErrMultipartTooLarge);
      text_->append(bytes);
      return {};
    }
    MultipartFile& file = *file_;
    file.size_ += static_cast<int64_t>(bytes.size());
    if (file.spill_.valid()) return WriteAll(file.spill_.get(), bytes);
    if (memory_used_ + static_cast<int64_t>(bytes.size()) <= limits_.max_memory_bytes) {
      memory_used_ += static_cast<int64_t>(bytes.size());
      file.memory_.append(bytes);
      return {};
    }
    // Too big for memory: this file continues on disk.
    auto fd = AnonymousTempFile(TempDirectory(limits_));
    if (!fd) return base::Fail(fd.error());
    file.spill_ = *std::move(fd);
    // The bytes held so far must reach the file before the new ones. With a limit of 1000 and 900
    // bytes held, a chunk of 200 would make 1100: the 900 are written, their share is given back
    // for later parts, then the 200 are written.
    if (auto s = WriteAll(file.spill_.get(), file.memory_); !s) return s;
    memory_used_ -= static_cast<int64_t>(file.memory_.size());
    // Swapping with an empty string frees the buffer, which clear() may keep.
    std::string().swap(file.memory_);
    return WriteAll(file.spill_.get(), bytes);
  }

  void EndPart() {
    file_ = nullptr;
    text_ = nullptr;
    skip_ = false;
  }

  const std::string delimiter_;
  // A reference, so the caller's limits must outlive the parser.
  const MultipartLimits& limits_;
  std::string pending_;
  State state_ = State::kPreamble;
  base::Status status_;
  MultipartForm form_;
  MultipartFile* file_ = nullptr;
  std::string* text_ = nullptr;
  bool skip_ = false;
  size_t parts_ = 0;
  int64_t memory_used_ = 0;
};

base::Result<MultipartForm> ReadMultipartForm(const httpmsg::Request& req,
                                              const MultipartLimits& limits) {
  auto boundary = Boundary(req.headers.Get("Content-Type"));
  if (!boundary) return base::Fail(ErrMultipartType);
  MultipartParser parser(*std::move(boundary), limits);
  base::Status parsed;
  auto read = httpcore::ReadBodyChunks(req, limits.max_body_bytes, [&](std::string_view chunk) {
    // After a parse error the remaining chunks are read but not parsed. A read error or an
    // oversized body found later is reported in place of the parse error.
    if (parsed) parsed = parser.Feed(chunk);
  });
  if (!read) {
    if (read.error().Is(httpcore::ErrBodyTooLarge)) return base::Fail(ErrMultipartTooLarge);
    return base::Fail(read.error());
  }
  if (!parsed) return base::Fail(parsed.error());
  return parser.Finish();
}

}  // namespace skelmir::httpserver
