// Accounts past the 64 limits (permissions, keys, accounts, waits or linked actions in one
// permission): a reply the chain gave, not an unusable one. Padding an account cannot hide a
// takeover, and an honest account past a limit blinds the guard for no other account; but it is
// never sealed, so it shows as not guarded, and a guard that compares no account never looks
// watched or armed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startConsole, getJSON, postForm, homeWithDataFolder, stateWhen, alertLines, waitFor } from './support/launcher.js';
import { startChain, newKey, accountReply } from './support/chain.js';
import { restoreFactoryState, slotKeyText, useVirtualYubiKey } from './support/yubikey.js';
import { skipWithoutChromium, launchBrowser, openPage, CONSOLE_URL } from './support/browser.js';

const BEYOND = ' — more than this program can check in full';
const LINKED = `permission active has more than 64 linked actions${BEYOND}`;
const PERMISSIONS = `account has more than 64 permissions${BEYOND}`;

const yubikey = useVirtualYubiKey();

// An account reply with `n` linked actions on its active permission.
function withLinkedActions(reply, n) {
  reply.permissions.find((p) => p.perm_name === 'active').linked_actions =
    Array.from({ length: n }, (_, i) => ({ account: `token${String.fromCharCode(97 + Math.floor(i / 26))}${String.fromCharCode(97 + (i % 26))}`, action: 'transfer' }));
  return reply;
}

// 64 permissions before "active" and "owner".
function withDecoyPermissions(reply) {
  reply.permissions = [
    ...Array.from({ length: 64 }, (_, i) => ({ perm_name: `d${i}`, parent: 'owner', required_auth: { threshold: 1, keys: [], accounts: [], waits: [] }, linked_actions: [] })),
    ...reply.permissions,
  ];
  return reply;
}

test('a key swap padded with 65 linked actions is a takeover like any other', async (t) => {
  const chain = await startChain(t);
  const keys = { owner: newKey(), active: newKey() };
  chain.setAccount('carol', keys);
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: chain.url } });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'carol' })).json, { ok: true });
  let state = await stateWhen('the baseline and a live watcher', (s) => s.accounts[0]?.has_baseline && s.detector_live);
  const headBefore = state.ledger.head;

  // The attacker swaps the active key and adds 65 linked actions in the same transaction.
  const attacker = newKey();
  chain.setRawReply('carol', withLinkedActions(accountReply('carol', { ...keys, active: attacker }), 65));
  await postForm(c.token, '/check', {});
  state = await stateWhen('the takeover', (s) => s.accounts[0].status === 'takeover');
  const carol = state.accounts[0];
  assert.equal(carol.changes[0], `+ ${LINKED}`);
  assert.ok(carol.changes.includes(`+ active · key ${attacker} · w1`));
  assert.ok(carol.changes.includes(`− active · key ${keys.active} · w1`));
  assert.equal(carol.error, null);
  assert.equal(state.counts.takeovers, 1);
  assert.notEqual(state.ledger.head, headBefore, 'the takeover is in the ledger');
  assert.ok(state.feed.some((e) => e.kind === 'tamp' && e.text === `@carol · + ${LINKED}`));
  assert.ok(alertLines(c.home).some((l) => l.includes(` TAKEOVER @carol: + ${LINKED} | + active · key ${attacker} · w1 | `)));
  await waitFor('the desktop notification', () => c.home.standInCalls().some(
    (call) => call.args.some((a) => a.includes('Ferrovantis: @carol authority changed'))));
  // Still a reply the chain gave: the watcher stays live.
  const checks = state.counts.checks;
  state = await stateWhen('another pass', (s) => s.counts.checks > checks + 1);
  assert.equal(state.detector_live, true);
  assert.equal(state.counts.takeovers, 1, 'told once');

  // The operator cannot make it the baseline: part of it cannot be checked.
  const accepted = await postForm(c.token, '/accept', { account: 'carol' });
  assert.deepEqual(accepted.json, { ok: false, error: `@carol cannot become the baseline: ${LINKED}` });
});

test('an honest account past a limit leaves the guard live and a clean account rotatable', async (t) => {
  const chain = await startChain(t);
  await restoreFactoryState(yubikey.card);
  await yubikey.card.patch({ slots: { 82: { pinPolicy: 'never', touchPolicy: 'never' } } });
  const signer = await slotKeyText(yubikey.card, '82');
  const backup = newKey();
  const owner = newKey();
  chain.setAccount('alice', { owner: [owner, signer], active: newKey() });
  chain.setRawReply('erin', withDecoyPermissions(accountReply('erin', { owner: newKey(), active: newKey() })));
  chain.setRawReply('frank', withLinkedActions(accountReply('frank', { owner: newKey(), active: newKey() }), 65));

  const home = homeWithDataFolder(t);
  const c = await startConsole(t, {
    home,
    env: yubikey.env({ FERROVANTIS_RPC: chain.url }),
  });
  for (const account of ['alice', 'erin', 'frank']) {
    assert.deepEqual((await postForm(c.token, '/accounts/add', { account })).json, { ok: true });
  }
  await stateWhen('alice sealed and enrolled', (s) => s.accounts[0]?.has_baseline && s.accounts[0].enrolled === true);
  assert.deepEqual((await postForm(c.token, '/settings', { account: 'alice', mode: 'one_tap', backups: backup })).json, { ok: true });
  let state = await stateWhen('a live, armed guard', (s) => s.posture === 'HOT_ARMED' && s.detector_live
    && s.accounts.every((a) => a.last_check !== null));
  const checks = state.counts.checks;
  state = await stateWhen('two more passes', (s) => s.counts.checks >= checks + 6);
  assert.equal(state.detector_live, true);
  assert.equal(state.posture, 'HOT_ARMED');
  assert.equal(state.may_rotate, true);
  assert.equal(state.counts.rpc_errors, 0);
  for (const [name, error] of [['erin', PERMISSIONS], ['frank', LINKED]]) {
    const account = state.accounts.find((a) => a.name === name);
    assert.equal(account.status, 'unguarded', name);
    assert.equal(account.has_baseline, false, name);
    assert.equal(account.error, error, name);
    // Said once, not on every pass.
    assert.equal(state.feed.filter((e) => e.kind === 'err' && e.text === `@${name} · baseline not sealed — ${error}`).length, 1, name);
  }

  // A takeover of the clean account: it can be rotated.
  const attacker = newKey();
  chain.setAccount('alice', { owner: [owner, signer, attacker], active: attacker });
  await postForm(c.token, '/check', {});
  state = await stateWhen('the takeover', (s) => s.accounts[0].status === 'takeover');
  assert.equal(state.accounts[0].can_rotate, true);
  assert.equal((await getJSON('/rotate/preview?account=alice')).json.ok, true);
  const rotated = await postForm(c.token, '/rotate', { account: 'alice' });
  assert.equal(rotated.json.ok, true, JSON.stringify(rotated.json));
  await stateWhen('the confirmation', (s) => s.accounts[0].status === 'clear' && s.accounts[0].pending_trx === null);
  assert.deepEqual(chain.account('alice').owner.keys.map((k) => k.key).sort(), [backup, signer].sort());
});

