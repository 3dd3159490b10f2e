// Starts the real ferrovantis-console as a user would: its own HOME, stand-ins for the desktop
// helpers it may start, and a short watch interval. Every process started here is killed when
// the test ends.
import { spawn } from 'node:child_process';
import {
  mkdtempSync, mkdirSync, writeFileSync, chmodSync, readFileSync, readdirSync, readlinkSync, existsSync, rmSync,
  lstatSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';

export const BINARY = process.env.FV_BINARY;
export const HOLD_PORT = process.env.FV_HOLD_PORT;
export const UNREAD_CLIENTS = process.env.FV_UNREAD_CLIENTS;
export const CONSOLE_PORT = 8064;
export const CONSOLE_HOST = '127.0.0.1';

if (!BINARY) throw new Error('FV_BINARY must name the ferrovantis-console binary');

const STAND_INS = ['osascript', 'notify-send', 'open', 'xdg-open'];
const running = new Set();

process.on('exit', () => {
  for (const child of running) {
    try { child.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

// A test may leave a folder read-only anywhere in a home: every folder is opened up again before
// the home is removed, or an ordinary user could not remove what it holds.
export function openUp(path) {
  let entries;
  try {
    const stat = lstatSync(path);
    if (!stat.isDirectory()) return;
    chmodSync(path, (stat.mode & 0o7777) | 0o700);
    entries = readdirSync(path);
  } catch {
    return;
  }
  for (const name of entries) openUp(join(path, name));
}

// A fresh HOME with a folder of stand-in programs that append {cmd, args} lines to a log.
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), 'fv-functional-'));
  const home = join(root, 'home');
  const bin = join(root, 'bin');
  mkdirSync(home);
  mkdirSync(bin);
  const log = join(root, 'stand-ins.log');
  for (const name of STAND_INS) {
    const script = join(bin, name);
    writeFileSync(script,
      `#!${process.execPath}\n` +
      `require('node:fs').appendFileSync(${JSON.stringify(log)}, ` +
      `JSON.stringify({ cmd: ${JSON.stringify(name)}, args: process.argv.slice(2) }) + '\\n');\n`);
    chmodSync(script, 0o755);
  }
  return {
    root, home, bin, log,
    dataDir: join(home, 'Library', 'Application Support', 'ferrovantis'),
    standInCalls() {
      if (!existsSync(log)) return [];
      return readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
    },
    // A program still running on this home would write into the tree while it goes (and, if the
    // removal then failed, keep the console port for the tests after): it is ended first.
    async remove() {
      await Promise.all([...running].filter((child) => child.fvRoot === root).map((child) => {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGKILL');
        return gone;
      }));
      openUp(root);
      // A desktop stand-in that the program started just before it ended may still add its log
      // line while the tree goes (one whole removal lists a folder once): the removal is made
      // again, and a late line has nowhere to go once the tree is gone.
      for (let attempt = 1; ; attempt++) {
        try {
          rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
          return;
        } catch (error) {
          if (error.code !== 'ENOTEMPTY' || attempt === 20) throw error;
        }
      }
    },
  };
}

// A home whose data folder already exists (the alert log is appended in place, and its folder is
// made only by a save), removed when the test ends.
export function homeWithDataFolder(t) {
  const home = makeHome();
  mkdirSync(home.dataDir, { recursive: true });
  t.after(() => home.remove());
  return home;
}

function baseEnv(home, extra) {
  const env = {
    PATH: `${home.bin}:${process.env.PATH}`,
    HOME: home.home,
    FERROVANTIS_INTERVAL_SECS: '5',
  };
  for (const key of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TMPDIR']) {
    if (process.env[key] !== undefined) env[key] = process.env[key];
  }
  for (const [key, value] of Object.entries(extra || {})) {
    if (value === undefined) delete env[key]; else env[key] = value;
  }
  return env;
}

// Runs the binary and collects its output; `exited` settles with {code, signal}. `cwd` is the
// folder it is started from (this process's own when not given); `wrap`, a command that starts
// the binary given after its own arguments (for one, in a mount namespace of its own).
export function run(home, args, extraEnv, { cwd, wrap = [] } = {}) {
  const [command, ...prefix] = [...wrap, BINARY];
  const child = spawn(command, [...prefix, ...args], { env: baseEnv(home, extraEnv), cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  child.fvRoot = home.root;
  running.add(child);
  const proc = { child, stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { proc.stdout += d; });
  child.stderr.on('data', (d) => { proc.stderr += d; });
  proc.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => { running.delete(child); resolve({ code, signal }); });
  });
  return proc;
}

