// Live updates through the TLS front when a person opens many pages of one
// organization in quick succession: every page holds a live-update stream,
// more streams than one organization may hold, and still the last page
// opened is told about a newly accepted batch.
import assert from 'node:assert/strict';
import { openBrowser, origin, patience, run, signIn } from './browser.mjs';
import { enroll, enrollmentFileFrom, sendBatch } from './source.mjs';

// run.sh's second enrollment token (source live-01).
const enrollmentFile = enrollmentFileFrom('SKELMIR_LIVE_ENROLLMENT_FILE');

// Sends one batch of logs and waits for its acceptance.
async function sendLogs(credential) {
  const now = new Date().toISOString();
  await sendBatch(credential, {
    version: 1, source_id: 'live-01', stream_id: 'live-streams', sequence: 1, observed_at: now, signal: 'logs',
    records: [{ timestamp: now, name: 'browser.live', severity: 'info', body: 'live update', attributes: {} }],
  });
}

// Opens `url` in a new tab of the signed-in context and waits until its
// live-update stream has answered; refused streams are collected.
async function openWithStream(context, url, refused) {
  const page = await context.newPage();
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/app/events' && r.status() !== 200) refused.push(`${r.status()} ${page.url()}`);
  });
  const stream = page.waitForResponse((r) => new URL(r.url()).pathname === '/app/events');
  await page.goto(url);
  const response = await stream;
  assert.equal(response.status(), 200, `live-update stream of ${url}`);
  return page;
}

await run({
  async theLastOfTenPagesReceivesRefresh() {
    const { browser, context, page, problems } = await openBrowser();
    try {
      const credential = await enroll(enrollmentFile);
      const organization = await signIn(page);
      const query = `?organization=${encodeURIComponent(organization)}`;
      // Ten tabs of one session, each with its own stream: more than an
      // organization's streams may number, so the session's newest pages
      // take the slots of its oldest.
      const paths = [
        `/app/${query}`, `/app/incidents/${query}`, `/app/explore/${query}`, `/app/${query}`,
        `/app/incidents/${query}`, `/app/explore/${query}`, `/app/${query}`, `/app/incidents/${query}`,
        `/app/explore/${query}`, `/app/${query}`,
      ];
      const refused = [];
      let last = null;
      for (const path of paths) last = await openWithStream(context, `${origin}${path}`, refused);

      // The last page is an overview: its live note appears when data
      // arrives.
      const note = last.locator('.live-status[data-events-url]');
      assert.equal(await note.isHidden(), true);
      await sendLogs(credential);
      await note.waitFor({ state: 'visible', timeout: patience });
      assert.deepEqual(refused, []);
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  },
});
