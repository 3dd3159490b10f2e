// The console page in headless Chromium against the real program: the built document, the
// guard telemetry and controls from idle through a takeover to offline, the last state shown as
// stale while the console is stopped, a guard that is not live, a page kept open across a
// restart, names typed while an add is on its way, the layout on a laptop screen and a narrow
// window, and the orb.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  startConsole, stop, httpRequest, waitFor, homeWithDataFolder, postForm, getJSON,
} from './support/launcher.js';
import { startChain, newKey, accountReply } from './support/chain.js';
import {
  skipWithoutChromium, launchBrowser, openPage, screenshot, animationFrames, nextStateApplied, CONSOLE_URL,
} from './support/browser.js';

const PREFIX = process.env.FV_UPDATE_PAGE_PREFIX;
// Markup an attacker who controls an RPC endpoint could put into a key text.
const HOSTILE_KEY = '<img src=x onerror="window.fvPwned=1">';

test('the built page carries its settings and holds its style, scripts and fonts inline', async (t) => {
  await startConsole(t);
  const { status, body } = await httpRequest('GET', '/');
  assert.equal(status, 200);
  assert.equal(body.match(/@[A-Z][A-Z0-9_]*@/), null, 'no unreplaced build marker');
  assert.ok(PREFIX, 'the build passes its update-page prefix to the tests');
  const prefix = body.match(/var prefix = "([^"]*)";/);
  assert.ok(prefix, 'the banner script holds the prefix');
  assert.equal(prefix[1], PREFIX);
  assert.doesNotMatch(body, /<script [^>]*src=/);
  assert.doesNotMatch(body, /<link [^>]*stylesheet/);
  assert.doesNotMatch(body, /(src|href)="https?:/, 'nothing is loaded from elsewhere');
  for (const family of ['Orbitron', 'Share Tech Mono']) {
    assert.match(body, new RegExp(`font-family: "${family}";[^}]*src: url\\(data:font/woff2;base64,[A-Za-z0-9+/]+=*\\)`));
  }
  assert.equal((body.match(/font-family: "Orbitron";/g) || []).length, 4, 'Orbitron in four weights');
});

