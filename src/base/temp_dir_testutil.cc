/*
 * Gives a test a directory of its own and deletes it afterwards, read-only subdirectories
 * included; the object keeps the path and builds file names from it.
 */
#include "base/temp_dir_testutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace skelmir::base {

ScopedTempDir::ScopedTempDir() {
  std::string base = testing::TempDir();
  if (base.empty() || base.back() != '/') base.push_back('/');
  std::string templ = base + "skelmir-test-XXXXXX";
  // mkdtemp replaces the X characters in templ's own buffer, so templ then holds the real name.
  char* made = ::mkdtemp(templ.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed under " << base;
  path_ = templ;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // Make everything removable again (tests may leave read-only directories).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped, since permissions would change their target. Adding the rights here lets
    // the following increment enter the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ScopedTempDir::Path(std::string_view name) const {
  std::string p = path_;
  p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace skelmir::base
