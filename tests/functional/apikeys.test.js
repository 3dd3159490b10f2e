// The expiry tracker and the leaked-key scan through the console, and the expiry warnings at
// start-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, symlinkSync, rmSync, lstatSync, readdirSync, readlinkSync, renameSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startConsole, postForm, getJSON, homeWithDataFolder, makeHome, feedTexts } from './support/launcher.js';
import { middayClock } from './support/wall_clock.js';

// Every console here starts at midday of today's date, so no day count changes under a test.
const clock = middayClock();
const { dateIn } = clock;

test('expiry entries are added, listed by days left and removed', async (t) => {
  const c = await startConsole(t, { env: clock.env() });
  assert.deepEqual((await getJSON('/apikeys/list')).json, { items: [], ok: true,
    providers: ['Anthropic', 'OpenAI', 'GitHub', 'Stripe', 'AWS', 'Google', 'Slack', 'Hugging Face', 'XPR / WebAuth', 'Other'] });
  assert.equal((await postForm(c.token, '/apikeys/add', { label: ' Later ', provider: 'OpenAI', expires: dateIn(30) })).body, '{"ok":true}');
  await postForm(c.token, '/apikeys/add', { label: 'Old', provider: 'XPR / WebAuth', expires: ` ${dateIn(-2)} ` });
  const refusals = [
    [{ label: 'later', provider: 'Other', expires: dateIn(1) }, 'a key with that name is already tracked'],
    [{ label: 'ghp_' + 'g'.repeat(36), provider: 'GitHub', expires: dateIn(1) }, 'that looks like the key itself — never paste a key here, just a name for it'],
    [{ label: 'x', provider: 'github', expires: dateIn(1) }, 'pick a provider from the list'],
    [{ label: 'x', provider: 'GitHub', expires: '2023-02-29' }, 'expiry date must be a real date (YYYY-MM-DD)'],
    [{ label: ' ', provider: 'GitHub', expires: dateIn(1) }, 'give the key a name, e.g. "Main Anthropic key"'],
  ];
  for (const [fields, message] of refusals) {
    assert.deepEqual((await postForm(c.token, '/apikeys/add', fields)).json, { ok: false, error: message });
  }
  const list = (await getJSON('/apikeys/list')).json;
  assert.deepEqual(list.items, [
    { days_left: -2, expires: dateIn(-2), label: 'Old', provider: 'XPR / WebAuth', status: 'expired' },
    { days_left: 30, expires: dateIn(30), label: 'Later', provider: 'OpenAI', status: 'ok' },
  ]);
  const file = join(c.home.dataDir, 'apikey-expiry.json');
  assert.equal(readFileSync(file, 'utf8'),
    `[{"expires":"${dateIn(30)}","label":"Later","provider":"OpenAI"},{"expires":"${dateIn(-2)}","label":"Old","provider":"XPR / WebAuth"}]`);
  assert.equal((await postForm(c.token, '/apikeys/remove', { label: 'OLD' })).body, '{"ok":true}');
  assert.equal((await postForm(c.token, '/apikeys/remove', { label: 'OLD' })).json.error, 'no key with that name');
  assert.equal((await getJSON('/apikeys/list')).json.items.length, 1);
});

test('start-up posts a warning for each key that expired or expires within 14 days', async (t) => {
  const home = homeWithDataFolder(t);
  const entries = [[-3, 'Gone'], [40, 'Far'], [0, 'Today'], [7, 'Week'], [15, 'Fifteen']]
    .map(([days, label]) => ({ expires: dateIn(days), label, provider: 'Slack' }));
  writeFileSync(join(home.dataDir, 'apikey-expiry.json'), JSON.stringify(entries));
  await startConsole(t, { home, env: clock.env() });
  const feed = feedTexts((await getJSON('/state')).json);
  assert.match(feed[0], /^seal Ferrovantis online/);
  assert.deepEqual(feed.slice(1, 4), [
    'watch API key "Week" (Slack) expires in 7 day(s) — renew it before it lapses',
    'watch API key "Today" (Slack) expires in 0 day(s) — renew it before it lapses',
    'err API key "Gone" (Slack) EXPIRED 3 day(s) ago — replace it',
  ]);
  assert.match(feed[4], /^pq post-quantum hybrid self-test/);
});

