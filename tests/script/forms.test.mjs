// Page enhancements of forms and controls: slug preview, widget builder
// sections, initial focus, the application badge, the push switch and drag
// ordering of widgets.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {jsonResponse, loadPage} from './harness.mjs';

const CREATE = `
  <div class="form-error" role="alert" tabindex="-1" data-focus-error>Dashboard not created</div>
  <input name="name" id="dashboard-name" value="" data-slug-source>
  <p class="slug-preview">URL: <code>/app/dashboards/<span data-slug-preview>dashboard</span>/</code></p>
  <details><summary>Choose a custom URL</summary>
    <input name="slug" id="dashboard-slug" value="" data-slug-input>
    <button type="button" class="secondary" data-use-slug="ops-2">Use ops-2</button>
  </details>`;

describe('slug preview', () => {
  test('the preview follows the name unless a slug is typed', () => {
    const cases = [
      ['Production: API / Edge', 'production-api-edge'],
      ['  --Ops__Board--  ', 'ops-board'],
      ['!!!', 'dashboard'],
      ['x', 'dashboard'],
      ['9 lives', 'dashboard'],
      ['', 'dashboard'],
      ['Ünïcode Ops', 'n-code-ops'],
      ['a'.repeat(62) + ' b', 'a'.repeat(62)],
      ['b'.repeat(70), 'b'.repeat(63)],
    ];
    const page = loadPage({html: CREATE});
    const name = page.$('[data-slug-source]');
    const slug = page.$('[data-slug-input]');
    const preview = page.$('[data-slug-preview]');
    for (const [text, expected] of cases) {
      page.input(name, text);
      assert.equal(preview.textContent, expected, `name ${JSON.stringify(text)}`);
    }
    page.input(name, 'Edge traffic');
    page.input(slug, 'my-own');
    assert.equal(preview.textContent, 'my-own');
    page.input(slug, '');
    assert.equal(preview.textContent, 'edge-traffic');
  });

  test('the preview is set at load', () => {
    const page = loadPage({html: CREATE.replace('value="" data-slug-source', 'value="Edge Traffic" data-slug-source')});
    assert.equal(page.$('[data-slug-preview]').textContent, 'edge-traffic');
  });

  test('a suggested slug fills the slug field and focuses it', () => {
    const page = loadPage({html: CREATE});
    const slug = page.$('[data-slug-input]');
    page.$('[data-use-slug]').click();
    assert.equal(slug.value, 'ops-2');
    assert.equal(page.$('[data-slug-preview]').textContent, 'ops-2');
    assert.equal(page.document.activeElement, slug);
  });

  test('a URL in use stays marked only while the preview shows it', () => {
    const page = loadPage({html: CREATE
      .replace('value="" data-slug-source', 'value="Ops" data-slug-source')
      .replace('value="" data-slug-input', 'value=" ops " data-slug-input')
      .replace('/</code>', '/</code> <strong data-slug-taken="ops">(already in use)</strong>')});
    const taken = page.$('[data-slug-taken]');
    assert.equal(taken.hidden, false, 'a typed slug with spaces around it is the URL in use');
    page.$('[data-use-slug]').click();
    assert.equal(taken.hidden, true);
    page.input(page.$('[data-slug-input]'), '');
    assert.equal(page.$('[data-slug-preview]').textContent, 'ops');
    assert.equal(taken.hidden, false);
    page.input(page.$('[data-slug-source]'), 'Ops review');
    assert.equal(taken.hidden, true);
  });

  test('the first error or notice receives focus at load', () => {
    assert.equal(loadPage({html: CREATE}).document.activeElement.getAttribute('role'), 'alert');
    const notice = loadPage({html: '<p>x</p><p class="notice" tabindex="-1" data-focus-notice>Saved.</p>'});
    assert.equal(notice.document.activeElement.textContent, 'Saved.');
    assert.equal(loadPage({html: '<p>nothing</p>'}).document.activeElement, null);
  });
});

