// What the console will not read, over raw sockets: a body past 4,096 bytes, a body without its
// length or unlike it, a length that is not one number, a transfer coding, a form without a field
// its route needs and a request that takes too long are refused whole and never acted on,
// and every refused client, a busy one included, reads why instead of getting a reset. A client
// that does not read its reply holds its connection only until the reply's deadline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  UNREAD_CLIENTS, startConsole, connectClient, parseReply, httpRequest, getJSON, postForm, waitFor,
  acceptedConnections, rawExchange, connectionEnds,
} from './support/launcher.js';

const HOST = 'Host: 127.0.0.1:8064';
const TOO_LARGE = JSON.stringify({ ok: false, error: 'request too large (at most 4096 bytes of form data)' });
const NO_LENGTH = JSON.stringify({ ok: false, error: 'Content-Length required' });
const MISMATCH = JSON.stringify({ ok: false, error: 'body does not match its Content-Length' });
const BAD_LENGTH = JSON.stringify({ ok: false, error: 'Content-Length is not a decimal number of bytes' });
const TWO_LENGTHS = JSON.stringify({ ok: false, error: 'Content-Length given twice with different values' });
const NO_CODING = JSON.stringify({ ok: false, error: 'Transfer-Encoding is not accepted (send the body with a Content-Length)' });
// A console that never reaches a chain and rests between passes: only the test's requests run.
const QUIET = { FERROVANTIS_INTERVAL_SECS: '3600', FERROVANTIS_RPC: 'http://127.0.0.1:9/' };

const vaultPath = (home) => join(home.home, '.config', 'ferrovantis', 'apikey-vault.fvv');

function head(lines) {
  return lines.join('\r\n') + '\r\n\r\n';
}

function postHead(path, token, extra) {
  return head([`POST ${path} HTTP/1.1`, HOST, `X-FV-Token: ${token}`, ...extra]);
}

// A part of an exchange that ends the client's sending side.
const END = Symbol('end');

// Sends each part with a write of its own, in order, and collects everything until the console
// closes the connection. `error` is set when the connection failed; `ended` tells whether the
// console closed it ("closed") or reset it ("reset"), as long as the client has not ended first.
function exchange(parts) {
  return new Promise((resolve) => {
    const socket = connectClient();
    const chunks = [];
    let error = null;
    let ended = 'reset';
    socket.on('connect', () => {
      for (const part of parts) {
        if (part === END) socket.end();
        else if (typeof part === 'string') socket.write(part);
        else socket.write(part.bytes, part.written);
      }
    });
    socket.on('data', (d) => chunks.push(d));
    // Our own reset once the console has closed its side is no failure.
    socket.on('error', (e) => { if (e.code !== 'ERR_SOCKET_CLOSED') error = e.code; });
    // Before connectClient's own reset ends the connection on our side.
    socket.prependListener('end', () => { if (connectionEnds(socket).client?.state === '08') ended = 'closed'; });
    socket.on('close', () => resolve({ ...parseReply(Buffer.concat(chunks).toString('utf8')), error, ended }));
  });
}

// A client that sends `bytes` at once and is answered as exchange() is; `written` settles once
// the system has taken the bytes.
function sendAtOnce(bytes) {
  let written;
  const taken = new Promise((resolve) => { written = resolve; });
  const reply = exchange([{ bytes, written }]);
  return { written: taken, reply };
}

async function assertNothingDone(c, what) {
  assert.equal(existsSync(vaultPath(c.home)), false, `${what}: no vault file`);
  assert.deepEqual((await getJSON('/state')).json.accounts, [], `${what}: no account`);
}

// A refusal at the protocol level: 400 with its JSON body, the connection closed rather than
// reset (unless `closed` is false), and nothing done.
async function assertRefused(c, reply, what, body, { closed = true } = {}) {
  assert.equal(reply.error, null, `${what}: ${reply.error}`);
  if (closed) assert.equal(reply.ended, 'closed', `${what}: the console closed the connection; it did not reset it`);
  assert.equal(reply.statusLine, 'HTTP/1.1 400 Bad Request', what);
  assert.ok(reply.headers.includes('Content-Type: application/json'), what);
  assert.equal(reply.body, body, what);
  await assertNothingDone(c, what);
}

