// Live refresh: the event stream, the debounced region refresh and the
// widgets the stream follows.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {deferred, htmlResponse, loadPage} from './harness.mjs';

const EVENTS = '/app/events?organization=o1&window=1h&view=dashboard.ops&widgets=w1%2Cw2%2Cw3';

function dashboardPage() {
  return `
    <p class="live-status" data-events-url="${EVENTS}" data-refresh-target="dashboard-panels" role="status" hidden>New matching data is available.</p>
    <section id="dashboard-panels" data-live-region data-refresh-url="/app/dashboards/ops/panels-fragment?organization=o1">
      <article data-widget-id="w1">one</article>
      <article data-widget-id="w2">two</article>
      <article data-widget-id="w3">three</article>
    </section>`;
}

function fragment(label) {
  return `<section id="dashboard-panels" data-refresh-url="/app/dashboards/ops/panels-fragment?organization=o1">
    <article data-widget-id="w1">${label}</article><article data-widget-id="w2">b</article></section>`;
}

describe('live refresh of a dashboard region', () => {
  test('two refresh events within 750 ms fetch once, and the region is replaced', async () => {
    const page = loadPage({html: dashboardPage(), fetch: () => htmlResponse(200, fragment('fresh'))});
    assert.equal(page.openStreams().length, 1);
    assert.equal(page.streams[0].url, EVENTS);
    const stream = page.streams[0];

    stream.emit('refresh');
    await page.clock.advance(500);
    stream.emit('refresh');
    await page.clock.advance(749);
    assert.equal(page.calls.fetch.length, 0, 'the timer restarts on every event');
    await page.clock.advance(1);
    assert.equal(page.calls.fetch.length, 1);
    assert.deepEqual(page.calls.fetch[0], {
      url: '/app/dashboards/ops/panels-fragment?organization=o1',
      init: {credentials: 'same-origin', cache: 'no-store'},
    });
    const region = page.$('#dashboard-panels');
    assert.equal(region.querySelector('[data-widget-id="w1"]').textContent, 'fresh');
    assert.equal(region.hasAttribute('aria-busy'), false);
    const status = page.$('.live-status');
    assert.equal(status.hidden, false);
    assert.equal(status.textContent, 'Dashboard updated with newly arrived matching data.');
    await page.clock.advance(5000);
    assert.equal(page.calls.fetch.length, 1);
  });

  test('an event during a running fetch causes exactly one more fetch after it', async () => {
    const answers = [deferred(), deferred()];
    const page = loadPage({html: dashboardPage(), fetch: () => answers[page.calls.fetch.length - 1].promise});
    const stream = page.streams[0];
    stream.emit('refresh');
    await page.clock.advance(750);
    assert.equal(page.calls.fetch.length, 1);
    assert.equal(page.$('#dashboard-panels').getAttribute('aria-busy'), 'true');
    assert.equal(page.$('.live-status').textContent,
      'Refreshing this dashboard with newly arrived matching data…');

    stream.emit('refresh');
    await page.clock.advance(750);
    stream.emit('refresh');
    await page.clock.advance(750);
    assert.equal(page.calls.fetch.length, 1, 'no second fetch while one runs');

    answers[0].resolve(htmlResponse(200, fragment('first')));
    await page.clock.advance(0);
    assert.equal(page.calls.fetch.length, 2);
    answers[1].resolve(htmlResponse(200, fragment('second')));
    await page.clock.advance(2000);
    assert.equal(page.calls.fetch.length, 2);
    assert.equal(page.$('[data-widget-id="w1"]').textContent, 'second');
  });

  test('failures keep the old region and say so', async (t) => {
    const cases = [
      ['failure status', () => htmlResponse(500, fragment('x'))],
      ['answer without the region', () => htmlResponse(200, '<p>signed out</p>')],
      ['network failure', () => Promise.reject(new TypeError('network'))],
    ];
    for (const [name, answer] of cases) {
      await t.test(name, async () => {
        const page = loadPage({html: dashboardPage(), fetch: answer});
        page.streams[0].emit('refresh');
        await page.clock.advance(750);
        const region = page.$('#dashboard-panels');
        assert.equal(region.querySelector('[data-widget-id="w1"]').textContent, 'one');
        assert.equal(region.hasAttribute('aria-busy'), false);
        assert.equal(page.$('.live-status').textContent,
          'New data is available, but this dashboard could not refresh automatically.');
      });
    }
  });

  test('a hidden page opens no stream and refreshes once when shown again', async () => {
    const hidden = loadPage({html: dashboardPage(), hidden: true});
    assert.equal(hidden.streams.length, 0);
    hidden.setVisibility('visible');
    assert.equal(hidden.openStreams().length, 1);

    const page = loadPage({html: dashboardPage(), fetch: () => htmlResponse(200, fragment('fresh'))});
    page.streams[0].emit('refresh');
    await page.clock.advance(300);
    page.setVisibility('hidden');
    assert.equal(page.openStreams().length, 0, 'hiding closes the stream');
    await page.clock.advance(2000);
    assert.equal(page.calls.fetch.length, 0);
    page.setVisibility('visible');
    await page.clock.advance(0);
    assert.equal(page.calls.fetch.length, 1);
    assert.equal(page.openStreams().length, 1);
    await page.clock.advance(2000);
    assert.equal(page.calls.fetch.length, 1);
  });

  test('leaving the page closes the stream and stops the timers', async () => {
    const page = loadPage({html: dashboardPage(), fetch: () => htmlResponse(200, fragment('fresh'))});
    page.streams[0].emit('refresh');
    page.leave();
    await page.clock.advance(2000);
    assert.equal(page.openStreams().length, 0);
    assert.equal(page.calls.fetch.length, 0);
    assert.equal(page.observers[0].disconnected, true);
  });

  test('without a target a refresh only reveals the note', async () => {
    const page = loadPage({
      html: `<aside class="live-status" hidden data-events-url="/app/events?organization=o1&amp;view=explore.logs"><strong>New observations are available.</strong></aside>
             <p class="live-status"><strong>Result limit reached.</strong></p>`,
    });
    assert.equal(page.streams.length, 1);
    assert.equal(page.streams[0].url, '/app/events?organization=o1&view=explore.logs');
    page.streams[0].emit('refresh');
    await page.clock.advance(2000);
    const note = page.$('aside');
    assert.equal(note.hidden, false);
    assert.equal(note.textContent, 'New observations are available.');
    assert.equal(page.calls.fetch.length, 0);
  });
});

