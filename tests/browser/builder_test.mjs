// Building a dashboard in the browser: create it, add widgets through the
// builder (one after a preview), drag one to a new place, save the layout
// and find the order again after a reload.
import assert from 'node:assert/strict';
import { openBrowser, origin, run, signIn } from './browser.mjs';

async function addWidget(page, slug, organization, title, key, preview) {
  await page.goto(`${origin}/app/dashboards/${slug}/widgets/new/?organization=${organization}`);
  await page.fill('#widget-title', title);
  await page.fill('#widget-key', key);
  if (preview) {
    await Promise.all([page.waitForURL(/\/widgets\/new\/$/), page.click('button[value="preview"]')]);
    assert.match(await page.textContent('[data-focus-notice]'), /^Preview complete\./);
    assert.equal(await page.locator('.widget-preview [data-widget-id="preview"]').count(), 1);
    // The form comes back with what was entered.
    assert.equal(await page.inputValue('#widget-title'), title);
  }
  await Promise.all([
    page.waitForURL(new RegExp(`/app/dashboards/${slug}/\\?organization=`)),
    page.click('button[value="save"]'),
  ]);
}

async function layoutOrder(page) {
  return page.$$eval('[data-layout-list] [data-layout-widget]', (items) =>
    items.map((item) => item.querySelector('strong').textContent));
}

await run({
  async dragOrderSurvivesReload() {
    const { browser, page, problems } = await openBrowser();
    try {
      const organization = await signIn(page);

      await page.goto(`${origin}/app/dashboards/new/?organization=${organization}`);
      await page.fill('#dashboard-name', 'Builder drag check');
      await Promise.all([
        page.waitForURL(/\/app\/dashboards\/builder-drag-check\/\?organization=/),
        page.click('form.guided-form button[type="submit"]'),
      ]);
      const slug = 'builder-drag-check';

      await addWidget(page, slug, organization, 'First', 'first', true);
      await addWidget(page, slug, organization, 'Second', 'second', false);
      assert.deepEqual(await layoutOrder(page), ['First', 'Second']);

      // Drag the second widget onto the upper half of the first.
      const first = page.locator('[data-layout-list] [data-layout-widget]').nth(0);
      const second = page.locator('[data-layout-list] [data-layout-widget]').nth(1);
      await second.dragTo(first, { targetPosition: { x: 8, y: 2 } });
      assert.deepEqual(await layoutOrder(page), ['Second', 'First']);
      assert.equal(await page.textContent('[data-layout-status]'),
        'Layout changed. Save to make this order persistent.');

      await Promise.all([
        page.waitForURL(new RegExp(`/app/dashboards/${slug}/\\?organization=.*&notice=`)),
        page.click('[data-layout-form] button[type="submit"]'),
      ]);
      // A fresh load of the page, not a reload: the redirect's document may
      // still be settling, and a reload of it can race its own commit.
      await page.goto(`${origin}/app/dashboards/${slug}/?organization=${organization}`);
      assert.deepEqual(await layoutOrder(page), ['Second', 'First']);
      const cards = await page.$$eval('#dashboard-panels [data-widget-id] h2', (h) => h.map((e) => e.textContent));
      assert.deepEqual(cards, ['Second', 'First']);
      assert.deepEqual(problems, []);
    } finally {
      await browser.close();
    }
  },
});