test('a body past 4,096 bytes is refused whole, and the client reads why', async (t) => {
  const c = await startConsole(t, { env: QUIET });
  // The passphrase comes after a 3,900-byte field, as in a page that sent more than it does.
  const cutPass = 'pad=' + 'x'.repeat(3900) + '&pass=' + encodeURIComponent('é'.repeat(100));
  const bob = 'account=bob&pad=';
  const cases = [
    ['a create whose length says 4,510 bytes',
      [postHead('/apivault/create', c.token, [`Content-Length: ${Buffer.byteLength(cutPass)}`]) + cutPass]],
    ['a length past 4,096 with nothing after the head: refused without waiting for the body',
      [postHead('/accounts/add', c.token, ['Content-Length: 1000000'])]],
    ['a length past 64 bits', [postHead('/accounts/add', c.token, ['Content-Length: 99999999999999999999999']) + bob]],
    ['a body sent past the 4,096 bytes its length says',
      [postHead('/accounts/add', c.token, ['Content-Length: 4096']) + bob + 'x'.repeat(6000)]],
    ['a whole mebibyte sent at once: read and dropped, not reset',
      [postHead('/accounts/add', c.token, [`Content-Length: ${bob.length + 1048576}`]) + bob + 'x'.repeat(1048576)]],
  ];
  for (const [what, parts] of cases) {
    const reply = await exchange(parts);
    await assertRefused(c, reply, what, TOO_LARGE);
  }

  // 4,096 bytes exactly, more than the page ever sends, are taken whole: the vault opens with the
  // whole passphrase and only with it.
  const pass = 'é'.repeat(256);
  const fields = 'pass=' + encodeURIComponent(pass) + '&yk=0&pad=';
  const exact = fields + 'x'.repeat(4096 - fields.length);
  assert.equal(Buffer.byteLength(exact), 4096);
  const created = await exchange([postHead('/apivault/create', c.token, ['Content-Length: 4096']) + exact]);
  assert.equal(JSON.parse(created.body).unlocked, true, created.body);
  await postForm(c.token, '/apivault/lock', {});
  assert.equal((await postForm(c.token, '/apivault/unlock', { pass: pass.slice(0, 255) })).json.unlocked, undefined);
  assert.equal((await postForm(c.token, '/apivault/unlock', { pass })).json.unlocked, true);
});

test('a POST body without Content-Length is refused, never acted on', async (t) => {
  const c = await startConsole(t, { env: QUIET });
  const pass = 'correct horse battery staple';
  const cases = [
    ['a passphrase in two writes',
      [postHead('/apivault/create', c.token, []) + 'pass=' + pass.slice(0, 14), pass.slice(14)]],
    ['a body with its head', [postHead('/accounts/add', c.token, []) + 'account=bob']],
    // A route that reads a form does not wait to see whether a body follows a head without length.
    ['a head alone, its body still to come', [postHead('/accounts/add', c.token, []), 'account=bob']],
    ['a vault create whose head came alone', [postHead('/apivault/create', c.token, [])]],
    ['start at login, its head alone', [postHead('/autostart', c.token, [])]],
  ];
  for (const [what, parts] of cases) {
    const reply = await exchange(parts);
    await assertRefused(c, reply, what, NO_LENGTH);
  }
  assert.equal((await getJSON('/state')).json.autostart, false);
  // A POST to a route that takes no form needs no length.
  for (const path of ['/check', '/yubikey/refresh', '/apivault/status', '/apivault/lock', '/nothing']) {
    const reply = await exchange([postHead(path, c.token, [])]);
    assert.equal(reply.status, 200, path);
    assert.notEqual(reply.body, NO_LENGTH, path);
  }
  const get = await exchange([head(['GET /status HTTP/1.1', HOST])]);
  assert.equal(get.status, 200);
});

