// Accounts past the 64 limits (permissions, keys, accounts, waits or linked actions in one
// permission) or past the 512 KiB reply cap: a reply the chain gave, not an unusable one. Padding
// an account cannot hide a takeover, nor push its key change out of the feed's lines, and an
// honest account past a limit blinds the guard for no other account; but it is never sealed, so
// it shows as not guarded, and a guard that compares no account never looks watched or armed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startConsole, getJSON, postForm, homeWithDataFolder, stateWhen, alertLines, waitFor } from './support/launcher.js';
import { startChain, newKey, accountReply } from './support/chain.js';
import { restoreFactoryState, skipWithoutPcscd, slotKeyText, useVirtualYubiKey } from './support/yubikey.js';
import { skipWithoutChromium, launchBrowser, openPage, CONSOLE_URL } from './support/browser.js';

const BEYOND = ' — more than this program can check in full';
const LINKED = `permission active has more than 64 linked actions${BEYOND}`;
const PERMISSIONS = `account has more than 64 permissions${BEYOND}`;
const TOO_LARGE = `reply is larger than 512 KiB${BEYOND}`;

const yubikey = useVirtualYubiKey();

// An account reply with `n` linked actions on its active permission.
function withLinkedActions(reply, n) {
  reply.permissions.find((p) => p.perm_name === 'active').linked_actions =
    Array.from({ length: n }, (_, i) => ({ account: `token${String.fromCharCode(97 + Math.floor(i / 26))}${String.fromCharCode(97 + (i % 26))}`, action: 'transfer' }));
  return reply;
}

// An account reply padded with `n` linked actions on its active permission, past the 512 KiB cap.
function pastTheCap(reply, n = 12000) {
  reply.permissions.find((p) => p.perm_name === 'active').linked_actions =
    Array.from({ length: n }, () => ({ account: 'eosio.token', action: 'transfer' }));
  assert.ok(JSON.stringify(reply).length > 512 * 1024);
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

// The linked-action lines a reply with 65 linked actions adds, in the order they are told.
function paddingLines() {
  const reply = withLinkedActions(accountReply('carol', { owner: 'x', active: 'x' }), 64);
  return reply.permissions[0].linked_actions.map((l) => `+ active · linked ${l.account}::${l.action}`)
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
}

test('a key swap padded with 65 linked actions is a takeover whose key change is told first', async (t) => {
  const chain = await startChain(t);
  const keys = { owner: newKey(), active: newKey() };
  chain.setAccount('carol', keys);
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: chain.url } });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'carol' })).json, { ok: true });
  let state = await stateWhen('the baseline and a live watcher', (s) => s.accounts[0]?.has_baseline && s.detector_live);
  const headBefore = state.ledger.head;

  // The attacker swaps a key and adds 65 linked actions to "active" in the same transaction. The
  // padding sorts before the owner's lines, yet the key change comes first.
  const cases = [['active', newKey()], ['owner', newKey()]];
  for (const [[permission, attacker], takeovers] of cases.map((c, i) => [c, i + 1])) {
    chain.setRawReply('carol', withLinkedActions(accountReply('carol', { ...keys, [permission]: attacker }), 65));
    await postForm(c.token, '/check', {});
    state = await stateWhen(`the takeover of ${permission}`, (s) => s.accounts[0].status === 'takeover'
      && s.accounts[0].changes.includes(`+ ${permission} · key ${attacker} · w1`));
    const expected = [
      `+ ${permission} · key ${attacker} · w1`,
      `− ${permission} · key ${keys[permission]} · w1`,
      `+ ${LINKED}`,
      ...paddingLines(),
    ];
    const carol = state.accounts[0];
    // The state carries the first twenty lines and how many there are.
    assert.deepEqual(carol.changes, expected.slice(0, 20), permission);
    assert.equal(carol.change_count, expected.length, permission);
    assert.equal(carol.error, null);
    assert.equal(state.counts.takeovers, takeovers);
    // The feed shows the first six change lines under the alert, newest first.
    const alert = state.feed.findIndex((e) => e.kind === 'tamp' && e.text === `@carol · AUTHORITY CHANGED — ${expected.length} change(s) vs baseline`);
    assert.ok(alert >= 6, JSON.stringify(state.feed.slice(0, 8)));
    assert.deepEqual(state.feed.slice(alert - 6, alert).map((e) => e.text).reverse(), expected.slice(0, 6).map((l) => `@carol · ${l}`));
    // The alert log keeps every line.
    assert.ok(alertLines(c.home).some((l) => l.endsWith(` TAKEOVER @carol: ${expected.join(' | ')}`)), permission);
    await waitFor('the desktop notification', () => c.home.standInCalls().some(
      (call) => call.args.some((a) => a.includes('Ferrovantis: @carol authority changed'))
        && call.args.some((a) => a.startsWith(`${expected[0]}\n${expected[1]}\n`))));
  }
  assert.notEqual(state.ledger.head, headBefore, 'the takeover is in the ledger');
  // Still a reply the chain gave: the watcher stays live.
  const checks = state.counts.checks;
  state = await stateWhen('another pass', (s) => s.counts.checks > checks + 1);
  assert.equal(state.detector_live, true);
  assert.equal(state.counts.takeovers, 2, 'told once each');

  // The operator cannot make it the baseline: part of it cannot be checked.
  const accepted = await postForm(c.token, '/accept', { account: 'carol' });
  assert.deepEqual(accepted.json, { ok: false, error: `@carol cannot become the baseline: ${LINKED}` });
});

