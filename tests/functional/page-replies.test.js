// The console page against replies the test shapes itself (the program still serves the page
// and its token): the update banner's prefix check, hostile texts in every reply field, the feed
// that is rebuilt only for new events, the PIN check before a rotation, the scan and reminder
// texts, the state pill and the word "live" for every kind of guard state (a stopped guard
// included), the feed light after the console answers again, one request per action while one
// is pending, and a page without its token.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startConsole, waitFor } from './support/launcher.js';
import {
  skipWithoutChromium, launchBrowser, openPage, nextStateApplied, CONSOLE_URL,
} from './support/browser.js';

const PREFIX = process.env.FV_UPDATE_PAGE_PREFIX;
const H = (tag) => `<img src=x onerror="window.fvPwned='${tag}'"><script>window.fvPwned='${tag}'</script>`;

async function noInjection(page) {
  assert.equal(await page.evaluate(() => window.fvPwned), undefined, 'no reply text ran');
  assert.equal(await page.locator('img').count(), 0, 'no reply text became an element');
  assert.equal(await page.locator('body script').count(), 3, 'only the page\'s own scripts');
}

function hostileState() {
  const account = (name, extra) => ({
    backups: [H('backup')], can_rotate: false, changes: [H('change')], enrolled: null, error: null,
    has_baseline: true, keys: 2, last_check: 1700000000, mode: 'alert', name, pending_trx: null,
    rotating: false, status: 'clear', ...extra,
  });
  return {
    accounts: [
      account('alice', { status: 'takeover', can_rotate: true, error: H('error'), mode: 'one_tap', enrolled: true }),
      account('bob', { status: H('status'), mode: H('mode'), keys: 1 }),
      account('carol', { status: 'takeover', pending_trx: 'ab'.repeat(32), enrolled: false,
        changes: ['+ owner · key one', '− owner · key two'], change_count: 45 }),
    ],
    counts: { accounts: 3, checks: 123456, live_threats: 2, rpc_errors: 0, takeovers: -4 },
    detector_live: true,
    endpoint: `https://${H('endpoint')}`,
    feed: [
      { kind: H('kind'), seq: 9, text: H('feed'), ts: 1700000000 },
      { kind: 'tamp', seq: 8, text: H('tamp'), ts: 1700000000 },
    ],
    interval: 5,
    ledger: { head: H('head'), ok: false },
    may_rotate: true,
    network: 'mainnet',
    network_label: H('label'),
    posture: 'HOT_ARMED',
    pq_hybrid: true,
    pressure: 100,
    signer: { key: `PUB_R1_${H('key')}`, pin: H('pin'), slot: '82', touch: H('touch'), unattended: false },
    signer_attested: true,
    signer_empty: false,
    signer_error: null,
    autostart: false,
  };
}

test('the update banner appears only for a download page under the build\'s prefix', { skip: skipWithoutChromium }, async (t) => {
  await startConsole(t);
  const browser = await launchBrowser(t);
  const offer = (page) => ({ available: true, current: '0.1.4', version: '0.1.5', page });
  const cases = [
    { reply: offer(`${PREFIX}download/0.1.5`), shown: true },
    { reply: offer('https://elsewhere.example/ferrovantis'), shown: false },
    { reply: offer(`${PREFIX.replace(/\/$/, '')}.elsewhere.example/`), shown: false },
    { reply: offer('javascript:alert(1)'), shown: false },
    { reply: { ...offer(`${PREFIX}download`), available: false }, shown: false },
    { reply: { available: false, current: '0.1.4' }, shown: false },
    { status: 500, shown: false },
  ];
  for (const c of cases) {
    const { page, context } = await openPage(browser);
    let asked;
    const answered = new Promise((resolve) => { asked = resolve; });
    await page.route('**/update', async (route) => {
      await route.fulfill(c.status ? { status: c.status, body: 'no' } : { json: c.reply });
      asked();
    });
    await page.goto(CONSOLE_URL);
    await answered;
    await page.locator('#pill', { hasText: '● Idle' }).waitFor();
    const banner = page.locator('#zr5upd');
    if (c.shown) {
      await banner.waitFor();
      assert.equal(await banner.textContent(), '⬆ New version 0.1.5 is available (you have 0.1.4) — click to download');
      assert.equal(await banner.getAttribute('href'), c.reply.page);
      assert.equal(await banner.getAttribute('target'), '_blank');
      assert.equal(await banner.getAttribute('rel'), 'noopener noreferrer');
    } else {
      assert.equal(await banner.isVisible(), false, JSON.stringify(c));
    }
    await context.close();
  }
});

