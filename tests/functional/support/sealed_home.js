// A home whose guard already holds sealed accounts: alice and bob on a stand-in chain, added and
// sealed by a first run of the console that is stopped again.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startConsole, makeHome, postForm, stateWhen, stop } from './launcher.js';
import { startChain, newKey } from './chain.js';

// With `oneTapAlice`, the first run also gives alice one-tap settings with a backup key.
export async function sealedHome(t, { oneTapAlice = false } = {}) {
  const chain = await startChain(t);
  const keys = { alice: { owner: newKey(), active: newKey() }, bob: { owner: newKey(), active: newKey() } };
  chain.setAccount('alice', keys.alice);
  chain.setAccount('bob', keys.bob);
  const home = makeHome();
  t.after(() => home.remove());
  const env = { FERROVANTIS_RPC: chain.url };
  const c = await startConsole(t, { home, env });
  for (const account of ['alice', 'bob']) {
    assert.deepEqual((await postForm(c.token, '/accounts/add', { account })).json, { ok: true });
  }
  if (oneTapAlice) {
    const settings = { account: 'alice', mode: 'one_tap', backups: newKey() };
    assert.deepEqual((await postForm(c.token, '/settings', settings)).json, { ok: true });
  }
  await stateWhen('both sealed', (s) => s.accounts.length === 2 && s.accounts.every((a) => a.has_baseline));
  await stop(c);
  return { chain, keys, home, env, path: (file) => join(home.dataDir, file) };
}
