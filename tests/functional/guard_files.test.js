// The guard's own files as an unlucky user meets them: a damaged file never makes the guard
// seal whatever the chain shows now in silence, and a save that fails is never a quiet success.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  readFileSync, writeFileSync, mkdirSync, readdirSync, existsSync, symlinkSync, lstatSync, rmSync, statSync, chmodSync,
} from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startConsole, makeHome, postForm, getJSON, waitFor, stateWhen, stop } from './support/launcher.js';
import { startChain, newKey } from './support/chain.js';
import { sealedHome } from './support/sealed_home.js';

test('a damaged baselines file is kept aside, told, and every fresh seal says so', async (t) => {
  // A first run seals both accounts.
  const { chain, keys, home } = await sealedHome(t);

  // The file is cut short inside bob's entry, and bob's owner key changes meanwhile.
  const file = join(home.dataDir, 'baselines.json');
  const whole = readFileSync(file, 'utf8');
  const cut = whole.slice(0, whole.indexOf('"bob"') + 12);
  writeFileSync(file, cut);
  const attacker = newKey();
  chain.setAccount('bob', { ...keys.bob, owner: attacker });
  keys.alice.active = newKey();
  chain.setAccount('alice', keys.alice);

  const c = await startConsole(t, { home, env: { FERROVANTIS_RPC: chain.url } });
  const state = await stateWhen('the takeover and the fresh seal', (s) =>
    s.accounts.find((a) => a.name === 'alice')?.status === 'takeover'
    && s.accounts.find((a) => a.name === 'bob')?.has_baseline);

  // alice's seal survived the damage, so its changed key is a takeover, not a new baseline.
  assert.equal(state.accounts.find((a) => a.name === 'alice').changes.length, 2);
  // bob's seal was lost with the file: sealed afresh, and said so.
  assert.ok(state.feed.some((e) => e.kind === 'err'
    && /^@bob · baseline sealed afresh after a damaged baselines\.json — \d+ authority entries recorded; check that this authority is yours$/.test(e.text)),
  JSON.stringify(state.feed, null, 1));
  const damage = state.feed.filter((e) => e.kind === 'err' && e.text.startsWith('guard file baselines.json is damaged — '));
  assert.equal(damage.length, 1);
  assert.match(damage[0].text, /not valid JSON: parse error/);
  assert.match(damage[0].text, /kept aside as baselines\.json\.damaged-\d+; accounts without a sealed baseline are sealed afresh from the chain as it is now: check each of them$/);

  const aside = readdirSync(home.dataDir).filter((n) => n.startsWith('baselines.json.damaged-'));
  assert.equal(aside.length, 1);
  assert.equal(readFileSync(join(home.dataDir, aside[0]), 'utf8'), cut, 'the damaged file is kept as it was');
  const log = readFileSync(join(home.dataDir, 'alerts.log'), 'utf8');
  assert.match(log, /^\d+ DAMAGED baselines\.json: not valid JSON: parse error .*; kept aside as baselines\.json\.damaged-\d+$/m);
  await waitFor('the desktop notification', () => home.standInCalls().some(
    (call) => call.args[0] === 'Ferrovantis: guard file baselines.json damaged'));
  assert.equal(c.child.exitCode, null);
});