test('a head that does not tell its body length as HTTP does is refused, never acted on', async (t) => {
  const c = await startConsole(t, { env: QUIET });
  const later = (path, lines, body) => [postHead(path, c.token, lines), body];
  const cases = [
    // The body comes in a write of its own, after the head: it is never read as the request's.
    ['start at login with a length of 4x', later('/autostart', ['Content-Length: 4x'], 'on=1'), BAD_LENGTH],
    ['a length of -4', later('/autostart', ['Content-Length: -4'], 'on=1'), BAD_LENGTH],
    ['an empty length', later('/accounts/add', ['Content-Length:'], 'account=bob'), BAD_LENGTH],
    ['a length with a plus sign', later('/accounts/add', ['Content-Length: +11'], 'account=bob'), BAD_LENGTH],
    ['a length of ten', [postHead('/accounts/add', c.token, ['Content-Length: ten']) + 'account=bob'], BAD_LENGTH],
    ['a list of lengths', [postHead('/accounts/add', c.token, ['Content-Length: 11, 11']) + 'account=bob'], BAD_LENGTH],
    ['a readable length and an unreadable one',
      [postHead('/accounts/add', c.token, ['Content-Length: 11', 'Content-Length: x']) + 'account=bob'], BAD_LENGTH],
    ['two lengths that differ, the first one fitting',
      [postHead('/accounts/add', c.token, ['Content-Length: 11', 'Content-Length: 3']) + 'account=bob'], TWO_LENGTHS],
    ['two lengths that differ, the second one fitting',
      [postHead('/accounts/add', c.token, ['Content-Length: 3', 'Content-Length: 11']) + 'account=bob'], TWO_LENGTHS],
    // Chunks come after the head, so the head alone announces a body.
    ['a chunked body', later('/accounts/add', ['Transfer-Encoding: chunked'], 'b\r\naccount=bob\r\n0\r\n\r\n'), NO_CODING],
    ['a plain form sent chunked beside a length',
      [postHead('/accounts/add', c.token, ['Content-Length: 11', 'Transfer-Encoding: chunked']) + 'account=bob'], NO_CODING],
    ['a transfer coding with a space before its colon',
      [postHead('/accounts/add', c.token, ['Content-Length: 11', 'Transfer-Encoding : chunked']) + 'account=bob'], NO_CODING],
    ['any transfer coding', [postHead('/accounts/add', c.token, ['Transfer-Encoding: identity', 'Content-Length: 11']) + 'account=bob'], NO_CODING],
    ['a chunked GET', [head(['GET /status HTTP/1.1', HOST, 'Transfer-Encoding: chunked'])], NO_CODING],
  ];
  for (const [what, parts, body] of cases) {
    const reply = await exchange(parts);
    await assertRefused(c, reply, what, body);
    assert.equal((await getJSON('/state')).json.autostart, false, `${what}: start at login untouched`);
  }
  // A length given twice with one value is one length.
  const twice = await exchange([postHead('/accounts/add', c.token, ['Content-Length: 11', 'content-length: 11']) + 'account=bob']);
  assert.equal(twice.body, '{"ok":true}');
  assert.deepEqual((await getJSON('/state')).json.accounts.map((a) => a.name), ['bob']);
});

test('a form without a field its route needs is refused, the field named, nothing done', async (t) => {
  const c = await startConsole(t, { env: QUIET });
  const missing = (name) => JSON.stringify({ ok: false, error: `missing field "${name}"` });
  const cases = [
    ['/accounts/add', {}, 'account'],
    ['/accounts/remove', { x: 'alice' }, 'account'],
    ['/accept', {}, 'account'],
    ['/drill', {}, 'account'],
    ['/rotate', { pin: '123456' }, 'account'],
    ['/settings', { account: 'alice', backups: '' }, 'mode'],
    ['/settings', { account: 'alice', mode: 'observe' }, 'backups'],
    ['/autostart', {}, 'on'],
    ['/autostart', { On: '1' }, 'on'],
    ['/yubikey/setup', { mgmt: '' }, 'policy'],
    ['/yubikey/setup', { policy: 'one_tap' }, 'mgmt'],
    ['/apikeys/add', { label: 'Main', provider: 'Other' }, 'expires'],
    ['/apikeys/remove', {}, 'label'],
    ['/apikeys/scan', {}, 'dir'],
    ['/apivault/create', { pass: 'correct horse battery staple' }, 'yk'],
    ['/apivault/create', { yk: '0' }, 'pass'],
    ['/apivault/unlock', { pin: '' }, 'pass'],
    ['/apivault/delete', {}, 'confirm'],
    ['/apivault/add', { label: 'k', secret: 'x' }, 'provider'],
    ['/apivault/remove', {}, 'label'],
    ['/apivault/copy', {}, 'label'],
  ];
  await postForm(c.token, '/accounts/add', { account: 'alice' });
  for (const [path, fields, name] of cases) {
    const what = `${path} without ${name}`;
    const body = new URLSearchParams(fields).toString();
    const reply = await exchange([postHead(path, c.token, [`Content-Length: ${Buffer.byteLength(body)}`]) + body]);
    assert.equal(reply.statusLine, 'HTTP/1.1 400 Bad Request', what);
    assert.ok(reply.headers.includes('Content-Type: application/json'), what);
    assert.equal(reply.body, missing(name), what);
    assert.equal(existsSync(vaultPath(c.home)), false, `${what}: no vault file`);
    const state = (await getJSON('/state')).json;
    assert.deepEqual(state.accounts.map((a) => a.name), ['alice'], what);
    assert.equal(state.autostart, false, what);
    assert.equal(state.feed.filter((e) => /drill|start-at-login/i.test(e.text)).length, 0, what);
  }
  // A field sent empty is a field: the route judges its value.
  const empty = await postForm(c.token, '/accounts/add', { account: '' });
  assert.equal(empty.status, 200);
  assert.equal(empty.json.ok, false);
});

