// Another local page must not frame the console: a framed console could take the operator's
// clicks (check, start at login, accept a takeover) without the operator seeing it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startConsole } from './support/launcher.js';
import { skipWithoutChromium, launchBrowser, openPage, CONSOLE_URL } from './support/browser.js';

// A page on another local origin that frames the console and, as a control, a page of its own.
async function startFramingSite(t) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    if (req.url === '/own') {
      res.end('<!doctype html><title>own</title><p id="own">framed fine</p>');
      return;
    }
    res.end('<!doctype html><title>framer</title>' +
      `<iframe id="console" src="${CONSOLE_URL}" style="opacity:0"></iframe>` +
      '<iframe id="own" src="/own"></iframe>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
  return `http://127.0.0.1:${server.address().port}/`;
}

test('a page on another origin that frames the console gets nothing', { skip: skipWithoutChromium }, async (t) => {
  await startConsole(t);
  const framer = await startFramingSite(t);

  const browser = await launchBrowser(t);
  const { page } = await openPage(browser);
  // The framing site is on another local port; everything else stays refused.
  await page.route('**/*', (route) => (route.request().url().startsWith('http://127.0.0.1:')
    ? route.continue() : route.fallback()));
  const consoleReplies = [];
  page.on('response', (response) => {
    if (response.url() === CONSOLE_URL) consoleReplies.push(response);
  });

  await page.goto(framer, { waitUntil: 'load' });
  // The control frame shows that framing as such works here.
  const own = page.frames().find((f) => f.url().endsWith('/own'));
  assert.ok(own, 'the framing site frames its own page');
  assert.equal(await own.locator('#own').textContent(), 'framed fine');

  // The browser asked the console for the page, showed nothing of it, and was told why.
  assert.equal(consoleReplies.length, 1);
  for (const frame of page.frames()) {
    assert.equal(await frame.locator('#pill').count(), 0, `frame ${frame.url()}`);
    assert.notEqual(await frame.title().catch(() => ''), 'Ferrovantis™ Cockpit', `frame ${frame.url()}`);
    assert.ok(!frame.url().startsWith(CONSOLE_URL), `the console loaded in frame ${frame.url()}`);
  }
  const headers = await consoleReplies[0].allHeaders();
  assert.equal(headers['x-frame-options'], 'DENY');
  assert.equal(headers['content-security-policy'], "frame-ancestors 'none'");

  // Opened as a page of its own, the console works as before.
  const { page: direct } = await openPage(browser);
  await direct.goto(CONSOLE_URL);
  assert.equal(await direct.title(), 'Ferrovantis™ Cockpit');
});
