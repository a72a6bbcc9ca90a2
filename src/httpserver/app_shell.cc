// The installable application: web manifest, service worker, the offline
// page the worker shows when the server cannot be reached, and the
// fingerprinted static files they name.
#include "httpcore/router.h"
#include "httpserver/responses.h"
#include "httpserver/server.h"
#include "site/assets.h"
#include "site/components.h"

namespace skelmir::httpserver {

void Server::RenderHTML(httpmsg::Response& res, int status, std::string page) {
  res.status = status;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.headers.Set("Content-Length", std::to_string(page.size()));
  res.body = std::move(page);
}

void Server::WebManifest(const httpmsg::Request&, httpmsg::Response& res) {
  ServeFixedBody(res, site::WebManifest(), "application/manifest+json");
}

void Server::ServiceWorker(const httpmsg::Request&, httpmsg::Response& res) {
  res.headers.Set("Cache-Control", "no-cache");
  res.headers.Set("Service-Worker-Allowed", "/");
  ServeFixedBody(res, site::ServiceWorker(), "text/javascript; charset=utf-8");
}

void Server::OfflineShell(const httpmsg::Request&, httpmsg::Response& res) {
  const site::Paths& assets = site::AssetPaths();
  std::string page = "\n<!doctype html><html lang=\"en\"><head>";
  page += site::Head("Offline — Dovrane Skelmir", "Skelmir is temporarily unreachable.",
                     options_.public_origin + "/offline/", assets.style, assets.script,
                     assets.icon);
  page += "</head><body><a class=\"skip-link\" href=\"#main\">Skip to content</a>";
  page += site::SignedOutSiteHeader();
  page +=
      "<main id=\"main\"><section class=\"hero\"><p class=\"eyebrow\">Offline</p>"
      "<h1>The evidence is still safe.</h1><p class=\"lede\">Skelmir cannot reach the server "
      "right now. A previously saved incident inbox remains available from its usual address; "
      "otherwise, reconnect before viewing private organization data.</p><p><a class=\"button "
      "secondary\" href=\"/app/\">Try Skelmir again</a></p></section></main>";
  page += site::SiteFooter();
  page += "</body></html>\n";
  RenderHTML(res, 200, std::move(page));
}

void Server::ServeAsset(const httpmsg::Request& req, httpmsg::Response& res) {
  auto asset = site::Asset(httpcore::DecodePath(httpcore::EscapedPath(req.target)));
  if (!asset) return httpmsg::PlainError(res, 404, "404 page not found");
  res.headers.Set("Cache-Control", "public, max-age=31536000, immutable");
  ServeFixedBody(res, asset->bytes, asset->content_type);
}

}  // namespace skelmir::httpserver
