// Key rotation end to end: the real console, a virtual YubiKey behind the real pcscd, and a
// stand-in chain that checks every pushed transaction with an independent Antelope library
// before it applies it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startConsole, getJSON, postForm, homeWithDataFolder, stateWhen, feedTexts, alertLines,
} from './support/launcher.js';
import { startChain, newKey, CHAIN_IDS } from './support/chain.js';
import { restoreFactoryState, skipWithoutPcscd, slotKeyText, useVirtualYubiKey } from './support/yubikey.js';

const yubikey = useVirtualYubiKey();

const pushesTo = (chain, endpoint) => chain.requests.filter(
  (r) => r.endpoint === endpoint && r.path === '/v1/chain/push_transaction').length;
const signCommands = async () => (await yubikey.card.commands()).filter((c) => c.command.startsWith('0087'));

// A slot key with the given policies; returns its PUB_R1_ text.
async function slotKey(pinPolicy, touchPolicy) {
  await restoreFactoryState(yubikey.card);
  await yubikey.card.patch({ slots: { 82: { pinPolicy, touchPolicy } } });
  return slotKeyText(yubikey.card, '82');
}

// A console guarding `name` whose owner holds the YubiKey's key: baseline sealed, enrolled, the
// given rotation settings stored, and the watcher live.
async function guarded(t, chain, { name = 'alice', signer, mode = 'one_tap', backups, active = newKey() }) {
  const owner = newKey();
  chain.setAccount(name, { owner: [owner, signer], active });
  const home = homeWithDataFolder(t);
  const c = await startConsole(t, {
    home,
    env: yubikey.env({ FERROVANTIS_RPC: `${chain.endpoint('a')},${chain.endpoint('b')}` }),
  });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: name })).json, { ok: true });
  await stateWhen('the baseline and enrolment', (s) => s.accounts[0]?.has_baseline && s.accounts[0].enrolled === true);
  const settings = await postForm(c.token, '/settings', { account: name, mode, backups: backups.join(' ') });
  assert.deepEqual(settings.json, { ok: true });
  await stateWhen('a live watcher', (s) => s.posture === 'HOT_ARMED');
  return { c, owner, active };
}

// The attacker adds a key to owner and replaces active; the watcher sees it on a check.
async function takeOver(c, chain, name, signer, owner) {
  const attacker = newKey();
  chain.setAccount(name, { owner: [owner, signer, attacker], active: attacker });
  await postForm(c.token, '/check', {});
  return stateWhen('the takeover', (s) => s.accounts[0].status === 'takeover');
}