const BUILDER = `
  <form class="widget-builder" data-widget-builder>
    <input type="radio" name="visualization" value="table" checked>
    <input type="radio" name="visualization" value="stat">
    <input type="radio" name="visualization" value="line">
    <input type="radio" name="visualization" value="bar">
    <select name="query_mode" data-query-mode>
      <option value="guided" selected>Guided</option><option value="typed">Typed</option><option value="shared">Shared</option>
    </select>
    <div data-guided-query>
      <div data-summary-control><select name="aggregate"><option value="none" selected>None</option><option value="count">Count</option></select></div>
      <div data-summary-control><select name="group_by"><option value="">None</option><option value="route" selected>Route</option></select></div>
      <div data-bucket-control><select name="bucket"><option value="" selected>None</option><option value="5m">5m</option></select></div>
    </div>
    <div data-typed-query><textarea name="query"></textarea></div>
    <div data-shared-query><select name="saved_query_id"></select></div>
  </form>`;

describe('widget builder', () => {
  test('only the chosen query mode is shown', () => {
    const page = loadPage({html: BUILDER});
    const shown = () => ['guided', 'typed', 'shared'].filter((m) => !page.$(`[data-${m}-query]`).hidden);
    assert.deepEqual(shown(), ['guided']);
    page.change(page.$('[data-query-mode]'), 'typed');
    assert.deepEqual(shown(), ['typed']);
    page.change(page.$('[data-query-mode]'), 'shared');
    assert.deepEqual(shown(), ['shared']);
  });

  test('a new presentation adjusts the guided summary', () => {
    const cases = [
      // visualization, mode, expected aggregate, group_by, bucket
      ['line', 'guided', 'count', 'route', '5m'],
      ['bar', 'guided', 'count', 'route', ''],
      ['stat', 'guided', 'count', '', ''],
      ['table', 'guided', 'none', 'route', ''],
      ['line', 'typed', 'none', 'route', ''],
    ];
    for (const [visualization, mode, aggregate, groupBy, bucket] of cases) {
      const page = loadPage({html: BUILDER});
      page.change(page.$('[data-query-mode]'), mode);
      page.change(page.$(`[name="visualization"][value="${visualization}"]`));
      const got = ['aggregate', 'group_by', 'bucket'].map((n) => page.$(`[name="${n}"]`).value);
      assert.deepEqual(got, [aggregate, groupBy, bucket], `${visualization} in ${mode} mode`);
    }
  });

  test('a line keeps a chosen bucket', () => {
    const page = loadPage({html: BUILDER});
    page.$('[name="bucket"]').value = '5m';
    page.$('[name="aggregate"]').value = 'count';
    page.change(page.$('[name="visualization"][value="line"]'));
    assert.equal(page.$('[name="bucket"]').value, '5m');
  });
});

describe('application badge', () => {
  test('a valid count sets the badge and zero clears it', async () => {
    const cases = [
      ['3', [['set', 3]]],
      ['0', [['clear']]],
      ['-1', []],
      ['2x', []],
      ['', []],
      ['9007199254740992', []],
    ];
    for (const [value, expected] of cases) {
      const page = loadPage({html: `<main data-open-incident-count="${value}"></main>`, badge: true});
      await page.clock.advance(0);
      assert.deepEqual(page.calls.badge, expected, `count ${JSON.stringify(value)}`);
    }
  });
});

const PUSH = `
  <button type="button" disabled data-push-toggle data-push-public-key="BAEC_-8"
    data-push-organization="o1" data-push-csrf="tok">Enable private incident nudges</button>
  <p data-push-status role="status">Push requires service-worker and notification support.</p>`;

const SUBSCRIPTION = {endpoint: 'https://push.example/old', keys: {p256dh: 'K', auth: 'S'}};

// A push API that answers by method and path from `answers`.
function pushPage(answers, push) {
  return loadPage({
    html: PUSH,
    push,
    fetch: (url, init) => answers[`${init.method} ${url}`] || jsonResponse(500, {}),
  });
}

