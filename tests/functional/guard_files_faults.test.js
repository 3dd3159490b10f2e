// The guard files meeting more than one fault: damage whose rewrite fails and a restart after it,
// an account list cut short or emptied while the baselines stay, a NUL byte inside a file, more
// rotation settings than are kept, and the lost-baseline mark written beside real lines. However
// they come, a changed authority is still told: as a takeover, or as a fresh seal that asks the
// operator to check it, never as an ordinary seal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  startConsole, makeHome, postForm, waitFor, stateWhen, stop, alertLines,
} from './support/launcher.js';
import { startChain, newKey } from './support/chain.js';
import { sealedHome } from './support/sealed_home.js';

const SEALED_AFRESH = /^@bob · baseline sealed afresh after a damaged baselines\.json — \d+ authority entries recorded; check that this authority is yours$/;
const ORDINARY_SEAL = /^@bob · baseline sealed — /;
const LOST_MARK = 'baseline lost with a damaged baselines.json — sealed afresh at the next reading, to be checked';

const account = (state, name) => state.accounts.find((a) => a.name === name);
const errTexts = (state) => state.feed.filter((e) => e.kind === 'err').map((e) => e.text);
const aside = (home, file) => readdirSync(home.dataDir).filter((n) => n.startsWith(`${file}.damaged-`));

// Each guard file damaged while every save of it fails (a folder where its temporary file goes):
// the damaged file stays in place, so every later start meets the damage again, and an owner key
// changed between two starts is told.
const FAILED_REWRITE = [
  {
    file: 'accounts.txt',
    damage: () => 'alice\nBob\nbob\n',
    reason: 'line 2 "Bob" is not a valid account name',
  },
  {
    file: 'baselines.json',
    // Cut inside bob's entry: bob's baseline is lost with it.
    damage: (text) => text.slice(0, text.indexOf('"bob"') + 12),
    reason: 'not valid JSON: parse error',
    lost: true,
  },
  {
    file: 'rotation.json',
    damage: (text) => `${text}\nx`,
    reason: 'not valid JSON: parse error',
  },
];

for (const { file, damage, reason, lost } of FAILED_REWRITE) {
  test(`a damaged ${file} whose rewrite fails is met again at every start, and a takeover made between them is told`, async (t) => {
    const { chain, keys, home, env, path } = await sealedHome(t, { oneTapAlice: true });
    const damaged = damage(readFileSync(path(file), 'utf8'));
    writeFileSync(path(file), damaged);
    const blocker = path(file.replace(/\.[a-z]+$/, '.tmp'));
    mkdirSync(join(blocker, 'inside'), { recursive: true });

    // Second start: the damage and the failed save are both told; the damaged file is still in
    // place, and a copy of it kept aside.
    let c = await startConsole(t, { home, env });
    let state = await stateWhen('every account read', (s) => s.accounts.every((a) => a.last_check !== null));
    const told = errTexts(state).filter((x) => x.startsWith(`guard file ${file} is damaged — ${reason}`));
    assert.equal(told.length, 1, JSON.stringify(state.feed, null, 1));
    assert.ok(errTexts(state).some((x) => x.startsWith(`guard files not saved — ${file}: `)), JSON.stringify(state.feed, null, 1));
    assert.equal(readFileSync(path(file), 'utf8'), damaged, 'the damaged file stays until a save replaces it');
    const copies = aside(home, file);
    assert.equal(copies.length, 1);
    assert.equal(readFileSync(path(copies[0]), 'utf8'), damaged);
    assert.ok(told[0].includes(`; kept aside as ${copies[0]}; `), told[0]);
    if (lost) {
      await stateWhen('bob sealed afresh', (s) => s.feed.some((e) => SEALED_AFRESH.test(e.text)));
    }
    assert.ok(!state.feed.some((e) => ORDINARY_SEAL.test(e.text)));
    await stop(c);

    // Meanwhile an attacker takes both accounts.
    const attacker = newKey();
    chain.setAccount('alice', { ...keys.alice, owner: attacker });
    chain.setAccount('bob', { ...keys.bob, owner: attacker });

    // Third start: the same damage again, the same copy named, and the change told.
    c = await startConsole(t, { home, env });
    state = await stateWhen('alice taken over and bob told', (s) => account(s, 'alice')?.status === 'takeover'
      && (account(s, 'bob')?.status === 'takeover'
        || s.feed.some((e) => SEALED_AFRESH.test(e.text) || ORDINARY_SEAL.test(e.text))));
    const again = errTexts(state).filter((x) => x.startsWith(`guard file ${file} is damaged — ${reason}`));
    assert.equal(again.length, 1, JSON.stringify(state.feed, null, 1));
    assert.ok(again[0].includes(`; kept aside as ${copies[0]}; `), again[0]);
    assert.deepEqual(aside(home, file), copies);
    assert.ok(!state.feed.some((e) => ORDINARY_SEAL.test(e.text)), JSON.stringify(state.feed, null, 1));
    if (lost) {
      assert.ok(state.feed.some((e) => e.kind === 'err' && SEALED_AFRESH.test(e.text)), JSON.stringify(state.feed, null, 1));
    } else {
      assert.equal(account(state, 'bob').status, 'takeover');
    }
    assert.ok(account(state, 'alice').changes.some((l) => l.startsWith('+ ') && l.includes(attacker)));
    assert.equal(account(state, 'alice').mode, 'one_tap');
    assert.ok(alertLines(home).some((l) => / TAKEOVER @alice: /.test(l)));
    await stop(c);

    // Once saves work again, what loaded is saved in place of the damaged file.
    rmSync(blocker, { recursive: true });
    c = await startConsole(t, { home, env });
    state = await stateWhen('the damage told', (s) => errTexts(s).some((x) => x.startsWith(`guard file ${file} is damaged — `)));
    await waitFor('the damaged file replaced', () => readFileSync(path(file), 'utf8') !== damaged);
    assert.equal(readFileSync(path(copies[0]), 'utf8'), damaged, 'the copy kept aside stays');
    assert.deepEqual(readFileSync(path('accounts.txt'), 'utf8'), 'alice\nbob\n');
  });
}

