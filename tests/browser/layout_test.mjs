// Every page, filled with data, laid out at a desktop and a phone width:
// the document is never wider than the window, no two pieces of text (or
// text fields) are drawn over one another, every table sits in a region
// that scrolls it, query statistics form a row of four (two on a phone)
// and dashboard widgets span their share of the 12-column grid. A
// full-page screenshot of each page at each width is written to
// SKELMIR_SCREENSHOT_DIR when it is set, for a person to look over.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser, origin, patience, run, signIn } from './browser.mjs';
import { enroll, enrollmentFileFrom, sendBatch } from './source.mjs';

const enrollmentFile = enrollmentFileFrom('SKELMIR_LAYOUT_ENROLLMENT_FILE');
const screenshotDir = process.env.SKELMIR_SCREENSHOT_DIR;

const widths = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];

// ---- Data: one source's telemetry of every signal, long values included.

let stream = 0;
async function send(credential, signal, records) {
  stream++;
  await sendBatch(credential, {
    version: 1, source_id: 'layout-01', stream_id: `layout-${stream}`, sequence: 1,
    observed_at: new Date().toISOString(), signal, records,
  });
}

const hex = (n, i) => (i.toString(16).padStart(4, '0')).repeat(n / 4);

async function seedTelemetry(credential) {
  const at = (i) => new Date(Date.now() - (20 - i) * 60_000).toISOString();
  const range = (n) => Array.from({ length: n }, (_, i) => i);
  await send(credential, 'logs', range(20).map((i) => ({
    timestamp: at(i),
    name: 'caddy.http.request',
    severity: i % 5 === 0 ? 'error' : 'info',
    body: `GET /api/v1/organizations/edge/projects/items/${i}?expand=owners,revisions,attachments&cursor=${hex(48, i)}`,
    trace_id: hex(32, i),
    span_id: hex(16, i),
    attributes: {
      status: i % 5 === 0 ? '500' : '200',
      duration: String(0.013 * (i + 1)),
      route: '/api/v1/organizations/{organization}/projects/{project}/items/{item}',
      'http.response_bytes': String(512 * (i + 1)),
      'user_agent.original': 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)',
    },
  })));
  await send(credential, 'metrics', range(20).map((i) => ({
    timestamp: at(i),
    name: 'system.cpu.utilization',
    value: 0.25 + (i % 7) / 10,
    attributes: { 'host.name': 'edge-01.production.example.internal', cpu: `cpu${i % 4}`, state: 'user' },
  })));
  await send(credential, 'traces', range(20).map((i) => ({
    timestamp: at(i),
    name: `GET /api/v1/organizations/{organization}/projects/{project}/items/${i}`,
    trace_id: hex(32, i + 100),
    span_id: hex(16, i + 100),
    correlation_id: `request-${hex(24, i)}`,
    attributes: { duration: String(0.02 * (i + 1)), 'span.kind': 'server', status: '200' },
  })));
  await send(credential, 'deployments', range(6).map((i) => ({
    timestamp: at(i * 3),
    name: 'deployment.finished',
    body: `Release 2026.12.${i} of the edge proxy with configuration ${hex(40, i)}`,
    attributes: { version: `2026.12.${i}`, 'vcs.revision': hex(40, i + 7), environment: 'production' },
  })));
}

// ---- Data made through the pages: saved queries, a dashboard, widgets.

// Submits a form and waits for the page it leads to, which may have the
// same address as the page that holds the form.
async function submit(page, selector, expected) {
  await Promise.all([page.waitForEvent('framenavigated', (frame) => frame === page.mainFrame()), page.click(selector)]);
  await page.waitForLoadState('load');
  assert.match(page.url(), expected, await page.textContent('main'));
}

async function saveQuery(page, query, name, description, text) {
  await page.goto(`${origin}/app/${query}`);
  await page.fill('#write-name', name);
  await page.fill('#write-description', description);
  await page.fill('#write-query', text);
  await submit(page, 'form[action="/app/queries/"] button[type="submit"]', /\/app\/\?organization=/);
}

async function addWidget(page, slug, query, widget) {
  await page.goto(`${origin}/app/dashboards/${slug}/widgets/new/${query}`);
  await page.check(`input[name="visualization"][value="${widget.visualization}"]`);
  await page.selectOption('#widget-query-mode', 'typed');
  await page.fill('#widget-query', widget.query);
  await page.fill('#widget-title', widget.title);
  await page.fill('#widget-key', widget.key);
  await page.fill('#widget-description', widget.description ?? '');
  await page.selectOption('#widget-size', widget.size);
  await submit(page, 'button[value="save"]', new RegExp(`/app/dashboards/${slug}/\\?organization=`));
}

