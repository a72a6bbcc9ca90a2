// A private temporary directory for tests, removed with its content when the
// object goes out of scope.
#ifndef SKELMIR_BASE_TEMP_DIR_TESTUTIL_H_
#define SKELMIR_BASE_TEMP_DIR_TESTUTIL_H_

#include <string>
#include <string_view>

namespace skelmir::base {

class ScopedTempDir {
 public:
  // Creates a fresh directory (mode 0700) under testing::TempDir().
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace skelmir::base

#endif  // SKELMIR_BASE_TEMP_DIR_TESTUTIL_H_