test('the scan lists leaked keys under a folder without showing them', async (t) => {
  const c = await startConsole(t, { env: clock.env() });
  const project = join(c.home.home, 'project');
  mkdirSync(join(project, 'node_modules'), { recursive: true });
  const key = 'AKIA' + 'Q'.repeat(12) + 'WXYZ';
  writeFileSync(join(project, '.env'), `A=1\r\nAWS_KEY=${key}\r\n`);
  writeFileSync(join(project, 'node_modules', 'leak.js'), key);
  const reply = await postForm(c.token, '/apikeys/scan', { dir: ' ~/project ' });
  assert.equal(reply.body, JSON.stringify({
    dir: project, files_scanned: 1,
    hits: [{ line: 2, path: join(project, '.env'), provider: 'AWS', redacted: 'AKIA…WXYZ' }],
    ok: true, skipped: 0, truncated: false,
  }));
  assert.equal((await postForm(c.token, '/apikeys/scan', { dir: '~' })).json.dir, c.home.home + '/');
  // The system would read a name only up to a NUL byte: a folder other than the one asked for.
  for (const dir of ['~/project\0/etc', `${project}\0`, '\0']) {
    assert.deepEqual((await postForm(c.token, '/apikeys/scan', { dir })).json,
      { ok: false, error: "a folder name can't contain a NUL byte" });
  }
  assert.deepEqual((await postForm(c.token, '/apikeys/scan', { dir: '~/missing' })).json,
    { ok: false, error: "that folder doesn't exist" });
  // A root that is there but cannot be read is never reported clean.
  symlinkSync('loop', join(c.home.home, 'loop'));
  assert.deepEqual((await postForm(c.token, '/apikeys/scan', { dir: '~/loop' })).json,
    { ok: false, error: "that folder can't be read — Too many levels of symbolic links" });
});

test('the expiry list never waits on a pipe, never follows a link, never writes through one', async (t) => {
  const home = homeWithDataFolder(t);
  const file = join(home.dataDir, 'apikey-expiry.json');
  execFileSync('mkfifo', [file]);
  const c = await startConsole(t, { home, env: clock.env() });  // start-up reads the list for its warnings
  assert.deepEqual((await getJSON('/apikeys/list')).json.items, []);
  rmSync(file);

  // A list elsewhere, linked in: not followed.
  const elsewhere = join(home.root, 'elsewhere.json');
  writeFileSync(elsewhere, JSON.stringify([{ expires: dateIn(3), label: 'Linked', provider: 'Slack' }]));
  symlinkSync(elsewhere, file);
  assert.deepEqual((await getJSON('/apikeys/list')).json.items, []);
  rmSync(file);

  const victim = join(home.root, 'victim');
  writeFileSync(victim, 'not yours');
  symlinkSync(victim, file + '.tmp');
  assert.equal((await postForm(c.token, '/apikeys/add', { label: 'Mine', provider: 'Slack', expires: dateIn(9) })).body, '{"ok":true}');
  assert.equal(readFileSync(victim, 'utf8'), 'not yours');
  assert.equal(lstatSync(file).isFile(), true);
  assert.throws(() => lstatSync(file + '.tmp'));
  assert.deepEqual((await getJSON('/apikeys/list')).json.items.map((i) => i.label), ['Mine']);
});

