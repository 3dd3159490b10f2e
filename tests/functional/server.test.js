// The console server's protocol edges over raw sockets: limits, Host and token checks, methods.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  startConsole, connectClient, rawExchange, parseReply, httpRequest, waitFor, acceptedConnections,
  connectionEnds,
} from './support/launcher.js';

const HOST = 'Host: 127.0.0.1:8064';

function head(lines) {
  return lines.join('\r\n') + '\r\n\r\n';
}

// A connection whose replies and close are recorded with the order they happened in.
function openClient(order, label) {
  return new Promise((resolve, reject) => {
    const socket = connectClient();
    const client = { socket, data: '', closed: null };
    client.closed = new Promise((done) => socket.on('close', () => { order.push(label); done(); }));
    socket.setEncoding('utf8');
    socket.on('data', (d) => { client.data += d; });
    socket.on('error', () => {});
    socket.on('connect', () => resolve(client));
    socket.on('error', reject);
  });
}

// Sends each part with a write of its own, waiting until the console has read all that came
// before (or has answered), and collects everything until the console closes the connection: the
// console's reads end where the parts do.
function sendRead(parts) {
  return new Promise((resolve) => {
    const socket = connectClient();
    const chunks = [];
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', () => {});
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('utf8')));
    socket.on('connect', async () => {
      for (const part of parts) {
        if (chunks.length || socket.destroyed) break;
        await new Promise((written) => socket.write(part, written));
        await waitFor('the piece read by the console', () => {
          const ends = connectionEnds(socket);
          return chunks.length > 0 || !ends.client || (ends.client.unsent === 0 && ends.console?.unread === 0);
        });
      }
    });
  });
}