test('a save that fails is refused, and reaches the feed and the alert log once', async (t) => {
  const chain = await startChain(t);
  chain.setAccount('alice', { owner: newKey(), active: newKey() });
  chain.setAccount('bob', { owner: newKey(), active: newKey() });
  const home = makeHome();
  t.after(() => home.remove());
  // A folder where baselines.json belongs: every save of it fails.
  mkdirSync(join(home.dataDir, 'baselines.json', 'inside'), { recursive: true });
  writeFileSync(join(home.dataDir, 'baselines.json', 'inside', 'x'), 'x');
  const c = await startConsole(t, { home, env: { FERROVANTIS_RPC: chain.url } });
  // At start-up the folder is moved aside (the guard file could not be read) and what loaded is
  // saved in its place at once.
  assert.equal(readFileSync(join(home.dataDir, 'baselines.json'), 'utf8'), '{}');
  rmSync(join(home.dataDir, 'baselines.json'));
  mkdirSync(join(home.dataDir, 'baselines.json'));

  // Each add, the save that takes it back and every later retry meet the same failure.
  for (const account of ['alice', 'bob']) {
    assert.deepEqual((await postForm(c.token, '/accounts/add', { account })).json, {
      ok: false,
      error: `@${account} not added — the change could not be saved (baselines.json: Is a directory)`,
    });
  }
  const state = await stateWhen('both refusals told', (s) => s.feed.some((e) => e.text.startsWith('@bob not added')));
  assert.equal(state.accounts.length, 0);
  assert.deepEqual(state.unsaved, [{ file: 'baselines.json', reason: 'Is a directory' }]);
  const failed = state.feed.filter((e) => e.kind === 'err' && e.text.startsWith('guard files not saved — '));
  assert.equal(failed.length, 1, 'once per kind of failure');
  assert.equal(failed[0].text,
    `guard files not saved — baselines.json: Is a directory (in ${home.dataDir}); what is sealed since lives only in memory until a save succeeds`);
  const log = readFileSync(join(home.dataDir, 'alerts.log'), 'utf8');
  assert.equal(log.split('\n').filter((l) => / SAVE FAILED baselines\.json: Is a directory$/.test(l)).length, 1);
  assert.equal(readFileSync(join(home.dataDir, 'accounts.txt'), 'utf8'), '', 'the list the adds wrote is written back');
});

test('a pipe or a link in place of a guard file never holds the start, and no save writes through a link', async (t) => {
  const chain = await startChain(t);
  chain.setAccount('alice', { owner: newKey(), active: newKey() });
  const home = makeHome();
  t.after(() => home.remove());
  mkdirSync(home.dataDir, { recursive: true });
  const at = (name) => join(home.dataDir, name);
  execFileSync('mkfifo', [at('accounts.txt')]);
  symlinkSync('/dev/zero', at('baselines.json'));
  const victims = ['accounts.tmp', 'baselines.tmp', 'rotation.tmp'].map((tmp) => {
    const victim = join(home.root, `victim-${tmp}`);
    writeFileSync(victim, 'not yours');
    symlinkSync(victim, at(tmp));
    return victim;
  });

  const c = await startConsole(t, { home, env: { FERROVANTIS_RPC: chain.url } });
  const state = await stateWhen('both damages told', (s) => s.feed.filter((e) => e.text.startsWith('guard file ')).length === 2);
  const told = state.feed.filter((e) => e.kind === 'err').map((e) => e.text).join('\n');
  assert.match(told, /guard file accounts\.txt is damaged — cannot be read: accounts\.txt is not a regular file — refusing to read it; kept aside as accounts\.txt\.damaged-\d+/);
  assert.match(told, /guard file baselines\.json is damaged — cannot be read: baselines\.json is a symbolic link — refusing to follow it; kept aside as baselines\.json\.damaged-\d+/);

  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'alice' })).json, { ok: true });
  assert.equal(readFileSync(at('accounts.txt'), 'utf8'), 'alice\n');
  for (const victim of victims) assert.equal(readFileSync(victim, 'utf8'), 'not yours', victim);
  // The seal's save may be under way until the state shows it: only then is no temporary file due.
  await stateWhen('alice sealed', (s) => s.accounts.some((a) => a.name === 'alice' && a.has_baseline));
  for (const tmp of ['accounts.tmp', 'baselines.tmp', 'rotation.tmp']) assert.throws(() => lstatSync(at(tmp)), tmp);
  assert.equal(lstatSync(at('baselines.json')).isFile(), true);
  for (const victim of victims) assert.equal(readFileSync(victim, 'utf8'), 'not yours', victim);
});

