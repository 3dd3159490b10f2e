// Guard files that cannot be saved: a seal whose save fails is saved again at a later check once
// the fault is gone, told in a notification, in the state and on the page while it lasts, and its
// recovery told; a change made in the console whose save fails is refused and undone, so that the
// files and the guard still agree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startConsole, homeWithDataFolder, postForm, waitFor, stateWhen, alertLines, stop,
} from './support/launcher.js';
import { startChain, newKey } from './support/chain.js';
import { sealedHome } from './support/sealed_home.js';
import {
  skipWithoutChromium, launchBrowser, openPage, screenshot, CONSOLE_URL,
} from './support/browser.js';

const account = (state, name) => state.accounts.find((a) => a.name === name);
const errTexts = (state) => state.feed.filter((e) => e.kind === 'err').map((e) => e.text);
const NOTIFICATION_TITLE = 'Ferrovantis: guard files not saved';

// A folder with something inside where a file's temporary file goes: every write of it fails.
function block(dir, file) {
  const blocker = join(dir, file.replace(/\.[a-z]+$/, '.tmp'));
  mkdirSync(join(blocker, 'inside'), { recursive: true });
  return () => rmSync(blocker, { recursive: true });
}

// A guard that lists alice, whose baselines.json cannot be written when alice is first read.
async function unsavedSeal(t) {
  const chain = await startChain(t);
  const keys = { owner: newKey(), active: newKey() };
  chain.setAccount('alice', keys);
  const home = homeWithDataFolder(t);
  writeFileSync(join(home.dataDir, 'accounts.txt'), 'alice\n');
  const unblock = block(home.dataDir, 'baselines.json');
  const env = { FERROVANTIS_RPC: chain.url };
  const c = await startConsole(t, { home, env });
  return { chain, keys, home, env, c, unblock, path: (file) => join(home.dataDir, file) };
}

test('a seal whose save fails is saved again at a later check, and the outage and its end are told', async (t) => {
  const { keys, home, unblock, path } = await unsavedSeal(t);

  let state = await stateWhen('alice sealed but not saved', (s) => account(s, 'alice')?.has_baseline && s.unsaved.length > 0);
  assert.equal(state.unsaved.length, 1, JSON.stringify(state.unsaved));
  assert.equal(state.unsaved[0].file, 'baselines.json');
  assert.ok(state.unsaved[0].reason.length > 0);
  assert.ok(errTexts(state).some((x) => x.startsWith('guard files not saved — baselines.json: ')), JSON.stringify(state.feed, null, 1));
  assert.ok(alertLines(home).some((l) => / SAVE FAILED baselines\.json: /.test(l)));
  assert.equal(existsSync(path('baselines.json')), false);
  // The keys sit between "signer_error" and "watcher_stopped", and "autostart" stays last.
  const keysInOrder = Object.keys(state);
  assert.equal(keysInOrder.at(-1), 'autostart');
  assert.deepEqual(keysInOrder.slice(0, -1), [...keysInOrder.slice(0, -1)].sort());

  // Two more checks while the fault lasts: still unsaved, and notified once for the outage.
  const checks = state.counts.checks;
  state = await stateWhen('two more checks', (s) => s.counts.checks >= checks + 2);
  assert.equal(state.unsaved.length, 1);
  await waitFor('the notification', () => home.standInCalls().some((call) => call.args[0] === NOTIFICATION_TITLE));
  const notes = home.standInCalls().filter((call) => call.args[0] === NOTIFICATION_TITLE);
  assert.equal(notes.length, 1, JSON.stringify(notes));
  assert.ok(notes[0].args[1].startsWith('baselines.json: '), notes[0].args[1]);
  assert.ok(notes[0].args[1].includes('saves again at every pass'), notes[0].args[1]);
  assert.ok(notes[0].args[1].includes('the next start seals each account sealed meanwhile afresh from the chain and asks you to check it'), notes[0].args[1]);
  assert.equal(errTexts(state).filter((x) => x.startsWith('guard files not saved — ')).length, 1, 'told once in the feed');

  // The fault goes: the next check saves the seal, and says so.
  unblock();
  state = await stateWhen('saved again', (s) => s.unsaved.length === 0);
  const saved = JSON.parse(readFileSync(path('baselines.json'), 'utf8'));
  assert.ok(saved.alice.some((line) => line.includes(keys.owner)), JSON.stringify(saved));
  assert.ok(state.feed.some((e) => e.kind === 'seal' && e.text.startsWith('guard files saved again — baselines.json (in ')), JSON.stringify(state.feed, null, 1));
  assert.ok(alertLines(home).some((l) => / SAVED AGAIN baselines\.json$/.test(l)));
  assert.equal(home.standInCalls().filter((call) => call.args[0] === NOTIFICATION_TITLE).length, 1);
});