const widgets = [
  { visualization: 'stat', size: 'small', title: 'Requests', key: 'requests',
    query: 'logs | where name == "caddy.http.request" | window 1h | summarize count()' },
  { visualization: 'stat', size: 'small', title: 'Slowest request', key: 'slowest',
    query: 'logs | where name == "caddy.http.request" | window 1h | summarize max(duration)' },
  { visualization: 'line', size: 'medium', title: 'Requests over time', key: 'requests-over-time',
    description: 'Accepted edge requests in five-minute buckets over the last hour.',
    query: 'logs | where name == "caddy.http.request" | window 1h | summarize count() by window(5m) | limit 250' },
  { visualization: 'bar', size: 'wide', title: 'Requests by status', key: 'by-status',
    query: 'logs | where name == "caddy.http.request" | window 1h | summarize count() by status | limit 20' },
  { visualization: 'table', size: 'full', title: 'Recent requests', key: 'recent-requests',
    query: 'logs | window 1h | limit 20' },
  { visualization: 'event_list', size: 'medium', title: 'Deployments', key: 'deployments',
    query: 'deployments | window 1h | limit 10' },
  { visualization: 'raw', size: 'medium', title: 'Raw request evidence', key: 'raw-requests',
    query: 'logs | window 1h | limit 3' },
  { visualization: 'table', size: 'small', title: 'Metrics at a glance', key: 'metrics',
    query: 'metrics | window 1h | limit 10' },
  { visualization: 'table', size: 'small', title: 'Teapot answers', key: 'teapot',
    query: 'logs | where status == "418" | window 1h | limit 10' },
];

// ---- The checks, run in the page.