test('hostile reply texts show as text and run nothing', { skip: skipWithoutChromium }, async (t) => {
  await startConsole(t);
  const browser = await launchBrowser(t);
  const { page, requests, dialogs } = await openPage(browser);
  const state = hostileState();
  await page.route('**/state', (route) => route.fulfill({ json: state }));
  await page.route('**/enroll?*', (route) => route.fulfill({
    json: { command: H('command'), enrolled: false, note: null, ok: true, owner_keys: [H('owner')], signer: H('signer') },
  }));
  await page.route('**/rotate/preview?*', (route) => route.fulfill({
    json: { adding: [H('add')], manual: [H('manual')], ok: true, removing: [H('remove')] },
  }));
  await page.route('**/rotate', (route) => route.fulfill({ json: { ok: false, error: H('rotate') } }));
  await page.route('**/accounts/add', (route) => route.fulfill({ json: { ok: false, error: H('add') } }));
  await page.route('**/apikeys/list', (route) => route.fulfill({
    json: {
      ok: true, providers: [H('provider'), 'OpenAI'],
      items: [
        { days_left: -3, expires: '2020-01-01', label: H('label'), provider: H('provider'), status: 'expired' },
        { days_left: 0, expires: '2020-01-04', label: 'today', provider: 'OpenAI', status: 'soon' },
        { days_left: 10, expires: '2020-01-14', label: 'later', provider: 'OpenAI', status: H('status') },
      ],
    },
  }));
  await page.route('**/apivault/status', (route) => route.fulfill({
    json: {
      entries: [{ label: H('vault-label'), provider: H('vault-provider'), redacted: H('redacted') }],
      exists: true, ok: true, providers: [H('vault-provider'), 'Other'], unlocked: true, yubikey: false,
    },
  }));
  let scanReply;
  await page.route('**/apikeys/scan', (route) => route.fulfill({ json: scanReply }));

  await page.goto(CONSOLE_URL);
  await page.locator('#pill.red', { hasText: '▲ Takeover · 2' }).waitFor();
  assert.equal(await page.locator('#reading-sub').textContent(), '2 accounts changed · act now');
  // Odometers keep their last digits; a negative count shows as zeros.
  assert.equal(await page.locator('#odo-checks').getAttribute('aria-label'), '23456');
  assert.equal(await page.locator('#odo-takeover').getAttribute('aria-label'), '000');
  assert.equal(await page.locator('#subline').textContent(), `Runtime Key-Rotation Guard · ${H('label')}`);
  assert.equal(await page.locator('#note-checks').textContent(), `via ${H('endpoint')}`);
  const rows = page.locator('#feed li');
  assert.equal(await rows.nth(0).locator('.txt').textContent(), H('feed'));
  assert.equal(await rows.nth(0).locator('.txt').getAttribute('title'), H('feed'));
  assert.equal(await rows.nth(0).locator('.badge').textContent(), H('kind').toUpperCase());
  assert.equal(await rows.nth(1).locator('.badge').textContent(), 'TAKEOVER');

  const chips = page.locator('#chips .chip');
  assert.equal(await chips.nth(0).locator('.text').textContent(), '@alice · CHANGED · one-tap · 🔑 YubiKey on owner');
  assert.equal(await chips.nth(0).getAttribute('title'), H('error'));
  assert.deepEqual(await chips.nth(0).locator('button').allTextContents(), ['⟲ Rotate now', 'It was me ✓', '⚙', '✕']);
  assert.equal(await chips.nth(1).locator('.text').textContent(), `@bob · ${H('status')} · ${H('mode')}`);
  assert.equal(await chips.nth(1).getAttribute('title'), H('change'));
  // A takeover whose rotation is on its way: no accept button.
  assert.equal(await chips.nth(2).locator('.text').textContent(), '@carol · rotation sent · confirming · alert only · YubiKey not enrolled');
  assert.deepEqual(await chips.nth(2).locator('button').allTextContents(), ['⚙', '✕']);
  // The state carries the first lines of a long change set and how many there are.
  assert.equal(await chips.nth(2).getAttribute('title'),
    '+ owner · key one\n− owner · key two\n… and 43 more change(s): alerts.log lists them all');
  assert.equal(await page.locator('#signer > span').textContent(),
    `YubiKey signer: ready · slot 82 · ${`PUB_R1_${H('key')}`.slice(0, 14)}…${H('key').slice(-6)} · PIN ${H('pin')} / touch ${H('touch')}`);

  for (const key of ['guard', 'checks', 'pressure', 'takeover']) {
    await page.click(`.tile[data-focus="${key}"]`);
    assert.ok((await page.locator('#focus').textContent()).length > 20);
  }
  assert.equal(await page.locator('#focus').textContent(), `Takeovers Detected · 0 total, 2 open · ledger ${H('head')} ✗ BROKEN`);

  // The settings panel with its enrolment guide; "Automatic" needs an unattended signer.
  await chips.nth(0).locator('button', { hasText: '⚙' }).click();
  await page.locator('#side h3', { hasText: 'Rotation settings · @alice' }).waitFor();
  assert.equal(await page.locator('#side input[value="auto"]').isDisabled(), true);
  assert.equal(await page.locator('#side input[value="one_tap"]').isChecked(), true);
  assert.equal(await page.inputValue('#settings-backups'), H('backup'));
  await page.locator('#enroll-command').waitFor();
  assert.equal(await page.locator('#enroll-command').textContent(), H('command'));
  assert.ok((await page.locator('#enroll').textContent()).includes(H('owner')));
  assert.ok((await page.locator('#enroll').textContent()).includes('proton chain:set proton'));
  await page.click('#side button[data-do="copy-command"]');
  await page.locator('#side button', { hasText: 'Copied ✓' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), H('command'));

  // The rotation panel: preview lines as text, and no request with a short PIN.
  await chips.nth(0).locator('button', { hasText: '⟲ Rotate now' }).click();
  await page.locator('#side h3', { hasText: `Rotate @alice · ${H('label')}` }).waitFor();
  await page.locator('#rotate-pin').waitFor();
  assert.equal(await page.locator('#side ul.lines li.bad').textContent(), H('remove'));
  assert.equal(await page.locator('#side ul.lines li.good').textContent(), H('add'));
  assert.equal(await page.locator('#side ul.lines li.warn').textContent(), H('manual'));
  const rotations = () => requests.filter((u) => u === `${CONSOLE_URL}rotate`).length;
  for (const short of ['', '1', '12345']) {
    await page.fill('#rotate-pin', short);
    await page.click('#rotate-sign');
    await page.locator('#msg.bad', { hasText: 'PIV PIN is 6–8 characters.' }).waitFor();
    await page.evaluate(() => { document.getElementById('msg').textContent = ''; });
  }
  assert.equal(rotations(), 0, 'no rotation request with a short PIN');
  await page.fill('#rotate-pin', '123456');
  await page.click('#rotate-sign');
  await page.locator('#msg.bad', { hasText: 'Rotation NOT sent — ' }).waitFor();
  assert.equal(await page.locator('#msg').textContent(), `Rotation NOT sent — ${H('rotate')}`);
  assert.equal(rotations(), 1);
  assert.equal(await page.inputValue('#rotate-pin'), '', 'the PIN does not stay in the field');
  assert.equal(await page.locator('#rotate-sign').textContent(), 'Sign on YubiKey & broadcast');

  await page.fill('#acct-input', 'dave');
  await page.click('#add-btn');
  await page.locator('#msg.bad', { hasText: H('add') }).waitFor();

  // API-key section: reminders, vault list and scan replies.
  const reminders = page.locator('#exp-chips .chip');
  await reminders.first().waitFor();
  assert.deepEqual(await reminders.locator('.text').allTextContents(), [
    `${H('label')} · ${H('provider')} · expired 3d ago`,
    'today · OpenAI · expires today',
    'later · OpenAI · 10d left',
  ]);
  assert.deepEqual(await page.locator('#exp-provider option').allTextContents(), [H('provider'), 'OpenAI']);
  await page.locator('#vault-keys li', { hasText: 'Copy' }).waitFor();
  assert.equal(await page.locator('#vault-keys li .what').textContent(), `${H('vault-label')} · ${H('vault-provider')} · ${H('redacted')}`);
  assert.equal(await page.locator('#vault-status').textContent(), 'unlocked · 1 key');

  const scanCases = [
    {
      reply: { dir: '/x', files_scanned: 3, hits: [{ line: 7, path: H('path'), provider: H('hit'), redacted: H('preview') }], ok: true, truncated: true },
      message: `⚠ 1 exposed key found in 3 files (scan hit its limit — scan a smaller folder too). Move them to a secrets manager or a git-ignored .env, and rotate any that were ever shared or pushed.`,
      bad: true, hits: [`${H('hit')} · ${H('preview')}${H('path')} · line 7`],
    },
    {
      reply: { dir: '/x', files_scanned: 12, hits: [{ line: 1, path: '/a', provider: 'OpenAI', redacted: 'sk-…abcd' }, { line: 2, path: '/b', provider: 'GitHub', redacted: 'ghp_…wxyz' }], ok: true, truncated: false },
      message: '⚠ 2 exposed keys found in 12 files. Move them to a secrets manager or a git-ignored .env, and rotate any that were ever shared or pushed.',
      bad: true, hits: ['OpenAI · sk-…abcd/a · line 1', 'GitHub · ghp_…wxyz/b · line 2'],
    },
    { reply: { dir: '/x', files_scanned: 50000, hits: [], ok: true, truncated: true }, message: '✓ No exposed API keys found in 50000 files (scan hit its limit).', bad: false, hits: [] },
    { reply: { dir: '/x', files_scanned: 0, hits: [], ok: true, truncated: false }, message: '✓ No exposed API keys found in 0 files.', bad: false, hits: [] },
    { reply: { dir: '/x', files_scanned: 0, hits: [], ok: true, skipped: 0, truncated: false }, message: '✓ No exposed API keys found in 0 files.', bad: false, hits: [] },
    { reply: { dir: '/x', files_scanned: 5, hits: [], ok: true, skipped: 1, truncated: false }, message: 'No exposed API keys found in the 5 files read. 1 folder or file could not be read.', bad: false, hits: [] },
    { reply: { dir: '/x', files_scanned: 5, hits: [], ok: true, skipped: 3, truncated: true }, message: 'No exposed API keys found in the 5 files read (scan hit its limit). 3 folders or files could not be read.', bad: false, hits: [] },
    {
      reply: { dir: '/x', files_scanned: 4, hits: [{ line: 2, path: '/b', provider: 'GitHub', redacted: 'ghp_…wxyz' }], ok: true, skipped: 2, truncated: false },
      message: '⚠ 1 exposed key found in 4 files. Move them to a secrets manager or a git-ignored .env, and rotate any that were ever shared or pushed. 2 folders or files could not be read.',
      bad: true, hits: ['GitHub · ghp_…wxyz/b · line 2'],
    },
    { reply: { ok: false, error: H('scan') }, message: H('scan'), bad: true, hits: [] },
    { reply: { ok: false }, message: 'scan failed', bad: true, hits: [] },
  ];
  for (const c of scanCases) {
    scanReply = c.reply;
    await page.fill('#scan-dir', '~/Projects');
    await page.press('#scan-dir', 'Enter');
    await page.locator('#scan-btn:not([disabled])').waitFor();
    await page.locator('#ak-msg', { hasText: c.message }).waitFor();
    assert.equal(await page.locator('#ak-msg').textContent(), c.message);
    assert.equal(await page.locator('#ak-msg').getAttribute('class'), c.bad ? 'msg bad' : 'msg');
    assert.deepEqual(await page.locator('#scan-hits li').allTextContents(), c.hits);
  }

  await noInjection(page);
  assert.deepEqual(dialogs, []);
});