test('one-tap rotation with PIN and touch, confirmed on chain as the new baseline', { skip: skipWithoutPcscd }, async (t) => {
  const chain = await startChain(t);
  const signer = await slotKey('always', 'always');
  const backup = newKey();
  const { c, owner } = await guarded(t, chain, { signer, backups: [backup] });

  // Previews and enrolment read the chain without changing anything.
  const enroll = (await getJSON('/enroll?account=alice')).json;
  assert.equal(enroll.enrolled, true);
  assert.equal(enroll.signer, signer);
  assert.equal(enroll.command, null);

  let state = await takeOver(c, chain, 'alice', signer, owner);
  assert.equal(state.accounts[0].can_rotate, true);
  const preview = (await getJSON('/rotate/preview?account=alice')).json;
  assert.equal(preview.ok, true);
  assert.deepEqual(Object.keys(preview), ['adding', 'manual', 'ok', 'removing']);
  assert.ok(preview.adding.includes(`+ owner · key ${backup} · w1`));
  assert.ok(preview.adding.includes(`+ active · key ${backup} · w1`));
  assert.ok(preview.removing.some((l) => l.startsWith('− owner · key ') && l.includes(owner)));

  // Without the PIN the slot refuses before anything is signed or sent.
  await yubikey.card.clearLog();
  const noPin = await postForm(c.token, '/rotate', { account: 'alice', pin: '' });
  assert.deepEqual(noPin.json, { ok: false, error: 'this slot needs the PIV PIN' });
  assert.deepEqual(await signCommands(), []);
  assert.equal(chain.pushed.length, 0);
  assert.match(alertLines(c.home).at(-1), /^\d+ ROTATION FAILED @alice: this slot needs the PIV PIN$/);

  // The touch does not come: after an accepted PIN, 6982 is the touch, not the PIN.
  await yubikey.card.touch({ mode: 'timeout', timeoutSw: '6982' });
  const untouched = await postForm(c.token, '/rotate', { account: 'alice', pin: '123456' });
  assert.deepEqual(untouched.json, { ok: false, error: 'the YubiKey was not touched in time' });
  assert.equal(chain.pushed.length, 0);
  await yubikey.card.touch({ mode: 'given' });

  const touchesBefore = (await yubikey.card.state()).touches;
  const rotated = await postForm(c.token, '/rotate', { account: 'alice', pin: '123456' });
  assert.equal(rotated.json.ok, true, JSON.stringify(rotated.json));
  assert.deepEqual(Object.keys(rotated.json), ['ok', 'trx']);
  const trx = rotated.json.trx;
  assert.match(trx, /^[0-9a-f]{64}$/);
  assert.equal((await yubikey.card.state()).touches, touchesBefore + 1);

  // The chain took exactly this transaction, signed by the YubiKey, active first.
  assert.equal(chain.pushed.length, 1);
  assert.equal(chain.pushed[0].id, trx);
  assert.equal(chain.pushed[0].signer, signer);
  assert.deepEqual(chain.pushed[0].updates.map((u) => u.permission), ['active', 'owner']);
  assert.equal(pushesTo(chain, 'b'), 0);
  const onChain = chain.account('alice');
  assert.deepEqual(onChain.active.keys, [{ key: backup, weight: 1 }]);
  assert.deepEqual(onChain.owner.keys, [{ key: backup, weight: 1 }, { key: signer, weight: 1 }]);

  state = await stateWhen('the confirmation', (s) => s.accounts[0].status === 'clear');
  assert.equal(state.accounts[0].pending_trx, null);
  assert.deepEqual(state.accounts[0].changes, []);
  const texts = feedTexts(state);
  assert.ok(texts.includes('seal @alice · rotation started — sign on the YubiKey'));
  assert.ok(texts.includes(`seal @alice · ROTATION BROADCAST · trx ${trx.slice(0, 16)}…`));
  assert.ok(texts.includes('seal @alice · ROTATION CONFIRMED ON-CHAIN — new authority sealed as baseline'));
  const lines = alertLines(c.home);
  const rotatedAt = lines.findIndex((l) => l.endsWith(` ROTATED @alice trx=${trx}`));
  const confirmedAt = lines.findIndex((l) => l.endsWith(` ROTATION CONFIRMED @alice trx=${trx}`));
  assert.ok(rotatedAt >= 0 && confirmedAt > rotatedAt, lines.join('\n'));
  const baselines = JSON.parse(readFileSync(join(c.home.dataDir, 'baselines.json'), 'utf8'));
  assert.ok(baselines.alice.includes(`owner · key ${signer} · w1`));
  assert.ok(!baselines.alice.some((l) => l.includes(owner)));

  // The account is clear again: nothing more to rotate.
  const again = await postForm(c.token, '/rotate', { account: 'alice', pin: '123456' });
  assert.equal(again.json.error, '@alice has no detected takeover — Ferrovantis only rotates in response to one');
});

