// The operator's endpoints are an order of preference: every pass starts again with the first
// one, and one that fails, answers from behind the chain or answers slowly goes behind the others
// for the rest of that pass only. A node that fell behind the chain, listed second, can neither
// keep answering for the first one after a single failure nor end a takeover; a slow one in front
// costs one slow answer a pass, and the guard still reads as watching.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startConsole, postForm, stateWhen, waitFor, alertLines, feedTexts } from './support/launcher.js';
import { startChain, newKey } from './support/chain.js';
import { sealedHome } from './support/sealed_home.js';
import { skipWithoutChromium, launchBrowser, openPage, CONSOLE_URL } from './support/browser.js';

// The accounts each endpoint was asked for, in order, from request number `from` on.
function readsBy(chain, endpoint, from = 0) {
  return chain.requests.slice(from)
    .filter((r) => r.path === '/v1/chain/get_account' && r.endpoint === endpoint)
    .map((r) => JSON.parse(r.body).account_name);
}

const alice = (state) => state.accounts.find((a) => a.name === 'alice');
const takeoverNotices = (c) => c.home.standInCalls()
  .filter((call) => call.args.some((a) => a.includes('Ferrovantis: @alice authority changed')));

// Starts a console over [g, s] guarding alice, sealed; then s stops following the chain, and the
// guard reads alice from g once more, at a newer head block than s is left at.
async function guardWithAStaleSecond(t, { withHead }) {
  const chain = await startChain(t);
  const active = newKey();
  chain.setAccount('alice', { owner: newKey(), active });
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: `${chain.endpoint('g')},${chain.endpoint('s')}` } });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'alice' })).json, { ok: true });
  await stateWhen('alice sealed', (s) => alice(s)?.status === 'clear');
  const frozenAt = chain.freeze('s', { withHead });
  const from = chain.requests.length;
  await waitFor('a read of g after s fell behind', () => readsBy(chain, 'g', from).length >= 1);
  return { chain, c, active, frozenAt };
}

for (const withHead of [true, false]) {
  test(`one failure of the first endpoint hands nothing to a second one that fell behind (${withHead ? 'with' : 'without'} head blocks): a later owner-key change is told`, async (t) => {
    const { chain, c, active } = await guardWithAStaleSecond(t, { withHead });
    // A single 503 from g: that read goes to s, which answers the old authority.
    chain.failNext('g');
    const from = chain.requests.length;
    await waitFor('the read that g failed and s answered', () => readsBy(chain, 's', from).length >= 1, { timeoutMs: 40000 });
    assert.deepEqual(readsBy(chain, 'g', from).slice(0, 1), ['alice']);

    // The owner key changes on the chain: the next pass asks g first again, and it is told.
    chain.setAccount('alice', { owner: newKey(), active });
    const state = await stateWhen('the takeover', (s) => alice(s).status === 'takeover', 40000);
    assert.equal(state.counts.takeovers, 1);
    assert.ok(alertLines(c.home).some((line) => / TAKEOVER @alice: /.test(line)), alertLines(c.home).join('\n'));
    await waitFor('the notification', () => takeoverNotices(c).length === 1);
    // s was asked once, for the read g failed; every other read began with g.
    assert.deepEqual(readsBy(chain, 's', from), ['alice']);
  });
}

test('while a takeover is open, an answer from an endpoint behind the chain neither ends it nor is taken for the chain', async (t) => {
  const { chain, c, active, frozenAt } = await guardWithAStaleSecond(t, { withHead: true });
  chain.setAccount('alice', { owner: newKey(), active });
  await stateWhen('the takeover', (s) => alice(s).status === 'takeover', 40000);
  await waitFor('the notification', () => takeoverNotices(c).length === 1);

  // A single 503 from g: s answers the sealed authority, at its old head block.
  chain.failNext('g');
  const from = chain.requests.length;
  await waitFor('the read that g failed and s answered', () => readsBy(chain, 's', from).length >= 1, { timeoutMs: 40000 });
  const stale = await stateWhen('that read handled', (s) => alice(s).error !== null || alice(s).status !== 'takeover');
  assert.equal(alice(stale).status, 'takeover');
  assert.ok(!alertLines(c.home).some((line) => / RESTORED @alice/.test(line)), alertLines(c.home).join('\n'));
  assert.match(alice(stale).error,
    new RegExp(`^${chain.endpoint('s').replace(/[.]/g, '\\.')}: stale reply at head block ${frozenAt}, behind block \\d+ already read$`));
  assert.deepEqual(readsBy(chain, 's', from), ['alice']);

  // The next pass reads g again: the same takeover, still open, told once.
  const after = chain.requests.length;
  await waitFor('the next read of g', () => readsBy(chain, 'g', after).length >= 1, { timeoutMs: 40000 });
  const state = await stateWhen('alice read again', (s) => alice(s).error === null, 40000);
  assert.equal(alice(state).status, 'takeover');
  assert.ok(alice(state).changes.length > 0);
  assert.equal(state.counts.takeovers, 1);
  const lines = alertLines(c.home);
  assert.ok(!lines.some((line) => / RESTORED @alice/.test(line)), lines.join('\n'));
  assert.equal(lines.filter((line) => / TAKEOVER @alice: /.test(line)).length, 1);
  assert.ok(!feedTexts(state).some((line) => line.includes('authority back to baseline')));
  assert.equal(takeoverNotices(c).length, 1);
});

test('a slow endpoint in front is asked once a pass, and the guard reads as watching', async (t) => {
  const sealed = await sealedHome(t);
  const { chain } = sealed;
  // s answers rightly, but only after 6 seconds: past the watcher's bound for a slow answer, and
  // well inside its 10-second time-out.
  chain.setBehaviour('s', { delayMs: 6000 });
  const from = chain.requests.length;
  await startConsole(t, {
    home: sealed.home, env: { FERROVANTIS_RPC: `${chain.endpoint('s')},${chain.endpoint('g')}` },
  });
  await waitFor('two passes', () => readsBy(chain, 'g', from).filter((name) => name === 'bob').length >= 2,
    { timeoutMs: 60000 });
  // Each pass: alice from s (its answer counts), then bob from g.
  assert.deepEqual(readsBy(chain, 's', from).slice(0, 2), ['alice', 'alice']);
  assert.deepEqual(readsBy(chain, 'g', from).slice(0, 2), ['bob', 'bob']);
  const state = await stateWhen('both clear and live', (s) => s.detector_live
    && s.accounts.every((a) => a.status === 'clear'));
  assert.equal(state.counts.rpc_errors, 0);

  if (skipWithoutChromium) return;
  const browser = await launchBrowser(t);
  const { page } = await openPage(browser);
  await page.goto(CONSOLE_URL);
  await page.locator('#pill.green', { hasText: '● Watching' }).waitFor();
  assert.equal(await page.locator('#reading').textContent(), 'WATCHING');
});
