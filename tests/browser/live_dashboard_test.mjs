// A starter dashboard in Chromium: installed from the dashboards index, its
// charts drawn from ingested edge requests, and its widget section replaced
// by the page script when the live stream reports a newly accepted batch;
// then its widget builder, whose sections the page script keeps.
import assert from 'node:assert/strict';
import { openBrowser, origin, patience, run, signIn } from './browser.mjs';
import { enroll, enrollmentFileFrom, sendBatch } from './source.mjs';

// run.sh's enrollment token (source edge-01).
const enrollmentFile = enrollmentFileFrom('SKELMIR_ENROLLMENT_FILE');

let batches = 0;
// Sends one batch of edge request logs and waits for its acceptance.
async function sendEdgeRequests(credential, count) {
  const now = new Date().toISOString();
  const records = Array.from({ length: count }, (_, i) => ({
    timestamp: now,
    name: 'caddy.http.request',
    severity: 'info',
    body: `GET /items/${i}`,
    attributes: { status: i % 5 === 0 ? '500' : '200', duration: String(0.01 * (i + 1)), 'http.response_bytes': '512' },
  }));
  batches++;
  await sendBatch(credential, {
    version: 1, source_id: 'edge-01', stream_id: `browser-${batches}`, sequence: 1,
    observed_at: now, signal: 'logs', records,
  });
}

await run({
  async starterChartsRefreshWhenABatchArrives() {
    const { browser, page, problems } = await openBrowser();
    try {
      const credential = await enroll(enrollmentFile);
      await sendEdgeRequests(credential, 20);
      const organization = await signIn(page);
      const query = `?organization=${encodeURIComponent(organization)}`;

      await page.goto(`${origin}/app/dashboards/${query}`);
      const install = page.locator('form[action="/app/dashboard-starters/edge-traffic/"] button[type="submit"]');
      await Promise.all([page.waitForURL(/\/app\/dashboards\/edge-traffic\/\?organization=/), install.click()]);

      // Projection runs beside ingestion: reload until the first batch shows.
      const charted = '#dashboard-panels [data-widget-id] svg';
      for (const until = Date.now() + patience; Date.now() < until && (await page.locator(charted).count()) === 0;) {
        await page.waitForTimeout(200);
        await page.reload();
      }
      assert.equal(await page.locator('#dashboard-panels [data-widget-id]').count(), 3);
      assert.ok(await page.locator(charted).count() > 0, await page.textContent('#dashboard-panels'));
      const status = page.locator('.live-status[data-refresh-target="dashboard-panels"]');
      assert.equal(await status.isHidden(), true);

      // Once the stream follows the widgets in view (the script settles 250 ms
      // after visibility changes), a new batch refreshes the section in place.
      const answered = new Set();
      page.on('response', (r) => {
        if (new URL(r.url()).pathname === '/app/events' && r.status() === 200) answered.add(r.url());
      });
      await page.reload();
      await page.waitForTimeout(500);
      for (const until = Date.now() + patience; Date.now() < until;) {
        const current = new URL(await status.getAttribute('data-events-url'), origin).href;
        if (answered.has(current)) break;
        await page.waitForTimeout(100);
      }
      assert.ok(answered.has(new URL(await status.getAttribute('data-events-url'), origin).href),
        'the stream of the current events URL is open');
      await page.evaluate(() => { document.getElementById('dashboard-panels').dataset.before = 'yes'; });
      const fragment = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/panels-fragment'));
      await sendEdgeRequests(credential, 5);
      assert.equal((await fragment).status(), 200);
      await page.waitForFunction(() =>
        document.querySelector('.live-status[data-refresh-target]').textContent ===
          'Dashboard updated with newly arrived matching data.');
      assert.equal(await status.isHidden(), false);
      const region = page.locator('#dashboard-panels');
      assert.equal(await region.getAttribute('data-before'), null, 'the section was replaced');
      assert.equal(await region.getAttribute('aria-busy'), null);
      assert.equal(await page.locator('#dashboard-panels [data-widget-id]').count(), 3);
      assert.ok(await page.locator(charted).count() > 0);

      // The widget builder of the same dashboard: one query section at a
      // time, and a time series in guided mode gets a summary and a bucket.
      await page.goto(`${origin}/app/dashboards/edge-traffic/widgets/new/${query}`);
      const visibleSections = () => page.$$eval('[data-widget-builder] [data-guided-query], ' +
        '[data-widget-builder] [data-typed-query], [data-widget-builder] [data-shared-query]',
      (sections) => sections.filter((s) => !s.hidden).map((s) => Object.keys(s.dataset)[0]));
      assert.deepEqual(await visibleSections(), ['guidedQuery']);
      await page.selectOption('[data-query-mode]', 'typed');
      assert.deepEqual(await visibleSections(), ['typedQuery']);
      await page.selectOption('[data-query-mode]', 'guided');
      await page.selectOption('#widget-aggregate', 'none');
      await page.selectOption('#widget-bucket', '');
      await page.check('input[name="visualization"][value="line"]');
      assert.equal(await page.inputValue('#widget-aggregate'), 'count');
      assert.equal(await page.inputValue('#widget-bucket'), '5m');
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  },
});
