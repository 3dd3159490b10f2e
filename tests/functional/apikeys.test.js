// The expiry tracker and the leaked-key scan through the console, and the expiry warnings at
// start-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, symlinkSync, rmSync, lstatSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startConsole, postForm, getJSON, homeWithDataFolder, feedTexts } from './support/launcher.js';

const DAY = 86400000;
const dateIn = (days) => new Date(Math.floor(Date.now() / DAY) * DAY + days * DAY).toISOString().slice(0, 10);

test('expiry entries are added, listed by days left and removed', async (t) => {
  const c = await startConsole(t);
  assert.deepEqual((await getJSON('/apikeys/list')).json, { items: [], ok: true,
    providers: ['Anthropic', 'OpenAI', 'GitHub', 'Stripe', 'AWS', 'Google', 'Slack', 'Hugging Face', 'XPR / WebAuth', 'Other'] });
  assert.equal((await postForm(c.token, '/apikeys/add', { label: ' Later ', provider: 'OpenAI', expires: dateIn(30) })).body, '{"ok":true}');
  await postForm(c.token, '/apikeys/add', { label: 'Old', provider: 'XPR / WebAuth', expires: ` ${dateIn(-2)} ` });
  const refusals = [
    [{ label: 'later', provider: 'Other', expires: dateIn(1) }, 'a key with that name is already tracked'],
    [{ label: 'ghp_' + 'g'.repeat(36), provider: 'GitHub', expires: dateIn(1) }, 'that looks like the key itself — never paste a key here, just a name for it'],
    [{ label: 'x', provider: 'github', expires: dateIn(1) }, 'pick a provider from the list'],
    [{ label: 'x', provider: 'GitHub', expires: '2023-02-29' }, 'expiry date must be a real date (YYYY-MM-DD)'],
    [{ provider: 'GitHub', expires: dateIn(1) }, 'give the key a name, e.g. "Main Anthropic key"'],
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
  await startConsole(t, { home });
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
  const c = await startConsole(t);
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
  const c = await startConsole(t, { home });  // start-up reads the list for its warnings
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

test('an expiry field over its limit is refused with the field and its limit, never cut', async (t) => {
  const c = await startConsole(t);
  const cases = [
    [{ label: 'é'.repeat(121), provider: 'Slack', expires: dateIn(1) }, 'field "label" is too long (at most 120 characters)'],
    [{ label: 'é'.repeat(41), provider: 'Slack', expires: dateIn(1) }, 'name is too long (max 40 characters)'],
    [{ label: 'x', provider: 'é'.repeat(41), expires: dateIn(1) }, 'field "provider" is too long (at most 40 characters)'],
    [{ label: 'x', provider: 'Slack', expires: ` ${dateIn(1)}          ` }, 'field "expires" is too long (at most 20 characters)'],
  ];
  for (const [fields, error] of cases) {
    assert.deepEqual((await postForm(c.token, '/apikeys/add', fields)).json, { ok: false, error });
  }
  const forty = 'éé éé '.repeat(7).slice(0, 40);
  assert.equal((await postForm(c.token, '/apikeys/add', { label: forty, provider: 'Slack', expires: dateIn(1) })).body, '{"ok":true}');
  assert.deepEqual((await postForm(c.token, '/apikeys/remove', { label: 'é'.repeat(121) })).json,
    { ok: false, error: 'field "label" is too long (at most 120 characters)' });
  assert.deepEqual((await postForm(c.token, '/apikeys/scan', { dir: 'd'.repeat(401) })).json,
    { ok: false, error: 'field "dir" is too long (at most 400 characters)' });
  assert.deepEqual((await getJSON('/apikeys/list')).json.items.map((i) => i.label), [forty]);
});
