// The installable application: the offline page, the manifest and the
// service worker under the server's Content-Security-Policy.
import assert from 'node:assert/strict';
import { openBrowser, origin, run } from './browser.mjs';

await run({
  async offlinePageManifestAndWorker() {
    const { browser, page, problems } = await openBrowser();
    try {
      const response = await page.goto(`${origin}/offline/`);
      assert.equal(response.status(), 200);
      assert.ok(response.headers()['content-security-policy'], 'the page carries a CSP');
      assert.equal(await page.title(), 'Offline — Dovrane Skelmir');
      // The stylesheet loaded and applies (the page colour of the theme).
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(background, 'rgb(17, 23, 21)');

      const manifestHref = await page.getAttribute('link[rel="manifest"]', 'href');
      assert.equal(manifestHref, '/manifest.webmanifest');
      const manifest = await page.evaluate(async (href) => {
        const r = await fetch(href);
        return { type: r.headers.get('content-type'), body: await r.json() };
      }, manifestHref);
      assert.equal(manifest.type, 'application/manifest+json');
      assert.equal(manifest.body.start_url, '/app/');
      assert.match(manifest.body.icons[0].src, /^\/assets\/skelmir-[0-9a-f]{16}\.svg$/);

      const scope = await page.evaluate(async () => {
        const registration = await navigator.serviceWorker.register('/service-worker.js', { scope: '/' });
        await navigator.serviceWorker.ready;
        return registration.scope;
      });
      assert.equal(scope, `${origin}/`);
      // Installing filled the shell cache with the offline page and assets.
      const cached = await page.evaluate(async () => {
        const names = await caches.keys();
        const shell = names.find((n) => n.startsWith('skelmir-shell-'));
        const cache = await caches.open(shell);
        return { names, entries: (await cache.keys()).map((r) => new URL(r.url).pathname) };
      });
      assert.equal(cached.names.filter((n) => /^skelmir-shell-[0-9a-f]{16}$/.test(n)).length, 1);
      assert.ok(cached.entries.includes('/offline/'), cached.entries.join(' '));
      assert.equal(cached.entries.length, 4);
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  },
});