test('a restart before a seal is saved seals it afresh with a warning, so a takeover made meanwhile is told', async (t) => {
  const { chain, keys, home, env, c, unblock, path } = await unsavedSeal(t);
  let state = await stateWhen('alice sealed but not saved', (s) => account(s, 'alice')?.has_baseline && s.unsaved.length > 0);
  assert.ok(errTexts(state).includes('@alice · baseline sealed in memory only — baselines.json could not be saved; it is saved again at every check, and a restart before then seals it afresh, to be checked'),
    JSON.stringify(state.feed, null, 1));
  const noted = await waitFor('the alert-log line', () => alertLines(home).find((l) => / SEAL NOT SAVED @alice: /.test(l)));
  assert.match(noted, /^\d+ SEAL NOT SAVED @alice: baselines\.json could not be saved, sealed in memory only: /);
  assert.ok(noted.includes(keys.owner), noted);
  await stop(c);

  // While it is stopped the fault goes, and an attacker takes the owner key.
  unblock();
  const attacker = newKey();
  chain.setAccount('alice', { ...keys, owner: attacker });
  let again = await startConsole(t, { home, env });
  state = await stateWhen('alice sealed afresh', (s) => s.feed.some((e) => e.text.startsWith('@alice · baseline sealed afresh')));
  const errors = errTexts(state);
  assert.ok(errors.includes('@alice · its last seal was never saved (alerts.log: SEAL NOT SAVED) — sealed afresh from the chain at the next reading, to be checked'),
    JSON.stringify(state.feed, null, 1));
  assert.ok(errors.some((x) => /^@alice · baseline sealed afresh after a seal that was never saved — \d+ authority entries recorded; check that this authority is yours$/.test(x)),
    JSON.stringify(state.feed, null, 1));
  assert.ok(!state.feed.some((e) => e.text.startsWith('@alice · baseline sealed — ')), JSON.stringify(state.feed, null, 1));
  const afresh = alertLines(home).find((l) => / SEALED AFRESH @alice: /.test(l));
  assert.match(afresh, /^\d+ SEALED AFRESH @alice: its last seal was never saved, sealed from the chain as it is now; check that this authority is yours: /);
  assert.ok(afresh.includes(attacker), afresh);
  await waitFor('the notification', () => home.standInCalls().some((call) => call.args[0] === 'Ferrovantis: @alice baseline sealed afresh'
    && call.args[1].startsWith('Its last seal was never saved before Ferrovantis stopped, so it was sealed from the chain as it is now')));
  assert.ok(JSON.parse(readFileSync(path('baselines.json'), 'utf8')).alice.some((l) => l.includes(attacker)));
  await stop(again);

  // Once saved, a start has nothing more to say; once removed, the account is new again.
  again = await startConsole(t, { home, env });
  state = await stateWhen('alice read', (s) => account(s, 'alice')?.last_check !== null);
  assert.ok(!state.feed.some((e) => e.text.includes('sealed afresh') || e.text.includes('never saved')), JSON.stringify(state.feed, null, 1));
  assert.deepEqual((await postForm(again.token, '/accounts/remove', { account: 'alice' })).json, { ok: true });
  assert.ok(alertLines(home).some((l) => / REMOVED @alice$/.test(l)));
  await stop(again);
  writeFileSync(path('accounts.txt'), 'alice\n');
  again = await startConsole(t, { home, env });
  state = await stateWhen('alice sealed', (s) => s.feed.some((e) => e.text.startsWith('@alice · baseline sealed')));
  assert.ok(state.feed.some((e) => e.kind === 'seal' && e.text.startsWith('@alice · baseline sealed — ')), JSON.stringify(state.feed, null, 1));
  assert.ok(!state.feed.some((e) => e.text.includes('never saved')), JSON.stringify(state.feed, null, 1));
});