// accounts.txt cut inside a name or emptied, while baselines.json still holds bob's seal and bob's
// owner key is swapped: bob stays guarded, the operator is told, and the swap is a takeover.
const CUT_LISTS = [
  { what: 'cut inside a name', text: 'alice\nb', damaged: 'line 2 "b" has no line feed: cut short', unlisted: ['bob'] },
  { what: 'emptied', text: '', unlisted: ['alice', 'bob'] },
];

for (const { what, text, damaged, unlisted } of CUT_LISTS) {
  test(`an account list ${what} keeps every sealed account guarded and says so`, async (t) => {
    const { chain, keys, home, env, path } = await sealedHome(t, { oneTapAlice: true });
    writeFileSync(path('accounts.txt'), text);
    const attacker = newKey();
    chain.setAccount('bob', { ...keys.bob, owner: attacker });

    let c = await startConsole(t, { home, env });
    let state = await stateWhen('bob taken over', (s) => account(s, 'bob')?.status === 'takeover');
    assert.deepEqual(state.accounts.map((a) => a.name), ['alice', 'bob']);
    assert.ok(account(state, 'bob').changes.some((l) => l.startsWith('+ ') && l.includes(attacker)));
    const errors = errTexts(state);
    for (const name of unlisted) {
      assert.ok(errors.includes(`@${name} · kept guarded — baselines.json holds its baseline, but accounts.txt does not list it; remove it in the console if it should not be guarded`),
        JSON.stringify(state.feed, null, 1));
      assert.ok(alertLines(home).some((l) => l.endsWith(` UNLISTED @${name}: kept guarded — baselines.json holds its baseline, but accounts.txt does not list it`)));
    }
    const damage = errors.filter((x) => x.startsWith('guard file accounts.txt is damaged — '));
    if (damaged) {
      assert.equal(damage.length, 1);
      assert.ok(damage[0].startsWith(`guard file accounts.txt is damaged — ${damaged}; kept aside as accounts.txt.damaged-`), damage[0]);
    } else {
      assert.deepEqual(damage, [], 'an empty list is one the program writes');
    }
    await waitFor('the notification', () => home.standInCalls().some((call) => call.args[0] === 'Ferrovantis: accounts.txt and baselines.json disagree'
      && unlisted.every((name) => call.args[1].includes(`@${name}`))));
    assert.ok(alertLines(home).some((l) => / TAKEOVER @bob: /.test(l)));
    // The two files agree again, and bob's seal was never dropped.
    assert.equal(readFileSync(path('accounts.txt'), 'utf8'), 'alice\nbob\n');
    assert.ok(JSON.parse(readFileSync(path('baselines.json'), 'utf8')).bob.some((l) => l.includes(keys.bob.owner)));
    await stop(c);

    // A restart has nothing more to say about the list, and still sees the swap.
    c = await startConsole(t, { home, env });
    state = await stateWhen('bob taken over again', (s) => account(s, 'bob')?.status === 'takeover');
    assert.ok(!state.feed.some((e) => e.text.includes('kept guarded') || e.text.startsWith('guard file ')), JSON.stringify(state.feed, null, 1));
  });
}

