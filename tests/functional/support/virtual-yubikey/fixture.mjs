#!/usr/bin/env node
// Runs the real pcsc-lite daemon on a private socket with vpcd readers and
// virtual YubiKeys behind them. Node API: startFixture(config). CLI for
// other test programs:
//   node fixture.mjs start --config file.json | --config-json JSON [--keep]
// prints one JSON line (socket, env, readers, cards with control ports), then
// stays until its stdin closes or it gets SIGTERM/SIGINT, and cleans up; where
// pcscd cannot get a place of its own it prints {"unavailable": reason} and
// exits 3.
import fs from 'node:fs';
import os from 'node:os';
import net from 'node:net';
import path from 'node:path';
import http from 'node:http';
import readline from 'node:readline';
import { spawn, execFile, execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SYSTEM_PYTHON = '/usr/bin/python3';
const VPCD_DRIVER = '/usr/lib/pcsc/drivers/serial/libifdvpcd.so';
const PCSCD = ['/usr/sbin/pcscd', '/usr/bin/pcscd'].find((p) => fs.existsSync(p)) ?? 'pcscd';
export const YUBIKEY_READER_NAME = 'Yubico YubiKey OTP+FIDO+CCID';
const LISTEN_EXEC = path.join(HERE, 'listen-exec.py');
const START_ATTEMPTS = 3;
const WAIT_SECONDS = 15;

function underRun(folder) {
  try {
    const real = fs.realpathSync(folder);
    return real === '/run' || real.startsWith('/run/');
  } catch {
    return false;
  }
}

// pcscd keeps its pid file in /run/pcscd, fixed when it was built, and makes that folder itself:
// each pcscd of the tests runs in a mount namespace of its own whose /run is a folder of the
// fixture's (listen-exec.py), so it never meets the system's pcscd and needs nothing that only
// root may make. Returns why that cannot be done here (then the tests that need pcscd skip),
// or false. Asked once per process.
let unavailableReason;
export function pcscdUnavailable() {
  if (unavailableReason === undefined) {
    if (!fs.existsSync(SYSTEM_PYTHON)) {
      unavailableReason = false; // start() names what is missing
    } else {
      try {
        execFileSync(SYSTEM_PYTHON, [LISTEN_EXEC, '--check'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
        unavailableReason = false;
      } catch (e) {
        const why = (e.stdout || e.stderr || e.message).trim();
        unavailableReason = `the tests' pcscd cannot get a /run of its own here (and never uses the system's): ${why}`;
      }
    }
  }
  return unavailableReason;
}

// vpcd always announces two slots, so one entry shows two readers. A test
// with one YubiKey needs exactly one reader: the entry's own copy of the
// driver gets its slot count (answer to TAG_IFD_SLOTS_NUMBER, an immediate
// byte in IFDHGetCapabilities) changed from 2 to 1.
function singleSlotDriver(original) {
  const bin = Buffer.from(original);
  const cmpTag = Buffer.from([0x48, 0x81, 0xfe, 0xae, 0x0f, 0x00, 0x00]); // cmp $0xfae,%rsi
  const store2 = Buffer.from([0xc6, 0x45, 0x00, 0x02]); // movb $0x2,0x0(%rbp)
  const hits = [];
  for (let i = bin.indexOf(cmpTag); i >= 0; i = bin.indexOf(cmpTag, i + 1)) {
    const j = bin.indexOf(store2, i);
    if (j > i && j - i < 64) hits.push(j);
  }
  if (hits.length !== 1) {
    throw new Error(`cannot make a one-slot vpcd driver: unexpected ${VPCD_DRIVER} (found ${hits.length} candidate sites)`);
  }
  bin[hits[0] + 3] = 0x01;
  return bin;
}

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen({ port, host: '0.0.0.0', exclusive: true }, () => s.close(() => resolve(true)));
  });
}

// vpcd listens on all interfaces at P and P+1: pick a random free pair below
// the kernel's range for outgoing connections, which could take it meanwhile.
function portRange() {
  try {
    const [low] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (low > 12000) return [10000, low - 2];
  } catch {
    // not Linux, or no such file
  }
  return [10000, 30000];
}

async function pickPortPair(taken) {
  const [low, high] = portRange();
  for (let i = 0; i < 200; i++) {
    const p = low + 2 * Math.floor(Math.random() * ((high - low) / 2));
    if (taken.has(p) || taken.has(p + 1)) continue;
    if ((await portFree(p)) && (await portFree(p + 1))) {
      taken.add(p);
      taken.add(p + 1);
      return p;
    }
  }
  throw new Error('no free port pair for vpcd');
}

