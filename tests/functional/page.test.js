// The page in a real browser: it takes the token from the script the console injects and
// drives the guard with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { startConsole } from './support/launcher.js';
import { startChain, newKey } from './support/chain.js';

const CHROMIUM = process.env.FV_CHROMIUM;

test('the page adds an account with the injected token and shows it guarded', {
  skip: CHROMIUM && existsSync(CHROMIUM) ? false : 'no Chromium installed',
}, async (t) => {
  const chain = await startChain(t);
  chain.setAccount('alice', { owner: newKey(), active: newKey() });
  await startConsole(t, { env: { FERROVANTIS_RPC: chain.url } });

  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  t.after(() => browser.close());
  const page = await browser.newPage();
  // Nothing leaves the machine: the web fonts fall back to the local faces.
  await page.route('**/*', (route) => (route.request().url().startsWith('http://127.0.0.1:8064/')
    ? route.continue() : route.abort()));
  await page.goto('http://127.0.0.1:8064/');
  assert.equal(await page.title(), 'Ferrovantis™ Cockpit');
  await page.locator('#pill', { hasText: '● Idle' }).waitFor();

  await page.fill('#acct-input', ' @Alice ');
  await page.click('#add-btn');
  await page.locator('#msg', { hasText: 'Guarding @alice — first chain read sets its baseline.' }).waitFor();
  await page.locator('.chip', { hasText: '@alice · clear · 2 keys · alert only' }).waitFor({ timeout: 30000 });
  await page.locator('#pill', { hasText: '● Watching' }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#reading').textContent(), 'WATCHING');
});