test('the guard from idle through a takeover to offline', { skip: skipWithoutChromium }, async (t) => {
  const chain = await startChain(t);
  const owner = newKey();
  const active = newKey();
  chain.setAccount('alice', { owner, active });
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: chain.url } });
  const browser = await launchBrowser(t);
  const { page, errors, requests, dialogs } = await openPage(browser);

  await page.goto(CONSOLE_URL);
  assert.equal(await page.title(), 'Ferrovantis™ Cockpit');
  await page.locator('#pill', { hasText: '● Idle' }).waitFor();
  // The page carries its icon, which the browser may show: it decodes, and is not fetched.
  const icon = await page.evaluate(() => new Promise((resolve) => {
    const link = document.querySelector('link[rel="icon"]');
    const image = new Image();
    image.onload = () => resolve({ href: link.href.slice(0, 19), width: image.naturalWidth });
    image.onerror = () => resolve({ href: link.href.slice(0, 19), width: 0 });
    image.src = link.href;
  }));
  assert.deepEqual(icon, { href: 'data:image/svg+xml,', width: 40 });
  assert.equal(await page.locator('#reading').textContent(), 'IDLE');
  assert.equal(await page.locator('#reading-sub').textContent(), 'add an account below');
  assert.equal(await page.locator('#chips').textContent(), 'No accounts yet — add the XPR accounts you want watched.');
  assert.equal(await page.locator('#note-guard').textContent(), 'add an account below');
  assert.equal(await page.locator('#feed-interval').textContent(), 'every 5s');
  assert.equal(await page.locator('#subline').textContent(), 'Runtime Key-Rotation Guard · XPR mainnet');
  assert.match(await page.locator('#signer').textContent(), /^YubiKey signer: not available — .* · watching still works; rotation needs it↻ Re-read YubiKey$/);
  // The start-up events, newest first, with their badges.
  await page.locator('#feed li .badge', { hasText: 'PQ' }).first().waitFor();
  assert.ok((await page.locator('#feed li').count()) >= 3);

  // The add-account form is on screen of a laptop.
  const form = await page.locator('#acct-input').boundingBox();
  assert.ok(form.y + form.height <= 800, `the account input ends at ${form.y + form.height}px`);
  await screenshot(page, 'idle');

  // A capability selected from its tile.
  await page.click('.tile[data-focus="guard"]');
  assert.equal(await page.locator('#focus').textContent(),
    'Accounts Guarded · 0 on XPR mainnet — each is read every 5 seconds and compared with its sealed baseline.');

  // A name that is not an account is refused with the console's reason.
  await page.fill('#acct-input', 'Not Valid!');
  await page.click('#add-btn');
  await page.locator('#msg.bad', { hasText: "not a valid XPR account name (1–12 of a–z, 1–5, '.')" }).waitFor();

  // A drill needs an account with a baseline.
  await page.click('#drill-btn');
  await page.locator('#msg.bad', { hasText: 'Add an account and wait for its first read before running a drill.' }).waitFor();

  await page.fill('#acct-input', ' @Alice ');
  await page.press('#acct-input', 'Enter');
  await page.locator('#msg', { hasText: 'Guarding @alice — first chain read sets its baseline.' }).waitFor();
  assert.equal(await page.inputValue('#acct-input'), '');
  await page.locator('.chip', { hasText: '@alice · clear · 2 keys · alert only' }).waitFor();
  await page.locator('#pill.green', { hasText: '● Watching' }).waitFor();
  assert.equal(await page.locator('#reading').textContent(), 'WATCHING');
  assert.equal(await page.locator('#reading-sub').textContent(), '1 account · observe · alert');
  assert.equal(await page.locator('#note-guard').textContent(), 'live on XPR mainnet');
  assert.equal(await page.locator('#note-checks').textContent(), `via ${chain.url.replace('http://', '')}`);
  assert.equal(await page.locator('#odo-guard').getAttribute('aria-label'), '01');
  assert.match(await page.locator('#focus').textContent(), /^Accounts Guarded · 1 on XPR mainnet/);

  await page.click('#drill-btn');
  await page.locator('#msg', { hasText: 'Drill on @alice — labelled DRILL in the feed; nothing on-chain or in your counts changed.' }).waitFor();
  await page.locator('#feed li', { hasText: 'DRILL @alice · this is what a takeover alert looks like (2 change(s))' }).waitFor();

  // The attacker's key text holds markup: it shows as text and runs nothing.
  chain.setAccount('alice', { owner: HOSTILE_KEY, active });
  await page.locator('#pill.red', { hasText: '▲ Takeover · 1' }).waitFor({ timeout: 40000 });
  assert.equal(await page.locator('#reading').textContent(), 'TAKEOVER');
  assert.equal(await page.locator('#reading-sub').textContent(), '1 account changed · act now');
  const chip = page.locator('.chip', { hasText: '@alice · CHANGED · alert only' });
  await chip.waitFor();
  assert.equal(await chip.locator('button', { hasText: 'It was me ✓' }).getAttribute('title'), 'Only if YOU made this change');
  assert.equal(await chip.locator('button', { hasText: '⟲ Rotate now' }).count(), 0, 'no signer, no rotation');
  assert.ok((await chip.getAttribute('title')).includes(`+ owner · key ${HOSTILE_KEY} · w1`));
  await page.locator('#feed li .badge', { hasText: 'TAKEOVER' }).first().waitFor();
  assert.ok((await page.locator('#feed').textContent()).includes(HOSTILE_KEY));
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.fvPwned), undefined);
  await page.click('.tile[data-focus="takeover"]');
  assert.match(await page.locator('#focus').textContent(), /^Takeovers Detected · 1 total, 1 open · ledger [0-9a-f]+ ✓ intact$/);
  await screenshot(page, 'takeover');

  // The same takeover in a narrow window: one line for the pill, nothing wider than the window.
  const narrow = await openPage(browser, { viewport: { width: 390, height: 844 } });
  await narrow.page.goto(CONSOLE_URL);
  await narrow.page.locator('#pill.red', { hasText: '▲ Takeover · 1' }).waitFor();
  const pill = await narrow.page.locator('#pill').boundingBox();
  assert.ok(pill.height < 40, `the pill is ${pill.height}px high`);
  assert.ok(pill.x + pill.width <= 390);
  assert.ok(await narrow.page.evaluate(() => document.documentElement.scrollWidth <= 390), 'no sideways scrolling');
  await screenshot(narrow.page, 'takeover-390');
  assert.deepEqual(narrow.errors, []);
  await narrow.context.close();

  await chip.locator('button', { hasText: 'It was me ✓' }).click();
  await page.locator('#msg', { hasText: '@alice baseline updated.' }).waitFor();
  assert.match(dialogs.at(-1).message, /Only do this if YOU made this change/);
  await page.locator('#pill.green', { hasText: '● Watching' }).waitFor();
  await page.locator('.chip', { hasText: '@alice · clear · 2 keys · alert only' }).waitFor();

  await page.locator('.chip button[title="Stop guarding"]').click();
  assert.equal(dialogs.at(-1).message, 'Stop guarding @alice?');
  await page.locator('#chips', { hasText: 'No accounts yet' }).waitFor();

  assert.deepEqual(errors, [], 'no console error while the program runs');
  assert.deepEqual(requests.filter((u) => !u.startsWith(CONSOLE_URL)), [], 'nothing asked of a third party');
  assert.deepEqual(requests.filter((u) => u.includes('favicon')), [], 'no icon asked of the console');

  c.child.kill('SIGKILL');
  await c.exited;
  await page.locator('#pill', { hasText: '○ Offline' }).waitFor();
  assert.equal(await page.locator('#reading').textContent(), 'NO LINK');
  assert.equal(await page.locator('#feed-dot').getAttribute('class'), 'dot red');
});