test('server edges', async (t) => {
  const c = await startConsole(t);

  await t.test('every reply is the status line, seven headers and the body', async () => {
    const reply = parseReply(await rawExchange(head(['GET /status HTTP/1.1', HOST])));
    assert.equal(reply.statusLine, 'HTTP/1.1 200 OK');
    assert.deepEqual(reply.headers, [
      'Content-Type: application/json',
      `Content-Length: ${Buffer.byteLength(reply.body)}`,
      'Cache-Control: no-store',
      'X-Content-Type-Options: nosniff',
      'Connection: close',
      'X-Frame-Options: DENY',
      "Content-Security-Policy: frame-ancestors 'none'",
    ]);
  });

  await t.test('refusals forbid framing too', async () => {
    const replies = [
      parseReply(await rawExchange(head(['GET /nothing HTTP/1.1', HOST]))),
      parseReply(await rawExchange(head(['GET /status HTTP/1.1', 'Host: evil.example:8064']))),
      parseReply(await rawExchange(head(['POST /check HTTP/1.1', HOST, 'Content-Length: 0']))),
      parseReply(await rawExchange(head(['PUT /status HTTP/1.1', HOST]))),
      parseReply(await rawExchange(head(['GET', HOST]))),
    ];
    assert.deepEqual(replies.map((r) => r.status), [404, 403, 403, 405, 400]);
    for (const reply of replies) {
      assert.deepEqual(reply.headers.slice(-2),
        ['X-Frame-Options: DENY', "Content-Security-Policy: frame-ancestors 'none'"], reply.statusLine);
    }
  });

  await t.test('seventeen silent clients: the seventeenth is answered busy at once', async () => {
    const order = [];
    const silent = [];
    await waitFor('earlier connections closed', () => acceptedConnections(c.child.pid).length === 0);
    for (let i = 0; i < 16; i += 1) silent.push(await openClient(order, `silent${i}`));
    // The accept loop has taken all sixteen before the seventeenth arrives.
    await waitFor('sixteen accepted connections', () => {
      if (order.length) throw new Error(`${order} answered before the seventeenth came`);
      return acceptedConnections(c.child.pid).length === 16;
    });
    const extra = await openClient(order, 'extra');
    await extra.closed;
    assert.deepEqual(order, ['extra'], 'busy comes before any silent client is answered');
    const busy = parseReply(extra.data);
    assert.equal(busy.statusLine, 'HTTP/1.1 503 Service Unavailable');
    assert.ok(busy.headers.includes('Content-Type: text/plain'));
    assert.equal(busy.body, 'busy');
    await Promise.all(silent.map((s) => s.closed));
    for (const s of silent) {
      const reply = parseReply(s.data);
      assert.equal(reply.status, 400);
      assert.equal(reply.body, 'bad request');
    }
    // Every slot is free again.
    assert.equal((await httpRequest('GET', '/status')).status, 200);
  });

  await t.test('a request of exactly 16,384 bytes is served; one byte more is refused', async () => {
    const start = 'GET /status HTTP/1.1\r\nHost: 127.0.0.1:8064\r\nX-Pad: ';
    const end = '\r\n\r\n';
    const exact = start + 'a'.repeat(16384 - start.length - end.length) + end;
    assert.equal(Buffer.byteLength(exact), 16384);
    assert.equal(parseReply(await rawExchange(exact)).status, 200);

    // No header end by 16,385 bytes: refused as soon as they arrived, the client still open,
    // and told why.
    const over = parseReply(await rawExchange('GET /status HTTP/1.1\r\nX-Pad: ' + 'a'.repeat(16385)));
    assert.equal(over.status, 400);
    assert.ok(over.headers.includes('Content-Type: application/json'));
    assert.deepEqual(JSON.parse(over.body), { ok: false, error: 'request head too large (at most 16384 bytes)' });
  });

  await t.test('a head past 16,384 bytes gets the same answer however its bytes arrive', async () => {
    const start = 'GET /status HTTP/1.1\r\nHost: 127.0.0.1:8064\r\nX-Pad: ';
    const bytes = start + 'a'.repeat(17040 - start.length - 4) + '\r\n\r\n';
    assert.equal(Buffer.byteLength(bytes), 17040);
    const pieces = (size) => Array.from({ length: Math.ceil(bytes.length / size) }, (_, i) => bytes.slice(i * size, (i + 1) * size));
    const splits = [
      ['one write', [bytes]],
      ['1,000-byte pieces', pieces(1000)],
      ['the limit, then the rest with the blank line', [bytes.slice(0, 16384), bytes.slice(16384)]],
      ['16,000 bytes, then the rest', [bytes.slice(0, 16000), bytes.slice(16000)]],
    ];
    for (const [what, parts] of splits) {
      const reply = parseReply(await sendRead(parts));
      assert.equal(reply.status, 400, what);
      assert.deepEqual(JSON.parse(reply.body), { ok: false, error: 'request head too large (at most 16384 bytes)' }, what);
    }
  });

  await t.test('only spaces and tabs are white space around a header value', async () => {
    const post = (lines, body = '') => rawExchange(head(['POST /nothing HTTP/1.1', ...lines]) + body);
    const badLength = JSON.stringify({ ok: false, error: 'Content-Length is not a decimal number of bytes' });
    for (const value of ['4\v', '4\f', '\v4', '4\x1c', '\u00a04', '4\r']) {
      const reply = parseReply(await post([HOST, `X-FV-Token: ${c.token}`, `Content-Length: ${value}`], 'x=12'));
      assert.equal(reply.status, 400, JSON.stringify(value));
      assert.equal(reply.body, badLength, JSON.stringify(value));
    }
    for (const value of ['localhost:8064\v', '\flocalhost:8064', 'localhost:8064\r']) {
      const reply = parseReply(await rawExchange(head(['GET /status HTTP/1.1', `Host: ${value}`])));
      assert.equal(reply.status, 403, JSON.stringify(value));
      assert.equal(reply.body, 'forbidden host', JSON.stringify(value));
    }
    const refused = parseReply(await post([HOST, `X-FV-Token: ${c.token}\v`, 'Content-Length: 0']));
    assert.equal(refused.status, 403);
    assert.equal(refused.body, JSON.stringify({ ok: false, error: 'missing or bad token' }));
    // Tabs and spaces are trimmed.
    const served = parseReply(await post(['Host:\t localhost:8064\t', `X-FV-Token:\t${c.token} \t`,
      'Content-Length:\t4 \t'], 'x=12'));
    assert.equal(served.status, 200);
    assert.equal(served.body, JSON.stringify({ ok: false, error: 'unknown action' }));
  });

  await t.test('Content-Length decides when a request is complete', async () => {
    // Header and ten-byte body in one piece: answered while our side stays open.
    const ten = await rawExchange(head(['POST /nothing HTTP/1.1', HOST, `X-FV-Token: ${c.token}`,
      'Content-Length: 10']) + 'account=zz');
    assert.equal(parseReply(ten).status, 200);

    // 5 of 10 bytes, then our side closes: refused, never served with what arrived.
    const short = parseReply(await rawExchange(head(['POST /nothing HTTP/1.1', HOST, `X-FV-Token: ${c.token}`,
      'Content-Length: 10']) + 'x=1&y', { endAfterWrite: true }));
    assert.equal(short.status, 400);
    assert.deepEqual(JSON.parse(short.body), { ok: false, error: 'body does not match its Content-Length' });

    // 5 of 10 bytes and silence: refused after the receive time-out.
    const silent = await rawExchange(head(['POST /nothing HTTP/1.1', HOST, `X-FV-Token: ${c.token}`,
      'Content-Length: 10']) + 'x=1&y');
    assert.equal(parseReply(silent).status, 400);

    // A length past 4,096 is refused as soon as the head is there, whatever follows.
    const big = parseReply(await rawExchange(head(['POST /nothing HTTP/1.1', HOST, `X-FV-Token: ${c.token}`,
      'Content-Length: 1000000']) + 'x'.repeat(4096)));
    assert.equal(big.status, 400);
    assert.deepEqual(JSON.parse(big.body), { ok: false, error: 'request too large (at most 4096 bytes of form data)' });

    // An unreadable length is refused, with no body or without one.
    const abc = parseReply(await rawExchange(head(['POST /nothing HTTP/1.1', HOST, `X-FV-Token: ${c.token}`,
      'Content-Length: abc'])));
    assert.equal(abc.status, 400);
    assert.deepEqual(JSON.parse(abc.body), { ok: false, error: 'Content-Length is not a decimal number of bytes' });
  });

  await t.test('Host must name the console with its port', async () => {
    const cases = [
      ['Host: LOCALHOST:8064', 200],
      ['Host: localhost:8064', 200],
      ['Host: localhost', 403],
      ['Host: 127.0.0.1', 403],
      ['Host: [::1]:8064', 403],
      ['Host: evil.example:8064', 403],
      [null, 403],
    ];
    for (const [hostLine, status] of cases) {
      const lines = ['GET /status HTTP/1.1'];
      if (hostLine) lines.push(hostLine);
      const reply = parseReply(await rawExchange(head(lines)));
      assert.equal(reply.status, status, String(hostLine));
      if (status === 403) {
        assert.equal(reply.body, 'forbidden host');
        assert.ok(reply.headers.includes('Content-Type: text/plain'));
      }
    }
    // The Host check comes before the token and the method.
    for (const method of ['POST', 'HEAD']) {
      const reply = parseReply(await rawExchange(head([`${method} /check HTTP/1.1`, 'Host: localhost'])));
      assert.equal(reply.status, 403);
      assert.equal(reply.body, 'forbidden host');
    }
  });

  await t.test('POST needs the exact token', async () => {
    const bad = JSON.stringify({ ok: false, error: 'missing or bad token' });
    const cases = [
      [`X-FV-Token:   ${c.token}  `, 200],
      [`x-fv-token: ${c.token}`, 200],
      [`X-FV-Token: ${c.token.toUpperCase()}`, 403],
      [`X-FV-Token: ${c.token.slice(0, 31)}`, 403],
      [`X-FV-Token: ${c.token}0`, 403],
      [null, 403],
    ];
    for (const [tokenLine, status] of cases) {
      const lines = ['POST /nothing HTTP/1.1', HOST, 'Content-Length: 0'];
      if (tokenLine) lines.push(tokenLine);
      const reply = parseReply(await rawExchange(head(lines)));
      assert.equal(reply.status, status, String(tokenLine));
      if (status === 403) {
        assert.equal(reply.body, bad);
        assert.ok(reply.headers.includes('Content-Type: application/json'));
      }
    }
  });

  await t.test('methods other than GET and POST, a lower-case get included, are refused', async () => {
    for (const method of ['get', 'HEAD', 'PUT', 'OPTIONS']) {
      const reply = parseReply(await rawExchange(head([`${method} /status HTTP/1.1`, HOST])));
      assert.equal(reply.status, 405, method);
      assert.equal(reply.body, 'method not allowed');
    }
  });

  await t.test('unreadable requests are refused', async () => {
    const noTarget = parseReply(await rawExchange(head(['GET', HOST])));
    assert.equal(noTarget.status, 400);
    const noBlankLine = parseReply(await rawExchange('GET /status HTTP/1.1\r\n' + HOST + '\r\n', { endAfterWrite: true }));
    assert.equal(noBlankLine.status, 400);
    assert.equal(noBlankLine.body, 'bad request');
  });

  await t.test('paths are exact and case-sensitive', async () => {
    for (const path of ['/Status', '/INDEX.HTML', '/rotate', '/apivault/status', '/nothing']) {
      const reply = await httpRequest('GET', path);
      assert.equal(reply.status, 404, path);
      assert.equal(reply.body, 'not found');
    }
    for (const path of ['/status', '/index.html', '/apivault', '/']) {
      const reply = await httpRequest('POST', path, { token: c.token });
      assert.equal(reply.status, 200, path);
      assert.equal(reply.body, JSON.stringify({ ok: false, error: 'unknown action' }), path);
    }
  });
});
