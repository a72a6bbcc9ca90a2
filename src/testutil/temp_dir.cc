/*
 * Makes a uniquely named directory with mkdtemp and deletes it with its content in the destructor.
 * created_ links the two: nothing is removed unless the constructor made the directory.
 */
#include "testutil/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace skelmir::testutil {

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir() {
  std::string base = ::testing::TempDir();
  if (base.empty() || base.back() != '/') base.push_back('/');
  std::string pattern = base + "skelmir-test-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so pattern holds the real name afterwards.
  created_ = ::mkdtemp(pattern.data()) != nullptr;
  if (!created_) ADD_FAILURE() << "mkdtemp failed under " << base;
  path_ = fs::path(pattern).lexically_normal().string();
}

ScopedTempDir::~ScopedTempDir() {
  if (!created_) return;
  std::error_code ec;
  // Directories a test made unreadable or read-only would stop the removal;
  // each one is opened up before the iterator descends into it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, which ends the loop, so a failure on one entry does not stop the walk.
    std::error_code entry_ec;
    // is_directory follows symbolic links; leaving links out keeps the permissions of directories
    // outside the tree unchanged.
    if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry_ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string ScopedTempDir::Path(std::string_view name) const {
  std::string p = path_;
  p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace skelmir::testutil
