// While every connection of the console is taken, the page shows a busy console, never an
// offline one, and every action that the console refuses as busy says so and that nothing was
// done.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  startConsole, homeWithDataFolder, postForm, getJSON, waitFor, acceptedConnections, connectClient,
} from './support/launcher.js';
import { startChain, newKey } from './support/chain.js';
import { skipWithoutChromium, launchBrowser, openPage, CONSOLE_URL } from './support/browser.js';

const BUSY = 'Ferrovantis is busy (every connection is taken right now) — nothing was done; try again in a moment.';

// Sixteen clients that connect and send nothing take every connection thread of the console
// until its request deadline. Resolves once the console holds all sixteen; a set that lost a
// connection to one of the page's own requests on the way is given up and made again.
async function holdConsole(pid) {
  for (;;) {
    await waitFor('no connection held', () => acceptedConnections(pid).length === 0);
    let lost = false;
    const sockets = Array.from({ length: 16 }, () => {
      const socket = connectClient();
      socket.on('error', () => {});
      socket.on('close', () => { lost = true; });
      return socket;
    });
    const release = () => { for (const socket of sockets) socket.destroy(); };
    await waitFor('sixteen connections held', () => lost || acceptedConnections(pid).length === 16);
    if (!lost) return release;
    release();
  }
}

test('a busy console reads as busy, and every action it refuses says so', { skip: skipWithoutChromium }, async (t) => {
  const chain = await startChain(t);
  chain.setAccount('alice', { owner: newKey(), active: newKey() });
  const home = homeWithDataFolder(t);
  const c = await startConsole(t, { home, env: { FERROVANTIS_RPC: chain.url } });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'alice' })).json, { ok: true });
  const vault = await postForm(c.token, '/apivault/create', { pass: 'correct horse battery staple', yk: '0' });
  assert.equal(vault.json.unlocked, true);

  const browser = await launchBrowser(t);
  const { page, errors, dialogs } = await openPage(browser, {
    answer: (d) => (d.type() === 'prompt' ? 'DELETE' : true),
  });
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  await page.goto(CONSOLE_URL);
  await page.locator('#pill.green', { hasText: '● Watching' }).waitFor();
  await page.locator('#vault-status', { hasText: 'unlocked' }).waitFor();

  // The state pill: busy while the connections are held, with the last answer kept in sight.
  let release = await holdConsole(c.child.pid);
  await page.evaluate(() => refresh());
  await page.locator('#pill.gold', { hasText: '◌ Console Busy' }).waitFor();
  assert.equal(await page.locator('#reading').textContent(), 'BUSY');
  assert.match(await page.locator('#stale').textContent(), /busy: every connection to it is taken right now\. Its guard still runs/);
  assert.equal(await page.locator('.chip', { hasText: '@alice' }).count(), 1, 'the last state stays in sight');
  release();
  await page.locator('#pill.green', { hasText: '● Watching' }).waitFor();
  assert.equal(await page.locator('#stale').isVisible(), false);

  const cases = [
    { what: 'add an account', path: '/accounts/add', msg: '#msg', go: async () => { await page.fill('#acct-input', 'bob'); await page.click('#add-btn'); } },
    { what: 'check now', path: '/check', msg: '#msg', go: () => page.click('#check-btn') },
    { what: 'drill', path: '/drill', msg: '#msg', go: () => page.click('#drill-btn') },
    { what: 'stop guarding', path: '/accounts/remove', msg: '#msg', go: () => page.locator('.chip[data-account="alice"] button[title="Stop guarding"]').click() },
    { what: 'start at login', path: '/autostart', msg: '#msg', go: () => page.click('#autostart') },
    { what: 'track a key', path: '/apikeys/add', msg: '#ak-msg', go: async () => { await page.fill('#exp-label', 'Main key'); await page.click('#exp-add'); } },
    { what: 'lock the vault', path: '/apivault/lock', msg: '#vault-msg', go: () => page.click('#vault-lock') },
    { what: 'delete the vault', path: '/apivault/delete', msg: '#vault-msg', go: () => page.click('#vault-delete') },
  ];
  for (const k of cases) {
    await page.evaluate((id) => { document.querySelector(id).textContent = ''; }, k.msg);
    release = await holdConsole(c.child.pid);
    await k.go();
    await page.locator(k.msg, { hasText: BUSY }).waitFor();
    release();
    assert.equal(await page.locator(k.msg).textContent(), BUSY, k.what);
    assert.equal(await page.locator(k.msg).getAttribute('class'), 'msg bad', k.what);
    assert.equal(posts.filter((p) => p === k.path).length, 1, `${k.what}: sent once, not again by itself`);
  }
  assert.equal(await page.locator('#autostart').isChecked(), false, 'the box shows what is in force');

  // Nothing was done.
  const { json: state } = await getJSON('/state');
  assert.deepEqual(state.accounts.map((a) => a.name), ['alice']);
  assert.equal(state.feed.some((e) => e.kind === 'drill'), false);
  assert.equal(state.autostart, false);
  assert.deepEqual((await getJSON('/apikeys/list')).json.items, []);
  const status = (await postForm(c.token, '/apivault/status', {})).json;
  assert.equal(status.exists, true);
  assert.equal(status.unlocked, true);
  assert.ok(dialogs.some((d) => d.type === 'prompt'), 'the delete was confirmed before it was refused');
  assert.deepEqual(errors.filter((e) => !/status of 503/.test(e)), []);
});