test('a stopped console leaves its last state on the page as stale until it answers again', { skip: skipWithoutChromium }, async (t) => {
  const chain = await startChain(t);
  chain.setAccount('alice', { owner: newKey(), active: newKey() });
  const home = homeWithDataFolder(t);
  const env = { FERROVANTIS_RPC: chain.url };
  let c = await startConsole(t, { home, env });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'alice' })).json, { ok: true });
  const browser = await launchBrowser(t);
  const { page, errors } = await openPage(browser);
  await page.goto(CONSOLE_URL);
  await page.locator('#pill.green', { hasText: '● Watching' }).waitFor();
  const chipText = '@alice · clear · 2 keys · alert only';
  await page.locator('.chip', { hasText: chipText }).waitFor();
  await page.click('.tile[data-focus="guard"]');
  const reading = 'Accounts Guarded · 1 on XPR mainnet — each is read every 5 seconds and compared with its sealed baseline.';
  assert.equal(await page.locator('#focus').textContent(), reading);
  // The tiles' rail, the chips and the feed.
  const dimmed = () => page.evaluate(() => [document.querySelector('.rail'), document.getElementById('chips'),
    document.getElementById('feed')].every((el) => Number(getComputedStyle(el).opacity) < 1));
  assert.equal(await dimmed(), false);
  assert.equal(await page.locator('#stale').isVisible(), false);

  // Ctrl-C: the process ends; the page keeps what it last saw, marked as out of date.
  c.child.kill('SIGINT');
  await c.exited;
  await stop(c);
  await page.locator('#pill', { hasText: '○ Offline' }).waitFor();
  await page.locator('#stale').waitFor();
  const note = await page.locator('#stale').textContent();
  const at = note.match(/^Ferrovantis is not answering — shown is its last answer, from (\d\d:\d\d:\d\d); nothing here is live\.$/);
  assert.ok(at, note);
  assert.equal(await page.locator('#note-guard').textContent(), `last answer ${at[1]}`);
  assert.equal(await page.locator('.chip .text').textContent(), chipText, 'the last state stays in sight');
  assert.equal(await dimmed(), true, 'chips, feed and tiles dimmed');
  assert.equal(await page.evaluate(() => document.body.innerText.includes('live on')), false);
  assert.equal(await page.locator('#focus').textContent(), 'Accounts Guarded · 1 on XPR mainnet — not live: Ferrovantis is not answering.');
  assert.equal(await page.locator('#reading').textContent(), 'NO LINK');
  await screenshot(page, 'stale');

  // Started again: the live view returns without a reload.
  c = await startConsole(t, { home, env });
  await page.locator('#pill.green', { hasText: '● Watching' }).waitFor({ timeout: 40000 });
  assert.equal(await page.locator('#stale').isVisible(), false);
  assert.equal(await dimmed(), false);
  assert.equal(await page.locator('#note-guard').textContent(), 'live on XPR mainnet');
  assert.equal(await page.locator('#focus').textContent(), reading);
  assert.equal(await page.locator('.chip .text').textContent(), chipText);
  assert.deepEqual(errors.filter((e) => !e.includes('ERR_CONNECTION_REFUSED')), []);
});