test('an owner-key swap padded past the 512 KiB reply cap is a takeover, not an unreachable chain', async (t) => {
  const chain = await startChain(t);
  const keys = { owner: newKey(), active: newKey() };
  chain.setAccount('carol', keys);
  chain.setAccount('dave', { owner: newKey(), active: newKey() });
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: chain.url } });
  for (const account of ['carol', 'dave']) {
    assert.deepEqual((await postForm(c.token, '/accounts/add', { account })).json, { ok: true });
  }
  let state = await stateWhen('the baselines and a live watcher', (s) => s.accounts.length === 2
    && s.accounts.every((a) => a.has_baseline) && s.detector_live);
  const headBefore = state.ledger.head;

  chain.setRawReply('carol', pastTheCap(accountReply('carol', { ...keys, owner: newKey() })));
  await postForm(c.token, '/check', {});
  state = await stateWhen('the takeover', (s) => s.accounts[0].status === 'takeover');
  const carol = state.accounts[0];
  assert.deepEqual(carol.changes, [`+ ${TOO_LARGE}`]);
  assert.equal(carol.error, null);
  assert.equal(state.counts.takeovers, 1);
  assert.equal(state.counts.rpc_errors, 0);
  assert.notEqual(state.ledger.head, headBefore, 'the takeover is in the ledger');
  assert.ok(state.feed.some((e) => e.kind === 'tamp' && e.text === '@carol · AUTHORITY CHANGED — 1 change(s) vs baseline'));
  assert.ok(state.feed.some((e) => e.kind === 'tamp' && e.text === `@carol · + ${TOO_LARGE}`));
  assert.ok(!state.feed.some((e) => e.text.startsWith('@carol · chain unreachable')));
  assert.ok(alertLines(c.home).some((l) => l.endsWith(` TAKEOVER @carol: + ${TOO_LARGE}`)));
  await waitFor('the desktop notification', () => c.home.standInCalls().some(
    (call) => call.args.includes('Ferrovantis: @carol authority changed') && call.args.includes(`+ ${TOO_LARGE}`)));

  // The chain answered: the guard stays live and the other account is still checked.
  const checks = state.counts.checks;
  state = await stateWhen('another pass', (s) => s.counts.checks >= checks + 2);
  assert.equal(state.detector_live, true);
  assert.equal(state.accounts[1].status, 'clear');
  assert.equal(state.counts.takeovers, 1, 'told once');
  const accepted = await postForm(c.token, '/accept', { account: 'carol' });
  assert.deepEqual(accepted.json, { ok: false, error: `@carol cannot become the baseline: ${TOO_LARGE}` });
});