test('a NUL byte in any guard file is damage, and whatever follows it is not taken in silence', async (t) => {
  const { home, env, path } = await sealedHome(t, { oneTapAlice: true });
  const damaged = {};
  for (const file of ['accounts.txt', 'baselines.json', 'rotation.json']) {
    damaged[file] = `${readFileSync(path(file), 'utf8')}\0{"carol": ["x"]}\n`;
    writeFileSync(path(file), damaged[file]);
  }
  await startConsole(t, { home, env });
  const state = await stateWhen('three damages told', (s) => errTexts(s).filter((x) => x.startsWith('guard file ')).length === 3);
  for (const file of Object.keys(damaged)) {
    const told = errTexts(state).find((x) => x.startsWith(`guard file ${file} is damaged — `));
    assert.match(told, /^guard file \S+ is damaged — holds a NUL byte[ ;]/, told);
    assert.ok(alertLines(home).some((l) => l.includes(` DAMAGED ${file}: holds a NUL byte`)), file);
    const copies = aside(home, file);
    assert.equal(copies.length, 1, file);
    assert.equal(readFileSync(path(copies[0]), 'utf8'), damaged[file], file);
    assert.ok(!readFileSync(path(file), 'utf8').includes('\0'), file);
    await waitFor(`the notification for ${file}`, () => home.standInCalls().some(
      (call) => call.args[0] === `Ferrovantis: guard file ${file} damaged` && call.args[1].startsWith('holds a NUL byte')));
  }
  // What stood before the NUL is sound and loaded: both seals and alice's settings.
  assert.deepEqual(state.accounts.map((a) => [a.name, a.has_baseline]), [['alice', true], ['bob', true]]);
  assert.equal(account(state, 'alice').mode, 'one_tap');
});

test('the settings of guarded accounts load past 64 members, and those left out are told', async (t) => {
  const chain = await startChain(t);
  chain.setAccount('alice', { owner: newKey(), active: newKey() });
  const home = makeHome();
  t.after(() => home.remove());
  mkdirSync(home.dataDir, { recursive: true });
  // 70 settings of accounts no longer guarded, all before zed in name order.
  const doc = {};
  const others = [];
  for (let i = 0; i < 70; i += 1) {
    const name = `old${String.fromCharCode(97 + Math.floor(i / 26))}${String.fromCharCode(97 + (i % 26))}`;
    others.push(name);
    doc[name] = { backups: [newKey()], mode: 'one_tap' };
  }
  doc.zed = { backups: [newKey()], mode: 'one_tap' };
  writeFileSync(join(home.dataDir, 'rotation.json'), JSON.stringify(doc, null, 2));
  writeFileSync(join(home.dataDir, 'accounts.txt'), 'zed\n');
  const env = { FERROVANTIS_RPC: chain.url };

  let c = await startConsole(t, { home, env });
  let state = await stateWhen('the left-out settings told', (s) => errTexts(s).some((x) => x.startsWith('rotation.json holds settings')));
  assert.equal(account(state, 'zed').mode, 'one_tap', "the guarded account's settings loaded");
  const leftOut = others.slice(63);
  assert.deepEqual(errTexts(state).filter((x) => x.startsWith('rotation.json holds settings')), [
    `rotation.json holds settings for more accounts than the 64 it keeps — 7 left out, none of them guarded: ${leftOut.map((n) => `@${n}`).join(', ')}; they are dropped at the next save`,
  ]);
  assert.ok(alertLines(home).some((l) => l.endsWith(` LEFT OUT rotation.json: settings of 7 account(s) past the 64 it keeps, none of them guarded — ${leftOut.map((n) => `@${n}`).join(', ')}`)));

  // A save, and a restart after it: zed's settings are still there, and nothing more is told.
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'alice' })).json, { ok: true });
  await waitFor('the save', () => readFileSync(join(home.dataDir, 'accounts.txt'), 'utf8') === 'zed\nalice\n');
  const saved = JSON.parse(readFileSync(join(home.dataDir, 'rotation.json'), 'utf8'));
  assert.equal(Object.keys(saved).length, 64);
  assert.deepEqual(saved.zed, doc.zed);
  await stop(c);
  c = await startConsole(t, { home, env });
  state = await stateWhen('alice read', (s) => account(s, 'alice')?.last_check !== null);
  assert.equal(account(state, 'zed').mode, 'one_tap');
  assert.ok(!errTexts(state).some((x) => x.startsWith('rotation.json')), JSON.stringify(state.feed, null, 1));
});

test('the lost-baseline mark beside real lines is damage, never a takeover that claims a fresh seal', async (t) => {
  const { home, env, path } = await sealedHome(t, { oneTapAlice: true });
  const baselines = JSON.parse(readFileSync(path('baselines.json'), 'utf8'));
  baselines.bob.push(LOST_MARK);
  writeFileSync(path('baselines.json'), JSON.stringify(baselines, null, 2));

  await startConsole(t, { home, env });
  const state = await stateWhen('bob sealed again', (s) => s.feed.some((e) => SEALED_AFRESH.test(e.text) || ORDINARY_SEAL.test(e.text)));
  const told = errTexts(state).filter((x) => x.startsWith('guard file baselines.json is damaged — '));
  assert.equal(told.length, 1, JSON.stringify(state.feed, null, 1));
  assert.ok(told[0].startsWith('guard file baselines.json is damaged — member "bob" holds the lost-baseline mark beside other lines; kept aside as '), told[0]);
  assert.ok(state.feed.some((e) => SEALED_AFRESH.test(e.text)), JSON.stringify(state.feed, null, 1));
  assert.equal(account(state, 'bob').status, 'clear');
  assert.notEqual(account(state, 'alice').status, 'takeover');
  assert.ok(!alertLines(home).some((l) => l.includes('TAKEOVER')));
  assert.ok(!JSON.parse(readFileSync(path('baselines.json'), 'utf8')).bob.includes(LOST_MARK));
});