test('the feed is rebuilt only when its newest event changes', { skip: skipWithoutChromium }, async (t) => {
  await startConsole(t);
  const browser = await launchBrowser(t);
  const { page } = await openPage(browser);
  const state = hostileState();
  state.feed = [{ kind: 'watch', seq: 1, text: 'one', ts: 1700000000 }];
  let polls = 0;
  await page.route('**/state', (route) => { polls += 1; return route.fulfill({ json: state }); });
  await page.goto(CONSOLE_URL);
  await page.locator('#feed li', { hasText: 'one' }).waitFor();
  await page.evaluate(() => { document.querySelector('#feed li').dataset.kept = 'yes'; });
  const seen = polls;
  await waitFor('two more polls', () => polls >= seen + 2);
  assert.equal(await page.locator('#feed li').first().getAttribute('data-kept'), 'yes', 'the same rows after polls');

  state.feed = [{ kind: 'seal', seq: 2, text: 'two', ts: 1700000001 }, ...state.feed];
  await page.locator('#feed li', { hasText: 'two' }).waitFor();
  assert.deepEqual(await page.locator('#feed li .txt').allTextContents(), ['two', 'one']);
  assert.equal(await page.locator('#feed li').first().getAttribute('class'), 'new', 'the new event slides in');
  assert.equal(await page.locator('#feed li').nth(1).getAttribute('class'), '');
});