function runWaiter(env, readers, present, seconds) {
  return new Promise((resolve) => {
    execFile(
      SYSTEM_PYTHON,
      [path.join(HERE, 'pcsc-wait.py'), String(readers), String(present), String(seconds)],
      { env, timeout: (seconds + 10) * 1000 },
      (error, stdout) => {
        let parsed = null;
        try {
          parsed = JSON.parse(stdout);
        } catch {
          parsed = null;
        }
        resolve({ ok: !error, state: parsed });
      },
    );
  });
}

// A minimal JSON-over-HTTP client for a card's control channel.
export function controlRequest(port, method, route, body) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? '' : JSON.stringify(body);
    const req = http.request(
      { host: '127.0.0.1', port, method, path: route, headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(payload) } },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (text += c));
        res.on('end', () => {
          let json;
          try {
            json = JSON.parse(text);
          } catch {
            return reject(new Error(`control ${method} ${route}: bad reply ${text}`));
          }
          if (res.statusCode !== 200) return reject(new Error(`control ${method} ${route}: ${json.error}`));
          resolve(json);
        });
      },
    );
    req.on('error', reject);
    req.end(payload);
  });
}

function waitExit(child, ms) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(true);
    const t = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(t);
      resolve(true);
    });
  });
}

function readFirstLine(stream) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: stream });
    rl.once('line', (line) => {
      resolve(line);
      rl.close();
    });
    rl.once('close', () => reject(new Error('card exited before reporting its control port')));
  });
}

class VirtualCardHandle {
  constructor({ entry, slot, controlPort, child, readerPrefix }) {
    this.entry = entry;
    this.slot = slot;
    this.controlPort = controlPort;
    this.child = child;
    this.readerPrefix = readerPrefix;
    this.reader = null;
  }
  request(method, route, body) {
    return controlRequest(this.controlPort, method, route, body);
  }
  state() {
    return this.request('GET', '/state');
  }
  patch(body) {
    return this.request('POST', '/state', body);
  }
  commands() {
    return this.request('GET', '/log').then((r) => r.commands);
  }
  clearLog() {
    return this.request('POST', '/log/clear', {});
  }
  touch(body) {
    return this.request('POST', '/touch', body);
  }
  fault(body) {
    return this.request('POST', '/fault', body);
  }
  clearFaults() {
    return this.request('POST', '/faults/clear', {});
  }
  chaining(piece, ins) {
    return this.request('POST', '/chaining', ins === undefined ? { piece } : { piece, ins });
  }
  signature(s) {
    return this.request('POST', '/signature', { s });
  }
  remove() {
    return this.request('POST', '/remove', {});
  }
  insert() {
    return this.request('POST', '/insert', {});
  }
  reset() {
    return this.request('POST', '/reset', {});
  }
}

class Fixture {
  constructor(config, options) {
    this.config = config;
    this.options = options;
    this.children = [];
    this.cards = [];
    this.readers = [];
    this.stopped = false;
    this.exitHook = () => this.killAllNow();
  }

  get env() {
    return { ...process.env, PCSCLITE_CSOCK_NAME: this.socketPath };
  }

  log(name) {
    return path.join(this.dir, name);
  }

  async start() {
    if (!fs.existsSync(SYSTEM_PYTHON)) throw new Error(`${SYSTEM_PYTHON} is needed to start pcscd`);
    if (!fs.existsSync(VPCD_DRIVER)) throw new Error(`${VPCD_DRIVER} missing: install vsmartcard-vpcd`);
    const unavailable = pcscdUnavailable();
    if (unavailable) throw new Error(unavailable);
    this.validate();
    process.on('exit', this.exitHook);
    let lastError;
    for (let attempt = 1; attempt <= START_ATTEMPTS; attempt++) {
      try {
        await this.startOnce(attempt);
        return this;
      } catch (e) {
        lastError = e;
        if (process.env.VYK_DEBUG) process.stderr.write(`attempt ${attempt}: ${e.stack}\n`);
        await this.stopProcesses();
        if (!this.options.keep) fs.rmSync(this.dir, { recursive: true, force: true });
      }
    }
    process.removeListener('exit', this.exitHook);
    throw lastError;
  }

  validate() {
    const readers = this.config.readers ?? [{}];
    if (!Array.isArray(readers)) throw new Error('readers must be a list');
    for (const reader of readers) {
      const name = reader.name ?? YUBIKEY_READER_NAME;
      if (typeof name !== 'string' || !/^[\x20-\x7e]+$/.test(name) || name.includes('"')) throw new Error(`bad reader name: ${name}`);
      const cards = reader.cards ?? [{}];
      if (!Array.isArray(cards) || (cards.length !== 1 && cards.length !== 2)) throw new Error('a reader entry holds 1 or 2 card slots');
    }
  }