test('an expiry field and a scan folder are trimmed, then held to their rule, never cut', async (t) => {
  const c = await startConsole(t, { env: clock.env() });
  // The rule and its message, however far past it; only a value past what a form field may hold
  // at all is refused as a field.
  const cases = [
    [{ label: 'é'.repeat(41), provider: 'Slack', expires: dateIn(1) }, 'name is too long (max 40 characters)'],
    [{ label: 'é'.repeat(121), provider: 'Slack', expires: dateIn(1) }, 'name is too long (max 40 characters)'],
    [{ label: 'l'.repeat(1025), provider: 'Slack', expires: dateIn(1) }, 'field "label" is too long (at most 1024 characters)'],
    [{ label: 'x', provider: 'é'.repeat(41), expires: dateIn(1) }, 'pick a provider from the list'],
    [{ label: 'x', provider: 'Slack', expires: `${dateIn(1)}x${' '.repeat(20)}` }, 'expiry date must be a real date (YYYY-MM-DD)'],
  ];
  for (const [fields, error] of cases) {
    assert.deepEqual((await postForm(c.token, '/apikeys/add', fields)).json, { ok: false, error });
  }
  // White space around a value never counts against its rule.
  const forty = 'éé éé '.repeat(7).slice(0, 40);
  const spaced = { label: `${' '.repeat(100)}${forty}\n`, provider: 'Slack', expires: ` ${dateIn(1)}${' '.repeat(20)}` };
  assert.equal((await postForm(c.token, '/apikeys/add', spaced)).body, '{"ok":true}');
  assert.deepEqual((await getJSON('/apikeys/list')).json.items.map((i) => [i.label, i.expires]), [[forty, dateIn(1)]]);
  assert.deepEqual((await postForm(c.token, '/apikeys/remove', { label: 'é'.repeat(121) })).json,
    { ok: false, error: 'no key with that name' });

  assert.deepEqual((await postForm(c.token, '/apikeys/scan', { dir: 'd'.repeat(401) })).json,
    { ok: false, error: 'field "dir" is too long (at most 400 characters)' });
  // A folder whose path is 400 characters long, in names short enough for the file system.
  let folder = c.home.root;
  while (folder.length < 400) {
    const left = 400 - folder.length - 1;
    folder = join(folder, 'f'.repeat(left <= 200 ? left : left === 201 ? 100 : 200));
  }
  mkdirSync(folder, { recursive: true });
  const scanned = (await postForm(c.token, '/apikeys/scan', { dir: ` ${folder}\n` })).json;
  assert.equal(scanned.ok, true, JSON.stringify(scanned));
  assert.equal(scanned.dir, folder);
  assert.equal((await postForm(c.token, '/apikeys/remove', { label: ` ${forty} ` })).body, '{"ok":true}');
});

const KEPT = { expires: dateIn(30), label: 'Kept', provider: 'Slack' };
const KEPT_TEXT = JSON.stringify([KEPT]);
const NOT_AN_ENTRY = 'is not an object with a text label, provider and expires';
const keptAsideName = /^apikey-expiry\.json\.damaged-\d+(-\d+)?$/;