describe('push switch', () => {
  test('readiness asks the server about an existing subscription', async () => {
    const cases = [
      [null, {}, 'false', 'Enable private incident nudges', 'This browser is not subscribed for this organization.'],
      [SUBSCRIPTION, {subscribed: true}, 'true', 'Disable private incident nudges',
        'This browser is subscribed for this organization.'],
      [SUBSCRIPTION, {subscribed: false}, 'false', 'Enable private incident nudges',
        'This browser is not subscribed for this organization.'],
    ];
    for (const [subscription, answer, registered, text, sentence] of cases) {
      const page = pushPage({'POST /api/v1/push/subscription/status': jsonResponse(200, answer)},
        {subscription, permission: 'granted'});
      await page.clock.advance(0);
      const button = page.$('[data-push-toggle]');
      assert.equal(button.getAttribute('data-push-registered'), registered);
      assert.equal(button.textContent, text);
      assert.equal(button.disabled, false);
      assert.equal(page.$('[data-push-status]').textContent, sentence);
      if (subscription) {
        assert.deepEqual(page.calls.fetch[0].init, {
          method: 'POST',
          credentials: 'same-origin',
          cache: 'no-store',
          referrerPolicy: 'same-origin',
          headers: {'Content-Type': 'application/json', 'X-CSRF-Token': 'tok'},
          body: JSON.stringify({organization_id: 'o1', endpoint: SUBSCRIPTION.endpoint, keys: {p256dh: '', auth: ''}}),
        });
      }
    }
  });

  test('a failed status answer or no service worker leaves push unavailable', async () => {
    for (const page of [pushPage({}, {subscription: SUBSCRIPTION}), loadPage({html: PUSH, worker: 'unsupported'})]) {
      await page.clock.advance(0);
      assert.equal(page.$('[data-push-toggle]').disabled, true);
      assert.equal(page.$('[data-push-status]').textContent, 'Web Push is unavailable in this browser.');
    }
  });

  test('disabling keeps the browser subscription while another organization uses it', async () => {
    for (const [remaining, unsubscribed] of [[true, 0], [false, 1]]) {
      const page = pushPage({
        'POST /api/v1/push/subscription/status': jsonResponse(200, {subscribed: true}),
        'DELETE /api/v1/push/subscription': jsonResponse(200, {remaining}),
      }, {subscription: SUBSCRIPTION});
      await page.clock.advance(0);
      const button = page.$('[data-push-toggle]');
      button.click();
      assert.equal(button.disabled, true);
      await page.clock.advance(0);
      assert.equal(page.calls.unsubscribed, unsubscribed, `remaining ${remaining}`);
      assert.equal(button.getAttribute('data-push-registered'), 'false');
      assert.equal(button.textContent, 'Enable private incident nudges');
      assert.equal(button.disabled, false);
      assert.equal(page.$('[data-push-status]').textContent,
        'This browser is no longer subscribed for this organization.');
    }
  });

  test('enabling subscribes with the decoded key and saves the keys', async () => {
    const page = pushPage({'POST /api/v1/push/subscription': jsonResponse(201, {id: 'p1'})});
    await page.clock.advance(0);
    page.$('[data-push-toggle]').click();
    await page.clock.advance(0);
    assert.equal(page.calls.subscribeOptions.userVisibleOnly, true);
    assert.deepEqual(Array.from(page.calls.subscribeOptions.applicationServerKey), [4, 1, 2, 255, 239]);
    const save = page.calls.fetch.at(-1);
    assert.equal(save.url, '/api/v1/push/subscription');
    assert.deepEqual(JSON.parse(save.init.body),
      {organization_id: 'o1', endpoint: 'https://push.example/new', keys: {p256dh: 'P', auth: 'A'}});
    const button = page.$('[data-push-toggle]');
    assert.equal(button.getAttribute('data-push-registered'), 'true');
    assert.equal(button.textContent, 'Disable private incident nudges');
    assert.equal(page.$('[data-push-status]').textContent, 'This browser will receive generic incident nudges.');
  });

  test('a refused permission or save changes nothing and ends a new subscription', async () => {
    const cases = [
      ['denied permission', {subscription: null, permission: 'denied'}, 0, 0],
      ['failed save of a new subscription', {subscription: null, permission: 'granted'}, 1, 1],
      ['failed save of an existing one', {subscription: SUBSCRIPTION}, 0, 0],
    ];
    for (const [name, push, subscribed, unsubscribed] of cases) {
      const page = pushPage({'POST /api/v1/push/subscription/status': jsonResponse(200, {subscribed: false})}, push);
      await page.clock.advance(0);
      const button = page.$('[data-push-toggle]');
      button.click();
      await page.clock.advance(0);
      assert.equal(page.calls.subscribed, subscribed, name);
      assert.equal(page.calls.unsubscribed, unsubscribed, name);
      assert.equal(button.getAttribute('data-push-registered'), 'false', name);
      assert.equal(button.disabled, false, name);
      assert.equal(page.$('[data-push-status]').textContent, 'The browser push setting could not be changed.', name);
    }
  });
});

