// A private temporary directory for tests, removed with its content when the
// object goes out of scope.
//
//   testutil::ScopedTempDir dir;
//   WriteSomething(dir.Path("data.sqlite"));
//
// The removal first gives the owner full access to every directory below, so
// a test may leave directories unreadable or read-only behind it. Not
// thread-safe; one object per test.
#ifndef SKELMIR_TESTUTIL_TEMP_DIR_H_
#define SKELMIR_TESTUTIL_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace skelmir::testutil {

class ScopedTempDir {
 public:
  // Creates a fresh directory (mode 0700) under ::testing::TempDir(); fails
  // the current test if that is impossible.
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
  bool created_ = false;
};

}  // namespace skelmir::testutil

#endif  // SKELMIR_TESTUTIL_TEMP_DIR_H_
