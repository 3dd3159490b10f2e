// The accept loop when accepting keeps failing: out of descriptors, a connection waits in the
// backlog and every accept fails at once. The loop must rest between attempts instead of
// spinning, and serve the waiting connection once descriptors are free again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import {
  startConsole, connectClient, parseReply, waitFor, acceptedConnections,
} from './support/launcher.js';

function havePrlimit() {
  try {
    execFileSync('prlimit', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const skip = !existsSync('/proc/self/stat') || !havePrlimit()
  ? 'needs /proc and prlimit (Linux)' : false;

// Clock ticks the process has run, user and system together.
function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// The lowest descriptor number the process does not use: a soft limit there makes every new
// descriptor fail with EMFILE while those already open keep working.
function lowestFreeDescriptor(pid) {
  const used = new Set(readdirSync(`/proc/${pid}/fd`).map(Number));
  let fd = 0;
  while (used.has(fd)) fd += 1;
  return fd;
}

function softDescriptorLimit(pid) {
  const out = execFileSync('prlimit', ['--pid', String(pid), '--nofile', '--raw', '--noheadings',
    '--output', 'SOFT'], { encoding: 'utf8' });
  return out.trim();
}

function setSoftDescriptorLimit(pid, soft) {
  execFileSync('prlimit', ['--pid', String(pid), `--nofile=${soft}:`], { stdio: 'ignore' });
}

// A client whose connection and reply are recorded.
async function openClient() {
  const socket = connectClient();
  const client = { socket, data: '' };
  socket.setEncoding('utf8');
  socket.on('data', (d) => { client.data += d; });
  socket.on('error', () => {});
  client.closed = new Promise((resolve) => socket.on('close', resolve));
  await new Promise((resolve) => socket.on('connect', resolve));
  return client;
}

test('a lasting accept failure does not spin, and the waiting client is served afterwards', { skip }, async (t) => {
  const c = await startConsole(t, {
    env: { FERROVANTIS_INTERVAL_SECS: '3600', FERROVANTIS_RPC: 'http://127.0.0.1:9/' },
  });
  const pid = c.child.pid;
  const original = softDescriptorLimit(pid);
  // The connection that fetched the token is closed on the console's side.
  await waitFor('the token connection closed', () => acceptedConnections(pid).length === 0);

  setSoftDescriptorLimit(pid, lowestFreeDescriptor(pid));
  t.after(() => { try { setSoftDescriptorLimit(pid, original); } catch { /* already gone */ } });

  // The loop waits for connections without holding a descriptor for the next one: every accept
  // fails at once while a silent client and one with its request wait in the backlog.
  const silent = await openClient();
  const waiting = await openClient();
  waiting.socket.write('GET /status HTTP/1.1\r\nHost: 127.0.0.1:8064\r\n\r\n');

  // A loop that retried at once would use a whole core: watch it for a second of wall time (an
  // observation window, not a wait for some state).
  const before = cpuTicks(pid);
  const started = Date.now();
  await new Promise((r) => setTimeout(r, 1000));
  const used = cpuTicks(pid) - before;
  const elapsedTicks = ((Date.now() - started) / 1000) * 100;
  assert.ok(used < elapsedTicks / 4, `the console used ${used} ticks in ${elapsedTicks} while accept failed`);
  assert.equal(waiting.data, '', 'not served while no descriptor is free');
  assert.deepEqual(acceptedConnections(pid), [], 'nothing accepted while no descriptor is free');

  setSoftDescriptorLimit(pid, original);
  silent.socket.end();
  await Promise.all([silent.closed, waiting.closed]);
  const reply = parseReply(waiting.data);
  assert.equal(reply.status, 200);
  assert.match(reply.body, /^\{"product":"Ferrovantis",/);
  assert.equal(parseReply(silent.data).status, 400);
  assert.equal(c.child.exitCode, null);
});