test('an honest account past a limit leaves the guard live and a clean account rotatable', { skip: skipWithoutPcscd }, async (t) => {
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

test('an account that can never be sealed shows as not guarded, and alone never looks watched or armed', { skip: skipWithoutPcscd }, async (t) => {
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

test('nothing is planned, enrolled or signed from a reply past the cap', { skip: skipWithoutPcscd }, async (t) => {
  const chain = await startChain(t);
  await restoreFactoryState(yubikey.card);
  await yubikey.card.patch({ slots: { 82: { pinPolicy: 'never', touchPolicy: 'never' } } });
  const signer = await slotKeyText(yubikey.card, '82');
  const backup = newKey();
  const keys = { owner: [newKey(), signer], active: newKey() };
  chain.setAccount('alice', keys);
  chain.setRawReply('gina', pastTheCap(accountReply('gina', { owner: [newKey(), signer], active: newKey() })));

  const c = await startConsole(t, { home: homeWithDataFolder(t), env: yubikey.env({ FERROVANTIS_RPC: chain.url }) });
  for (const account of ['alice', 'gina']) {
    assert.deepEqual((await postForm(c.token, '/accounts/add', { account })).json, { ok: true });
    assert.deepEqual((await postForm(c.token, '/settings', { account, mode: 'one_tap', backups: backup })).json, { ok: true });
  }
  let state = await stateWhen('alice enrolled and a live, armed guard', (s) => s.posture === 'HOT_ARMED'
    && s.detector_live && s.accounts[0].enrolled === true && s.accounts[1].last_check !== null);
  const checks = state.counts.checks;
  state = await stateWhen('two more passes', (s) => s.counts.checks >= checks + 4);
  // Never sealed, said once, and the guard stays live for alice.
  const gina = state.accounts[1];
  assert.equal(gina.status, 'unguarded');
  assert.equal(gina.has_baseline, false);
  assert.equal(gina.error, TOO_LARGE);
  assert.equal(gina.enrolled, null);
  assert.equal(state.feed.filter((e) => e.kind === 'err' && e.text === `@gina · baseline not sealed — ${TOO_LARGE}`).length, 1);
  assert.equal(state.detector_live, true);
  assert.equal(state.counts.rpc_errors, 0);

  // The console's own reads refuse it, with the reason.
  const refusal = `could not read @gina from the chain — ${chain.url}: ${TOO_LARGE}`;
  assert.deepEqual((await getJSON('/enroll?account=gina')).json, { ok: false, error: refusal });
  assert.deepEqual((await getJSON('/rotate/preview?account=gina')).json, { ok: false, error: refusal });

  // alice is taken over and padded past the cap: a rotation reads it afresh and refuses.
  chain.setRawReply('alice', pastTheCap(accountReply('alice', { ...keys, active: newKey() })));
  await postForm(c.token, '/check', {});
  state = await stateWhen('the takeover', (s) => s.accounts[0].status === 'takeover');
  assert.deepEqual(state.accounts[0].changes, [`+ ${TOO_LARGE}`]);
  assert.equal(state.accounts[0].can_rotate, true);
  const rotated = await postForm(c.token, '/rotate', { account: 'alice' });
  const fresh = `could not read @alice fresh from the chain — ${chain.url}: ${TOO_LARGE}`;
  assert.deepEqual(rotated.json, { ok: false, error: fresh });
  assert.equal(chain.pushed.length, 0);
  assert.ok(alertLines(c.home).some((l) => l.endsWith(` ROTATION FAILED @alice: ${fresh}`)));
  state = await stateWhen('the refusal in the feed', (s) => s.feed.some((e) => e.kind === 'err' && e.text === `@alice · rotation NOT sent — ${fresh}`));
  assert.equal(state.accounts[0].status, 'takeover');
});