export async function waitFor(what, predicate, { timeoutMs = 30000, stepMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// Starts the console (with --background unless other arguments are given) and waits until it
// has printed its banner, i.e. serves requests.
export async function startConsole(t, { home, args = ['--background'], env, cwd, wrap } = {}) {
  const own = home === undefined;
  const h = own ? makeHome() : home;
  const proc = run(h, args, env, { cwd, wrap });
  let exitedEarly = null;
  proc.exited.then((r) => { exitedEarly = r; });
  t.after(async () => {
    await stop(proc);
    if (own) await h.remove();
  });
  await waitFor('the console banner', () => {
    if (exitedEarly) throw new Error(`console exited early ${JSON.stringify(exitedEarly)}: ${proc.stderr}`);
    return proc.stderr.includes('Ferrovantis cockpit ·');
  });
  proc.holdsPort = true;
  const token = await readToken();
  return Object.assign(proc, { home: h, token });
}

// Ends the process; when it held the console port, returns only once the port is free again.
export async function stop(proc) {
  if (proc.child.exitCode === null && proc.child.signalCode === null) {
    proc.child.kill('SIGKILL');
  }
  await proc.exited;
  if (proc.holdsPort) {
    await waitPortFree();
    proc.holdsPort = false;
  }
}

// Kills a child process that holds the console port and returns once the port is free.
export async function freePort(child) {
  if (child.exitCode === null && child.signalCode === null) {
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGKILL');
    await gone;
  }
  await waitPortFree();
}

// Waits until a new listener can claim the console port, as the console and the tests' own
// servers do: whatever held it has let go. Every test that frees the port waits here before the
// next one listens on it.
export async function waitPortFree({ timeoutMs = 150000 } = {}) {
  await waitFor('the console port to be free', () => new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen(CONSOLE_PORT, CONSOLE_HOST, () => probe.close(() => resolve(true)));
  }), { timeoutMs });
}

// The console's side of the connections it has accepted and not yet closed, as descriptor
// numbers of the process `pid` (Linux: /proc). Connections still waiting in the listen backlog
// have no descriptor and are not counted.
export function acceptedConnections(pid) {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    if (!existsSync(table)) continue;
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10) continue;
      const localPort = parseInt(fields[1].split(':')[1], 16);
      const listening = fields[3] === '0A';
      if (localPort === CONSOLE_PORT && !listening) inodes.add(fields[9]);
    }
  }
  const fds = [];
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try { target = readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
    const match = /^socket:\[(\d+)\]$/.exec(target);
    if (match && inodes.has(match[1])) fds.push(Number(fd));
  }
  return fds;
}

// The token as the browser gets it: from the script injected into the page.
export async function readToken() {
  const { status, body } = await httpRequest('GET', '/');
  if (status !== 200) throw new Error(`GET / answered ${status}`);
  const match = body.match(/<script>window\.FV_TOKEN="([0-9a-f]{32})";<\/script>/);
  if (!match) throw new Error('no token script in the page');
  return match[1];
}

// One HTTP request over a fresh connection, as the page's fetch would send it.
export function httpRequest(method, path, { body = '', token, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const lines = [`${method} ${path} HTTP/1.1`, `Host: ${CONSOLE_HOST}:${CONSOLE_PORT}`];
    if (method === 'POST') {
      lines.push('Content-Type: application/x-www-form-urlencoded');
      lines.push(`Content-Length: ${Buffer.byteLength(body)}`);
    }
    if (token !== undefined) lines.push(`X-FV-Token: ${token}`);
    for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
    rawExchange(lines.join('\r\n') + '\r\n\r\n' + body).then((raw) => resolve(parseReply(raw)), reject);
  });
}

export async function getJSON(path) {
  const reply = await httpRequest('GET', path);
  return { ...reply, json: JSON.parse(reply.body) };
}

// Polls GET /state until `predicate` holds and returns that state.
export async function stateWhen(what, predicate, timeoutMs = 40000) {
  return waitFor(what, async () => {
    const { json } = await getJSON('/state');
    return predicate(json) ? json : null;
  }, { timeoutMs, stepMs: 200 });
}

// The feed as "kind text" lines, newest first.
export const feedTexts = (state) => state.feed.map((e) => `${e.kind} ${e.text}`);

// The lines of the home's alert log; none while it does not exist.
export function alertLines(home) {
  const file = join(home.dataDir, 'alerts.log');
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}

export async function postForm(token, path, fields) {
  const body = new URLSearchParams(fields).toString();
  const reply = await httpRequest('POST', path, { body, token });
  return { ...reply, json: JSON.parse(reply.body) };
}

// A client connection to the console. When the server has closed its side, the client resets
// the connection instead of closing it in turn, so that the console's port is not left in
// TIME_WAIT (a test that needs the port free would otherwise wait for a minute).
export function connectClient() {
  const socket = net.connect({ port: CONSOLE_PORT, host: CONSOLE_HOST, allowHalfOpen: true });
  socket.on('end', () => socket.resetAndDestroy());
  return socket;
}

// Sends raw bytes and collects everything until the server closes the connection.
export function rawExchange(bytes, { endAfterWrite = false } = {}) {
  return new Promise((resolve, reject) => {
    const socket = connectClient();
    const chunks = [];
    socket.on('connect', () => {
      if (bytes.length) socket.write(bytes);
      if (endAfterWrite) socket.end();
    });
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', (e) => { if (e.code !== 'ERR_SOCKET_CLOSED') reject(e); });
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

export function parseReply(raw) {
  const split = raw.indexOf('\r\n\r\n');
  if (split < 0) return { raw, status: 0, headers: [], body: '' };
  const head = raw.slice(0, split).split('\r\n');
  const status = Number(head[0].split(' ')[1]);
  return { raw, statusLine: head[0], status, headers: head.slice(1), body: raw.slice(split + 4) };
}
