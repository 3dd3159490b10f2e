// Headless Chromium for the page tests: one browser per test file, pages that record console
// errors and every request, and screenshots saved under test-results/.
import { mkdirSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CONSOLE_HOST, CONSOLE_PORT } from './launcher.js';

export const CHROMIUM = process.env.FV_CHROMIUM;
export const CONSOLE_URL = `http://${CONSOLE_HOST}:${CONSOLE_PORT}/`;
export const RESULTS = join(dirname(fileURLToPath(import.meta.url)), '..', 'test-results');

export const skipWithoutChromium = CHROMIUM && existsSync(CHROMIUM) ? false : 'no Chromium installed';

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

export async function launchBrowser(t) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS });
  t.after(() => browser.close());
  return browser;
}

// Numbers the page's GET /state requests as they start and records each one once the page has
// applied its reply (a task queued after the reply's JSON, so after the page's own handling).
const STATE_TRACKER = `(() => {
  const original = window.fetch;
  const polls = { started: 0, applied: [] };
  window.__fvStatePolls = polls;
  window.fetch = function (input, init) {
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    if (url.pathname !== '/state') return original.call(this, input, init);
    const n = polls.started++;
    return original.call(this, input, init).then((response) => {
      const json = response.json.bind(response);
      response.json = () => json().then((value) => {
        setTimeout(() => polls.applied.push(n), 0);
        return value;
      });
      return response;
    });
  };
})();`;

// Returns once the page has applied a GET /state that it started after this call.
export async function nextStateApplied(page) {
  const from = await page.evaluate(() => window.__fvStatePolls.started);
  await page.waitForFunction((n) => window.__fvStatePolls.applied.some((m) => m >= n), from);
}

// Resolves after `count` animation frames of the page.
export function animationFrames(page, count) {
  return page.evaluate((n) => new Promise((resolve) => {
    let left = n;
    const step = () => { left -= 1; if (left <= 0) resolve(); else requestAnimationFrame(step); };
    requestAnimationFrame(step);
  }), count);
}

// A page with its own context. `errors` collects console errors and uncaught exceptions,
// `requests` every URL the page asked for, `dialogs` every dialog (answered by `answer`).
export async function openPage(browser, { viewport = { width: 1280, height: 800 }, reducedMotion, answer } = {}) {
  const context = await browser.newContext({ viewport, reducedMotion });
  await context.addInitScript(STATE_TRACKER);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: CONSOLE_URL.slice(0, -1) });
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  const dialogs = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(`${msg.text()} (${msg.location().url})`);
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('request', (req) => requests.push(req.url()));
  page.on('dialog', async (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    const reply = answer ? answer(dialog) : true;
    if (reply === false) await dialog.dismiss();
    else await dialog.accept(typeof reply === 'string' ? reply : undefined);
  });
  // Nothing may leave the machine: any request elsewhere fails and is recorded.
  await page.route('**/*', (route) => (route.request().url().startsWith(CONSOLE_URL)
    ? route.continue() : route.abort()));
  return { page, context, errors, requests, dialogs };
}

// The window's view from the top of the page, or from `selector` when given.
export async function screenshot(page, name, selector) {
  mkdirSync(RESULTS, { recursive: true });
  if (selector) await page.locator(selector).scrollIntoViewIfNeeded();
  else await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: join(RESULTS, `${name}.png`), fullPage: false });
}
