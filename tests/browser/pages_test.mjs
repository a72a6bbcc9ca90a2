// The everyday pages in Chromium under the server's Content-Security-Policy:
// signing in through the login form, the overview with its live stream,
// Explore with a query run through the editor, the incident inbox, the
// dashboards index and the new-dashboard form, whose slug preview the page
// script keeps. No page logs an error, breaks the policy or fails a load.
import assert from 'node:assert/strict';
import { openBrowser, origin, run, signIn } from './browser.mjs';

// Loads a page and waits for its event stream to answer, which shows that
// the script connected under the policy.
async function gotoWithStream(page, url) {
  const stream = page.waitForResponse((r) => new URL(r.url()).pathname === '/app/events');
  await page.goto(url);
  const response = await stream;
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-type'], /^text\/event-stream/);
}

await run({
  async pagesRunWithoutErrorsUnderThePolicy() {
    const { browser, page, problems } = await openBrowser();
    try {
      const organization = await signIn(page);
      const query = `?organization=${encodeURIComponent(organization)}`;

      // The overview: its live note stays hidden until data arrives.
      await gotoWithStream(page, `${origin}/app/${query}`);
      assert.equal(await page.isHidden('.live-status[data-events-url]'), true);

      // Explore: a query through the editor, answered on the same page.
      await gotoWithStream(page, `${origin}/app/explore/${query}`);
      await page.fill('#explore-query', 'logs | window 1h | limit 20');
      await Promise.all([
        page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/app/explore/'),
        page.click('form.query-workbench button[type="submit"]'),
      ]);
      await page.waitForLoadState('load');
      assert.equal(await page.locator('#results-title').count(), 1, await page.textContent('main'));

      // The inbox: the offline control is enabled once the worker registers.
      await page.goto(`${origin}/app/incidents/${query}`);
      await page.waitForFunction(() => !document.querySelector('[data-cache-inbox]').disabled);
      assert.equal(await page.textContent('[data-cache-status]'),
        'No private incident copy has been saved by this control yet.');

      // Dashboards: the index, then the slug preview of a new dashboard.
      await page.goto(`${origin}/app/dashboards/${query}`);
      await page.goto(`${origin}/app/dashboards/new/${query}`);
      await page.fill('#dashboard-name', 'Production: API / Edge');
      assert.equal(await page.textContent('[data-slug-preview]'), 'production-api-edge');
      await page.fill('#dashboard-name', '9 lives');
      assert.equal(await page.textContent('[data-slug-preview]'), 'dashboard');
      // A typed slug wins, and the browser checks it against the field's pattern.
      await page.click('details summary');
      const mismatch = () => page.$eval('#dashboard-slug', (input) => input.validity.patternMismatch);
      await page.fill('#dashboard-slug', 'Bad Slug');
      assert.equal(await page.textContent('[data-slug-preview]'), 'Bad Slug');
      assert.equal(await mismatch(), true);
      await page.fill('#dashboard-slug', 'edge-2');
      assert.equal(await mismatch(), false);

      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  },
});
