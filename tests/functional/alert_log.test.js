// An alert log that cannot be written: in a read-only data folder, on a disk full but for a few
// bytes, or as a symbolic link in its place. Its lines wait in memory with their own times, the
// state, the page, the feed and one notification say so (and what a restart before then loses),
// nothing claims the log holds what it does not, and the lines are appended, whole and in order,
// at the first check that can.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startConsole, stateWhen, waitFor, alertLines } from './support/launcher.js';
import { newKey } from './support/chain.js';
import { sealedHome } from './support/sealed_home.js';
import {
  readOnlyFolder, fullFolder, READ_ONLY_SKIP, FULL_DISK_SKIP,
} from './support/failing_folder.js';
import {
  skipWithoutChromium, launchBrowser, openPage, screenshot, CONSOLE_URL,
} from './support/browser.js';

const account = (state, name) => state.accounts.find((a) => a.name === name);
const errTexts = (state) => state.feed.filter((e) => e.kind === 'err').map((e) => e.text);
const logEntry = (state) => state.unsaved.find((u) => u.file === 'alerts.log');
const LOG_TITLE = 'Ferrovantis: alerts.log not written';
const FILES_TITLE = 'Ferrovantis: guard files not saved';
// Every line of an alert log is whole: a time, one space, a message, a line feed.
const WHOLE_LINES = /^(\d+ [^\n]+\n)*$/;

const notes = (home, title) => home.standInCalls().filter((call) => call.args[0] === title);

// A sealed home, carol listed but never sealed yet, and alice's owner key taken once the console
// has started: carol's seal and alice's takeover both want the alert log.
async function takeoverWhileFailing(t, fail) {
  const ctx = await sealedHome(t);
  ctx.chain.setAccount('carol', { owner: newKey(), active: newKey() });
  writeFileSync(ctx.path('accounts.txt'), 'alice\nbob\ncarol\n');
  const failing = fail(ctx.home.dataDir);
  const c = await startConsole(t, { home: ctx.home, env: ctx.env, wrapper: failing.wrapper });
  await stateWhen('carol sealed in memory', (s) => account(s, 'carol')?.has_baseline);
  const attacker = newKey();
  ctx.chain.setAccount('alice', { ...ctx.keys.alice, owner: attacker });
  const state = await stateWhen('alice taken over', (s) => account(s, 'alice')?.status === 'takeover');
  return { ...ctx, c, failing, attacker, state, seenAt: Date.now() };
}