const LAYOUT = `
  <ol class="layout-list" data-layout-list>
    <li draggable="true" data-layout-widget="a" data-layout-size="small"><span class="drag-handle">↕</span><strong>A</strong></li>
    <li draggable="true" data-layout-widget="b" data-layout-size="wide"><strong>B</strong></li>
    <li draggable="true" data-layout-widget="c" data-layout-size="full"><strong>C</strong></li>
  </ol>
  <form method="post" action="/app/dashboards/ops/layout/" data-layout-form hidden>
    <input type="hidden" name="order" value="" data-layout-order>
    <input type="hidden" name="sizes" value="" data-layout-sizes>
    <button>Save layout</button><p role="status" data-layout-status></p>
  </form>`;

describe('drag ordering', () => {
  function layoutPage() {
    const page = loadPage({html: LAYOUT});
    page.document.querySelectorAll('[data-layout-widget]').forEach((item, i) => {
      item.rect = {top: i * 40, height: 40};
    });
    return page;
  }
  const item = (page, id) => page.$(`[data-layout-widget="${id}"]`);
  const order = (page) => page.document.querySelectorAll('[data-layout-widget]').map((i) => i.getAttribute('data-layout-widget'));

  test('dropping in the lower or upper half places the item after or before', () => {
    const page = layoutPage();
    const form = page.$('[data-layout-form]');
    page.fire(item(page, 'a').querySelector('strong'), 'dragstart');
    assert.equal(item(page, 'a').getAttribute('aria-grabbed'), 'true');
    const over = page.fire(item(page, 'c'), 'dragover', {clientY: 110});
    assert.equal(over.defaultPrevented, true);
    assert.deepEqual(order(page), ['b', 'c', 'a']);
    assert.equal(page.$('[data-layout-order]').value, 'b,c,a');
    assert.equal(page.$('[data-layout-sizes]').value, 'wide,full,small');
    assert.equal(form.hidden, false);
    assert.equal(page.$('[data-layout-status]').textContent, 'Layout changed. Save to make this order persistent.');

    page.fire(item(page, 'b'), 'dragover', {clientY: 5});
    assert.deepEqual(order(page), ['a', 'b', 'c']);
    page.fire(item(page, 'a'), 'dragend');
    assert.equal(item(page, 'a').hasAttribute('aria-grabbed'), false);
  });

  test('dragging over itself or without a drag changes nothing', () => {
    const page = layoutPage();
    page.fire(item(page, 'c'), 'dragover', {clientY: 0});
    page.fire(item(page, 'b'), 'dragstart');
    page.fire(item(page, 'b'), 'dragover', {clientY: 45});
    assert.deepEqual(order(page), ['a', 'b', 'c']);
    assert.equal(page.$('[data-layout-form]').hidden, true);
    assert.equal(page.$('[data-layout-order]').value, '');
  });
});