test('an expiry list that cannot be read is told, and kept aside before a change is saved over it', async (t) => {
  const c = await startConsole(t, { env: clock.env() });
  const data = c.home.dataDir;
  const file = join(data, 'apikey-expiry.json');
  mkdirSync(data, { recursive: true });
  const elsewhere = join(c.home.root, 'elsewhere.json');
  writeFileSync(elsewhere, KEPT_TEXT);
  const bytes = (text) => () => { writeFileSync(file, text); return Buffer.from(text); };
  const cases = [
    ['not a JSON array', bytes(`{"Kept":${JSON.stringify(KEPT)}}`), 'not a JSON array', []],
    ['cut off', bytes(`${KEPT_TEXT.slice(0, -1)},{"label":"Lost`),
      /^not valid JSON: parse error at line 1, column \d+: syntax error while parsing value - invalid string: missing closing quote$/, ['Kept']],
    ['a NUL byte', bytes(`${KEPT_TEXT}\0[{"label":"hidden"}]`), `holds a NUL byte at byte ${KEPT_TEXT.length + 1}`, ['Kept']],
    ['not UTF-8', bytes(Buffer.concat([Buffer.from(`${KEPT_TEXT.slice(0, -1)},"`), Buffer.from([0xff]), Buffer.from('"]')])),
      'not UTF-8 text (and 1 more)', ['Kept']],
    ['an entry that fails the rules', bytes(JSON.stringify([KEPT, { ...KEPT, label: 'Typo', provider: 'Slak' }, 7])),
      `entry 2: pick a provider from the list (and 1 more)`, ['Kept']],
    ['over 1 MiB', bytes(`${KEPT_TEXT.slice(0, -1)}${' '.repeat(1 << 20)}]`),
      'apikey-expiry.json is larger than 1048576 bytes — refusing to read it', []],
    ['a link', () => { symlinkSync(elsewhere, file); return null; },
      'apikey-expiry.json is a symbolic link — refusing to follow it', []],
    ['a folder', () => { mkdirSync(join(file, 'inside'), { recursive: true }); return null; }, 'Is a directory', []],
  ];
  for (const [what, plant, damaged, sound] of cases) {
    const planted = plant();
    const list = (await getJSON('/apikeys/list')).json;
    assert.equal(list.ok, true, what);
    if (typeof damaged === 'string') assert.equal(list.damaged, damaged, what);
    else assert.match(list.damaged, damaged, what);
    assert.deepEqual(list.items.map((i) => i.label), sound, what);

    // The change: stop tracking what loaded, or track something new when nothing did.
    const change = sound.length
      ? await postForm(c.token, '/apikeys/remove', { label: 'kept' })
      : await postForm(c.token, '/apikeys/add', { label: 'New', provider: 'Other', expires: dateIn(60) });
    assert.deepEqual(Object.keys(change.json), ['kept_aside', 'ok'], `${what}: ${change.body}`);
    assert.equal(change.json.ok, true, what);
    assert.match(change.json.kept_aside, keptAsideName, what);
    const aside = join(data, change.json.kept_aside);
    if (planted) assert.deepEqual(readFileSync(aside), planted, `${what}: kept aside as it was`);
    else if (what === 'a link') assert.equal(readlinkSync(aside), elsewhere, what);
    else assert.equal(lstatSync(join(aside, 'inside')).isDirectory(), true, what);
    assert.equal(readFileSync(file, 'utf8'), sound.length ? '[]'
      : `[{"expires":"${dateIn(60)}","label":"New","provider":"Other"}]`, what);
    const after = (await getJSON('/apikeys/list')).json;
    assert.equal('damaged' in after, false, what);
    const feed = feedTexts((await getJSON('/state')).json);
    assert.equal(feed[0], `err API-key expiry list apikey-expiry.json could not be read — ${list.damaged}; ` +
      `kept aside as ${change.json.kept_aside} — the new list keeps only what could be read`, what);
    // A sound list is changed without anything kept aside.
    assert.equal((await postForm(c.token, '/apikeys/add', { label: 'Sound', provider: 'Other', expires: dateIn(9) })).body,
      '{"ok":true}', what);
    rmSync(file);
  }
  assert.equal(readFileSync(elsewhere, 'utf8'), KEPT_TEXT, 'a linked list is never written through');
  assert.equal(readdirSync(data).filter((n) => keptAsideName.test(n)).length, cases.length);
});

test('start-up says when the expiry list could not be read, and still warns from what could', async (t) => {
  const home = homeWithDataFolder(t);
  writeFileSync(join(home.dataDir, 'apikey-expiry.json'),
    JSON.stringify([{ expires: dateIn(-3), label: 'Gone', provider: 'Slack' }, 'not an entry']));
  await startConsole(t, { home, env: clock.env() });
  const feed = feedTexts((await getJSON('/state')).json);
  assert.match(feed[0], /^seal Ferrovantis online/);
  assert.deepEqual(feed.slice(1, 3), [
    'err API key "Gone" (Slack) EXPIRED 3 day(s) ago — replace it',
    `err API-key expiry list apikey-expiry.json could not be read — entry 2 ${NOT_AN_ENTRY}; ` +
      'reminders come only from what could be read, and the file is kept aside before the list is next changed',
  ]);
});

test('a damaged expiry list that cannot be kept aside is never written over', async (t) => {
  const damagedText = JSON.stringify([KEPT, 5]);
  const damaged = `entry 2 ${NOT_AN_ENTRY}`;

  // A home so deep that the list's path is just short enough to use and its kept-aside name,
  // 19 bytes longer, is too long for the system.
  const home = makeHome();
  t.after(() => home.remove());
  const tail = '/Library/Application Support/ferrovantis/apikey-expiry.json'.length;
  let deep = join(home.root, 'deep');
  while (deep.length + 200 + tail + 2 <= 4090) deep = join(deep, 'd'.repeat(199));
  deep = join(deep, 'd'.repeat(4090 - tail - deep.length - 1));
  const data = join(deep, 'Library', 'Application Support', 'ferrovantis');
  mkdirSync(data, { recursive: true });
  const file = join(data, 'apikey-expiry.json');
  assert.equal(file.length, 4090);
  writeFileSync(file, damagedText);
  const c = await startConsole(t, { home, env: { ...clock.env(), HOME: deep } });
  const refusal = `API-key expiry list apikey-expiry.json could not be read — ${damaged}; it could not be kept aside ` +
    'either (File name too long), so nothing was saved over it — move it out of the way to change the list';
  assert.deepEqual((await postForm(c.token, '/apikeys/add', { label: 'New', provider: 'Other', expires: dateIn(5) })).json,
    { ok: false, error: refusal });
  assert.deepEqual((await postForm(c.token, '/apikeys/remove', { label: 'Kept' })).json, { ok: false, error: refusal });
  assert.equal(readFileSync(file, 'utf8'), damagedText);
  assert.deepEqual(readdirSync(data).filter((n) => n.startsWith('apikey-expiry')), ['apikey-expiry.json']);
  assert.equal((await getJSON('/apikeys/list')).json.damaged, damaged);
});