test('a guard that is not live never says it is live on its network', { skip: skipWithoutChromium }, async (t) => {
  const chain = await startChain(t);
  // frank is past a limit, so never sealed; alice's replies cannot be used until she is healed.
  const frank = accountReply('frank', { owner: newKey(), active: newKey() });
  frank.permissions[0].linked_actions = Array.from({ length: 65 }, (_, i) =>
    ({ account: `token${String.fromCharCode(97 + Math.floor(i / 26))}${String.fromCharCode(97 + (i % 26))}`, action: 'transfer' }));
  chain.setRawReply('frank', frank);
  chain.setRawReply('alice', {});
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: chain.url } });
  const browser = await launchBrowser(t);
  const { page, errors } = await openPage(browser);
  await page.goto(CONSOLE_URL);
  await page.locator('#pill', { hasText: '● Idle' }).waitFor();
  await page.click('.tile[data-focus="guard"]');

  const NOT_LIVE = 'not live on XPR mainnet right now';
  const steps = [
    {
      what: 'nothing can be compared',
      change: () => postForm(c.token, '/accounts/add', { account: 'frank' }),
      pill: '◌ Not Guarding',
      note: NOT_LIVE,
      focus: 'Accounts Guarded · 1 on XPR mainnet — not live right now: no account is compared with a baseline.',
    },
    {
      what: 'an account not read',
      change: () => postForm(c.token, '/accounts/add', { account: 'alice' }),
      pill: '◌ Chain Unreachable',
      note: NOT_LIVE,
      focus: 'Accounts Guarded · 2 on XPR mainnet — not live right now: no recent check read every account.',
    },
    {
      what: 'alice read and sealed',
      change: () => chain.setAccount('alice', { owner: newKey(), active: newKey() }),
      pill: '● Watching',
      note: 'live on XPR mainnet',
      focus: 'Accounts Guarded · 2 on XPR mainnet — each is read every 5 seconds and compared with its sealed baseline.',
    },
  ];
  for (const step of steps) {
    await step.change();
    await page.locator('#pill', { hasText: step.pill }).waitFor({ timeout: 40000 });
    await nextStateApplied(page);
    assert.equal(await page.locator('#pill').textContent(), step.pill, step.what);
    assert.equal(await page.locator('#note-guard').textContent(), step.note, step.what);
    assert.equal(await page.locator('#focus').textContent(), step.focus, step.what);
  }
  assert.deepEqual(errors, []);
});

// The console makes a new token at each start: a page kept open across a restart is refused and
// says why, for every kind of action, and sends nothing again until it is reloaded.
test('a page kept open across a restart is told to reload when its token is refused', { skip: skipWithoutChromium }, async (t) => {
  const chain = await startChain(t);
  chain.setAccount('alice', { owner: newKey(), active: newKey() });
  const home = homeWithDataFolder(t);
  const env = { FERROVANTIS_RPC: chain.url };
  let c = await startConsole(t, { home, env });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'alice' })).json, { ok: true });
  const browser = await launchBrowser(t);
  const { page, errors, dialogs } = await openPage(browser);
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  await page.goto(CONSOLE_URL);
  await page.locator('#pill.green', { hasText: '● Watching' }).waitFor();
  await page.locator('.chip', { hasText: '@alice · clear' }).waitFor();

  c.child.kill('SIGINT');
  await c.exited;
  await stop(c);
  await page.locator('#pill', { hasText: '○ Offline' }).waitFor();
  c = await startConsole(t, { home, env });
  await page.locator('#pill.green', { hasText: '● Watching' }).waitFor({ timeout: 40000 });
  assert.equal(await page.locator('#stale').isVisible(), false, 'the page shows the new console as live');

  const REFUSED = 'missing or bad token — Ferrovantis was restarted since this page was opened; ' +
    'reload the page, then try again (nothing was done).';
  const cases = [
    { what: 'add an account', path: '/accounts/add', msg: '#msg', go: async () => { await page.fill('#acct-input', 'bob'); await page.click('#add-btn'); } },
    { what: 'check now', path: '/check', msg: '#msg', go: () => page.click('#check-btn') },
    { what: 'drill', path: '/drill', msg: '#msg', go: () => page.click('#drill-btn') },
    { what: 'stop guarding', path: '/accounts/remove', msg: '#msg', go: () => page.locator('.chip[data-account="alice"] button[title="Stop guarding"]').click() },
    { what: 'track a key', path: '/apikeys/add', msg: '#ak-msg', go: async () => { await page.fill('#exp-label', 'Main key'); await page.click('#exp-add'); } },
    { what: 're-read the YubiKey', path: '/yubikey/refresh', msg: '#msg', prefix: 'YubiKey: ', go: () => page.click('#signer button[data-do="refresh"]') },
  ];
  for (const k of cases) {
    await page.evaluate((id) => { document.querySelector(id).textContent = ''; }, k.msg);
    await k.go();
    await page.locator(k.msg, { hasText: REFUSED }).waitFor();
    assert.equal(await page.locator(k.msg).textContent(), (k.prefix || '') + REFUSED, k.what);
    assert.equal(await page.locator(k.msg).getAttribute('class'), 'msg bad', k.what);
  }
  assert.equal(dialogs.at(-1).message, 'Stop guarding @alice?');
  // Nothing was sent again by itself while the page kept polling.
  const sent = [...posts];
  await nextStateApplied(page);
  await nextStateApplied(page);
  assert.deepEqual(posts, sent);
  for (const k of cases) assert.equal(posts.filter((p) => p === k.path).length, 1, k.what);
  // And nothing was done.
  const { json: state } = await getJSON('/state');
  assert.deepEqual(state.accounts.map((a) => a.name), ['alice']);
  assert.equal(state.feed.some((e) => e.kind === 'drill'), false);
  assert.deepEqual((await getJSON('/apikeys/list')).json.items, []);

  // A reload takes the new console's token.
  await page.reload();
  await page.locator('#pill.green', { hasText: '● Watching' }).waitFor();
  await page.fill('#acct-input', 'bob');
  await page.click('#add-btn');
  await page.locator('#msg', { hasText: 'Guarding @bob — first chain read sets its baseline.' }).waitFor();
  assert.deepEqual(errors.filter((e) => !/ERR_CONNECTION_REFUSED|status of 403/.test(e)), []);
});

