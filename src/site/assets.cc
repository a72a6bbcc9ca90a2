#include "site/assets.h"

#include "base/crypto.h"
#include "base/json_writer.h"

#include <vector>

namespace skelmir::site {
namespace {

constexpr std::string_view kStylesheet = R"css(:root{--ink:#f6f0e2;--muted:#bfb8aa;--paper:#111715;--panel:#18221f;--line:#4f665e;--accent:#b5e3c5;--focus:#f7c873;color-scheme:dark}
*{box-sizing:border-box}
html{font-size:100%}
body{margin:0;background:var(--paper);color:var(--ink);font-family:system-ui,-apple-system,"Segoe UI",sans-serif;line-height:1.6}
a{color:var(--accent)}
:focus-visible{outline:0.2rem solid var(--focus);outline-offset:0.15rem}
.site-header,.site-footer,main{max-width:92rem;margin:0 auto;padding:1rem clamp(1rem,4vw,3rem)}
.site-header{display:flex;justify-content:space-between;align-items:center;border-bottom:1px solid var(--line)}
.site-header nav a{margin-left:1rem}
.wordmark{font-weight:700;text-decoration:none;color:var(--ink)}
.site-footer{border-top:1px solid var(--line);color:var(--muted)}
.skip-link{position:absolute;left:-999rem}
.skip-link:focus{left:1rem;top:1rem;background:var(--panel);padding:0.5rem}
.eyebrow{color:var(--accent);text-transform:uppercase;letter-spacing:0.08em;font-size:0.85rem}
.lede{color:var(--muted);font-size:1.15rem;max-width:48rem}
.hero{padding:3rem 0}
.button{display:inline-block;background:var(--ink);color:var(--paper);border:1px solid var(--ink);padding:0.5rem 1rem;border-radius:0.3rem;text-decoration:none;font:inherit;cursor:pointer}
.button.secondary{background:transparent;color:var(--ink)}
.form-error,.field-error{border:1px solid #ff9b8f;background:#301b1b;padding:0.5rem 1rem}
.table-scroll{overflow:auto}
.table-scroll table{min-width:40rem;border-collapse:collapse}
.table-scroll caption{font-weight:700;text-align:left}
.unit{color:var(--muted)}
.dashboard-panels{display:grid;grid-template-columns:repeat(12,1fr);gap:1rem}
.dashboard-widget,.widget-size-medium{grid-column:span 6}
.widget-size-small{grid-column:span 3}
.widget-size-wide{grid-column:span 9}
.widget-size-full,.dashboard-panels .empty-state{grid-column:1/-1}
.raw-widget{max-height:30rem;overflow:auto}
.query-stats{display:grid;grid-template-columns:repeat(4,1fr)}
.incident-card{border-left:0.3rem solid var(--line);background:var(--panel);padding:1rem}
.incident-card[data-state="firing"]{border-left-color:#ff9b8f}
@media (max-width:70rem){.widget-size-small{grid-column:span 6}}
@media (max-width:55rem){.dashboard-panels>*{grid-column:1/-1}.query-stats{grid-template-columns:repeat(2,1fr)}}
@media (prefers-reduced-motion:reduce){*{animation:none!important;transition:none!important}}
@media (forced-colors:active){.incident-card,.dashboard-widget{border:1px solid CanvasText}.chart-line,.chart-bar,.chart-point{stroke:CanvasText}}
@media print{body{background:#fff;color:#000}nav,.logout,.live-status,.button{display:none}}
)css";

constexpr std::string_view kScript = "'use strict';\n";

constexpr std::string_view kIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512" role="img" aria-labelledby="title desc"><title id="title">Dovrane Skelmir</title><desc id="desc">Three calm observation rings around one bright point.</desc><rect width="512" height="512" rx="96" fill="#111715"/><g fill="none" stroke="#b5e3c5" stroke-width="24"><circle cx="256" cy="256" r="168"/><ellipse cx="256" cy="256" rx="168" ry="72"/><ellipse cx="256" cy="256" rx="72" ry="168"/></g><circle cx="256" cy="256" r="28" fill="#f7c873"/></svg>
)svg";

constexpr std::string_view kPushMessage = "Dovrane Skelmir needs your attention.";

// Seven values are formatted into the worker, in order: shell cache name,
// push message, push icon, then the four shell entries.
constexpr std::string_view kWorkerTemplate = R"js('use strict';
const SHELL_CACHE = %s;
const PRIVATE_CACHE = "skelmir-private-v1";
const PUSH_MESSAGE = %s;
const PUSH_ICON = %s;
const SHELL = [%s, %s, %s, %s];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(SHELL_CACHE).then((cache) => cache.addAll(SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys().then((names) => Promise.all(names
    .filter((name) => name.startsWith('skelmir-shell-') && name !== SHELL_CACHE)
    .map((name) => caches.delete(name)))).then(() => self.clients.claim()));
});

async function privateCopy(request) {
  const cache = await caches.open(PRIVATE_CACHE);
  return cache.match(request);
}

async function navigate(request) {
  try {
    const response = await fetch(request);
    if (response.status < 500) return response;
    const saved = await privateCopy(request);
    return saved || response;
  } catch (error) {
    const saved = await privateCopy(request);
    if (saved) return saved;
    const offline = await caches.match('/offline/');
    if (offline) return offline;
    throw error;
  }
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  if (request.mode === 'navigate') {
    event.respondWith(navigate(request));
    return;
  }
  if (SHELL.includes(url.pathname)) {
    event.respondWith(caches.match(request).then((cached) => cached || fetch(request)));
  }
});

async function cacheInbox(data) {
  const source = new URL(String(data.source), self.location.origin);
  const target = new URL(String(data.target), self.location.origin);
  if (source.origin !== self.location.origin || target.origin !== self.location.origin) return false;
  if (source.pathname !== '/app/incidents/offline/' || target.pathname !== '/app/incidents/') return false;
  if (source.search !== target.search) return false;
  const keys = Array.from(source.searchParams.keys());
  if (keys.length !== 1 || keys[0] !== 'organization') return false;
  const response = await fetch(source.href, {credentials: 'include', cache: 'no-store'});
  const type = response.headers.get('Content-Type') || '';
  if (!response.ok || !type.startsWith('text/html')) return false;
  const cache = await caches.open(PRIVATE_CACHE);
  await cache.put(new Request(target.href, {method: 'GET'}), response);
  return true;
}

self.addEventListener('message', (event) => {
  const data = event.data;
  if (!data || typeof data !== 'object' || typeof data.type !== 'string') return;
  const port = event.ports && event.ports[0];
  const reply = (message) => { if (port) port.postMessage(message); };
  if (data.type === 'clear-private') {
    event.waitUntil(caches.delete(PRIVATE_CACHE).then(() => reply({ok: true})));
  } else if (data.type === 'cache-inbox') {
    event.waitUntil(cacheInbox(data).catch(() => false).then((ok) => reply({ok: ok})));
  }
});

self.addEventListener('push', (event) => {
  event.waitUntil(self.registration.showNotification(PUSH_MESSAGE, {
    icon: PUSH_ICON, badge: PUSH_ICON, tag: 'skelmir-attention', renotify: true, data: {url: '/app/'},
  }));
});

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  event.waitUntil(self.clients.matchAll({type: 'window', includeUncontrolled: true}).then((windows) => {
    const own = windows.find((w) => new URL(w.url).origin === self.location.origin);
    if (own) return own.navigate('/app/').then((w) => (w || own).focus());
    return self.clients.openWindow('/app/');
  }));
});
)js";