// A start that finds a seal never saved marks it in baselines.json at once, as a lost baseline
// is: a later save (here the end of a short outage in the second run, told "SAVED AGAIN") keeps
// the mark, so the third run still seals the changed authority afresh with the warning.
test('a seal never saved stays marked through a later save, so a takeover before the next start is still told', async (t) => {
  const chain = await startChain(t);
  const keys = { owner: newKey(), active: newKey() };
  chain.setAccount('yan', keys);
  const home = homeWithDataFolder(t);
  const path = (file) => join(home.dataDir, file);
  writeFileSync(path('accounts.txt'), 'yan\n');
  const unblock = block(home.dataDir, 'baselines.json');
  const env = { FERROVANTIS_RPC: chain.url };

  // First run: sealed in memory only, then killed.
  let c = await startConsole(t, { home, env });
  await waitFor('the alert-log line', () => alertLines(home).find((l) => / SEAL NOT SAVED @yan: /.test(l)));
  await stop(c);

  // Second run: yan answers 503; a change whose save fails, then the save after the outage.
  chain.setBehaviour('', { getAccount: 'reply', status: 503, body: '{"code":503,"message":"Service Unavailable"}' });
  c = await startConsole(t, { home, env });
  let state = await stateWhen('yan marked', (s) => errTexts(s).includes('@yan · its last seal was never saved (alerts.log: SEAL NOT SAVED) — sealed afresh from the chain at the next reading, to be checked'));
  assert.equal((await postForm(c.token, '/accounts/add', { account: 'alice' })).json.ok, false);
  await stateWhen('yan unreachable', (s) => account(s, 'yan')?.status === 'unreachable');
  unblock();
  state = await stateWhen('saved again', (s) => s.unsaved.length === 0);
  assert.ok(alertLines(home).some((l) => / SAVED AGAIN .*baselines\.json/.test(l)), JSON.stringify(alertLines(home)));
  assert.deepEqual(JSON.parse(readFileSync(path('baselines.json'), 'utf8')),
    { yan: ['baseline lost with a damaged baselines.json — sealed afresh at the next reading, to be checked'] });
  assert.equal(account(state, 'yan').has_baseline, false);
  await stop(c);

  // Third run: the owner key changed meanwhile is sealed afresh, with the warning.
  chain.clearBehaviours();
  const attacker = newKey();
  chain.setAccount('yan', { ...keys, owner: attacker });
  c = await startConsole(t, { home, env });
  state = await stateWhen('yan sealed', (s) => account(s, 'yan')?.has_baseline);
  assert.ok(errTexts(state).some((x) => /^@yan · baseline sealed afresh after a seal that was never saved — \d+ authority entries recorded; check that this authority is yours$/.test(x)),
    JSON.stringify(state.feed, null, 1));
  assert.ok(!state.feed.some((e) => e.text.startsWith('@yan · baseline sealed — ')), JSON.stringify(state.feed, null, 1));
  const afresh = alertLines(home).find((l) => / SEALED AFRESH @yan: /.test(l));
  assert.ok(afresh && afresh.includes(attacker), afresh);
  await waitFor('the notification', () => home.standInCalls().some((call) => call.args[0] === 'Ferrovantis: @yan baseline sealed afresh'));
});

test('the page shows guard files not saved at the top until they are saved', { skip: skipWithoutChromium }, async (t) => {
  const { unblock } = await unsavedSeal(t);
  const browser = await launchBrowser(t);
  const { page, errors } = await openPage(browser);
  await page.goto(CONSOLE_URL);
  const note = page.locator('#unsaved');
  await note.getByText('baselines.json', { exact: true }).waitFor();
  assert.match(await note.textContent(), /^Guard files not saved: baselines\.json \(.+\)\. What changed since lives only in memory; /);
  assert.equal(await note.getAttribute('role'), 'alert');
  // Above the stage, in sight without scrolling.
  const box = await note.boundingBox();
  assert.ok(box && box.y + box.height <= 800, JSON.stringify(box));
  await screenshot(page, 'guard-files-unsaved');
  unblock();
  await note.waitFor({ state: 'hidden' });
  assert.deepEqual(errors, []);
});