// Returns the layout faults of the page as it is drawn now.
function layoutFaults() {
  const faults = [];
  const root = document.documentElement;
  const viewport = root.clientWidth;
  if (root.scrollWidth > viewport) faults.push(`document is ${root.scrollWidth} px wide in a ${viewport} px window`);

  const describe = (node) => {
    const el = node.nodeType === Node.TEXT_NODE ? node.parentElement : node;
    const text = node.nodeType === Node.TEXT_NODE ? node.textContent.trim().slice(0, 40) : `<${el.localName}#${el.id}>`;
    let where = el.localName;
    if (el.id) where += `#${el.id}`;
    else if (el.classList.length) where += `.${[...el.classList].join('.')}`;
    return `"${text}" (${where})`;
  };
  // The part of an element's box that its scrolling or clipping ancestors let show.
  const visiblePart = (el, rect) => {
    let r = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
    for (let a = el.parentElement; a && a !== document.body && a !== root; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const b = a.getBoundingClientRect();
      r = { left: Math.max(r.left, b.left), top: Math.max(r.top, b.top),
        right: Math.min(r.right, b.right), bottom: Math.min(r.bottom, b.bottom) };
    }
    return r.right - r.left > 0.5 && r.bottom - r.top > 0.5 ? r : null;
  };

  // The nearest box drawn around an element (a background or a border),
  // which its text must stay within.
  const drawnBox = (el) => {
    for (let a = el; a && a !== document.body; a = a.parentElement) {
      const style = getComputedStyle(a);
      const painted = style.backgroundColor !== 'rgba(0, 0, 0, 0)' ||
        ['Top', 'Right', 'Bottom', 'Left'].some((side) => parseFloat(style[`border${side}Width`]) > 0 && style[`border${side}Style`] !== 'none');
      if (painted && style.display !== 'inline') return a.getBoundingClientRect();
    }
    return null;
  };

  // Text boxes: every line of every visible text node, and every text field.
  const boxes = [];
  const escapes = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim()) continue;
    const parent = node.parentElement;
    if (parent.closest('script,style,template,select,textarea,noscript')) continue;
    // Closed details keep their content laid out but not drawn.
    if (!parent.checkVisibility({ visibilityProperty: true, contentVisibilityAuto: true })) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const frame = drawnBox(parent);
    for (const rect of range.getClientRects()) {
      const shown = visiblePart(parent, rect);
      if (!shown) continue;
      boxes.push({ owner: node, rect: shown });
      if (frame && (shown.left < frame.left - 1 || shown.right > frame.right + 1)) {
        escapes.add(`${describe(node)} runs out of its box`);
      }
    }
  }
  faults.push(...[...escapes].slice(0, 10));
  for (const field of document.querySelectorAll('input,select,textarea')) {
    if (field.type === 'hidden' || field.type === 'checkbox' || field.type === 'radio') continue;
    const rect = field.getBoundingClientRect();
    if (!field.checkVisibility({ visibilityProperty: true, contentVisibilityAuto: true })) continue;
    const shown = visiblePart(field, rect);
    if (shown) boxes.push({ owner: field, rect: shown });
  }
  boxes.sort((a, b) => a.rect.top - b.rect.top);
  const overlaps = [];
  for (let i = 0; i < boxes.length; i++) {
    const a = boxes[i];
    for (let j = i + 1; j < boxes.length && boxes[j].rect.top < a.rect.bottom; j++) {
      const b = boxes[j];
      if (a.owner === b.owner || a.owner.contains(b.owner) || b.owner.contains(a.owner)) continue;
      const w = Math.min(a.rect.right, b.rect.right) - Math.max(a.rect.left, b.rect.left);
      const h = Math.min(a.rect.bottom, b.rect.bottom) - Math.max(a.rect.top, b.rect.top);
      if (w > 2 && h > 2) overlaps.push(`${describe(a.owner)} overlaps ${describe(b.owner)}`);
    }
  }
  faults.push(...[...new Set(overlaps)].slice(0, 10));

  // Tables: each inside a region that scrolls it and fits its container.
  for (const table of document.querySelectorAll('table')) {
    const name = table.caption?.textContent.trim() || 'a table';
    const region = table.closest('.table-scroll');
    if (!region) { faults.push(`${name} has no scrollable region`); continue; }
    if (!table.checkVisibility({ contentVisibilityAuto: true })) continue;
    const style = getComputedStyle(region);
    if (!['auto', 'scroll'].includes(style.overflowX)) faults.push(`${name}: its region does not scroll`);
    const box = region.getBoundingClientRect();
    const holder = region.parentElement.getBoundingClientRect();
    if (box.left < -0.5 || box.right > viewport + 0.5) faults.push(`${name}: its region leaves the window`);
    if (box.right > holder.right + 0.5) faults.push(`${name}: its region is wider than its container`);
    // The text that stands in for missing rows shows whole, without scrolling.
    for (const cell of table.querySelectorAll('td[colspan]')) {
      const range = document.createRange();
      range.selectNodeContents(cell);
      if ([...range.getClientRects()].some((r) => r.left < box.left - 0.5 || r.right > box.right + 0.5)) {
        faults.push(`${name}: "${cell.textContent.trim()}" is cut off`);
      }
    }
  }

  // Query statistics: four in a row, two below 55 rem.
  const rem = parseFloat(getComputedStyle(root).fontSize);
  for (const stats of document.querySelectorAll('.query-stats')) {
    const tops = [...stats.children].map((c) => Math.round(c.getBoundingClientRect().top));
    const perRow = tops.filter((t) => t === tops[0]).length;
    const expected = Math.min(tops.length, viewport < 55 * rem ? 2 : 4);
    if (perRow !== expected) faults.push(`query statistics: ${perRow} in the first row, expected ${expected}`);
  }

  // Widgets: 3, 6, 9 or 12 of 12 columns; small ones take 6 below 70 rem
  // and every widget the full row below 55 rem.
  for (const panels of document.querySelectorAll('.dashboard-panels')) {
    const style = getComputedStyle(panels);
    const gap = parseFloat(style.columnGap) || 0;
    const inner = panels.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const column = (inner - 11 * gap) / 12;
    const spans = { small: 3, medium: 6, wide: 9, full: 12 };
    for (const widget of panels.querySelectorAll(':scope > [data-widget-id]')) {
      const size = [...widget.classList].find((c) => c.startsWith('widget-size-'))?.slice(12) ?? 'medium';
      let span = spans[size];
      if (viewport < 55 * rem) span = 12;
      else if (viewport < 70 * rem && size === 'small') span = 6;
      const expected = span * column + (span - 1) * gap;
      const width = widget.getBoundingClientRect().width;
      if (Math.abs(width - expected) > 2) {
        faults.push(`widget "${widget.querySelector('h2')?.textContent}" (${size}) is ${Math.round(width)} px wide, expected ${Math.round(expected)}`);
      }
    }
  }
  return faults;
}

