// The offline incident inbox: a deliberately saved snapshot is shown while
// the network is cut, and signing out clears it from the browser.
import assert from 'node:assert/strict';
import { openBrowser, origin, run, signIn } from './browser.mjs';

async function privateEntries(page) {
  return page.evaluate(async () => {
    if (!(await caches.has('skelmir-private-v1'))) return [];
    const cache = await caches.open('skelmir-private-v1');
    return (await cache.keys()).map((r) => new URL(r.url).pathname + new URL(r.url).search);
  });
}

await run({
  async savedInboxWhileOfflineAndClearedAtSignOut() {
    const { browser, context, page, problems } = await openBrowser();
    try {
      const organization = await signIn(page);
      const query = `?organization=${encodeURIComponent(organization)}`;
      const inbox = `${origin}/app/incidents/${query}`;

      await page.goto(inbox);
      assert.equal(await page.title(), 'Incident inbox — Dovrane Skelmir');
      // The script enables the control once the worker is registered; the
      // worker claims the page so that it answers its navigations.
      await page.waitForFunction(() => !document.querySelector('[data-cache-inbox]').disabled);
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
      await page.click('[data-cache-inbox]');
      await page.waitForFunction(
        () => document.querySelector('[data-cache-status]').textContent ===
          'This incident inbox is available offline on this browser.');
      assert.deepEqual(await privateEntries(page), [`/app/incidents/${query}`]);
      assert.deepEqual(problems, []);

      // With the network cut, the inbox address shows the saved snapshot.
      await context.setOffline(true);
      await page.goto(inbox);
      assert.equal(await page.title(), 'Saved incident inbox — Dovrane Skelmir');
      assert.equal(await page.locator('form').count(), 0);
      assert.match(await page.textContent('main'), /Response actions are intentionally unavailable offline\./);
      await context.setOffline(false);

      // Signing out from the overview clears the private copy: offline, the
      // inbox address now falls back to the offline page.
      await page.goto(`${origin}/app/${query}`);
      await Promise.all([
        page.waitForURL((url) => url.pathname !== '/app/'),
        page.click('form[action="/logout/"] button'),
      ]);
      assert.deepEqual(await privateEntries(page), []);
      await context.setOffline(true);
      await page.goto(inbox);
      assert.equal(await page.title(), 'Offline — Dovrane Skelmir');
      await context.setOffline(false);
    } finally {
      await browser.close();
    }
  },
});
