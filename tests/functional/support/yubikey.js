// Helpers for the YubiKey tests: a virtual card behind a private pcscd, the card's factory state,
// key text of a slot, and sub-command runs with typed input and a stand-in `stty` that records
// its calls.
import { before, after } from 'node:test';
import { spawn } from 'node:child_process';
import { writeFileSync, chmodSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { PublicKey, KeyType, Bytes } from '@wharfkit/antelope';
import { BINARY } from './launcher.js';
import { startFixture, pcscdUnavailable } from './virtual-yubikey/fixture.mjs';

// Why the tests' pcscd cannot run here (no place of its own can be made), or false: a test that
// needs pcscd skips with this.
export const skipWithoutPcscd = pcscdUnavailable();

// One virtual YubiKey, in its own reader behind its own pcscd, for every test of the calling
// file: started before the first test (not at all with `skip`, nor without pcscd), stopped after
// the last. `card` is the card's handle; `env(more)` is the environment that points the program
// at this pcscd.
export function useVirtualYubiKey({ preset = {}, skip = false } = {}) {
  let fixture;
  before(async () => {
    if (skip || skipWithoutPcscd) return;
    fixture = await startFixture({ readers: [{ cards: [preset] }] });
  });
  after(async () => {
    await fixture?.stop();
  });
  return {
    get card() {
      return fixture.cards[0];
    },
    env(more = {}) {
      return { PCSCLITE_CSOCK_NAME: fixture.socketPath, ...more };
    },
  };
}

// A pcscd with no reader at all, stopped when test `t` ends; returns the environment that points
// the program at it.
export async function pcscdWithoutReader(t) {
  const none = await startFixture({ readers: [] });
  t.after(() => none.stop());
  return { PCSCLITE_CSOCK_NAME: none.socketPath };
}

// The environment that points the program at a pcscd that is not running (no socket at all).
export function noPcscd(home) {
  return { PCSCLITE_CSOCK_NAME: join(home.root, 'no-pcscd.comm') };
}

export const SLOTS_CLEARED = Object.fromEntries(
  [...Array.from({ length: 20 }, (_, i) => (0x82 + i).toString(16)), '9a', '9c', '9d', '9e'].map((s) => [s, null]));

export async function restoreFactoryState(card) {
  await card.clearFaults();
  await card.patch({
    pin: '123456', puk: '12345678', pinTries: 3, pinRetries: 3,
    managementKey: { algorithm: '3des' }, slots: SLOTS_CLEARED,
  });
  await card.touch({ mode: 'given' });
  await card.reset();
  await card.clearLog();
}

// The PUB_R1_ text of a slot's key, from the card's own report.
export async function slotKeyText(card, slot) {
  const state = await card.state();
  const point = Buffer.from(state.slots[slot].publicKey, 'hex');
  const prefix = (point[64] & 1) ? '03' : '02';
  return new PublicKey(KeyType.R1, Bytes.from(prefix + point.subarray(1, 33).toString('hex'), 'hex')).toString();
}

// Adds a stand-in `stty` to the home's stand-in folder; returns a reader of its calls.
export function addSttyStandIn(home) {
  const log = join(home.root, 'stty.log');
  const script = join(home.bin, 'stty');
  writeFileSync(script,
    `#!${process.execPath}\n` +
    `require('node:fs').appendFileSync(${JSON.stringify(log)}, process.argv.slice(2).join(' ') + '\\n');\n`);
  chmodSync(script, 0o755);
  return () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
}

// Runs a sub-command to its end with `input` on standard input.
export function runSubcommand(home, args, { env = {}, input = '' } = {}) {
  const childEnv = { PATH: `${home.bin}:${process.env.PATH}`, HOME: home.home, ...env };
  for (const key of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TMPDIR']) {
    if (process.env[key] !== undefined && childEnv[key] === undefined) childEnv[key] = process.env[key];
  }
  return new Promise((resolve, reject) => {
    const child = spawn(BINARY, args, { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stdout, stderr }));
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}