// The answer to a second dashboard whose URL is taken: at each width, once
// the message is scrolled into view and without opening anything, the URL
// preview marked as in use, the slug error and the suggested URL are drawn
// within the window. Choosing the suggestion previews it as the URL.
async function checkClashAnswer(page, taken, suggested) {
  assert.match(await page.textContent('[data-focus-error]'),
    /That dashboard URL is already in use\. Confirm the suggested URL or choose another\./);
  assert.equal(await page.textContent('[data-slug-preview]'), taken);
  assert.equal(await page.textContent('[data-use-slug]'), `Use ${suggested}`);
  const shown = {
    'the suggestion': page.locator('[data-use-slug]'),
    'the slug error': page.locator('.field-error', { hasText: 'Choose a unique URL slug.' }),
    'the URL preview': page.locator('.slug-preview'),
    'the in-use mark': page.locator('.slug-preview [data-slug-taken]'),
  };
  for (const size of widths) {
    await page.setViewportSize({ width: size.width, height: size.height });
    await page.locator('[data-focus-error]').evaluate((el) => el.scrollIntoView({ block: 'start' }));
    for (const [what, locator] of Object.entries(shown)) {
      assert.equal(await locator.count(), 1, `${what} is missing`);
      const box = await locator.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      });
      const inWindow = box.left >= 0 && box.top >= 0 && box.right <= size.width && box.bottom <= size.height;
      assert.ok(await locator.isVisible() && inWindow,
        `${what} is not shown with the message at ${size.width} px: ${JSON.stringify(box)}`);
    }
  }
  await page.click('[data-use-slug]');
  assert.equal(await page.textContent('[data-slug-preview]'), suggested);
  assert.equal(await shown['the in-use mark'].isVisible(), false);
}

// Checks the page as loaded at each width, then again with every
// disclosure open, and saves its screenshots (the open state only when a
// disclosure holds a table).
async function review(page, name, faults) {
  const settle = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const check = async (label) => {
    for (const fault of await page.evaluate(layoutFaults)) faults.push(`${name} at ${label}: ${fault}`);
  };
  for (const size of widths) {
    await page.setViewportSize({ width: size.width, height: size.height });
    await settle();
    await check(`${size.width} px`);
    if (screenshotDir) {
      await page.screenshot({ path: path.join(screenshotDir, `${name}-${size.width}.png`), fullPage: true });
    }
    const opened = await page.evaluate(() => {
      const closed = [...document.querySelectorAll('details:not([open])')];
      for (const d of closed) d.open = true;
      window.layoutTestOpened = closed;
      return closed.length;
    });
    if (opened === 0) continue;
    await settle();
    await check(`${size.width} px with every disclosure open`);
    if (screenshotDir && (await page.locator('details table').count()) > 0) {
      await page.screenshot({ path: path.join(screenshotDir, `${name}-${size.width}-open.png`), fullPage: true });
    }
    await page.evaluate(() => { for (const d of window.layoutTestOpened) d.open = false; });
  }
}

