/*
 * Fetches the manifest, the service worker, the offline page and the static files in one test and
 * checks bodies and caching headers. Asset names are taken from site::AssetPaths, so a new
 * fingerprint needs no edit here. HEAD requests are compared with the matching GET: same length,
 * no body.
 */
#include <gtest/gtest.h>

#include "httpserver/httpserver_testutil.h"
#include "site/assets.h"

namespace skelmir::httpserver {
namespace {

using testing::ServerTest;

TEST_F(ServerTest, InstallableApplicationDocuments) {
  const site::Paths& assets = site::AssetPaths();
  // Compared byte for byte, so member order and the final newline count. Only the icon path
  // varies.
  std::string manifest =
      "{\"id\":\"/app/\",\"name\":\"Dovrane Skelmir\",\"short_name\":\"Skelmir\",\"description\":"
      "\"A self-hosted, organization-aware observability workshop.\",\"start_url\":\"/app/\","
      "\"scope\":\"/\",\"display\":\"standalone\",\"background_color\":\"#111715\","
      "\"theme_color\":\"#111715\",\"icons\":[{\"src\":\"" + assets.icon +
      "\",\"sizes\":\"any\",\"type\":\"image/svg+xml\",\"purpose\":\"any maskable\"}]}\n";
  auto get = Do({"GET", "/manifest.webmanifest", {}, ""});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, manifest);
  EXPECT_EQ(get.headers.Get("Content-Type"), "application/manifest+json");
  // The manifest handler sets no Cache-Control itself; this pins the value a response carries in
  // that case.
  EXPECT_EQ(get.headers.Get("Cache-Control"), "no-store");
  auto head = Do({"HEAD", "/manifest.webmanifest", {}, ""});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(manifest.size()));
  EXPECT_EQ(head.body, "");

  auto worker = Do({"GET", "/service-worker.js", {}, ""});
  EXPECT_EQ(worker.status, 200);
  EXPECT_EQ(worker.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(worker.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(worker.headers.Get("Service-Worker-Allowed"), "/");
  EXPECT_EQ(worker.body, site::ServiceWorker());
  // The worker's list has to name the current fingerprinted paths. With an outdated name it would
  // ask for a file that now answers 404, and the offline page would lack its style, script or
  // icon.
  EXPECT_NE(worker.body.find("const SHELL = [\"/offline/\", \"" + assets.style + "\", \"" +
                             assets.script + "\", \"" + assets.icon + "\"];"),
            std::string::npos);
  // Pins the cache name: data stored in a browser under one name is not found under another.
  EXPECT_NE(worker.body.find("const PRIVATE_CACHE = \"skelmir-private-v1\";"), std::string::npos);

  auto offline = Do({"GET", "/offline/", {}, ""});
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(offline.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(offline.headers.Get("Content-Length"), std::to_string(offline.body.size()));
  EXPECT_TRUE(offline.body.starts_with("<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">"));
  // The origin comes from the configured public_origin, not from the request.
  EXPECT_NE(offline.body.find("<link rel=\"canonical\" href=\"https://observe.example.com/offline/\">"),
            std::string::npos);
  EXPECT_NE(offline.body.find("<title>Offline — Dovrane Skelmir</title>"), std::string::npos);
  EXPECT_TRUE(offline.body.ends_with("</footer>\n</body>\n</html>\n"));
  auto offline_head = Do({"HEAD", "/offline/", {}, ""});
  EXPECT_EQ(offline_head.headers.Get("Content-Length"), std::to_string(offline.body.size()));
  // The path without its final slash redirects, while anything below "/offline/" is not found, so
  // the route matches that one page and not a subtree.
  EXPECT_EQ(Do({"GET", "/offline", {}, ""}).status, 301);
  EXPECT_EQ(Do({"GET", "/offline/x", {}, ""}).status, 404);

  // Each file is compared with the embedded asset of the same path. The slash added at the end
  // must give 404, which shows that the path is matched whole.
  for (const std::string& path : {assets.style, assets.script, assets.icon}) {
    auto get_asset = Do({"GET", path, {}, ""});
    EXPECT_EQ(get_asset.status, 200) << path;
    EXPECT_EQ(get_asset.headers.Get("Cache-Control"), "public, max-age=31536000, immutable") << path;
    EXPECT_EQ(get_asset.body, site::Asset(path)->bytes) << path;
    EXPECT_EQ(get_asset.headers.Get("Content-Type"), site::Asset(path)->content_type) << path;
    auto head_asset = Do({"HEAD", path, {}, ""});
    EXPECT_EQ(head_asset.status, 200) << path;
    EXPECT_EQ(head_asset.headers.Get("Content-Length"), std::to_string(get_asset.body.size())) << path;
    EXPECT_EQ(head_asset.body, "") << path;
    EXPECT_EQ(Do({"GET", path + "/", {}, ""}).status, 404) << path;
  }
  // A well-formed name with a fingerprint that no file has. The 404 must carry no-store, or a
  // cache could go on answering with the miss.
  auto stale = Do({"GET", "/assets/skelmir-0000000000000000.svg", {}, ""});
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(stale.headers.Get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace skelmir::httpserver
