// Shared set-up of the browser tests: Debian's chromium, headless, with the
// public origin's host mapped to loopback, and a page whose console errors,
// page errors and Content-Security-Policy reports are collected.
import { chromium } from 'playwright-core';

export const origin = process.env.SKELMIR_ORIGIN;
if (!origin) throw new Error('SKELMIR_ORIGIN is not set; run the tests through run.sh');

// How long a wait for the server (a page, an answer, data becoming
// queryable) may take before it fails: a sanitized server on a machine
// loaded by a parallel test run and a build is slow, not wrong.
export const patience = 60_000;

export async function openBrowser() {
  const host = new URL(origin).hostname;
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: [
      `--host-resolver-rules=MAP ${host} 127.0.0.1`,
      // The local TLS front's certificate comes from its own internal CA.
      `--ignore-certificate-errors-spki-list=${process.env.SKELMIR_FRONT_SPKI}`,
      '--no-sandbox',
    ],
  });
  const context = await browser.newContext();
  context.setDefaultTimeout(patience);
  const page = await context.newPage();
  const problems = [];
  // Failed loads are reported by URL. The head names no icon, so the
  // browser's own probe of /favicon.ico is expected to miss.
  page.on('response', (r) => {
    if (r.status() >= 400 && new URL(r.url()).pathname !== '/favicon.ico') {
      problems.push(`${r.status()} ${r.url()}`);
    }
  });
  page.on('requestfailed', (r) => {
    // Leaving a page ends its live-update stream, which the browser reports
    // as an aborted request.
    if (new URL(r.url()).pathname === '/app/events' && r.failure()?.errorText === 'net::ERR_ABORTED') return;
    problems.push(`failed ${r.url()}: ${r.failure()?.errorText}`);
  });
  page.on('console', (m) => {
    if (m.type() !== 'error' || m.text().startsWith('Failed to load resource:')) return;
    problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  return { browser, context, page, problems };
}

// Signs the page in through the login form as the account run.sh created
// (SKELMIR_USER, SKELMIR_PASSWORD) and returns the organization the overview
// opens with.
export async function signIn(page) {
  const user = process.env.SKELMIR_USER;
  const password = process.env.SKELMIR_PASSWORD;
  if (!user || !password) throw new Error('SKELMIR_USER and SKELMIR_PASSWORD are not set; run the tests through run.sh');
  await page.goto(`${origin}/login/`);
  await page.fill('#identifier', user);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL((url) => url.pathname === '/app/'), page.click('button[type="submit"]')]);
  const home = await page.getAttribute('a.wordmark', 'href');
  const organization = new URL(home, origin).searchParams.get('organization');
  if (!organization) throw new Error(`no organization in ${home}`);
  return organization;
}

// Runs named test functions in order; a failure is printed and the exit
// status set, and the remaining tests still run.
export async function run(tests) {
  let failed = 0;
  for (const [name, fn] of Object.entries(tests)) {
    try {
      await fn();
      console.log(`ok   ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}\n${e.stack || e}`);
    }
  }
  process.exitCode = failed ? 1 : 0;
}