test('a damaged expiry list whose replacement cannot be saved stays in place', async (t) => {
  const home = homeWithDataFolder(t);
  const file = join(home.dataDir, 'apikey-expiry.json');
  const damagedText = JSON.stringify([KEPT, 5]);
  writeFileSync(file, damagedText);
  // A folder at the temporary name cannot be replaced by a file.
  mkdirSync(join(`${file}.tmp`, 'inside'), { recursive: true });
  const c = await startConsole(t, { home, env: clock.env() });
  assert.deepEqual((await postForm(c.token, '/apikeys/add', { label: 'New', provider: 'Other', expires: dateIn(5) })).json,
    { ok: false, error: 'Is a directory' });
  assert.equal(readFileSync(file, 'utf8'), damagedText);
  // Its second name stays beside it, and the next change names it again.
  const names = () => readdirSync(home.dataDir).filter((n) => n.startsWith('apikey-expiry')).sort();
  const [, copy] = names();
  assert.match(copy, keptAsideName);
  assert.deepEqual(names(), ['apikey-expiry.json', copy, 'apikey-expiry.json.tmp']);
  assert.equal(readFileSync(join(home.dataDir, copy), 'utf8'), damagedText);
  assert.equal((await getJSON('/apikeys/list')).json.damaged, `entry 2 ${NOT_AN_ENTRY}`);
  assert.equal(feedTexts((await getJSON('/state')).json).some((e) => e.includes('kept aside as')), false);
  rmSync(`${file}.tmp`, { recursive: true });
  assert.deepEqual((await postForm(c.token, '/apikeys/add', { label: 'New', provider: 'Other', expires: dateIn(5) })).json,
    { kept_aside: copy, ok: true });
  assert.deepEqual(names(), ['apikey-expiry.json', copy]);
});

// Reads never see a list between the steps of a change: a damaged list stays in place until the
// new one replaces it, and the list is read under the lock its changes hold.
test('the expiry list is never read empty while it is changed', async (t) => {
  const home = homeWithDataFolder(t);
  const file = join(home.dataDir, 'apikey-expiry.json');
  const tracked = Array.from({ length: 30 }, (_, i) => ({ expires: dateIn(40 + i), label: `Key ${i}`, provider: 'Other' }));
  // Planted whole, as a save would, so that no read meets a half-written file of the test's own.
  const plant = (entries) => {
    writeFileSync(`${file}.planted`, JSON.stringify(entries));
    renameSync(`${file}.planted`, file);
  };
  plant([...tracked, 5]);
  const c = await startConsole(t, { home, env: clock.env() });
  const short = [];
  for (let round = 0; round < 20; round += 1) {
    const damaged = round % 2 === 0;
    if (damaged) plant([...tracked, 5]);
    const reads = Array.from({ length: 12 }, () => getJSON('/apikeys/list'));  // within the console's 16 connections
    const change = postForm(c.token, '/apikeys/add', { label: `New ${round}`, provider: 'Other', expires: dateIn(9) });
    const [changed, ...lists] = await Promise.all([change, ...reads]);
    assert.equal(changed.json.ok, true, `round ${round}: ${changed.body}`);
    assert.equal('kept_aside' in changed.json, damaged, `round ${round}: ${changed.body}`);
    for (const list of lists) {
      if (list.json.items.length < tracked.length) short.push(`round ${round}: ${list.json.items.length} items`);
    }
  }
  assert.deepEqual(short, []);
  assert.equal(readdirSync(home.dataDir).filter((n) => keptAsideName.test(n)).length >= 1, true);
});