describe('widgets the stream follows', () => {
  test('the visible widgets, or all when none is visible', async () => {
    const page = loadPage({html: dashboardPage()});
    const observer = page.observers[0];
    assert.equal(observer.init.rootMargin, '240px 0px 240px 0px');
    assert.equal(observer.targets.length, 3);
    const [w1, w2, w3] = observer.targets;

    observer.report([w1, w2, w3]);
    await page.clock.advance(250);
    assert.equal(page.streams.length, 1, 'the same widgets keep the same stream');

    observer.report([w2]);
    await page.clock.advance(100);
    observer.report([w2, w3]);
    await page.clock.advance(249);
    assert.equal(page.streams.length, 1, 'waits 250 ms after the last change');
    await page.clock.advance(1);
    const followed = EVENTS.replace('w1%2Cw2%2Cw3', 'w2%2Cw3');
    assert.equal(page.$('.live-status').getAttribute('data-events-url'), followed);
    assert.equal(page.openStreams().length, 1);
    assert.equal(page.openStreams()[0].url, followed);

    observer.report([]);
    await page.clock.advance(250);
    assert.equal(page.openStreams()[0].url, EVENTS);
    assert.equal(page.streams.length, 3);
  });

  test('a refreshed region is watched anew', async () => {
    const page = loadPage({html: dashboardPage(), fetch: () => htmlResponse(200, fragment('fresh'))});
    page.streams[0].emit('refresh');
    await page.clock.advance(750);
    assert.equal(page.observers.length, 2);
    assert.equal(page.observers[0].disconnected, true);
    assert.deepEqual(page.observers[1].targets.map((w) => w.getAttribute('data-widget-id')), ['w1', 'w2']);
    page.observers[1].report([]);
    await page.clock.advance(250);
    assert.match(page.openStreams()[0].url, /&widgets=w1%2Cw2$/);
  });
});
