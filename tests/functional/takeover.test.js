// A takeover end to end: the stand-in chain changes an account's owner key, the watcher raises
// the alert everywhere it should, the operator accepts the change, and a drill changes nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startConsole, getJSON, postForm, waitFor, stateWhen } from './support/launcher.js';
import { startChain, newKey } from './support/chain.js';

test('takeover, accept and drill', async (t) => {
  const chain = await startChain(t);
  const owner = newKey();
  const active = newKey();
  const attacker = newKey();
  chain.setAccount('alice', { owner, active });

  const c = await startConsole(t, { env: { FERROVANTIS_RPC: chain.url } });
  const alerts = join(c.home.dataDir, 'alerts.log');

  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'alice' })).json, { ok: true });
  let state = await stateWhen('the baseline', (s) => s.accounts[0]?.has_baseline && s.accounts[0].status === 'clear');
  assert.ok(state.feed.some((e) => e.kind === 'seal' && /^@alice · baseline sealed — \d+ authority entries recorded$/.test(e.text)));
  assert.equal(state.accounts[0].keys, 2);
  assert.equal(state.endpoint, chain.url);
  const baselines = JSON.parse(readFileSync(join(c.home.dataDir, 'baselines.json'), 'utf8'));
  assert.ok(baselines.alice.some((line) => line.includes(owner)));
  state = await stateWhen('a live watcher', (s) => s.detector_live);
  assert.equal(state.pressure, 0);
  const headBefore = state.ledger.head;

  // The attacker replaces the owner key; the watcher finds it on its own next pass.
  chain.setAccount('alice', { owner: attacker, active });
  state = await stateWhen('the takeover', (s) => s.accounts[0].status === 'takeover');
  const alice = state.accounts[0];
  assert.equal(state.pressure, 100);
  assert.equal(state.counts.takeovers, 1);
  assert.equal(state.counts.live_threats, 1);
  assert.equal(alice.changes.length, 2);
  assert.ok(alice.changes[0].startsWith('+ ') && alice.changes[0].includes(attacker));
  assert.ok(alice.changes[1].startsWith('− ') && alice.changes[1].includes(owner));
  assert.equal(alice.can_rotate, false, 'alert-only account without a signer');
  assert.ok(state.feed.some((e) => e.kind === 'tamp' && e.text === '@alice · AUTHORITY CHANGED — 2 change(s) vs baseline'));
  assert.notEqual(state.ledger.head, headBefore, 'the takeover is in the ledger');
  assert.equal(state.ledger.ok, true);

  const log = readFileSync(alerts, 'utf8');
  assert.equal(statSync(alerts).mode & 0o777, 0o600, 'the alert log names accounts and keys: owner only');
  assert.match(log, new RegExp(`^\\d+ TAKEOVER @alice: ${alice.changes.map((l) => l.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join(' \\| ')}\n`, 'm'));
  await waitFor('the desktop notification', () => c.home.standInCalls().some(
    (call) => call.args.some((a) => a.includes('Ferrovantis: @alice authority changed'))));

  // A drill only writes to the feed.
  const beforeDrill = (await getJSON('/state')).json;
  assert.deepEqual((await postForm(c.token, '/drill', { account: 'alice' })).json, { ok: true });
  const afterDrill = (await getJSON('/state')).json;
  const drillLines = afterDrill.feed.filter((e) => e.kind === 'drill').map((e) => e.text);
  assert.deepEqual(drillLines, [
    '@alice · + owner · account drill.attk@active · w1',
    '@alice · + active · key PUB_K1_DRILL_ATTACKER_KEY_NOT_REAL · w1',
    '@alice · this is what a takeover alert looks like (2 change(s))',
  ].map((text) => `DRILL ${text}`));
  assert.deepEqual(afterDrill.counts, beforeDrill.counts);
  assert.deepEqual(afterDrill.accounts, beforeDrill.accounts);
  assert.equal(afterDrill.ledger.head, beforeDrill.ledger.head);
  assert.equal(readFileSync(alerts, 'utf8'), log);

  // The operator made the change after all: accepting makes it the baseline.
  assert.deepEqual((await postForm(c.token, '/accept', { account: 'alice' })).json, { ok: true });
  state = (await getJSON('/state')).json;
  assert.equal(state.accounts[0].status, 'clear');
  assert.deepEqual(state.accounts[0].changes, []);
  assert.equal(state.pressure, 0);
  assert.notEqual(state.ledger.head, afterDrill.ledger.head);
  assert.equal(state.feed[0].text, '@alice · operator accepted 2 authority change(s) as new baseline');
  assert.match(readFileSync(alerts, 'utf8'), /^\d+ ACCEPT @alice \(2 change\(s\)\)$/m);
  assert.ok(JSON.parse(readFileSync(join(c.home.dataDir, 'baselines.json'), 'utf8')).alice.some((l) => l.includes(attacker)));

  // The next pass finds the authority intact.
  const seq = state.feed[0].seq;
  state = await stateWhen('the intact reading', (s) => s.feed.some(
    (e) => e.seq > seq && e.text === '@alice · authority intact · 2 key(s) match baseline'));
  assert.equal(state.accounts[0].status, 'clear');
  assert.equal(state.counts.takeovers, 1);
  assert.ok(existsSync(alerts));
});