  // The last lines of the run's logs, for an error that outlives the folder.
  logTails() {
    let out = '';
    for (const name of fs.existsSync(this.dir) ? fs.readdirSync(this.dir).filter((n) => n.endsWith('.log')) : []) {
      const lines = fs.readFileSync(this.log(name), 'utf8').trimEnd().split('\n').slice(-8);
      out += `\n--- ${name}\n${lines.join('\n')}`;
    }
    return out;
  }

  async startOnce(attempt) {
    // A Unix socket path must fit 108 bytes, and pcscd reads its readers from this folder after
    // its /run is replaced.
    const tmp = os.tmpdir();
    const base = tmp.length < 60 && !underRun(tmp) ? tmp : '/tmp';
    this.dir = fs.mkdtempSync(path.join(base, 'vyk-'));
    this.socketPath = path.join(this.dir, 'pcscd.comm');
    const runDir = this.log('run');
    fs.mkdirSync(runDir);
    const confDir = this.log('reader.conf.d');
    fs.mkdirSync(confDir);
    const readers = this.config.readers ?? [{}];
    const driver = fs.readFileSync(VPCD_DRIVER);
    const taken = new Set();
    const plan = [];
    for (const [i, reader] of readers.entries()) {
      const name = reader.name ?? YUBIKEY_READER_NAME;
      const cards = reader.cards ?? [{}];
      const port = await pickPortPair(taken);
      // Each entry needs its own copy: the driver keeps its slots in globals.
      const lib = path.join(this.dir, `libifdvpcd-${i}.so`);
      fs.writeFileSync(lib, cards.length === 1 ? singleSlotDriver(driver) : driver);
      fs.writeFileSync(
        path.join(confDir, `reader-${String(i).padStart(2, '0')}`),
        `FRIENDLYNAME "${name}"\nDEVICENAME   /dev/null:${port}\nLIBPATH      ${lib}\n`,
      );
      plan.push({ name, port, cards });
    }

    const pcscdLog = fs.openSync(this.log('pcscd.log'), 'a');
    const pcscdArgs = ['--foreground', '-c', confDir];
    if (this.options.debug) pcscdArgs.push('--debug');
    this.pcscd = spawn(SYSTEM_PYTHON, [LISTEN_EXEC, runDir, this.socketPath, PCSCD, ...pcscdArgs], {
      stdio: ['ignore', pcscdLog, pcscdLog],
    });
    fs.closeSync(pcscdLog);
    this.children.push(this.pcscd);

    let expectedPresent = 0;
    for (const [i, entry] of plan.entries()) {
      for (const [slot, cardConfig] of entry.cards.entries()) {
        if (cardConfig === null) continue;
        const { absent, ...preset } = cardConfig;
        if (!absent) expectedPresent++;
        const cardLog = fs.openSync(this.log(`card-${i}-${slot}.log`), 'a');
        const args = [path.join(HERE, 'card.mjs'), '--vpcd-port', String(entry.port + slot), '--preset-json', JSON.stringify(preset), '--exit-on-stdin-close'];
        if (absent) args.push('--absent');
        const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', cardLog] });
        fs.closeSync(cardLog);
        this.children.push(child);
        let line;
        try {
          line = await readFirstLine(child.stdout);
        } catch {
          await waitExit(child, 2000);
          throw new Error(`card ${i}-${slot} did not start${this.logTails()}`);
        }
        child.stdout.resume();
        const { control } = JSON.parse(line);
        this.cards.push(new VirtualCardHandle({ entry: i, slot, controlPort: control, child, readerPrefix: entry.name }));
      }
    }

    const totalReaders = plan.reduce((n, e) => n + e.cards.length, 0);
    const { ok, state } = await runWaiter(this.env, totalReaders, expectedPresent, WAIT_SECONDS);
    if (!ok) {
      throw new Error(
        `attempt ${attempt}: pcscd did not show ${totalReaders} reader(s) with ${expectedPresent} card(s): ${JSON.stringify(state)}${this.logTails()}`,
      );
    }
    this.readers = state.readers.map((r) => r.name);
    for (const card of this.cards) {
      const suffix = ` 00 ${String(card.slot).padStart(2, '0')}`;
      const matches = this.readers.filter((n) => n.startsWith(card.readerPrefix + ' ') && n.endsWith(suffix));
      card.reader = matches.length === 1 ? matches[0] : null;
    }
  }