test('a name typed while the previous add is on its way stays in the box', { skip: skipWithoutChromium }, async (t) => {
  const chain = await startChain(t);
  for (const name of ['alice', 'bob']) chain.setAccount(name, { owner: newKey(), active: newKey() });
  await startConsole(t, { env: { FERROVANTIS_RPC: chain.url } });
  const browser = await launchBrowser(t);
  const { page, errors } = await openPage(browser);
  // The first add is held on its way until the next name has been typed.
  let releaseFirst = null;
  let adds = 0;
  await page.route('**/accounts/add', async (route) => {
    adds += 1;
    if (adds === 1) await new Promise((resolve) => { releaseFirst = resolve; });
    await route.continue();
  });
  await page.goto(CONSOLE_URL);
  await page.locator('#pill', { hasText: '● Idle' }).waitFor();

  await page.fill('#acct-input', 'alice');
  await page.press('#acct-input', 'Enter');
  await waitFor('the first add on its way', () => releaseFirst !== null);
  await page.fill('#acct-input', 'bob');
  releaseFirst();
  await page.locator('#msg', { hasText: 'Guarding @alice — first chain read sets its baseline.' }).waitFor();
  assert.equal(await page.inputValue('#acct-input'), 'bob', 'the next name is not taken away');

  // Cleared by its own add, when nothing new was typed meanwhile.
  await page.press('#acct-input', 'Enter');
  await page.locator('#msg', { hasText: 'Guarding @bob — first chain read sets its baseline.' }).waitFor();
  assert.equal(await page.inputValue('#acct-input'), '');
  await page.locator('.chip', { hasText: '@bob · clear' }).waitFor();
  assert.deepEqual(await page.locator('.chip').evaluateAll((chips) => chips.map((c) => c.dataset.account)), ['alice', 'bob']);
  assert.deepEqual(errors, []);
});