await run({
  async everyPageReadsWellAtDesktopAndPhoneWidths() {
    if (screenshotDir) fs.mkdirSync(screenshotDir, { recursive: true });
    const { browser, page, problems } = await openBrowser();
    const faults = [];
    try {
      await seedTelemetry(await enroll(enrollmentFile));

      await page.goto(`${origin}/`);
      await review(page, 'landing', faults);
      await page.goto(`${origin}/login/`);
      await review(page, 'login', faults);
      await page.goto(`${origin}/offline/`);
      await review(page, 'offline', faults);

      const organization = await signIn(page);
      const query = `?organization=${encodeURIComponent(organization)}`;

      await saveQuery(page, query, 'Item routes: slow requests by status and route',
        'Edge requests slower than a quarter second, counted per status and route in five-minute buckets, for the weekly latency review.',
        'logs | where name == "caddy.http.request" | where duration >= 0.25 | where route =~ "^/api/v1/organizations/[a-z0-9-]+/projects/[a-z0-9-]+/items/[0-9]+$" | window 24h | summarize count(), p95(duration) by status, route, window(5m) | limit 250');
      await saveQuery(page, query, 'Server errors', 'Every failed edge request.',
        'logs | where status >= 500 | window 1h | limit 50');

      // Projection runs beside ingestion: wait until the overview shows the data.
      const shown = '#deployments table tbody tr td';
      for (const until = Date.now() + patience; Date.now() < until && (await page.locator(shown).count()) === 0;) {
        await page.waitForTimeout(200);
        await page.goto(`${origin}/app/${query}`);
      }
      assert.ok(await page.locator(shown).count() > 0, 'the overview shows the ingested deployments');
      await review(page, 'overview', faults);

      await page.goto(`${origin}/app/explore/${query}`);
      await review(page, 'explore', faults);
      await page.fill('#explore-query', 'logs | window 1h | limit 20');
      await submit(page, 'form.query-workbench button[type="submit"]', /\/app\/explore\//);
      await review(page, 'explore-results', faults);

      await page.goto(`${origin}/app/incidents/${query}`);
      await page.fill('#rule-name', 'Edge errors');
      await page.fill('#rule-description', 'Fires when the edge answers with server errors for a sustained period.');
      await page.selectOption('#rule-saved-query', { label: 'Server errors' });
      await page.fill('#rule-matches', '100000');
      await submit(page, 'form[action="/app/alert-rules/"] button[type="submit"]', /\/app\/incidents\//);
      await review(page, 'incidents', faults);
      await page.goto(`${origin}/app/incidents/offline/${query}`);
      await review(page, 'incidents-offline', faults);

      await page.goto(`${origin}/app/dashboards/new/${query}`);
      await review(page, 'dashboard-new', faults);
      await page.fill('#dashboard-name', 'Edge service review');
      await page.fill('#dashboard-description', 'Requests, latency and deployments of the production edge in one place.');
      await submit(page, 'form.guided-form button[type="submit"]', /\/app\/dashboards\/edge-service-review\/\?organization=/);
      const slug = 'edge-service-review';
      await review(page, 'dashboard-empty', faults);

      await page.goto(`${origin}/app/dashboards/new/${query}`);
      await page.fill('#dashboard-name', 'Edge service review');
      await submit(page, 'form.guided-form button[type="submit"]', /\/app\/dashboards\/new\/$/);
      // The taken URL answers 409 on purpose.
      const clash = `409 ${page.url()}`;
      await review(page, 'dashboard-new-clash', faults);
      await checkClashAnswer(page, slug, `${slug}-2`);

      await page.goto(`${origin}/app/dashboards/${slug}/widgets/new/${query}`);
      await review(page, 'widget-builder', faults);
      await page.fill('#widget-title', 'Requests by status');
      await page.fill('#widget-key', 'by-status-preview');
      await page.check('input[name="visualization"][value="table"]');
      await submit(page, 'button[value="preview"]', /\/widgets\/new\/$/);
      assert.match(await page.textContent('[data-focus-notice]'), /^Preview complete\./);
      await review(page, 'widget-builder-preview', faults);

      await page.selectOption('#widget-query-mode', 'typed');
      await page.fill('#widget-query', 'logs | frobnicate everything');
      await submit(page, 'button[value="preview"]', /\/widgets\/new\/$/);
      assert.equal(await page.locator('.form-error').count(), 1);
      // The refused preview answers 422 on purpose.
      const refusedPreview = `422 ${page.url()}`;
      await review(page, 'widget-builder-error', faults);

      for (const widget of widgets) await addWidget(page, slug, query, widget);
      await review(page, 'dashboard-saved-notice', faults);
      await page.goto(`${origin}/app/dashboards/${slug}/${query}`);
      assert.equal(await page.locator('#dashboard-panels [data-widget-id]').count(), widgets.length);
      await review(page, 'dashboard', faults);

      const widgetID = await page.getAttribute('#dashboard-panels [data-widget-id]:nth-child(4)', 'data-widget-id');
      await page.goto(`${origin}/app/dashboards/${slug}/widgets/${widgetID}/${query}`);
      await review(page, 'widget-edit', faults);
      await page.goto(`${origin}/app/dashboards/${slug}/settings/${query}`);
      await review(page, 'dashboard-settings', faults);

      await page.goto(`${origin}/app/dashboards/${query}`);
      await review(page, 'dashboards', faults);

      const exported = await page.evaluate(async (url) => (await fetch(url)).text(),
        `/app/dashboards/${slug}/export.json${query}`);
      await page.goto(`${origin}/app/dashboards/import/${query}`);
      await review(page, 'dashboard-import', faults);
      await page.fill('#dashboard-json', exported);
      await submit(page, 'form[action="/app/dashboards/import/preview/"] button[type="submit"]', /\/import\/preview\/$/);
      await review(page, 'dashboard-import-preview', faults);

      assert.equal(faults.length, 0, `layout faults:\n${faults.join('\n')}`);
      assert.deepEqual(problems.filter((p) => p !== refusedPreview && p !== clash), []);
    } finally {
      await browser.close();
    }
  },
});