// A restart after a damaged file must not forget it: what loaded was saved at once, so a change
// on the chain made while the program was stopped is still a takeover, and a baseline that was
// lost is still known as lost and sealed afresh with the line that says so.
const DAMAGE = [
  {
    file: 'accounts.txt',
    damage: (text) => `${text}Bob\n`,
    consequence: 'every account with a sealed baseline stays guarded; an account without one that it named may be missing: check the list',
  },
  {
    file: 'baselines.json',
    // Cut inside bob's entry: bob's baseline is lost with it.
    damage: (text) => text.slice(0, text.indexOf('"bob"') + 12),
    consequence: 'accounts without a sealed baseline are sealed afresh from the chain as it is now: check each of them',
    lost: 'bob',
  },
  {
    file: 'rotation.json',
    damage: (text) => `${text}\nx`,
    consequence: "an account whose settings were lost is set to alert only, without backup keys: check each account's rotation settings",
  },
];

for (const { file, damage, consequence, lost } of DAMAGE) {
  test(`a restart after a damaged ${file} still sees a takeover made meanwhile`, async (t) => {
    // A first run seals both accounts and stores alice's rotation settings.
    const { chain, keys, home, env } = await sealedHome(t, { oneTapAlice: true });
    let c;

    // The file is damaged; a second run keeps it aside and saves what loaded.
    const path = join(home.dataDir, file);
    writeFileSync(path, damage(readFileSync(path, 'utf8')));
    if (lost) chain.setRawReply(lost, {});  // the lost baseline is not sealed again in this run
    c = await startConsole(t, { home, env });
    let state = await stateWhen('the damage told and every account read', (s) => s.accounts.every(
      (a) => a.last_check !== null || (a.name === lost && a.error !== null)));
    const told = state.feed.filter((e) => e.kind === 'err' && e.text.startsWith(`guard file ${file} is damaged — `));
    assert.equal(told.length, 1, JSON.stringify(state.feed, null, 1));
    assert.ok(told[0].text.endsWith(`; ${consequence}`), told[0].text);
    assert.ok(existsSync(path), 'what loaded is saved at once');
    assert.deepEqual(state.accounts.map((a) => a.name), ['alice', 'bob']);
    await stop(c);

    // Meanwhile, an attacker takes both accounts.
    const attacker = newKey();
    chain.setAccount('alice', { ...keys.alice, owner: attacker });
    chain.setAccount('bob', { ...keys.bob, owner: attacker });

    c = await startConsole(t, { home, env });
    state = await stateWhen('the takeover', (s) => s.accounts.find((a) => a.name === 'alice')?.status === 'takeover'
      && s.accounts.find((a) => a.name === 'bob')?.status !== 'pending');
    assert.ok(!state.feed.some((e) => e.text.startsWith('guard file ')), 'the saved files are sound');
    const alice = state.accounts.find((a) => a.name === 'alice');
    assert.ok(alice.changes.some((l) => l.startsWith('+ ') && l.includes(attacker)));
    assert.equal(alice.mode, 'one_tap', 'the rotation settings survived');
    const bob = state.accounts.find((a) => a.name === 'bob');
    if (lost) {
      assert.equal(bob.status, 'clear');
      assert.ok(state.feed.some((e) => e.kind === 'err'
        && /^@bob · baseline sealed afresh after a damaged baselines\.json — \d+ authority entries recorded; check that this authority is yours$/.test(e.text)),
      JSON.stringify(state.feed, null, 1));
    } else {
      assert.equal(bob.status, 'takeover');
    }
    const log = readFileSync(join(home.dataDir, 'alerts.log'), 'utf8');
    assert.match(log, /^\d+ TAKEOVER @alice: /m);
  });
}