test('a body unlike its Content-Length is refused, never acted on', async (t) => {
  const c = await startConsole(t, { env: QUIET });
  const create = 'pass=' + encodeURIComponent('correct horse battery staple');
  const createHead = postHead('/apivault/create', c.token, [`Content-Length: ${create.length}`]);
  // A head padded so that it and its three-byte body fill the console's first read exactly: what
  // follows in the same write is read all the same.
  const padded = (pad) => postHead('/accounts/add', c.token, ['Content-Length: 3', `X-Pad: ${pad}`]);
  const firstRead = padded('a'.repeat(2048 - Buffer.byteLength(padded('')) - 3));
  assert.equal(Buffer.byteLength(firstRead) + 3, 2048);
  const cases = [
    ['a create whose client finished half way through its passphrase', [createHead + create.slice(0, 14), END]],
    ['a passphrase cut after its second write', [createHead + create.slice(0, 9), create.slice(9, 20), END]],
    ['no body where one was announced', [postHead('/accounts/add', c.token, ['Content-Length: 11']), END]],
    ['fields past the announced length', [postHead('/accounts/add', c.token, ['Content-Length: 3']) + 'x=1&account=bob']],
    ['a passphrase past its length', [postHead('/apivault/create', c.token, [`Content-Length: ${create.length - 6}`]) + create]],
    ['fields past the length, behind a first read that ended with the body', [firstRead + 'x=1&account=bob']],
  ];
  for (const [what, parts] of cases) {
    const reply = await exchange(parts);
    await assertRefused(c, reply, what, MISMATCH, { closed: !parts.includes(END) });
  }

  // A body that matches its length is acted on, however its writes split it.
  const added = await exchange([postHead('/accounts/add', c.token, ['Content-Length: 11']) + 'account=', 'bob']);
  assert.equal(added.body, '{"ok":true}');
  assert.deepEqual((await getJSON('/state')).json.accounts.map((a) => a.name), ['bob']);
});

// A client that sends the start of a request and then one more byte every 200 ms: far inside any
// limit on a single read, so only a limit on the whole request ends it.
function openSlowClient() {
  return new Promise((resolve) => {
    const socket = connectClient();
    const client = { data: '', error: null };
    let timer = null;
    client.closed = new Promise((done) => socket.on('close', () => { clearInterval(timer); done(); }));
    socket.setEncoding('utf8');
    socket.on('data', (d) => { client.data += d; });
    socket.on('error', (e) => { if (e.code !== 'ERR_SOCKET_CLOSED') client.error = e.code; });
    socket.on('connect', () => {
      socket.write(`GET /status HTTP/1.1\r\n${HOST}\r\nX-Slow: `);
      timer = setInterval(() => { if (socket.writable) socket.write('a'); }, 200);
      resolve(client);
    });
  });
}

