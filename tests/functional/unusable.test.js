// Replies that cannot be checked must not make the guard look healthy: an endpoint that answers
// with {}, [] or an account without permissions leaves the console showing the chain as
// unreachable, and each account keeps its error. (An account past the 64 limits is a reply the
// chain gave: over_limit.test.js.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startConsole, postForm, stateWhen } from './support/launcher.js';
import { startChain, newKey } from './support/chain.js';
import { skipWithoutChromium, launchBrowser, openPage, CONSOLE_URL } from './support/browser.js';

test('unusable replies keep the watcher from looking live', async (t) => {
  const chain = await startChain(t);
  const owner = newKey();
  const active = newKey();
  chain.setAccount('carol', { owner, active });
  chain.setRawReply('alice', {});
  chain.setRawReply('bob', []);
  chain.setRawReply('dave', { permissions: [] });

  const c = await startConsole(t, { env: { FERROVANTIS_RPC: chain.url } });
  for (const account of ['alice', 'bob', 'carol', 'dave']) {
    assert.deepEqual((await postForm(c.token, '/accounts/add', { account })).json, { ok: true });
  }
  const expected = {
    alice: 'response has no permissions array',
    bob: 'response has no permissions array',
    dave: 'account has no permissions',
  };
  const state = await stateWhen('every account read', (s) => s.accounts.length === 4 && s.accounts.every((a) =>
    (a.name === 'carol' ? a.has_baseline : a.error !== null)), 60000);

  assert.equal(state.detector_live, false);
  assert.equal(state.posture, 'OBSERVE_ONLY');
  for (const account of state.accounts) {
    if (account.name === 'carol') {
      assert.equal(account.status, 'clear');
      continue;
    }
    assert.equal(account.error, expected[account.name], account.name);
    assert.equal(account.status, 'pending', account.name);
    assert.equal(account.has_baseline, false, account.name);
    assert.ok(state.feed.some((e) => e.text === `@${account.name} · unusable chain response — ${expected[account.name]}`));
  }
  assert.ok(state.counts.rpc_errors >= 3);

  await t.test('the page shows the chain as unreachable, not watching', { skip: skipWithoutChromium }, async () => {
    const browser = await launchBrowser(t);
    const { page } = await openPage(browser);
    await page.goto(CONSOLE_URL);
    await page.locator('#pill', { hasText: '◌ Chain Unreachable' }).waitFor();
    assert.equal(await page.locator('#reading').textContent(), 'BLIND');
  });

  // Once the endpoint answers usefully again, every account is sealed and the watcher is live.
  for (const name of ['alice', 'bob', 'dave']) chain.setAccount(name, { owner, active });
  const healed = await stateWhen('a live watcher', (s) => s.detector_live, 60000);
  assert.ok(healed.accounts.every((a) => a.status === 'clear' && a.error === null));
});
