// The YubiKey sub-commands against virtual YubiKeys behind the real pcscd: exact output lines,
// exit codes, prompts and what reaches the device.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { makeHome } from './support/launcher.js';
import {
  addSttyStandIn, noPcscd, pcscdWithoutReader, restoreFactoryState, runSubcommand, skipWithoutPcscd, slotKeyText,
  useVirtualYubiKey,
} from './support/yubikey.js';

const RESERVED_9A = '✗ slot 9A is reserved and will never be used by Ferrovantis\n';
const NO_READER = '✗ no smart-card reader found — is the YubiKey plugged in? (Linux: is pcscd running?)\n';
const NO_PCSCD = '✗ PC/SC: The Smart card resource manager is not running — start pcscd ' +
  '(on Debian: sudo systemctl start pcscd, or sudo pcscd)\n';
const SETUP_INTRO =
  'Ferrovantis will create its own key INSIDE your YubiKey, in slot 82.\n' +
  'The private key is made on the YubiKey and can never leave it. Slot 9a (Brass Lantern),\n' +
  '9c, 9d and 9e are never touched, and an existing key is never overwritten.\n';
const ATTENDED_POLICY = '\nPolicy: PIN ALWAYS + touch ALWAYS (One-tap — the safe default).\n';
const UNATTENDED_POLICY =
  '\nPolicy: PIN NEVER + touch NEVER (Automatic mode — anything on this PC could make it sign).\n';
const CONFIRM = '\nCreate the key now? [y/N] ';
const MGMT_PROMPT = "Your YubiKey's PIV management key was changed. Enter it (hex, not shown): ";
const NEXT = '\nNext: do the same on your BACKUP YubiKey, then open the Ferrovantis cockpit.\n';

const yubikey = useVirtualYubiKey();
let home;
let sttyCalls;

before(() => {
  home = makeHome();
  sttyCalls = addSttyStandIn(home);
});

after(async () => {
  await home?.remove();
});

beforeEach(async () => {
  if (!skipWithoutPcscd) await restoreFactoryState(yubikey.card);
});

function run(args, { env = {}, input = '' } = {}) {
  return runSubcommand(home, args, { env: yubikey.env(env), input });
}

test('slot 9a: every sub-command refuses with exit 2 before touching anything', { skip: skipWithoutPcscd }, async () => {
  for (const command of ['yubikey-check', 'yubikey-setup', 'yubikey-selftest']) {
    const r = await run([command], { env: { FERROVANTIS_PIV_SLOT: '9a' }, input: 'y\n' });
    assert.equal(r.code, 2, command);
    assert.equal(r.stdout, '', command);
    assert.equal(r.stderr, RESERVED_9A, command);
  }
  assert.deepEqual(await yubikey.card.commands(), []);
});

test('yubikey-check: empty slot, then a key with its policies, origin and tries', { skip: skipWithoutPcscd }, async () => {
  const empty = await run(['yubikey-check']);
  assert.equal(empty.code, 1);
  assert.equal(empty.stdout, '');
  assert.equal(empty.stderr,
    "✗ this YubiKey isn't set up for Ferrovantis yet (its slot is empty)\n" +
    '  Run: ferrovantis-console yubikey-setup\n');

  await yubikey.card.patch({ pinTries: 3, slots: { 82: { pinPolicy: 'once', touchPolicy: 'cached', origin: 'imported' } } });
  const key = await slotKeyText(yubikey.card, '82');
  const r = await run(['yubikey-check']);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stderr, '');
  assert.equal(r.stdout,
    '✓ YubiKey found · Ferrovantis slot 82\n' +
    `  XPR key     : ${key}\n` +
    '  PIN policy  : Once\n' +
    '  touch policy: Cached\n' +
    '  key origin  : IMPORTED — consider regenerating on-device\n' +
    '  PIN attempts: 3 left\n' +
    '\nNothing was signed and no PIN was used. Slot 9a was not touched.\n');

  await yubikey.card.patch({ pinTries: 2, slots: { 83: { pinPolicy: 'always', touchPolicy: 'never' } } });
  const other = await run(['yubikey-check'], { env: { FERROVANTIS_PIV_SLOT: '0x83' } });
  assert.equal(other.code, 0, other.stderr);
  assert.match(other.stdout, /^✓ YubiKey found · Ferrovantis slot 83\n/);
  assert.ok(other.stdout.includes('  PIN policy  : Always\n  touch policy: Never\n'));
  assert.ok(other.stdout.includes('  key origin  : generated on the YubiKey ✓\n  PIN attempts: 2 left\n'));
  // No PIN was sent: only the empty status query.
  const verifies = (await yubikey.card.commands()).filter((c) => c.command.startsWith('0020'));
  assert.ok(verifies.every((c) => c.command === '00200080'));

  await yubikey.card.patch({ pinTries: 0 });
  const blocked = await run(['yubikey-check']);
  assert.equal(blocked.code, 1);
  assert.equal(blocked.stderr, '✗ PIV PIN is blocked — unblock it with your PUK (ykman piv access unblock-pin)\n');
});