test('an account without an active permission is rotated with one action', { skip: skipWithoutPcscd }, async (t) => {
  const chain = await startChain(t);
  const signer = await slotKey('never', 'never');
  const backup = newKey();
  const { c, owner } = await guarded(t, chain, { signer, backups: [backup], active: null });
  const attacker = newKey();
  chain.setAccount('alice', { owner: [owner, signer, attacker], active: null });
  await postForm(c.token, '/check', {});
  await stateWhen('the takeover', (s) => s.accounts[0].status === 'takeover');

  const rotated = await postForm(c.token, '/rotate', { account: 'alice' });
  assert.equal(rotated.json.ok, true, JSON.stringify(rotated.json));
  assert.equal(chain.pushed[0].actionCount, 1);
  assert.deepEqual(chain.pushed[0].updates.map((u) => u.permission), ['owner']);
  assert.equal(chain.account('alice').active, null);
  await stateWhen('the confirmation', (s) => s.accounts[0].status === 'clear' && s.accounts[0].pending_trx === null);
});

test('automatic mode rotates from the watcher with an unattended slot, and refuses an attended one', { skip: skipWithoutPcscd }, async (t) => {
  const chain = await startChain(t);
  const signer = await slotKey('never', 'never');
  const backup = newKey();
  const { c, owner } = await guarded(t, chain, { signer, mode: 'auto', backups: [backup] });

  const attacker = newKey();
  chain.setAccount('alice', { owner: [owner, signer, attacker], active: attacker });
  await postForm(c.token, '/check', {});
  let state = await stateWhen('the automatic rotation confirmed', (s) =>
    s.feed.some((e) => e.text === '@alice · ROTATION CONFIRMED ON-CHAIN — new authority sealed as baseline'));
  const texts = feedTexts(state);
  assert.ok(texts.includes('seal @alice · rotation started (auto) — sign on the YubiKey'));
  assert.equal(chain.pushed.length, 1);
  assert.equal(chain.pushed[0].signer, signer);
  assert.deepEqual(chain.account('alice').owner.keys.map((k) => k.key).sort(), [backup, signer].sort());
  assert.ok(alertLines(c.home).some((l) => / ROTATED @alice trx=[0-9a-f]{64}$/.test(l)));

  // The slot now asks for a touch: the watcher refuses to rotate unattended.
  await yubikey.card.patch({ slots: { 82: { pinPolicy: 'never', touchPolicy: 'always' } } });
  const attended = await slotKeyText(yubikey.card, '82');
  assert.deepEqual((await postForm(c.token, '/yubikey/refresh', {})).json, { ok: true });
  // The new key is not on owner yet: the enrolment route prepares the hand-run command.
  const enroll = (await getJSON('/enroll?account=alice')).json;
  assert.equal(enroll.enrolled, false);
  assert.equal(enroll.note, null);
  assert.equal(enroll.signer, attended);
  assert.ok(enroll.command.startsWith(`proton action eosio updateauth '{"account":"alice","auth":{"accounts":[],"keys":[`), enroll.command);
  assert.ok(enroll.command.includes(`{"key":"${attended}","weight":1}`), enroll.command);
  assert.ok(enroll.command.endsWith(`"parent":"","permission":"owner"}' alice@owner`), enroll.command);
  // The new key was enrolled by hand on owner; then another takeover.
  chain.setAccount('alice', { owner: [attended, backup, newKey()], active: backup });
  await postForm(c.token, '/check', {});
  state = await stateWhen('the refusal', (s) => s.feed.some((e) => e.text.startsWith('@alice · auto-rotation refused')));
  assert.ok(feedTexts(state).includes(
    'err @alice · auto-rotation refused — Auto rotation needs an unattended YubiKey slot — not rotating'));
  assert.equal(chain.pushed.length, 1);

  // And the settings refuse auto for that slot.
  const refused = await postForm(c.token, '/settings', { account: 'alice', mode: 'auto', backups: backup });
  assert.equal(refused.json.error,
    'Auto is refused: your YubiKey slot requires PIN Never / touch Always, so it cannot sign unattended. Use One-tap — it is the safer setting.');
});