// A calm state of the given accounts: every one read, the watcher live.
function calmState(accounts) {
  return {
    accounts: accounts.map(([name, status, extra]) => ({
      backups: [], can_rotate: false, changes: [], enrolled: null, error: null,
      has_baseline: status === 'clear' || status === 'takeover', keys: 2, last_check: 1700000000,
      mode: 'alert', name, pending_trx: null, rotating: false, status, ...extra,
    })),
    counts: {
      accounts: accounts.length, checks: 40, rpc_errors: 0, takeovers: 0,
      live_threats: accounts.filter(([, status]) => status === 'takeover').length,
    },
    detector_live: true,
    endpoint: 'https://rpc.example',
    feed: [{ kind: 'watch', seq: 1, text: 'one', ts: 1700000000 }],
    interval: 5,
    ledger: { head: '00', ok: true },
    may_rotate: false,
    network: 'mainnet',
    network_label: 'XPR mainnet',
    posture: 'OBSERVE_ONLY',
    pq_hybrid: true,
    pressure: 0,
    signer: null,
    signer_attested: false,
    signer_empty: false,
    signer_error: null,
    watcher_stopped: false,
    autostart: false,
  };
}

test('the state pill, the guard tile\'s note and its focus line for every kind of guard state; a stopped guard is never live nor offline', { skip: skipWithoutChromium }, async (t) => {
  await startConsole(t);
  const browser = await launchBrowser(t);
  const { page, errors } = await openPage(browser);
  const LIMIT = 'account has more than 64 permissions — more than this program can check in full';
  const watching = calmState([['alice', 'clear']]);
  let reply = { json: watching };
  await page.route('**/state', (route) => route.fulfill(reply));
  await page.goto(CONSOLE_URL);
  await page.locator('#pill.green', { hasText: '● Watching' }).waitFor();
  await page.click('.tile[data-focus="guard"]');

  const STOPPED = ['■ Guard Stopped', 'red', 'STOPPED', 'start Ferrovantis again'];
  // The tile's note and the focus line say "live" only of a live guard.
  const LIVE = 'live on XPR mainnet';
  const NOT_LIVE = 'not live on XPR mainnet right now';
  const focus = (n, text) => `Accounts Guarded · ${n} on XPR mainnet — ${text}`;
  const READ = 'each is read every 5 seconds and compared with its sealed baseline.';
  const UNREAD = 'not live right now: no recent check read every account.';
  const HALTED = 'not watched: the guard stopped; start Ferrovantis again.';
  const WATCHER_STOPPED = /^The watcher stopped — no account is read any more, so what is shown is out of date\. Start Ferrovantis again\.$/;
  const cases = [
    {
      what: 'watching', json: watching, pill: ['● Watching', 'green', 'WATCHING', '1 account · observe · alert'],
      note: LIVE, focus: focus(1, READ),
    },
    {
      what: 'no accounts', json: calmState([]), pill: ['● Idle', '', 'IDLE', 'add an account below'],
      note: 'add an account below', focus: focus(0, READ),
    },
    {
      what: 'a takeover',
      json: calmState([['alice', 'takeover'], ['bob', 'clear']]),
      pill: ['▲ Takeover · 1', 'red', 'TAKEOVER', '1 account changed · act now'],
      note: LIVE,
      focus: focus(2, READ),
    },
    {
      what: 'a takeover while another account cannot be read',
      json: { ...calmState([['alice', 'takeover'], ['bob', 'unreachable']]), detector_live: false },
      pill: ['▲ Takeover · 1', 'red', 'TAKEOVER', '1 account changed · act now'],
      note: NOT_LIVE,
      focus: focus(2, UNREAD),
    },
    {
      what: 'an account not read yet',
      json: { ...calmState([['alice', 'pending']]), detector_live: false },
      pill: ['◌ Chain Unreachable', 'gold', 'BLIND', "can't read XPR right now"],
      note: NOT_LIVE,
      focus: focus(1, UNREAD),
    },
    {
      what: 'an unreachable account beside one that cannot be sealed',
      json: { ...calmState([['alice', 'unreachable'], ['frank', 'unguarded', { error: LIMIT }]]), detector_live: false },
      pill: ['◌ Chain Unreachable', 'gold', 'BLIND', "can't read XPR right now"],
      note: NOT_LIVE,
      focus: focus(2, UNREAD),
    },
    {
      what: 'only accounts that cannot be compared',
      json: { ...calmState([['frank', 'unguarded', { error: LIMIT }], ['nobody', 'not_found']]), detector_live: false },
      pill: ['◌ Not Guarding', 'gold', 'UNGUARDED', 'no account is compared with a baseline'],
      chips: ['@frank · not guarded · alert only', '@nobody · not on chain · alert only'],
      note: NOT_LIVE,
      focus: focus(2, 'not live right now: no account is compared with a baseline.'),
    },
    {
      what: 'a sealed account that the chain does not know beside one watched',
      json: { ...calmState([['alice', 'clear'], ['carol', 'not_found', { has_baseline: true }]]), detector_live: false },
      pill: ['◌ Account Unknown', 'gold', 'BLIND', 'the chain does not know @carol'],
      chips: ['@alice · clear · 2 keys · alert only', '@carol · sealed · the chain does not know it · not compared · alert only'],
      note: NOT_LIVE,
      focus: focus(2, UNREAD),
    },
    {
      what: 'only sealed accounts that the chain does not know',
      json: { ...calmState([['carol', 'not_found', { has_baseline: true }], ['dave', 'not_found', { has_baseline: true }]]), detector_live: false },
      pill: ['◌ Account Unknown', 'gold', 'BLIND', 'the chain does not know @carol and 1 more'],
      note: NOT_LIVE,
      focus: focus(2, 'not live right now: no account is compared with a baseline.'),
    },
    {
      what: 'one that cannot be sealed beside one watched',
      json: calmState([['frank', 'unguarded', { error: LIMIT }], ['alice', 'clear']]),
      pill: ['● Watching', 'green', 'WATCHING', '2 accounts · observe · alert'],
      chips: ['@frank · not guarded · alert only', '@alice · clear · 2 keys · alert only'],
      note: LIVE,
      focus: focus(2, READ),
    },
    {
      what: 'the watcher stopped',
      json: { ...watching, detector_live: false, watcher_stopped: true },
      pill: STOPPED,
      stale: WATCHER_STOPPED,
      note: 'not watching · XPR mainnet',
      focus: focus(1, HALTED),
    },
    {
      what: 'the watcher stopped with a takeover open',
      json: { ...calmState([['alice', 'takeover'], ['bob', 'clear']]), detector_live: false, watcher_stopped: true },
      pill: STOPPED,
      chips: ['@alice · CHANGED · alert only', '@bob · clear · 2 keys · alert only'],
      stale: WATCHER_STOPPED,
      note: 'not watching · XPR mainnet',
      focus: focus(2, HALTED),
    },
    {
      what: 'the guard state unavailable',
      json: { error: 'state unavailable' },
      pill: STOPPED,
      stale: /^The guard stopped: Ferrovantis answers, but its guard state is unavailable\. Shown is its last state, from \d\d:\d\d:\d\d\. Start Ferrovantis again\.$/,
      note: /^last answer \d\d:\d\d:\d\d$/,
      chips: ['@alice · CHANGED · alert only', '@bob · clear · 2 keys · alert only'],
      focus: focus(2, HALTED),
    },
  ];
  for (const c of cases) {
    reply = { json: c.json };
    await nextStateApplied(page);
    const [label, tone, reading, line] = c.pill;
    assert.equal(await page.locator('#pill').textContent(), label, c.what);
    assert.equal(await page.locator('#pill').getAttribute('class'), tone ? `pill ${tone}` : 'pill', c.what);
    assert.equal(await page.locator('#reading').textContent(), reading, c.what);
    assert.equal(await page.locator('#reading-sub').textContent(), line, c.what);
    if (c.chips) assert.deepEqual(await page.locator('#chips .chip .text').allTextContents(), c.chips, c.what);
    const note = await page.locator('#note-guard').textContent();
    if (typeof c.note === 'string') assert.equal(note, c.note, c.what); else assert.match(note, c.note, c.what);
    assert.equal(await page.locator('#focus').textContent(), c.focus, c.what);
    const stale = await page.evaluate(() => document.body.classList.contains('stale'));
    assert.equal(stale, Boolean(c.stale), c.what);
    assert.equal(await page.locator('#stale').isVisible(), Boolean(c.stale), c.what);
    if (c.stale) {
      assert.match(await page.locator('#stale').textContent(), c.stale, c.what);
      assert.equal(await page.locator('#feed-dot').getAttribute('class'), 'dot red', c.what);
      // The last state stays in sight, dimmed; an open takeover keeps its red, every other chip
      // turns grey.
      assert.ok(await page.evaluate(() => Number(getComputedStyle(document.getElementById('chips')).opacity) < 1), c.what);
      const greyed = await page.evaluate(() => Array.from(document.querySelectorAll('#chips .chip'), (chip) => {
        let grey = false;
        for (let el = chip; el; el = el.parentElement) grey = grey || getComputedStyle(el).filter.includes('grayscale');
        return [chip.dataset.account, chip.classList.contains('takeover'), grey];
      }));
      for (const [name, takeover, grey] of greyed) assert.equal(grey, !takeover, `${c.what}: @${name}`);
    } else {
      assert.equal(await page.locator('#feed-dot').getAttribute('class'), 'dot', c.what);
    }
  }
  // A first answer that is already "state unavailable": stopped, with nothing older to show.
  const fresh = await openPage(browser);
  await fresh.page.route('**/state', (route) => route.fulfill({ json: { error: 'state unavailable' } }));
  await fresh.page.goto(CONSOLE_URL);
  await fresh.page.locator('#pill.red', { hasText: '■ Guard Stopped' }).waitFor();
  assert.equal(await fresh.page.locator('#stale').textContent(),
    'The guard stopped: Ferrovantis answers, but its guard state is unavailable. Start Ferrovantis again.');
  assert.deepEqual(fresh.errors, []);
  assert.deepEqual(errors, []);
});