test('the orb: pixel ratio at most 2, still under reduced motion, nodes selectable', { skip: skipWithoutChromium }, async (t) => {
  await startConsole(t);
  const browser = await launchBrowser(t);
  const snapshot = (p) => p.evaluate(() => document.getElementById('orb').toDataURL());

  const still = await openPage(browser, { reducedMotion: 'reduce', viewport: { width: 1280, height: 800 } });
  await still.page.goto(CONSOLE_URL);
  await still.page.locator('#pill', { hasText: '● Idle' }).waitFor();
  const size = await still.page.evaluate(() => {
    const c = document.getElementById('orb');
    const box = document.getElementById('orb-box').getBoundingClientRect();
    return { w: c.width, h: c.height, box: box.width };
  });
  assert.equal(size.w, Math.round(Math.max(80, Math.round(size.box))));
  // The flare of the first feed draw fades frame by frame; then the picture holds still.
  await waitFor('the first flare to fade', async () => {
    const before = await snapshot(still.page);
    await animationFrames(still.page, 2);
    return before === await snapshot(still.page);
  });
  const a = await snapshot(still.page);
  await animationFrames(still.page, 30);
  assert.equal(await snapshot(still.page), a, 'nothing moves under reduced motion');

  // The ROTATE node stands still at angle 0: on the right of the orb's centre.
  const box = await still.page.locator('#orb').boundingBox();
  const R = Math.min(box.width, box.height) / 2 - 6;
  await still.page.mouse.click(box.x + box.width / 2 + 0.86 * R + 10, box.y + box.height / 2);
  assert.match(await still.page.locator('#focus').textContent(),
    /^Emergency Rotate · off · OBSERVE ONLY — needs the YubiKey read and a live watcher before it signs anything\.$/);
  await still.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2 + 0.86 * R);
  assert.match(await still.page.locator('#focus').textContent(), /^Quorum · single signer/);
  await still.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2 - 0.86 * R);
  assert.match(await still.page.locator('#focus').textContent(), /^Post-Quantum · hybrid self-test PASSED/);
  await still.context.close();

  // On a high-density screen the canvas stops at twice its size.
  const dense = await browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 3 });
  const densePage = await dense.newPage();
  await densePage.goto(CONSOLE_URL);
  await densePage.locator('#pill', { hasText: '● Idle' }).waitFor();
  const ratio = await densePage.evaluate(() => {
    const c = document.getElementById('orb');
    return c.width / document.getElementById('orb-box').getBoundingClientRect().width;
  });
  assert.ok(Math.abs(ratio - 2) < 0.05, `pixel ratio ${ratio}`);
  // With motion allowed the orb turns.
  const first = await snapshot(densePage);
  await animationFrames(densePage, 10);
  assert.notEqual(await snapshot(densePage), first);
  await dense.close();
});

// The login item starts the program with the network alone: turning start at login on names the
// settings of this run that a start at login goes without, and adds nothing when there are none.
test('start at login names the settings of this run that a start at login goes without', { skip: skipWithoutChromium }, async (t) => {
  const ON = 'Ferrovantis will start guarding automatically every time you log in.';
  const cases = [
    { args: ['--testnet'], env: { FERROVANTIS_INTERVAL_SECS: undefined, FERROVANTIS_PIV_SLOT: ' 82 ' }, told: '' },
    {
      args: [],
      env: { FERROVANTIS_INTERVAL_SECS: '20', FERROVANTIS_PIV_SLOT: '0x83' },
      told: ' It starts there with the network alone: FERROVANTIS_PIV_SLOT of this run does not go with it, so its default applies unless your login session sets it.',
    },
    {
      args: ['--testnet'],
      env: { FERROVANTIS_RPC: 'http://127.0.0.1:9/' },
      told: ' It starts there with the network alone: FERROVANTIS_RPC and FERROVANTIS_INTERVAL_SECS of this run do not go with it, so their defaults apply unless your login session sets them.',
    },
    {
      args: [],
      env: { FERROVANTIS_RPC: 'ftp://nowhere', FERROVANTIS_PIV_SLOT: '9a' },
      told: ' It starts there with the network alone: FERROVANTIS_RPC, FERROVANTIS_INTERVAL_SECS and FERROVANTIS_PIV_SLOT of this run do not go with it, so their defaults apply unless your login session sets them.',
    },
  ];
  const browser = await launchBrowser(t);
  for (const { args, env, told } of cases) {
    await t.test(`${args.join(' ')} ${JSON.stringify(env)}`, async (tt) => {
      await startConsole(tt, { args: ['--background', ...args], env });
      const { page, context, errors } = await openPage(browser);
      tt.after(() => context.close());
      await page.goto(CONSOLE_URL);
      await nextStateApplied(page);

      await page.check('#autostart');
      const msg = page.locator('#msg');
      await page.locator('#msg', { hasText: ON }).waitFor();
      assert.equal(await msg.textContent(), ON + told);
      assert.equal(await msg.getAttribute('class'), 'msg', 'start at login is on: no failure');
      await nextStateApplied(page);
      assert.equal(await page.isChecked('#autostart'), true);

      await page.uncheck('#autostart');
      await page.locator('#msg', { hasText: 'Start-at-login is off — open Ferrovantis from the app menu to guard.' }).waitFor();
      assert.deepEqual(errors, []);
    });
  }
});
