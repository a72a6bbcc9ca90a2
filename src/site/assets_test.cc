/*
 * Checks the fingerprinted paths against separately computed SHA-256 digests, looks the files up
 * again through those paths, and searches the generated worker script for the values filled into
 * it.
 */
#include "site/assets.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/crypto.h"

namespace skelmir::site {
namespace {

TEST(AssetsTest, PathsCarryTheContentFingerprint) {
  EXPECT_EQ(FingerprintedPath("site", "css", "a{}"),
            "/assets/site-" + base::Sha256Hex("a{}").substr(0, 16) + ".css");
  EXPECT_NE(FingerprintedPath("site", "css", "a{}"), FingerprintedPath("site", "css", "a{ }"));
  const Paths& p = AssetPaths();
  for (const std::string& path : {p.style, p.script, p.icon}) {
    EXPECT_TRUE(std::regex_match(path, std::regex("/assets/(site|skelmir)-[0-9a-f]{16}\\.(css|js|svg)")))
        << path;
    ASSERT_TRUE(Asset(path).has_value()) << path;
    // Takes the path apart and rebuilds it from the served bytes. "/assets/" is 8 characters long,
    // so in "/assets/site-….css" the first hyphen, at index 12, leaves the 4 characters "site".
    EXPECT_EQ(FingerprintedPath(path.substr(8, path.find('-') - 8), path.substr(path.rfind('.') + 1),
                                Asset(path)->bytes),
              path);
    EXPECT_FALSE(Asset(path + "/").has_value());
  }
  EXPECT_EQ(Asset(p.icon)->content_type, "image/svg+xml");
  EXPECT_FALSE(Asset("/assets/site.css").has_value());
}

TEST(AssetsTest, WorkerNamesTheShellCacheOfAllThreeFiles) {
  const Paths& p = AssetPaths();
  // The order must be the one ServiceWorker hashes: style, script, icon.
  std::string all = std::string(Asset(p.style)->bytes) + std::string(Asset(p.script)->bytes) +
                    std::string(Asset(p.icon)->bytes);
  EXPECT_NE(ServiceWorker().find("const SHELL_CACHE = \"skelmir-shell-" +
                                 base::Sha256Hex(all).substr(0, 16) + "\";"),
            std::string::npos);
  EXPECT_NE(ServiceWorker().find("const PUSH_MESSAGE = \"Dovrane Skelmir needs your attention.\";"),
            std::string::npos);
  // A remaining "%s" would mean the template has more slots than ServiceWorker supplies values.
  EXPECT_EQ(ServiceWorker().find("%s"), std::string::npos);
}

}  // namespace
}  // namespace skelmir::site
