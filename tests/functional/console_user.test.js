// The console serves only programs of the user who runs it. Another account's programs are
// refused before any route, whatever they send and whichever token they hold, and without a
// byte of their request read; a connection whose owner cannot be told is refused too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  startConsole, httpRequest, getJSON, postForm, parseReply, OWNER_LOOKUP_BLOCKED,
} from './support/launcher.js';

const ROOT = process.getuid() === 0;
const OTHER_UID = 65534;
const NEEDS_OTHER_USER = !ROOT && `needs root to run a client as another user (uid ${OTHER_UID})`;
const ONLY_ITS_USER = 'this console serves only the user who started it';
// The tests run the console as the user they run as; as root, that is how a console started
// with sudo refuses its user's browser.
const REFUSED_AS_ROOT =
  `${ONLY_ITS_USER} — it runs as root (started with sudo?): stop it and start it again as yourself, without sudo`;
const PASS = 'a long vault passphrase ü';

function rawRequest(method, path, { token, form, announced } = {}) {
  const body = form ? new URLSearchParams(form).toString() : '';
  const lines = [`${method} ${path} HTTP/1.1`, 'Host: 127.0.0.1:8064'];
  if (token) lines.push(`X-FV-Token: ${token}`);
  if (form) {
    lines.push('Content-Type: application/x-www-form-urlencoded');
    lines.push(`Content-Length: ${announced ?? Buffer.byteLength(body)}`);
  }
  return `${lines.join('\r\n')}\r\n\r\n${body}`;
}

// Runs as another user: sends the requests of each group at once (an empty one sends nothing),
// the groups one after the other, and prints every raw reply, in order.
const CLIENT = `
const net = require('node:net');
function exchange(bytes) {
  return new Promise((resolve) => {
    const socket = net.connect({ port: 8064, host: '127.0.0.1', allowHalfOpen: true });
    const chunks = [];
    socket.on('connect', () => { if (bytes) socket.write(bytes); });
    socket.on('data', (d) => chunks.push(d));
    socket.on('end', () => socket.resetAndDestroy());
    socket.on('error', () => {});
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}
(async () => {
  const replies = [];
  for (const group of JSON.parse(process.argv[1])) replies.push(await Promise.all(group.map(exchange)));
  process.stdout.write(JSON.stringify(replies));
})();
`;

function asOtherUser(groups) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', CLIENT, JSON.stringify(groups)], {
      uid: OTHER_UID, gid: OTHER_UID, cwd: '/', env: {}, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code === 0) resolve(JSON.parse(out).map((group) => group.map(parseReply)));
      else reject(new Error(`the client of uid ${OTHER_UID} ended with ${code}: ${err}`));
    });
  });
}

function assertRefused(reply, body, what) {
  assert.equal(reply.statusLine, 'HTTP/1.1 403 Forbidden', `${what}: ${reply.raw}`);
  assert.ok(reply.headers.includes('Content-Type: text/plain'), what);
  assert.equal(reply.body, body, what);
}