test('slow clients are cut off at the request deadline; the clients refused meanwhile read busy', async (t) => {
  const c = await startConsole(t, { env: QUIET });
  await waitFor('earlier connections closed', () => acceptedConnections(c.child.pid).length === 0);

  // Fifty slow clients: sixteen take every connection thread, the other 34 are refused as busy.
  const slow = [];
  for (let i = 0; i < 50; i += 1) slow.push(await openSlowClient());
  const finished = () => slow.filter((s) => s.closed.done);
  for (const s of slow) s.closed.then(() => { s.closed.done = true; });
  await waitFor('the 34 refusals', () => finished().length >= 34);
  const refused = finished();
  assert.equal(refused.length, 34, 'sixteen are still being read');
  for (const s of refused) {
    assert.equal(s.error, null, `a refused client was reset: ${s.error}`);
    const reply = parseReply(s.data);
    assert.equal(reply.statusLine, 'HTTP/1.1 503 Service Unavailable');
    assert.equal(reply.body, 'busy');
  }

  // Clients whose requests wait in full before the console can accept them (it is stopped
  // meanwhile): refused, their bytes are read and dropped, and the connection ends with the
  // console's close, never a reset that can lose the reply on its way.
  const big = head(['GET /status HTTP/1.1', HOST, 'X-Pad: ' + 'a'.repeat(16384)]);
  process.kill(c.child.pid, 'SIGSTOP');
  const waiting = Array.from({ length: 16 }, () => sendAtOnce(big));
  await Promise.all(waiting.map((w) => w.written));
  process.kill(c.child.pid, 'SIGCONT');
  for (const reply of await Promise.all(waiting.map((w) => w.reply))) {
    assert.equal(reply.error, null, `a refused client was reset: ${reply.error}`);
    assert.equal(reply.status, 503);
    assert.equal(reply.body, 'busy');
    assert.equal(reply.ended, 'closed', 'the console closed the connection; it did not reset it');
  }

  // The sixteen are answered once their deadline has passed, however they pace their bytes.
  await Promise.all(slow.map((s) => s.closed));
  const held = slow.filter((s) => !refused.includes(s));
  for (const s of held) {
    const reply = parseReply(s.data);
    assert.equal(reply.status, 400);
    assert.equal(reply.body, 'bad request');
  }
  // And a normal request is served again.
  await waitFor('GET /status answered', async () => (await httpRequest('GET', '/status')).status === 200);
});

// Sixteen clients that ask for the page and never read it, with buffers so small that the reply
// cannot be queued for them whole: each holds a connection thread until its reply's deadline.
test('clients that never read their replies are cut off at the reply deadline', async (t) => {
  assert.ok(UNREAD_CLIENTS, 'FV_UNREAD_CLIENTS must name the unread_clients helper');
  const c = await startConsole(t, { env: QUIET });
  const pageRequest = head(['GET / HTTP/1.1', HOST]);
  const whole = Buffer.byteLength(await rawExchange(pageRequest));
  await waitFor('earlier connections closed', () => acceptedConnections(c.child.pid).length === 0);

  const clients = spawn(UNREAD_CLIENTS, ['8064', '16', pageRequest], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => clients.on('exit', (code) => resolve(code)));
  t.after(() => { if (clients.exitCode === null) clients.kill('SIGKILL'); });
  let out = '';
  clients.stdout.setEncoding('utf8');
  clients.stdout.on('data', (d) => { out += d; });
  await waitFor('the sixteen requests sent', () => {
    if (clients.exitCode !== null) throw new Error(`unread_clients exited with ${clients.exitCode}`);
    return out.startsWith('sent\n');
  });

  // While they are still connected and still read nothing, the console serves again, and has
  // let go of every one of them.
  await waitFor('GET /status answered', async () => (await httpRequest('GET', '/status')).status === 200);
  await waitFor('the sixteen connections closed', () => acceptedConnections(c.child.pid).length === 0);

  // Each got a reply cut short, ended by a reset rather than by an end that could pass for the
  // whole reply.
  clients.stdin.end();
  assert.equal(await exited, 0);
  const lines = out.split('\n').slice(1).filter(Boolean);
  assert.equal(lines.length, 16, out);
  for (const line of lines) {
    const [received, ended] = line.split(' ');
    assert.ok(Number(received) < whole, `${received} of ${whole} bytes`);
    assert.equal(ended, 'reset', line);
  }
});