test('the wrong network and a swapped YubiKey are refused before anything is sent', { skip: skipWithoutPcscd }, async (t) => {
  const chain = await startChain(t);
  const signer = await slotKey('never', 'never');
  const { c, owner } = await guarded(t, chain, { signer, backups: [newKey()] });
  await takeOver(c, chain, 'alice', signer, owner);

  chain.setBehaviour('a', { getInfo: 'other-network' });
  await yubikey.card.clearLog();
  const wrong = await postForm(c.token, '/rotate', { account: 'alice' });
  assert.deepEqual(wrong.json, {
    ok: false,
    error: `endpoint reports chain ${CHAIN_IDS.testnet.slice(0, 12)}… but Ferrovantis was started for XPR mainnet — refusing to sign`,
  });
  assert.deepEqual(await signCommands(), []);
  assert.equal(pushesTo(chain, 'a') + pushesTo(chain, 'b'), 0);
  let state = (await getJSON('/state')).json;
  assert.equal(state.accounts[0].rotating, false);
  assert.ok(feedTexts(state).includes(`err @alice · rotation NOT sent — ${wrong.json.error}`));

  // Another YubiKey key in the slot between the signer read and the signature.
  chain.setBehaviour('a', { beforeGetInfo: () => yubikey.card.patch({ slots: { 82: { pinPolicy: 'never', touchPolicy: 'never' } } }) });
  const swapped = await postForm(c.token, '/rotate', { account: 'alice' });
  assert.deepEqual(swapped.json, { ok: false, error: 'the YubiKey changed between reading and signing — nothing was sent' });
  assert.equal((await signCommands()).length, 1, 'a signature was made, and not used');
  assert.equal(chain.pushed.length, 0);
  assert.equal(pushesTo(chain, 'a') + pushesTo(chain, 'b'), 0);
});

test('broadcast: a rejection stops, a duplicate counts as sent, unreachable endpoints are reported', { skip: skipWithoutPcscd }, async (t) => {
  const chain = await startChain(t);
  const signer = await slotKey('never', 'never');
  const backup = newKey();
  const { c, owner } = await guarded(t, chain, { signer, backups: [backup] });
  await takeOver(c, chain, 'alice', signer, owner);

  chain.setBehaviour('a', { push: 'reject', message: 'assertion failure with message: not today' });
  const rejected = await postForm(c.token, '/rotate', { account: 'alice' });
  assert.deepEqual(rejected.json, { ok: false, error: 'chain rejected the rotation (HTTP 500): assertion failure with message: not today' });
  assert.equal(pushesTo(chain, 'a'), 1);
  assert.equal(pushesTo(chain, 'b'), 0, 'no further endpoint after a rejection');
  assert.match(alertLines(c.home).at(-1),
    /^\d+ ROTATION FAILED @alice: chain rejected the rotation \(HTTP 500\): assertion failure with message: not today$/);

  chain.setBehaviour('a', { push: 'drop' });
  chain.setBehaviour('b', { push: 'drop' });
  const unreachable = await postForm(c.token, '/rotate', { account: 'alice' });
  assert.equal(unreachable.json.ok, false);
  assert.ok(unreachable.json.error.startsWith(`could not reach any endpoint to broadcast — ${chain.endpoint('b')}: `),
    unreachable.json.error);
  assert.equal(chain.pushed.length, 0);

  // The first node takes it but its answer is lost; the second calls it a duplicate.
  chain.setBehaviour('a', { push: 'accept-then-drop' });
  chain.setBehaviour('b', {});
  const duplicate = await postForm(c.token, '/rotate', { account: 'alice' });
  assert.equal(duplicate.json.ok, true, JSON.stringify(duplicate.json));
  assert.equal(chain.pushed.length, 1);
  assert.equal(duplicate.json.trx, chain.pushed[0].id);
  const last = chain.requests.filter((r) => r.path === '/v1/chain/push_transaction').at(-1);
  assert.equal(last.endpoint, 'b');
  chain.clearBehaviours();
  await stateWhen('the confirmation', (s) => s.accounts[0].status === 'clear' && s.accounts[0].pending_trx === null);
});
