// A chain that takes every request and never answers: once every endpoint has failed for one
// account, the other accounts of that pass are shown unreachable at once, with the reason,
// instead of each waiting out the same time-out while its chip stays green.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startConsole, postForm, stateWhen } from './support/launcher.js';
import { startChain, newKey } from './support/chain.js';

const NAMES = ['alice', 'bob', 'carol', 'dave'];
const REFUSED = 'http://127.0.0.1:9';

// The accounts named by the chain's get_account requests from `from` on, in order.
function accountsRead(chain, from) {
  return chain.requests.slice(from).filter((r) => r.path === '/v1/chain/get_account')
    .map((r) => JSON.parse(r.body).account_name);
}

test('a chain that never answers marks the rest of the pass unreachable, and the next pass tries again', async (t) => {
  const chain = await startChain(t);
  for (const name of NAMES) chain.setAccount(name, { owner: newKey(), active: newKey() });
  // A refused endpoint first, then one that will hang. Passes run only when asked.
  const c = await startConsole(t, {
    env: { FERROVANTIS_RPC: `${REFUSED},${chain.endpoint('h')}`, FERROVANTIS_INTERVAL_SECS: '3600' },
  });
  for (const account of NAMES) {
    assert.deepEqual((await postForm(c.token, '/accounts/add', { account })).json, { ok: true });
  }
  await stateWhen('every account sealed', (s) => s.accounts.length === NAMES.length
    && s.accounts.every((a) => a.status === 'clear'));

  chain.setBehaviour('h', { getAccount: 'hang' });
  const hangFrom = chain.requests.length;
  await postForm(c.token, '/check', {});
  const state = await stateWhen('every account unreachable', (s) =>
    s.accounts.every((a) => a.status === 'unreachable'), 60000);

  // One pass read alice alone: both endpoints failed, so nobody else waited its turn. The pass
  // began with the refused endpoint, the first one listed, then asked the one that hangs, so the
  // reason given is the hanging one's.
  assert.deepEqual(accountsRead(chain, hangFrom), ['alice']);
  const alice = state.accounts.find((a) => a.name === 'alice');
  assert.ok(alice.error.startsWith(`${chain.endpoint('h')}: `), alice.error);
  for (const name of ['bob', 'carol', 'dave']) {
    const account = state.accounts.find((a) => a.name === name);
    const why = `${alice.error} (not read this pass: no endpoint answered for @alice)`;
    assert.equal(account.error, why, name);
    assert.ok(state.feed.some((e) => e.kind === 'err' && e.text === `@${name} · chain unreachable — ${why}`), name);
  }
  assert.ok(state.feed.some((e) => e.kind === 'err' && e.text === `@alice · chain unreachable — ${alice.error}`));
  assert.equal(state.counts.rpc_errors, 1, 'only the read that was made counts');

  // The chain answers again: the next pass reads every account, starting after alice.
  chain.clearBehaviours();
  const healedFrom = chain.requests.length;
  await postForm(c.token, '/check', {});
  const healed = await stateWhen('every account clear', (s) =>
    s.accounts.every((a) => a.status === 'clear' && a.error === null), 60000);
  assert.deepEqual(accountsRead(chain, healedFrom), ['bob', 'carol', 'dave', 'alice']);
  assert.equal(healed.counts.takeovers, 0);
});