test('yubikey-setup: anything but y, Y or yes changes nothing', { skip: skipWithoutPcscd }, async () => {
  for (const answer of ['Yes\n', 'YES\n', 'n\n', '\n', '', 'yes please\n']) {
    const r = await run(['yubikey-setup'], { input: answer });
    assert.equal(r.code, 1, JSON.stringify(answer));
    assert.equal(r.stdout, SETUP_INTRO + ATTENDED_POLICY + 'Nothing changed.\n');
    assert.equal(r.stderr, CONFIRM);
  }
  assert.deepEqual(await yubikey.card.commands(), [], 'the device is never touched');
});

test('yubikey-setup: confirmed creates an attended key on a factory device', { skip: skipWithoutPcscd }, async () => {
  for (const [answer, slot] of [['yes\n', '82'], ['  Y  \n', '83'], ['y', '84']]) {
    const r = await run(['yubikey-setup'], { input: answer, env: { FERROVANTIS_PIV_SLOT: slot } });
    assert.equal(r.code, 0, r.stderr);
    const key = await slotKeyText(yubikey.card, slot);
    assert.equal(r.stdout,
      SETUP_INTRO.replace('slot 82.', `slot ${slot}.`) + ATTENDED_POLICY +
      `✓ Done. Ferrovantis key created on the YubiKey: ${key}\n` +
      `  PIN Always / touch Always · slot ${slot}\n` + NEXT);
    assert.equal(r.stderr, CONFIRM);
  }
  assert.deepEqual(sttyCalls(), [], 'no hidden prompt on a factory device');
});

test('yubikey-setup --auto creates an unattended key; the flag may follow the sub-command anywhere', { skip: skipWithoutPcscd }, async () => {
  const r = await run(['yubikey-setup', '--testnet', '--auto'], { input: 'y\n' });
  assert.equal(r.code, 0, r.stderr);
  const key = await slotKeyText(yubikey.card, '82');
  assert.equal(r.stdout, SETUP_INTRO + UNATTENDED_POLICY +
    `✓ Done. Ferrovantis key created on the YubiKey: ${key}\n` +
    '  PIN Never / touch Never · slot 82\n' + NEXT);
});

test('yubikey-setup on an occupied slot or an RSA slot: refused without a management-key prompt', { skip: skipWithoutPcscd }, async () => {
  await yubikey.card.patch({ slots: { 82: { pinPolicy: 'never', touchPolicy: 'never' }, 83: { algorithm: 'rsa2048' } } });
  const before = (await yubikey.card.state()).slots['82'];
  const occupied = await run(['yubikey-setup'], { input: 'y\n' });
  assert.equal(occupied.code, 1);
  assert.equal(occupied.stderr, CONFIRM +
    "✗ Ferrovantis's slot already has a key — it is never overwritten (use it, or clear it yourself with ykman)\n");
  assert.deepEqual((await yubikey.card.state()).slots['82'], before);
  const rsa = await run(['yubikey-setup'], { input: 'y\n', env: { FERROVANTIS_PIV_SLOT: '83' } });
  assert.equal(rsa.code, 1);
  assert.equal(rsa.stderr, CONFIRM + '✗ slot key is algorithm 0x07, need ECC P-256 (0x11)\n');
  assert.deepEqual(sttyCalls(), []);
});

test('yubikey-setup with a changed management key: asked once, hidden, hex with separators', { skip: skipWithoutPcscd }, async () => {
  const mgmt = '8877665544332211aabbccddeeff00112233445566778899';
  await yubikey.card.patch({ managementKey: { algorithm: '3des', key: mgmt } });
  const spaced = mgmt.match(/../g).join(': ');

  const before = sttyCalls().length;
  const r = await run(['yubikey-setup'], { input: `y\n${spaced}\n` });
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stderr, CONFIRM + MGMT_PROMPT + '\n');
  assert.deepEqual(sttyCalls().slice(before), ['-echo', 'echo']);
  assert.ok(r.stdout.endsWith(`  PIN Always / touch Always · slot 82\n${NEXT}`));
  assert.ok(!r.stdout.includes(mgmt) && !r.stderr.includes(mgmt));

  const notHex = await run(['yubikey-setup'], { input: 'y\nzz\n', env: { FERROVANTIS_PIV_SLOT: '83' } });
  assert.equal(notHex.code, 1);
  assert.equal(notHex.stderr, CONFIRM + MGMT_PROMPT + '\n✗ that isn\'t a hex management key — nothing changed\n');

  const noLine = await run(['yubikey-setup'], { input: 'y\n', env: { FERROVANTIS_PIV_SLOT: '83' } });
  assert.equal(noLine.code, 1);
  assert.ok(noLine.stderr.endsWith('✗ that isn\'t a hex management key — nothing changed\n'));

  const wrong = await run(['yubikey-setup'], { input: `y\n${'11'.repeat(24)}\n`, env: { FERROVANTIS_PIV_SLOT: '83' } });
  assert.equal(wrong.code, 1);
  assert.equal(wrong.stderr, CONFIRM + MGMT_PROMPT +
    '\n✗ the YubiKey rejected that management key — nothing was changed\n');
  assert.equal((await yubikey.card.state()).slots['83'], undefined);
});