  // APDUs through pcscd to the reader whose name holds `reader`; steps are hex
  // commands or "reset" / "leave" (reconnect after disconnecting that way).
  async transmit(reader, steps) {
    return new Promise((resolve, reject) => {
      execFile(SYSTEM_PYTHON, [path.join(HERE, 'pcsc-apdu.py'), reader, ...steps], { env: this.env, timeout: 60000 }, (error, stdout) => {
        try {
          resolve(JSON.parse(stdout));
        } catch {
          reject(error ?? new Error(`pcsc-apdu.py: ${stdout}`));
        }
      });
    });
  }

  // Waits until pcscd shows this many cards (after a remove or insert).
  async waitForCards(present, seconds = WAIT_SECONDS) {
    const { ok, state } = await runWaiter(this.env, this.readers.length, present, seconds);
    if (!ok) throw new Error(`pcscd did not reach ${present} card(s): ${JSON.stringify(state)}`);
    return state.readers;
  }

  describe() {
    return {
      socket: this.socketPath,
      env: { PCSCLITE_CSOCK_NAME: this.socketPath },
      dir: this.dir,
      pcscdPid: this.pcscd ? this.pcscd.pid : null,
      readers: this.readers,
      cards: this.cards.map((c) => ({ entry: c.entry, slot: c.slot, reader: c.reader, control: c.controlPort, pid: c.child.pid })),
    };
  }

  killAllNow() {
    for (const child of this.children) {
      if (child.exitCode === null && child.signalCode === null) {
        try {
          child.kill('SIGKILL');
        } catch {
          // already gone
        }
      }
    }
    try {
      fs.rmSync(this.socketPath, { force: true });
    } catch {
      // nothing to remove
    }
  }

  async stopProcesses() {
    const cards = this.children.filter((c) => c !== this.pcscd);
    for (const c of cards) {
      c.stdin?.end();
      c.kill('SIGTERM');
    }
    if (this.pcscd) this.pcscd.kill('SIGTERM');
    for (const c of this.children) {
      if (!(await waitExit(c, 5000))) {
        c.kill('SIGKILL');
        await waitExit(c, 2000);
      }
    }
    this.children = [];
    this.cards = [];
    this.pcscd = null;
    if (this.socketPath) fs.rmSync(this.socketPath, { force: true });
  }

  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    await this.stopProcesses();
    process.removeListener('exit', this.exitHook);
    if (!this.options.keep) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// config: { readers: [ { name?, cards?: [cardPreset | null] } ] }. Defaults to
// one YubiKey reader with one factory-fresh card; readers: [] gives a daemon
// with no reader. A card preset is the card's state (see README), plus
// "absent": true to start it out of the reader.
export async function startFixture(config = {}, options = {}) {
  const fixture = new Fixture(config, options);
  return fixture.start();
}

async function cli() {
  const [command, ...rest] = process.argv.slice(2);
  if (command === 'control') {
    const [port, method, route, body] = rest;
    const reply = await controlRequest(Number(port), method, route, body ? JSON.parse(body) : undefined);
    process.stdout.write(JSON.stringify(reply) + '\n');
    return;
  }
  if (command !== 'start') {
    process.stderr.write('usage: fixture.mjs start (--config FILE | --config-json JSON) [--keep] [--debug]\n       fixture.mjs control PORT METHOD PATH [JSON]\n');
    process.exit(2);
  }
  const { values } = parseArgs({
    args: rest,
    options: {
      config: { type: 'string' },
      'config-json': { type: 'string' },
      keep: { type: 'boolean', default: false },
      debug: { type: 'boolean', default: false },
    },
  });
  let config = {};
  if (values.config) config = JSON.parse(fs.readFileSync(values.config, 'utf8'));
  if (values['config-json']) config = JSON.parse(values['config-json']);
  const unavailable = pcscdUnavailable();
  if (unavailable) {
    process.stdout.write(JSON.stringify({ unavailable }) + '\n');
    process.exit(3);
  }
  let fixture;
  try {
    fixture = await startFixture(config, { keep: values.keep, debug: values.debug });
  } catch (e) {
    process.stderr.write(`fixture: ${e.message}\n`);
    process.exit(1);
  }
  process.stdout.write(JSON.stringify(fixture.describe()) + '\n');
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await fixture.stop();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.on('SIGHUP', stop);
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  cli().catch((e) => {
    process.stderr.write(`fixture: ${e.stack}\n`);
    process.exit(1);
  });
}