// Each change made in the console, with a folder where one of the files it writes goes. The change
// is refused with the files and reasons, the guard is as before, the files agree with it, and once
// the folder is gone the same change goes through.
const CHANGES = [
  {
    what: 'accepting a changed authority',
    blocked: 'baselines.json',
    route: '/accept',
    fields: { account: 'bob' },
    refused: '@bob keeps its earlier baseline',
    unchanged: (s, files, ctx) => {
      assert.equal(account(s, 'bob').status, 'takeover');
      assert.ok(files.baselines.bob.some((l) => l.includes(ctx.keys.bob.owner)));
      assert.ok(!files.baselines.bob.some((l) => l.includes(ctx.attacker)));
      assert.ok(alertLines(ctx.home).some((l) => l.endsWith(' ACCEPT UNDONE @bob: the guard files could not be saved')));
    },
  },
  {
    what: 'adding an account',
    blocked: 'accounts.txt',
    route: '/accounts/add',
    fields: { account: 'carol' },
    refused: '@carol not added',
    unchanged: (s, files) => {
      assert.equal(account(s, 'carol'), undefined);
      assert.equal(files.accounts, 'alice\nbob\n');
    },
  },
  {
    what: 'adding an account',
    blocked: 'baselines.json',
    route: '/accounts/add',
    fields: { account: 'carol' },
    refused: '@carol not added',
    unchanged: (s, files) => {
      assert.equal(account(s, 'carol'), undefined);
      assert.equal(files.accounts, 'alice\nbob\n', 'the list written before the failure is written back');
    },
  },
  {
    what: 'removing an account',
    blocked: 'accounts.txt',
    route: '/accounts/remove',
    fields: { account: 'bob' },
    refused: '@bob is still guarded',
    unchanged: (s, files, ctx) => {
      assert.ok(account(s, 'bob').has_baseline);
      assert.equal(files.accounts, 'alice\nbob\n');
      assert.ok(files.baselines.bob.some((l) => l.includes(ctx.keys.bob.owner)), 'no later file lost bob');
    },
  },
  {
    what: 'removing an account',
    blocked: 'baselines.json',
    route: '/accounts/remove',
    fields: { account: 'bob' },
    refused: '@bob is still guarded',
    unchanged: (s, files, ctx) => {
      assert.ok(account(s, 'bob').has_baseline);
      assert.equal(files.accounts, 'alice\nbob\n', 'the list written before the failure is written back');
      assert.ok(files.baselines.bob.some((l) => l.includes(ctx.keys.bob.owner)));
    },
  },
  {
    what: 'changing rotation settings',
    blocked: 'rotation.json',
    route: '/settings',
    fields: () => ({ account: 'alice', mode: 'alert', backups: '' }),
    refused: '@alice keeps its earlier rotation settings',
    unchanged: (s, files, ctx) => {
      assert.equal(account(s, 'alice').mode, 'one_tap');
      assert.deepEqual(account(s, 'alice').backups, ctx.aliceBackups);
      assert.equal(files.rotation.alice.mode, 'one_tap');
    },
  },
  {
    what: 'changing rotation settings',
    blocked: 'accounts.txt',
    route: '/settings',
    fields: () => ({ account: 'bob', mode: 'one_tap', backups: newKey() }),
    refused: '@bob keeps its earlier rotation settings',
    unchanged: (s, files) => {
      assert.equal(account(s, 'bob').mode, 'alert');
      assert.deepEqual(account(s, 'bob').backups, []);
      assert.equal(files.rotation.bob, undefined, 'no later file holds the change');
    },
  },
];

test('a change whose save fails is refused and undone, and goes through once the fault is gone', async (t) => {
  const { chain, keys, home, env, path } = await sealedHome(t, { oneTapAlice: true });
  const attacker = newKey();
  chain.setAccount('bob', { ...keys.bob, owner: attacker });
  const c = await startConsole(t, { home, env });
  let state = await stateWhen('bob taken over', (s) => account(s, 'bob')?.status === 'takeover');
  const ctx = { keys, attacker, home, aliceBackups: account(state, 'alice').backups };
  const files = () => ({
    accounts: readFileSync(path('accounts.txt'), 'utf8'),
    baselines: JSON.parse(readFileSync(path('baselines.json'), 'utf8')),
    rotation: JSON.parse(readFileSync(path('rotation.json'), 'utf8')),
  });

  for (const change of CHANGES) {
    const label = `${change.what} with ${change.blocked} blocked`;
    const fields = typeof change.fields === 'function' ? change.fields() : change.fields;
    const unblock = block(home.dataDir, change.blocked);
    const reply = (await postForm(c.token, change.route, fields)).json;
    assert.equal(reply.ok, false, `${label}: ${JSON.stringify(reply)}`);
    const expected = `${change.refused} — the change could not be saved (${change.blocked}: `;
    assert.ok(reply.error.startsWith(expected), `${label}: ${reply.error}`);
    state = await stateWhen(`${label}: told`, (s) => errTexts(s).includes(reply.error));
    change.unchanged(state, files(), ctx);
    assert.ok(state.unsaved.some((u) => u.file === change.blocked), `${label}: ${JSON.stringify(state.unsaved)}`);

    unblock();
    state = await stateWhen(`${label}: saved again`, (s) => s.unsaved.length === 0);
    change.unchanged(state, files(), ctx);
  }

  // With nothing in the way, each change goes through and is saved.
  assert.deepEqual((await postForm(c.token, '/accept', { account: 'bob' })).json, { ok: true });
  assert.ok(files().baselines.bob.some((l) => l.includes(attacker)));
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'carol' })).json, { ok: true });
  assert.equal(files().accounts, 'alice\nbob\ncarol\n');
  assert.deepEqual((await postForm(c.token, '/accounts/remove', { account: 'bob' })).json, { ok: true });
  assert.equal(files().accounts, 'alice\ncarol\n');
  assert.equal(files().baselines.bob, undefined);
  assert.deepEqual((await postForm(c.token, '/settings', { account: 'alice', mode: 'alert', backups: '' })).json, { ok: true });
  assert.equal(files().rotation.alice.mode, 'alert');
});