test('yubikey-selftest: no prompt for a Never/Never slot, PIN and touch hint for Always/Always', { skip: skipWithoutPcscd }, async () => {
  await yubikey.card.patch({ slots: { 82: { pinPolicy: 'never', touchPolicy: 'never' } } });
  const key = await slotKeyText(yubikey.card, '82');
  const quiet = await run(['yubikey-selftest']);
  assert.equal(quiet.code, 0, quiet.stderr);
  assert.equal(quiet.stderr, '');
  const lines = quiet.stdout.split('\n');
  assert.equal(lines[0], `✓ YubiKey signed a test challenge and the signature VERIFIED against ${key}`);
  assert.match(lines[1], /^ {2}SIG_R1_[1-9A-HJ-NP-Za-km-z]{33}…$/);
  assert.equal(lines[2], '  (test challenge only — not a transaction, nothing sent to any chain)');
  assert.equal(lines.length, 4);

  await yubikey.card.patch({ slots: { 83: { pinPolicy: 'always', touchPolicy: 'always' } } });
  const before = sttyCalls().length;
  const pin = '123456';
  const attended = await run(['yubikey-selftest'], { input: `  ${pin}  \n`, env: { FERROVANTIS_PIV_SLOT: '83' } });
  assert.equal(attended.code, 0, attended.stderr);
  assert.equal(attended.stderr, 'PIV PIN (not shown): \n👉 Touch your YubiKey when it blinks…\n');
  assert.deepEqual(sttyCalls().slice(before), ['-echo', 'echo']);
  assert.ok(!attended.stdout.includes(pin) && !attended.stderr.includes(pin));
  assert.equal((await yubikey.card.state()).touches > 0, true);

  const empty = await run(['yubikey-selftest'], { input: '\n', env: { FERROVANTIS_PIV_SLOT: '83' } });
  assert.equal(empty.code, 1);
  assert.equal(empty.stderr,
    'PIV PIN (not shown): \n👉 Touch your YubiKey when it blinks…\n✗ PIV PIN must be 6–8 characters\n');

  const wrong = await run(['yubikey-selftest'], { input: '654321\n', env: { FERROVANTIS_PIV_SLOT: '83' } });
  assert.equal(wrong.code, 1);
  assert.ok(wrong.stderr.endsWith('✗ wrong PIN — 2 attempt(s) left (Ferrovantis will not retry)\n'));
  await yubikey.card.patch({ pinTries: 1 });
  await yubikey.card.clearLog();
  const last = await run(['yubikey-selftest'], { input: '654321\n', env: { FERROVANTIS_PIV_SLOT: '83' } });
  assert.equal(last.code, 1);
  assert.ok(last.stderr.endsWith(
    '✗ only 1 PIN attempt(s) left — Ferrovantis refuses to try, so it can never lock your YubiKey\n'));
  assert.ok((await yubikey.card.commands()).every((c) => !c.command.startsWith('0020008008')), 'PIN never sent');
});

test('yubikey-selftest: a touch that never comes', { skip: skipWithoutPcscd }, async () => {
  await yubikey.card.patch({ slots: { 82: { pinPolicy: 'never', touchPolicy: 'cached' } } });
  await yubikey.card.touch({ mode: 'timeout', timeoutSw: '6985' });
  const r = await run(['yubikey-selftest']);
  assert.equal(r.code, 1);
  assert.equal(r.stderr, '👉 Touch your YubiKey when it blinks…\n✗ the YubiKey was not touched in time\n');
});

const UNREACHABLE = [
  { name: 'no reader', env: (t) => pcscdWithoutReader(t), stderr: NO_READER, skip: skipWithoutPcscd },
  { name: 'no pcscd', env: () => noPcscd(home), stderr: NO_PCSCD, skip: false },
];

for (const c of UNREACHABLE) {
  test(`${c.name}: check reports only the ✗ line`, { skip: c.skip }, async (t) => {
    const r = await runSubcommand(home, ['yubikey-check'], { env: await c.env(t) });
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, c.stderr);
  });
}
