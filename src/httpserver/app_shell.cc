// The installable application: web manifest, service worker, the offline
// page the worker shows when the server cannot be reached, and the
// fingerprinted static files they name.
#include "httpcore/router.h"
#include "httpserver/page.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "site/assets.h"
#include "site/components.h"

namespace skelmir::httpserver {

void Server::WebManifest(const httpmsg::Request&, httpmsg::Response& res) {
  ServeFixedBody(res, site::WebManifest(), "application/manifest+json");
}

void Server::ServiceWorker(const httpmsg::Request&, httpmsg::Response& res) {
  // no-cache lets a browser store the script but makes it ask the server before each reuse, so a
  // changed worker is noticed.
  res.headers.Set("Cache-Control", "no-cache");
  // Permits the worker to control pages anywhere under "/".
  res.headers.Set("Service-Worker-Allowed", "/");
  ServeFixedBody(res, site::ServiceWorker(), "text/javascript; charset=utf-8");
}

void Server::OfflineShell(const httpmsg::Request& req, httpmsg::Response& res) {
  const site::Paths& paths = site::AssetPaths();
  site::HeadView head{"Offline — Dovrane Skelmir", "Skelmir is temporarily unreachable.",
                      options_.public_origin + "/offline/",
                      {paths.style, paths.script, paths.icon}};
  // The lambda captures nothing, so it stays valid after it is moved into the page. Its text is
  // fixed and holds no user or organization data, which matters because the worker lists this page
  // among the files it stores.
  tamsel::ComponentFunc content([](const base::Context& ctx, tamsel::Writer& w) {
    return tamsel::Markup(ctx, w)
        .Raw("<section class=\"hero\"><p class=\"eyebrow\">Offline</p>\n"
             "<h1>The evidence is still safe.</h1>\n<p class=\"lede\">Skelmir cannot reach the "
             "server right now. A previously saved incident inbox remains available from its "
             "usual address; otherwise, reconnect before viewing private organization data.</p>\n"
             "<p><a class=\"button secondary\" href=\"/app/\">Try Skelmir again</a></p>"
             "</section>\n")
        .Done();
  });
  RenderHTML(req, res, 200, site::Page(head, false, "", "", std::move(content)));
}

void Server::ServeAsset(const httpmsg::Request& req, httpmsg::Response& res) {
  auto asset = site::Asset(httpcore::DecodePath(httpcore::EscapedPath(req.target)));
  // Returns before the header below is set, so a miss is not marked as cacheable for a year.
  if (!asset) return httpmsg::PlainError(res, 404, "404 page not found");
  // 31536000 seconds are 365 days. Such a long life works because the names are fingerprinted:
  // changed content is asked for under a new path.
  res.headers.Set("Cache-Control", "public, max-age=31536000, immutable");
  ServeFixedBody(res, asset->bytes, asset->content_type);
}

}  // namespace skelmir::httpserver