std::string Hex16(std::string_view bytes) {
  return base::Sha256Hex(bytes).substr(0, 16);
}

std::string Format(std::string_view tmpl, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's' && next < values.size()) {
      out += values[next++];
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

}  // namespace

std::string FingerprintedPath(std::string_view base, std::string_view extension,
                              std::string_view bytes) {
  return "/assets/" + std::string(base) + "-" + Hex16(bytes) + "." + std::string(extension);
}

const Paths& AssetPaths() {
  static const Paths paths{FingerprintedPath("site", "css", kStylesheet),
                           FingerprintedPath("site", "js", kScript),
                           FingerprintedPath("skelmir", "svg", kIcon)};
  return paths;
}

std::optional<AssetFile> Asset(std::string_view path) {
  const Paths& p = AssetPaths();
  if (path == p.style) return AssetFile{kStylesheet, "text/css; charset=utf-8"};
  if (path == p.script) return AssetFile{kScript, "text/javascript; charset=utf-8"};
  if (path == p.icon) return AssetFile{kIcon, "image/svg+xml"};
  return std::nullopt;
}

const std::string& WebManifest() {
  static const std::string manifest = [] {
    std::string out;
    base::JsonWriter w(out);
    w.BeginObject();
    w.StringMember("id", "/app/");
    w.StringMember("name", "Dovrane Skelmir");
    w.StringMember("short_name", "Skelmir");
    w.StringMember("description", "A self-hosted, organization-aware observability workshop.");
    w.StringMember("start_url", "/app/");
    w.StringMember("scope", "/");
    w.StringMember("display", "standalone");
    w.StringMember("background_color", "#111715");
    w.StringMember("theme_color", "#111715");
    w.Key("icons");
    w.BeginArray();
    w.BeginObject();
    w.StringMember("src", AssetPaths().icon);
    w.StringMember("sizes", "any");
    w.StringMember("type", "image/svg+xml");
    w.StringMember("purpose", "any maskable");
    w.EndObject();
    w.EndArray();
    w.EndObject();
    return out + "\n";
  }();
  return manifest;
}

const std::string& ServiceWorker() {
  static const std::string worker = [] {
    const Paths& p = AssetPaths();
    std::string all;
    all.append(kStylesheet).append(kScript).append(kIcon);
    std::string shell_cache = "skelmir-shell-" + Hex16(all);
    return Format(kWorkerTemplate,
                  {base::JsonQuote(shell_cache), base::JsonQuote(kPushMessage),
                   base::JsonQuote(p.icon), base::JsonQuote("/offline/"), base::JsonQuote(p.style),
                   base::JsonQuote(p.script), base::JsonQuote(p.icon)});
  }();
  return worker;
}

}  // namespace skelmir::site