test('an account that can never be sealed shows as not guarded, and alone never looks watched or armed', async (t) => {
  const chain = await startChain(t);
  await restoreFactoryState(yubikey.card);
  await yubikey.card.patch({ slots: { 82: { pinPolicy: 'never', touchPolicy: 'never' } } });
  chain.setRawReply('frank', withLinkedActions(accountReply('frank', { owner: newKey(), active: newKey() }), 65));
  chain.setRawReply('erin', withDecoyPermissions(accountReply('erin', { owner: newKey(), active: newKey() })));
  chain.setAccount('alice', { owner: newKey(), active: newKey() });
  const c = await startConsole(t, { env: yubikey.env({ FERROVANTIS_RPC: chain.url }) });
  for (const account of ['frank', 'erin']) {
    assert.deepEqual((await postForm(c.token, '/accounts/add', { account })).json, { ok: true });
  }
  let state = await stateWhen('both read', (s) => s.accounts.every((a) => a.last_check !== null));
  const checks = state.counts.checks;
  state = await stateWhen('two more passes', (s) => s.counts.checks >= checks + 4);
  assert.notEqual(state.signer, null, 'a signer that could rotate');
  for (const [name, error] of [['frank', LINKED], ['erin', PERMISSIONS]]) {
    const account = state.accounts.find((a) => a.name === name);
    assert.equal(account.status, 'unguarded', name);
    assert.equal(account.error, error, name);
    assert.equal(account.has_baseline, false, name);
  }
  // The chain answered every read: nothing is unreachable, yet nothing is compared.
  assert.equal(state.counts.rpc_errors, 0);
  assert.equal(state.detector_live, false);
  assert.equal(state.posture, 'OBSERVE_ONLY');
  assert.equal(state.may_rotate, false);
  assert.ok(state.pressure >= 40, `pressure ${state.pressure}`);

  const pageShows = async (pill, reading, chips) => {
    const browser = await launchBrowser(t);
    const { page, errors } = await openPage(browser);
    await page.goto(CONSOLE_URL);
    await page.locator('#pill', { hasText: pill }).waitFor();
    assert.equal(await page.locator('#reading').textContent(), reading);
    for (const [name, text, title] of chips) {
      const chip = page.locator(`.chip[data-account="${name}"]`);
      assert.equal(await chip.locator('.text').textContent(), text);
      if (title) assert.equal(await chip.getAttribute('title'), title);
    }
    assert.deepEqual(errors, []);
    await browser.close();
  };
  await t.test('the page: not guarding, each account not guarded with its reason', { skip: skipWithoutChromium }, () =>
    pageShows('◌ Not Guarding', 'UNGUARDED', [
      ['frank', '@frank · not guarded · alert only · YubiKey not enrolled', LINKED],
      ['erin', '@erin · not guarded · alert only · YubiKey not enrolled', PERMISSIONS],
    ]));

  // An account compared with its baseline makes the guard live and armed; the others stay as
  // they are, told once.
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'alice' })).json, { ok: true });
  state = await stateWhen('alice sealed and a live, armed guard', (s) => s.accounts[2]?.has_baseline
    && s.detector_live && s.posture === 'HOT_ARMED');
  assert.deepEqual(state.accounts.map((a) => a.status), ['unguarded', 'unguarded', 'clear']);
  assert.equal(state.feed.filter((e) => e.text === `@frank · baseline not sealed — ${LINKED}`).length, 1);
  await t.test('the page: watching, the others still not guarded', { skip: skipWithoutChromium }, () =>
    pageShows('● Watching', 'WATCHING', [
      ['frank', '@frank · not guarded · alert only · YubiKey not enrolled', LINKED],
      ['alice', '@alice · clear · 2 keys · alert only · YubiKey not enrolled'],
    ]));

  // Removing it leaves nothing compared again: the next pass disarms the guard.
  assert.deepEqual((await postForm(c.token, '/accounts/remove', { account: 'alice' })).json, { ok: true });
  state = await stateWhen('the guard disarmed', (s) => s.posture === 'OBSERVE_ONLY');
  assert.equal(state.detector_live, false);
  assert.ok(state.feed.some((e) => e.text === 'posture → OBSERVE_ONLY'));
});
