// The service worker: registration, the offline inbox control and clearing
// private copies at sign-out.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {loadPage} from './harness.mjs';

const INBOX = `
  <main data-open-incident-count="2">
    <button type="button" disabled data-cache-inbox
      data-offline-source="/app/incidents/offline/?organization=o1"
      data-offline-target="/app/incidents/?organization=o1">Save this inbox for offline use</button>
    <p data-cache-status role="status">Offline saving requires service-worker support.</p>
  </main>`;

const SIGN_OUT = `
  <form method="post" action="/logout/" class="logout">
    <input type="hidden" name="csrf_token" value="t"><button>Sign out</button>
  </form>
  <form method="post" action="/app/saved-queries/"><button>Save</button></form>`;

describe('offline inbox', () => {
  test('the worker is registered at the root scope and enables the control', async () => {
    const page = loadPage({html: INBOX});
    await page.clock.advance(0);
    assert.deepEqual(JSON.parse(JSON.stringify(page.calls.register)), {url: '/service-worker.js', init: {scope: '/'}});
    assert.equal(page.$('[data-cache-inbox]').disabled, false);
    assert.equal(page.$('[data-cache-status]').textContent,
      'No private incident copy has been saved by this control yet.');
  });

  test('without service workers the control stays disabled', async () => {
    const page = loadPage({html: INBOX, worker: 'unsupported'});
    await page.clock.advance(0);
    assert.equal(page.$('[data-cache-inbox]').disabled, true);
    assert.equal(page.$('[data-cache-status]').textContent, 'Offline saving is unavailable in this browser.');
  });

  test('saving reports the outcome of the worker reply', async (t) => {
    const cases = [
      ['ok', 0, 'This incident inbox is available offline on this browser.'],
      ['refuse', 0, 'The offline incident snapshot could not be saved.'],
      ['none', 0, 'The offline incident snapshot could not be saved.'],
      ['silent', 5000, 'The offline incident snapshot could not be saved.'],
    ];
    for (const [worker, wait, sentence] of cases) {
      await t.test(`worker ${worker}`, async () => {
        const page = loadPage({html: INBOX, worker});
        await page.clock.advance(0);
        const button = page.$('[data-cache-inbox]');
        const status = page.$('[data-cache-status]');
        button.click();
        assert.equal(button.disabled, true);
        assert.equal(status.textContent, 'Saving a private, read-only incident snapshot…');
        if (wait > 0) {
          await page.clock.advance(wait - 1);
          assert.equal(status.textContent, 'Saving a private, read-only incident snapshot…',
            'a silent worker is given five seconds');
          assert.equal(button.disabled, true);
        }
        await page.clock.advance(1);
        assert.equal(status.textContent, sentence);
        assert.equal(button.disabled, false);
        if (worker !== 'none') {
          assert.deepEqual(page.calls.workerMessages, [{
            type: 'cache-inbox',
            source: '/app/incidents/offline/?organization=o1',
            target: '/app/incidents/?organization=o1',
          }]);
        }
      });
    }
  });
});

describe('sign-out', () => {
  test('the first submit clears private copies, then the form submits once', async (t) => {
    for (const worker of ['ok', 'refuse', 'silent', 'unsupported']) {
      await t.test(`worker ${worker}`, async () => {
        const page = loadPage({html: SIGN_OUT, worker});
        const form = page.$('form');
        form.requestSubmit();
        assert.equal(form.submitted, undefined, 'held back until the worker answers');
        await page.clock.advance(5000);
        assert.equal(form.getAttribute('data-private-cache-cleared'), 'true');
        assert.equal(form.submitted, 1);
        if (worker !== 'unsupported') assert.deepEqual(page.calls.workerMessages, [{type: 'clear-private'}]);
        form.requestSubmit();
        assert.equal(form.submitted, 2, 'a marked form submits normally');
        assert.equal(page.calls.workerMessages.length, worker === 'unsupported' ? 0 : 1);
      });
    }
  });

  test('other forms submit untouched', () => {
    const page = loadPage({html: SIGN_OUT});
    const other = page.document.querySelectorAll('form')[1];
    other.requestSubmit();
    assert.equal(other.submitted, 1);
  });
});
