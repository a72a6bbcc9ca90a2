// A private temporary directory for a test, removed with everything in it.
#ifndef SKELMIR_IDENTITY_TEMP_DIR_TESTUTIL_H_
#define SKELMIR_IDENTITY_TEMP_DIR_TESTUTIL_H_

#include <string>

namespace skelmir::identity {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace skelmir::identity

#endif  // SKELMIR_IDENTITY_TEMP_DIR_TESTUTIL_H_
