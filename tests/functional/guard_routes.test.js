// The guard's state report and the routes that change it, without the chain's help.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startConsole, makeHome, getJSON, postForm, httpRequest } from './support/launcher.js';
import { newKey } from './support/chain.js';

test('a fresh start: the feed greets in order and the report has its defaults', async (t) => {
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: 'http://127.0.0.1:9/' } });
  const reply = await httpRequest('GET', '/state');
  assert.equal(reply.status, 200);
  assert.ok(reply.headers.includes('Content-Type: application/json'));
  assert.ok(reply.body.endsWith(',"autostart":false}'));
  const state = JSON.parse(reply.body);
  const keys = Object.keys(state);
  assert.equal(keys.at(-1), 'autostart');
  assert.deepEqual(keys.slice(0, -1), [...keys.slice(0, -1)].sort());

  // Newest first: the greeting on top, then the self-test, then the signer probe, and nothing
  // else.
  const texts = state.feed.map((e) => `${e.kind}: ${e.text}`);
  assert.equal(texts.length, 3, texts.join('\n'));
  assert.deepEqual(texts.slice(0, 2), [
    'seal: Ferrovantis online · XPR mainnet · add an account to start guarding',
    'pq: post-quantum hybrid self-test PASSED · ed25519 + ML-DSA-65 (capability check, not the signer)',
  ]);
  if (state.signer === null) {
    assert.equal(texts[2],
      `err: YubiKey signer not available — ${state.signer_error} (watching still works; rotation needs it)`);
  } else {
    assert.match(texts[2], /^seal: YubiKey signer ready · slot [0-9a-f]{2} · PUB_R1_\w+ · PIN \w+ \/ touch \w+$/);
  }
  const seqs = state.feed.map((e) => e.seq);
  assert.deepEqual(seqs, [...seqs].sort((a, b) => b - a), 'newest first');
  assert.equal(seqs[0], seqs.length, 'numbered from 1');

  assert.deepEqual(state.accounts, []);
  assert.equal(state.pressure, 0);
  assert.equal(state.detector_live, false);
  assert.equal(state.posture, 'OBSERVE_ONLY');
  assert.equal(state.may_rotate, false);
  assert.equal(state.pq_hybrid, true);
  assert.equal(state.interval, 5);
  assert.equal(state.network, 'mainnet');
  assert.equal(state.ledger.ok, true);
  assert.match(state.ledger.head, /^[0-9a-f]{16}$/);
  assert.notEqual(state.ledger.head, '0000000000000000', 'the start entry is in the ledger');
  assert.equal(c.child.exitCode, null);
});

test('guard routes answer refusals with ok false and valid JSON', async (t) => {
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: 'http://127.0.0.1:9/' } });
  const cases = [
    ['/accounts/add', { account: 'Not Valid' }, "not a valid XPR account name (1–12 of a–z, 1–5, '.')"],
    ['/accounts/remove', { account: 'nobody' }, '@nobody is not guarded'],
    ['/accept', { account: 'nobody' }, '@nobody is not guarded'],
    ['/drill', { account: 'nobody' }, '@nobody is not guarded'],
    ['/drill', { account: '' }, '@ is not guarded'],
    ['/accounts/remove', { account: 'a\u0001b\u001fc\td' }, '@a\u0001b\u001fc d is not guarded'],
    ['/nothing', {}, 'unknown action'],
  ];
  for (const [path, fields, error] of cases) {
    const reply = await postForm(c.token, path, fields);
    assert.equal(reply.status, 200, path);
    assert.deepEqual(reply.json, { ok: false, error }, path);
  }
});

test('a list of backup keys is read whole, never cut to a shorter list', async (t) => {
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: 'http://127.0.0.1:9/' } });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'alice' })).json, { ok: true });
  const four = [newKey(), newKey(), newKey(), newKey()].join(' ');
  const cases = [
    [`${four}${' '.repeat(600)}junk`, 'invalid public key: junk'],
    [`${four}${' '.repeat(600)}${newKey()}`, 'at most 4 backup keys'],
    [`${four}${' '.repeat(800)}`, 'field "backups" is too long (at most 1024 characters)'],
  ];
  for (const [backups, error] of cases) {
    assert.deepEqual((await postForm(c.token, '/settings', { account: 'alice', mode: 'one_tap', backups })).json,
      { ok: false, error }, error);
  }
  assert.deepEqual((await postForm(c.token, '/settings', { account: 'alice', mode: 'one_tap', backups: ` ${four}${' '.repeat(600)}` })).json,
    { ok: true });
});

test('adding and removing accounts is saved and reported', async (t) => {
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: 'http://127.0.0.1:9/' } });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: '  @ALICE ' })).json, { ok: true });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'alice' })).json,
    { ok: false, error: '@alice is already guarded' });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'bob.x' })).json, { ok: true });
  assert.equal(readFileSync(join(c.home.dataDir, 'accounts.txt'), 'utf8'), 'alice\nbob.x\n');

  let state = (await getJSON('/state')).json;
  assert.deepEqual(state.accounts.map((a) => a.name), ['alice', 'bob.x']);
  assert.equal(state.counts.accounts, 2);
  assert.deepEqual(Object.keys(state.accounts[0]), [
    'backups', 'can_rotate', 'change_count', 'changes', 'enrolled', 'error', 'has_baseline', 'keys', 'last_check',
    'mode', 'name', 'pending_trx', 'rotating', 'status']);
  assert.equal(state.accounts[0].mode, 'alert');
  assert.equal(state.accounts[0].enrolled, null);
  assert.equal(state.accounts[0].has_baseline, false);
  assert.ok(state.feed.some((e) => e.kind === 'seal' && e.text === '@alice · added to guard — reading authority from chain'));

  assert.deepEqual((await postForm(c.token, '/accounts/remove', { account: '@alice' })).json,
    { ok: false, error: '@@alice is not guarded' });
  assert.deepEqual((await postForm(c.token, '/accounts/remove', { account: 'alice' })).json, { ok: true });
  assert.equal(readFileSync(join(c.home.dataDir, 'accounts.txt'), 'utf8'), 'bob.x\n');
  state = (await getJSON('/state')).json;
  assert.deepEqual(state.accounts.map((a) => a.name), ['bob.x']);
  assert.equal(state.feed.find((e) => e.text.includes('alice')).text, '@alice · removed from guard');
});

test('accounts.txt is read at start and the greeting counts them; testnet has its own folder', async (t) => {
  const home = makeHome();
  t.after(() => home.remove());
  const testnetDir = join(home.dataDir, 'testnet');
  mkdirSync(testnetDir, { recursive: true });
  writeFileSync(join(testnetDir, 'accounts.txt'), 'alice\nbob\ncarol\n');
  writeFileSync(join(home.dataDir, 'accounts.txt'), 'mallory\n');
  await startConsole(t, { home, args: ['--background', '--testnet'], env: { FERROVANTIS_RPC: 'http://127.0.0.1:9/' } });
  const state = (await getJSON('/state')).json;
  assert.deepEqual(state.accounts.map((a) => a.name), ['alice', 'bob', 'carol']);
  assert.equal(state.network, 'testnet');
  assert.equal(state.network_label, 'XPR testnet');
  const greeting = state.feed.find((e) => e.text.startsWith('Ferrovantis online'));
  assert.equal(greeting.text, 'Ferrovantis online · XPR testnet · guarding 3 account(s)');
});