test('a guard file nested 100,000 deep is damage, not a program that never starts', async (t) => {
  const home = makeHome();
  t.after(() => home.remove());
  mkdirSync(home.dataDir, { recursive: true });
  const deep = '['.repeat(100000) + ']'.repeat(100000);
  writeFileSync(join(home.dataDir, 'accounts.txt'), 'alice\n');
  writeFileSync(join(home.dataDir, 'baselines.json'), `{"alice": ${deep}}`);
  writeFileSync(join(home.dataDir, 'rotation.json'), deep);
  await startConsole(t, { home, env: { FERROVANTIS_RPC: 'http://127.0.0.1:9/' } });
  const state = await stateWhen('both files told', (s) => s.feed.filter((e) => e.text.startsWith('guard file ')).length === 2);
  const told = state.feed.filter((e) => e.text.startsWith('guard file ')).map((e) => e.text);
  assert.ok(told.some((x) => x.startsWith('guard file baselines.json is damaged — member "alice" is nested deeper than 128 levels; kept aside as ')), told.join('\n'));
  assert.ok(told.some((x) => x.startsWith('guard file rotation.json is damaged — nested deeper than 128 levels; kept aside as ')), told.join('\n'));
  assert.deepEqual(state.accounts.map((a) => [a.name, a.has_baseline]), [['alice', false]]);
  assert.deepEqual(JSON.parse(readFileSync(join(home.dataDir, 'baselines.json'), 'utf8')).alice.length, 1);
});

// The data folder and its testnet subfolder are their owner's alone, as every file in them is:
// made so by the first save, and made so at start-up when an older version made them open.
const modeOf = (path) => statSync(path).mode & 0o7777;

const FOLDER_CASES = [
  { name: 'the first save of an account on mainnet', args: [], save: 'account', private: [''] },
  { name: 'the first save of an account on testnet', args: ['--testnet'], save: 'account', private: ['', 'testnet'] },
  { name: 'the first tracked API key', args: ['--testnet'], save: 'apikey', private: [''] },
  {
    name: 'start-up on mainnet, over folders an older version made',
    args: [], before: { '': 0o755, testnet: 0o755 }, private: [''], untouched: { testnet: 0o755 },
  },
  {
    name: 'start-up on testnet, over folders an older version made',
    args: ['--testnet'], before: { '': 0o775, testnet: 0o755 }, private: ['', 'testnet'],
  },
  // Only access for others is taken: a folder the operator made read-only stays so.
  { name: 'start-up over a read-only folder', args: [], before: { '': 0o555 }, after: { '': 0o500 } },
];

for (const c of FOLDER_CASES) {
  test(`folders are their owner's alone: ${c.name}`, async (t) => {
    const home = makeHome();
    t.after(() => home.remove());
    const at = (sub) => join(home.dataDir, sub);
    for (const sub of Object.keys(c.before ?? {})) {
      mkdirSync(at(sub), { recursive: true });
      writeFileSync(join(at(sub), 'accounts.txt'), 'alice\n', { mode: 0o600 });
    }
    // Deepest first, so that a read-only folder still takes its file.
    for (const [sub, mode] of Object.entries(c.before ?? {}).reverse()) chmodSync(at(sub), mode);

    const con = await startConsole(t, { home, args: ['--background', ...c.args], env: { FERROVANTIS_RPC: 'http://127.0.0.1:9/' } });
    if (c.save === 'account') {
      assert.deepEqual((await postForm(con.token, '/accounts/add', { account: 'bob' })).json, { ok: true });
    } else if (c.save === 'apikey') {
      assert.deepEqual((await postForm(con.token, '/apikeys/add', { label: 'Stripe', provider: 'Stripe', expires: '2031-01-31' })).json, { ok: true });
    }
    for (const sub of c.private ?? []) assert.equal(modeOf(at(sub)), 0o700, `${sub || 'the data folder'}`);
    for (const [sub, mode] of Object.entries({ ...c.untouched, ...c.after })) {
      assert.equal(modeOf(at(sub)), mode, `${sub || 'the data folder'}`);
    }
    for (const sub of Object.keys(c.before ?? {})) {
      assert.equal(readFileSync(join(at(sub), 'accounts.txt'), 'utf8'), 'alice\n', 'what the folder holds stays');
    }
    const { json: state } = await getJSON('/state');
    assert.deepEqual(state.feed.filter((e) => e.text.startsWith('data folder')), [], 'nothing failed');
  });
}