test('a read-only data folder: the alert log\'s lines wait, are told with what a restart loses, and are appended once it can', { skip: READ_ONLY_SKIP }, async (t) => {
  const { home, c, failing, attacker, seenAt, path, state: seen } = await takeoverWhileFailing(t, readOnlyFolder);
  const checks = seen.counts.checks;
  const before = alertLines(home);
  let state = await stateWhen('two more checks', (s) => s.counts.checks >= checks + 6);

  const entry = logEntry(state);
  assert.ok(entry, JSON.stringify(state.unsaved));
  assert.match(entry.reason, /^(Read-only file system|Permission denied); \d+ line\(s\) wait in memory$/);
  assert.ok(state.unsaved.some((u) => u.file === 'baselines.json'), JSON.stringify(state.unsaved));
  const errors = errTexts(state);
  assert.equal(errors.filter((x) => x.startsWith('alerts.log not written — ')).length, 1, JSON.stringify(errors, null, 1));
  assert.ok(errors.includes('@carol · baseline sealed in memory only — neither baselines.json nor alerts.log could be written; both are tried again at every check, but a restart before then has no record of this seal and seals @carol as a new account, without a warning: check its authority then'),
    JSON.stringify(errors, null, 1));
  assert.ok(!errors.some((x) => x.includes('a restart before then seals it afresh')), JSON.stringify(errors, null, 1));

  // One notification for the log's outage, saying what a restart loses; the guard files' one
  // promises nothing of the log.
  await waitFor('the notifications', () => notes(home, LOG_TITLE).length && notes(home, FILES_TITLE).length);
  assert.equal(notes(home, LOG_TITLE).length, 1);
  assert.match(notes(home, LOG_TITLE)[0].args[1], /If Ferrovantis stops before then, they are lost/);
  const files = notes(home, FILES_TITLE)[0].args[1];
  assert.ok(files.includes('alerts.log cannot be written either'), files);
  assert.ok(!files.includes('alerts.log keeps'), files);
  assert.deepEqual(alertLines(home), before, 'nothing reached the log');

  failing.makeWritable(c.child.pid);
  state = await stateWhen('all written', (s) => s.unsaved.length === 0);
  const lines = alertLines(home);
  assert.match(readFileSync(path('alerts.log'), 'utf8'), WHOLE_LINES);
  const added = lines.slice(before.length);
  const order = ['SAVE FAILED ', 'SEAL NOT SAVED @carol: ', 'TAKEOVER @alice: ', 'SAVED AGAIN '];
  const at = order.map((m) => added.findIndex((l) => l.split(' ').slice(1).join(' ').startsWith(m)));
  assert.ok(at.every((i, n) => i >= 0 && (n === 0 || i > at[n - 1])), JSON.stringify(added, null, 1));
  const takeover = added[at[2]];
  assert.ok(takeover.includes(attacker), takeover);
  // Its own time: made before the takeover was seen, not when the log could take it.
  assert.ok(Number(takeover.split(' ')[0]) <= Math.floor(seenAt / 1000), takeover);
  assert.ok(state.feed.some((e) => e.kind === 'seal' && /^alerts\.log written again — \d+ line\(s\) that waited appended, each with its own time \(in /.test(e.text)),
    JSON.stringify(state.feed, null, 1));
  assert.equal(notes(home, LOG_TITLE).length, 1);
});

test('a full disk with 60 bytes left: no half line, the lines wait, and are appended whole once there is room', { skip: FULL_DISK_SKIP }, async (t) => {
  let full;
  const { home, c, attacker, path, state: seen } = await takeoverWhileFailing(t, (dir) => (full = fullFolder(dir, 60)));
  t.after(() => full.remove());
  const inside = (name) => full.inside(c.child.pid, name);
  const seeded = readFileSync(path('alerts.log'), 'utf8');
  let state = await stateWhen('two more checks', (s) => s.counts.checks >= seen.counts.checks + 6);
  assert.match(logEntry(state).reason, /^No space left on device; \d+ line\(s\) wait in memory$/);
  // Each line that did not fit was taken back whole: the log is as it was.
  assert.equal(readFileSync(inside('alerts.log'), 'utf8'), seeded);
  await waitFor('the notification', () => notes(home, LOG_TITLE).length);

  full.freeRoom(c.child.pid);
  state = await stateWhen('all written', (s) => s.unsaved.length === 0);
  const text = readFileSync(inside('alerts.log'), 'utf8');
  assert.ok(text.startsWith(seeded));
  assert.match(text, WHOLE_LINES);
  const added = text.slice(seeded.length).split('\n').filter(Boolean);
  assert.equal(added.filter((l) => / TAKEOVER @alice: /.test(l) && l.includes(attacker)).length, 1, JSON.stringify(added, null, 1));
  assert.equal(added.filter((l) => / SEAL NOT SAVED @carol: /.test(l)).length, 1, JSON.stringify(added, null, 1));
  assert.ok(JSON.parse(readFileSync(inside('baselines.json'), 'utf8')).carol, 'carol saved');
  assert.equal(notes(home, LOG_TITLE).length, 1);
});

test('alerts.log as a symbolic link is neither written through nor read, and is told', async (t) => {
  const { home, chain, keys, env, path } = await sealedHome(t);
  const elsewhere = join(home.root, 'elsewhere.log');
  writeFileSync(elsewhere, '');
  rmSync(path('alerts.log'), { force: true });
  symlinkSync(elsewhere, path('alerts.log'));
  // carol is listed, never sealed: a start must read the log for her, and cannot.
  chain.setAccount('carol', { owner: newKey(), active: newKey() });
  writeFileSync(path('accounts.txt'), 'alice\nbob\ncarol\n');
  const refused = 'alerts.log is a symbolic link — refusing to follow it';
  await startConsole(t, { home, env });
  let state = await stateWhen('read at start', (s) => errTexts(s).some((x) => x.startsWith('alerts.log could not be read at start-up')));
  assert.ok(errTexts(state).includes(`alerts.log could not be read at start-up — ${refused}; a seal that was never saved before the last stop cannot be known from it: check the authority of each account sealed now`),
    JSON.stringify(state.feed, null, 1));

  chain.setAccount('alice', { ...keys.alice, owner: newKey() });
  state = await stateWhen('the takeover waits', (s) => account(s, 'alice')?.status === 'takeover' && logEntry(s));
  assert.match(logEntry(state).reason, new RegExp(`^${refused}; \\d+ line\\(s\\) wait in memory$`));
  assert.equal(readFileSync(elsewhere, 'utf8'), '', 'nothing written through the link');
  assert.ok(errTexts(state).some((x) => x.startsWith(`alerts.log not written — ${refused} (in `)), JSON.stringify(state.feed, null, 1));
  await waitFor('the notification', () => notes(home, LOG_TITLE).length);
  assert.ok(notes(home, LOG_TITLE)[0].args[1].startsWith(`${refused}. `));

  // The link gone, the next check makes the log and appends what waited.
  rmSync(path('alerts.log'));
  await stateWhen('written', (s) => !logEntry(s));
  assert.ok(alertLines(home).some((l) => / TAKEOVER @alice: /.test(l)), JSON.stringify(alertLines(home)));
  assert.ok(existsSync(path('alerts.log')));
});

test('the page shows that alerts.log is not written, and what that means', { skip: skipWithoutChromium || READ_ONLY_SKIP }, async (t) => {
  const { c, failing } = await takeoverWhileFailing(t, readOnlyFolder);
  const browser = await launchBrowser(t);
  const { page, errors } = await openPage(browser);
  await page.goto(CONSOLE_URL);
  const note = page.locator('#unsaved');
  await note.getByText('alerts.log', { exact: true }).waitFor();
  const text = await note.textContent();
  assert.match(text, /alerts\.log \((Read-only file system|Permission denied); \d+ line\(s\) wait in memory\)/);
  assert.ok(text.includes('alerts.log does not hold its waiting lines yet: if Ferrovantis stops before it can write them, they are lost'), text);
  await screenshot(page, 'alert-log-not-written');
  failing.makeWritable(c.child.pid);
  await note.waitFor({ state: 'hidden' });
  assert.deepEqual(errors, []);
});
