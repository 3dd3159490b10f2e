// A request from a page of another origin, or from a page without the console's token, is
// refused as soon as its head has arrived: a foreign Host's body is neither read nor waited for,
// and of a wrong or missing token's body no more than a body within 4,096 bytes, so a flood of
// such requests leaves the console free for its own page's polls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fork } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import {
  CONSOLE_HOST, CONSOLE_PORT, startConsole, parseReply, httpRequest, getJSON, postForm, waitFor,
  acceptedConnections, connectionEnds,
} from './support/launcher.js';

const FLOOD = join(dirname(fileURLToPath(import.meta.url)), 'support', 'flood.js');
const FORBIDDEN_HOST = 'forbidden host';
const BAD_TOKEN = JSON.stringify({ ok: false, error: 'missing or bad token' });
// A console that never reaches a chain and rests between passes: only the test's requests run.
const QUIET = { FERROVANTIS_INTERVAL_SECS: '3600', FERROVANTIS_RPC: 'http://127.0.0.1:9/' };

function head(lines) {
  return lines.join('\r\n') + '\r\n\r\n';
}

// Sends `bytes` (a head alone, or a head and its body) over a connection that stays open on our
// side, and collects the reply until the console has closed the connection. `ended` tells how:
// "closed" when it ended its side and closed with nothing of ours left unread, "reset" when the
// connection was reset, as a close with our bytes unread does.
function sendAndWatch(pid, bytes) {
  return new Promise((resolve) => {
    const socket = net.connect({ port: CONSOLE_PORT, host: CONSOLE_HOST, allowHalfOpen: true });
    let raw = '';
    let settled = false;
    const settle = (ended) => {
      if (settled) return;
      settled = true;
      socket.resetAndDestroy();
      resolve({ ...parseReply(raw), ended });
    };
    socket.setEncoding('utf8');
    socket.on('connect', () => socket.write(bytes));
    socket.on('data', (d) => { raw += d; });
    socket.on('error', () => {});
    socket.on('end', async () => {
      // Once the console has let go of the connection, a reset would have come with its close.
      await waitFor('the console closed the connection', () => acceptedConnections(pid).length === 0);
      settle(connectionEnds(socket).client?.state === '08' ? 'closed' : 'reset');
    });
    socket.on('close', () => settle('reset'));
  });
}

test('a foreign Host or a wrong token is answered at its head', async (t) => {
  const c = await startConsole(t, { env: QUIET });
  const pid = c.child.pid;
  await waitFor('earlier connections closed', () => acceptedConnections(pid).length === 0);
  const post = (host, tokenLine, length) => {
    const lines = ['POST /accounts/add HTTP/1.1', `Host: ${host}`, `Content-Length: ${length}`];
    if (tokenLine) lines.push(tokenLine);
    return head(lines);
  };

  await t.test('a foreign Host: answered while its body has still to come, nothing done', async () => {
    for (const length of [11, 4096, 5000, 8 << 20]) {
      for (const host of ['a1.localhost:8064', 'evil.example:8064', 'localhost', '']) {
        const what = `"${host}", ${length} bytes announced`;
        const reply = await sendAndWatch(pid, post(host, `X-FV-Token: ${c.token}`, length));
        assert.equal(reply.status, 403, what);
        assert.equal(reply.body, FORBIDDEN_HOST, what);
        assert.ok(reply.headers.includes('Content-Type: text/plain'), what);
      }
    }
    assert.deepEqual((await getJSON('/state')).json.accounts, []);
  });

  await t.test('a wrong or missing token: answered while its body has still to come', async () => {
    const body = 'account=bob&pad=' + 'x'.repeat(4096 - 16);
    for (const tokenLine of [`X-FV-Token: ${'0'.repeat(32)}`, `X-FV-Token: ${c.token.toUpperCase()}`, null]) {
      for (const length of [4096, 8 << 20]) {
        const what = `${tokenLine}, ${length} bytes announced`;
        const reply = await sendAndWatch(pid, post('127.0.0.1:8064', tokenLine, length));
        assert.equal(reply.status, 403, what);
        assert.equal(reply.body, BAD_TOKEN, what);
        assert.ok(reply.headers.includes('Content-Type: application/json'), what);
      }
      // A page left open across a restart sends its head and body together: the body is read,
      // so the refusal reaches it instead of a reset.
      const reply = await sendAndWatch(pid, post('localhost:8064', tokenLine, 4096) + body);
      assert.equal(reply.body, BAD_TOKEN, String(tokenLine));
      assert.equal(reply.ended, 'closed', `${tokenLine}: the console read the body and closed; it did not reset`);
    }
    assert.deepEqual((await getJSON('/state')).json.accounts, []);
    // The right token is still served.
    assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'bob' })).json, { ok: true });
  });
});

// The flood (support/flood.js) keeps eight requests waiting for their replies at all times, and
// every connection open for as long as the console keeps it: a console that waited for or drained
// those bodies would have all sixteen of its connections taken by them.
test("a flood from another origin leaves every one of the console's own polls answered", async (t) => {
  const c = await startConsole(t, { env: QUIET });
  await waitFor('earlier connections closed', () => acceptedConnections(c.child.pid).length === 0);

  const flood = fork(FLOOD, ['8'], { stdio: 'inherit' });
  let ended = { total: 0 };
  flood.on('message', (m) => { ended = m; });
  const floodGone = new Promise((resolve) => flood.on('exit', resolve));
  t.after(async () => {
    flood.kill('SIGKILL');
    await floodGone;
  });
  await waitFor('the flood under way', () => ended.total >= 64);

  const started = ended.total;
  const statuses = [];
  for (let i = 0; i < 40; i += 1) statuses.push((await httpRequest('GET', '/state')).status);
  // The flood went on the whole time.
  await waitFor('the flood still going', () => ended.total >= started + 32);
  const flooded = { ...ended };
  flood.kill('SIGKILL');
  await floodGone;

  assert.equal(statuses.filter((s) => s === 200).length, 40, `polls answered: ${statuses.join(' ')}`);
  // Every flooding request was refused at its head (or, busy, at the accept): never served, and
  // never refused for its body, which the console did not wait for. A head too long to end
  // within the limit is refused as such.
  const atHead = { foreign: '403', token: '403', long: '400' };
  const otherwise = Object.keys(flooded).filter((key) => {
    const [kind, status] = key.split(' ');
    return kind !== 'total' && ![atHead[kind], '503', 'none'].includes(status);
  });
  assert.deepEqual(otherwise, [], JSON.stringify(flooded));
  for (const kind of Object.keys(atHead)) assert.ok(flooded[`${kind} ${atHead[kind]}`] > 0, JSON.stringify(flooded));
  assert.deepEqual((await getJSON('/state')).json.accounts, []);
});