test('the feed light turns red while the console is unreachable and back when it answers', { skip: skipWithoutChromium }, async (t) => {
  await startConsole(t);
  const browser = await launchBrowser(t);
  const { page, errors } = await openPage(browser);
  let reachable = false;
  await page.route('**/state', (route) => (reachable ? route.continue() : route.fulfill({ status: 500, body: 'no' })));
  await page.goto(CONSOLE_URL);
  await page.locator('#feed-dot.red').waitFor();
  assert.equal(await page.locator('#pill').textContent(), '○ Offline');
  reachable = true;
  await page.locator('#pill', { hasText: '● Idle' }).waitFor();
  assert.equal(await page.locator('#feed-dot').getAttribute('class'), 'dot');
  assert.deepEqual(errors.filter((e) => !e.includes('500')), []);
});

test('Enter while an unlock or a scan is pending sends nothing more', { skip: skipWithoutChromium }, async (t) => {
  await startConsole(t);
  const browser = await launchBrowser(t);
  const { page } = await openPage(browser);
  // Every POST the page makes, counted as it is made.
  await page.addInitScript(() => {
    window.fvPosts = [];
    const real = window.fetch;
    window.fetch = function (url, init) {
      if (init && init.method === 'POST') window.fvPosts.push(String(url));
      return real.apply(this, arguments);
    };
  });
  const posts = (path) => page.evaluate((p) => window.fvPosts.filter((u) => u === p).length, path);
  await page.route('**/apivault/status', (route) => route.fulfill({
    json: { entries: [], exists: true, ok: true, providers: ['Other'], unlocked: false, yubikey: false },
  }));
  const held = {};
  for (const [path, reply] of [['unlock', { ok: false, error: 'wrong passphrase' }], ['scan', { ok: false, error: 'no such folder' }]]) {
    held[path] = {};
    held[path].released = new Promise((resolve) => { held[path].release = resolve; });
    await page.route(`**/${path === 'unlock' ? 'apivault' : 'apikeys'}/${path}`, async (route) => {
      await held[path].released;
      await route.fulfill({ json: reply });
    });
  }
  await page.goto(CONSOLE_URL);
  await page.locator('#vault-status', { hasText: 'locked' }).waitFor();

  await page.fill('#vault-pass', 'not the passphrase');
  await page.press('#vault-pass', 'Enter');
  await page.press('#vault-pass', 'Enter');
  assert.equal(await posts('/apivault/unlock'), 1, 'no second unlock with the cleared field');
  held.unlock.release();
  await page.locator('#vault-msg.bad', { hasText: 'wrong passphrase' }).waitFor();
  await page.locator('#vault-unlock:not([disabled])').waitFor();
  await page.fill('#vault-pass', 'another try');
  await page.press('#vault-pass', 'Enter');
  assert.equal(await posts('/apivault/unlock'), 2, 'the next unlock goes out once the first is answered');

  await page.fill('#scan-dir', '~/Projects');
  await page.press('#scan-dir', 'Enter');
  await page.press('#scan-dir', 'Enter');
  assert.equal(await posts('/apikeys/scan'), 1, 'one scan at a time');
  held.scan.release();
  await page.locator('#ak-msg.bad', { hasText: 'no such folder' }).waitFor();
  await page.locator('#scan-btn:not([disabled])').waitFor();
  await page.press('#scan-dir', 'Enter');
  assert.equal(await posts('/apikeys/scan'), 2);
});

test('without an injected token the console\'s refusal shows as the action\'s error', { skip: skipWithoutChromium }, async (t) => {
  await startConsole(t);
  const browser = await launchBrowser(t);
  const { page } = await openPage(browser);
  await page.route(CONSOLE_URL, async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replace(/<script>window\.FV_TOKEN="[0-9a-f]{32}";<\/script>/, '');
    await route.fulfill({ response, body });
  });
  await page.goto(CONSOLE_URL);
  await page.locator('#pill', { hasText: '● Idle' }).waitFor();
  assert.equal(await page.evaluate(() => window.FV_TOKEN), undefined);
  const sent = page.waitForRequest((r) => r.url().endsWith('/accounts/add'));
  await page.fill('#acct-input', 'alice');
  await page.click('#add-btn');
  assert.equal((await sent).headers()['x-fv-token'], '');
  await page.locator('#msg.bad', { hasText: 'missing or bad token' }).waitFor();
  assert.equal(await page.locator('#chips').textContent(), 'No accounts yet — add the XPR accounts you want watched.');
});