test('another user\'s programs get nothing, the page\'s token included, and change nothing', { skip: NEEDS_OTHER_USER }, async (t) => {
  const c = await startConsole(t);
  const vaultFile = join(c.home.home, '.config', 'ferrovantis', 'apikey-vault.fvv');
  assert.equal((await postForm(c.token, '/apivault/create', { pass: PASS, yk: '0' })).json.unlocked, true);
  const token = c.token;
  const attempts = {
    'GET /': rawRequest('GET', '/'),
    'GET /state': rawRequest('GET', '/state'),
    'GET /status': rawRequest('GET', '/status'),
    'GET /apikeys/list': rawRequest('GET', '/apikeys/list'),
    'add an account': rawRequest('POST', '/accounts/add', { token, form: { account: 'alice' } }),
    'copy from the vault': rawRequest('POST', '/apivault/copy', { token, form: { label: 'x' } }),
    'list the vault': rawRequest('POST', '/apivault/status', { token, form: {} }),
    'delete the vault': rawRequest('POST', '/apivault/delete', { token, form: { confirm: 'DELETE' } }),
    'start at login': rawRequest('POST', '/autostart', { token, form: { on: '1' } }),
    'track a key': rawRequest('POST', '/apikeys/add', { token, form: { label: 'Planted', provider: 'Other', expires: '2099-01-01' } }),
    'scan the home': rawRequest('POST', '/apikeys/scan', { token, form: { dir: c.home.home } }),
  };
  const [replies] = await asOtherUser([Object.values(attempts)]);
  Object.keys(attempts).forEach((what, i) => assertRefused(replies[i], REFUSED_AS_ROOT, what));
  assert.ok(!replies.some((r) => r.raw.includes(token)), 'the token never goes out');

  const state = (await getJSON('/state')).json;
  assert.deepEqual(state.accounts, []);
  assert.equal(state.autostart, false);
  assert.ok(existsSync(vaultFile), 'the vault is still there');
  assert.equal((await postForm(token, '/apivault/status', {})).json.unlocked, true);
  assert.deepEqual((await getJSON('/apikeys/list')).json.items, []);
  // The console's own user is served as before.
  assert.equal((await httpRequest('GET', '/status')).status, 200);
  assert.equal((await httpRequest('GET', '/')).status, 200);
});

test('another user\'s connection is answered before any of it is read, and takes no connection thread', { skip: NEEDS_OTHER_USER }, async (t) => {
  await startConsole(t);
  // Twenty connections that send nothing, and a request whose announced body never comes: a
  // console that read them would wait for their bytes, with every connection thread taken, and
  // answer "bad request" and "busy" in the end. Each is refused at once instead.
  const [silent, [unfinished]] = await asOtherUser([
    Array(20).fill(''),
    [rawRequest('POST', '/apivault/delete', { token: '0'.repeat(32), form: { confirm: 'DELETE' }, announced: 4096 })],
  ]);
  silent.forEach((reply, i) => assertRefused(reply, REFUSED_AS_ROOT, `silent connection ${i}`));
  assertRefused(unfinished, REFUSED_AS_ROOT, 'a body announced and never sent');
  assert.equal((await httpRequest('GET', '/status')).status, 200);
});

test('without sock_diag the owner is read from /proc/net/tcp', async (t) => {
  // The page (and its token) is served to this test's own user through the fallback.
  const c = await startConsole(t, { wrapper: [OWNER_LOOKUP_BLOCKED] });
  assert.match(c.token, /^[0-9a-f]{32}$/);
  assert.equal((await httpRequest('GET', '/status')).status, 200);
  if (!ROOT) {
    t.diagnostic(`another user's refusal needs root to run a client as uid ${OTHER_UID}`);
    return;
  }
  const [[page, action]] = await asOtherUser([[
    rawRequest('GET', '/'),
    rawRequest('POST', '/accounts/add', { token: c.token, form: { account: 'alice' } }),
  ]]);
  assertRefused(page, REFUSED_AS_ROOT, 'GET /');
  assertRefused(action, REFUSED_AS_ROOT, 'add an account');
  assert.deepEqual((await getJSON('/state')).json.accounts, []);
});

test('a connection whose owner cannot be told is refused, the console\'s own user\'s included', { skip: !ROOT && 'needs root for a mount namespace without /proc/net' }, async (t) => {
  await startConsole(t, { wrapper: [OWNER_LOOKUP_BLOCKED, '--no-proc-net'], token: false });
  const refusal = 'the owner of this connection could not be told (sock_diag: Permission denied; ' +
    `/proc/net/tcp: not there; /proc/net/tcp6: not there), and ${ONLY_ITS_USER}`;
  for (const path of ['/', '/status', '/state']) {
    assertRefused(await httpRequest('GET', path), refusal, `GET ${path}`);
  }
  assertRefused(await httpRequest('POST', '/check', { body: '' }), refusal, 'POST /check');
});
