// Start-up as the operator sees it: the port claim, a second instance, the banner, the page and
// the fixed status body.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import {
  BINARY, HOLD_PORT, makeHome, run, startConsole, httpRequest, getJSON, waitFor, freePort, waitPortFree,
  acceptedConnections, connectClient, postForm, stateWhen,
} from './support/launcher.js';

const URL = 'http://127.0.0.1:8064';
const ADDRESS_LINE = `Ferrovantis: the console is at ${URL} — open it in your browser\n`;

async function holdPortWithoutListening(t) {
  const holder = spawn(HOLD_PORT, ['8064'], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => freePort(holder));
  let out = '';
  holder.stdout.setEncoding('utf8');
  holder.stdout.on('data', (d) => { out += d; });
  await waitFor('the port holder', () => out.includes('bound'), { timeoutMs: 150000 });
  return holder;
}

test('a socket that holds the port without listening: "cannot bind" and exit 1', async (t) => {
  const home = makeHome();
  t.after(() => home.remove());
  await holdPortWithoutListening(t);
  const proc = run(home, ['--background']);
  const { code } = await proc.exited;
  assert.equal(code, 1);
  assert.equal(proc.stderr, 'Ferrovantis: cannot bind 127.0.0.1:8064 — Address already in use\n');
  assert.deepEqual(home.standInCalls(), []);
});

// Another program's server on the console port, answering every request as `answer` says.
async function squatPort(t, answer) {
  const server = http.createServer(answer);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(8064, '127.0.0.1', resolve);
  });
  t.after(async () => {
    await new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
    await waitPortFree();
  });
}

// A second start that cannot hand over tells the terminal and, as a start at login has none, the
// desktop; it opens no browser, with or without --background.
async function assertRefusedHandOver(t, message) {
  for (const args of [[], ['--background']]) {
    const home = makeHome();
    t.after(() => home.remove());
    const proc = run(home, args);
    const { code } = await proc.exited;
    assert.equal(code, 1, args.join(' '));
    assert.equal(proc.stderr, `${message}\n`);
    assert.equal(proc.stdout, '');
    const calls = await waitFor('the notification', () => {
      const c = home.standInCalls();
      return c.length ? c : null;
    });
    if (process.platform === 'darwin') {
      assert.deepEqual(calls.map((c) => c.cmd), ['osascript']);
    } else {
      assert.deepEqual(calls, [{ cmd: 'notify-send', args: ['Ferrovantis', message] }]);
    }
  }
}

const HELD = 'Ferrovantis: port 127.0.0.1:8064 is held by another program — the guard is not running';
const UNANSWERED = 'Ferrovantis: port 127.0.0.1:8064 is held by a program that did not answer as ' +
  'Ferrovantis — it may be a Ferrovantis that is stopped or stuck';

test('another program on the port: the guard says so, opens nothing and exits 1', async (t) => {
  const squatters = {
    'a page asking for a PIN': [HELD, (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<form>YubiKey PIN <input type="password"></form>');
    }],
    'a status of another product': [HELD, (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ product: 'Othervantis', network: 'XPR mainnet' }));
    }],
    'a 503 that is not the console\'s': [HELD, (req, res) => {
      res.writeHead(503, { 'Content-Type': 'text/plain' });
      res.end('overloaded');
    }],
    // Nothing usable came: what holds the port is unknown, so the guard is not said to be down.
    'no reply at all': [UNANSWERED, (req) => { req.socket.destroy(); }],
  };
  for (const [what, [message, answer]] of Object.entries(squatters)) {
    await t.test(what, async (tt) => {
      await squatPort(tt, answer);
      await assertRefusedHandOver(tt, message);
    });
  }
});

test('a stopped console: a second start says the port holder did not answer and opens nothing', async (t) => {
  const c = await startConsole(t);
  process.kill(c.child.pid, 'SIGSTOP');
  await assertRefusedHandOver(t, UNANSWERED);
  assert.deepEqual(c.home.standInCalls(), [], 'the running console opened nothing either');
  process.kill(c.child.pid, 'SIGCONT');
  assert.equal((await httpRequest('GET', '/status')).status, 200, 'the first instance serves on');
});

// Sixteen clients that send a byte of their request every half second keep every connection
// slot of the console, so it answers any other connection with its own "busy" reply.
async function fillConnectionSlots(t, pid) {
  await waitFor('earlier connections closed', () => acceptedConnections(pid).length === 0);
  const clients = [];
  for (let i = 0; i < 16; i += 1) {
    const socket = connectClient();
    const client = { socket, answered: false };
    socket.on('data', () => { client.answered = true; });
    socket.on('close', () => { client.answered = true; });
    socket.on('error', () => {});
    await new Promise((resolve) => socket.once('connect', resolve));
    clients.push(client);
  }
  const request = 'GET /status HTTP/1.1\r\nX-Pad: ';
  let sent = 0;
  const trickle = setInterval(() => {
    for (const { socket } of clients) socket.write(request[sent] ?? 'a');
    sent += 1;
  }, 500);
  const release = () => {
    clearInterval(trickle);
    for (const { socket } of clients) socket.destroy();
  };
  t.after(release);
  await waitFor('sixteen accepted connections', () => acceptedConnections(pid).length === 16);
  return { stillBusy: () => clients.every((c) => !c.answered), release };
}

test('a console at its connection limit answers "busy" and counts as this program', async (t) => {
  const c = await startConsole(t, { args: [] });
  await waitFor('the browser opener', () => c.home.standInCalls().length >= 1);
  const opener = process.platform === 'darwin' ? 'open' : 'xdg-open';
  for (const args of [[], ['--background']]) {
    await t.test(args.join(' ') || 'no flag', async (tt) => {
      // Only a second start that ran while every slot was taken proves the point.
      await waitFor('a second start while the console is busy', async () => {
        const slots = await fillConnectionSlots(tt, c.child.pid);
        const before = c.home.standInCalls().length;
        const second = run(c.home, args);
        const { code } = await second.exited;
        const busyThroughout = slots.stillBusy();
        slots.release();
        if (!busyThroughout) return false;
        assert.equal(code, 0, second.stderr);
        if (args.length) {
          assert.equal(second.stderr, ADDRESS_LINE, 'a background start says where the console is');
          assert.equal(c.home.standInCalls().length, before, 'a background start opens nothing');
        } else {
          assert.equal(second.stderr, '');
          const calls = await waitFor('the opener', () => {
            const all = c.home.standInCalls();
            return all.length > before ? all.slice(before) : null;
          });
          assert.deepEqual(calls, [{ cmd: opener, args: [URL] }]);
        }
        return true;
      }, { timeoutMs: 120000 });
    });
  }
  assert.equal(c.child.exitCode, null);
});

test('start-up prints the banner and serves the page with the token script once', async (t) => {
  const c = await startConsole(t);
  assert.match(c.stderr,
    /^Ferrovantis cockpit · http:\/\/127\.0\.0\.1:8064 · XPR mainnet · watching every 5s · local · non-custodial · 8 — Build or Destroy\n$/m);
  assert.equal(c.stdout, '');
  assert.match(c.token, /^[0-9a-f]{32}$/);
  assert.ok(!c.stderr.includes(c.token), 'the token is never printed');

  const page = await httpRequest('GET', '/');
  assert.equal(page.status, 200);
  assert.ok(page.headers.includes('Content-Type: text/html; charset=utf-8'));
  assert.equal(page.body.split(`<script>window.FV_TOKEN="${c.token}";</script>`).length, 2);
  assert.ok(!page.body.includes('<!--FV_INJECT-->'));
  assert.ok(page.body.includes('<title>Ferrovantis™ Cockpit</title>'));
  const again = await httpRequest('GET', '/index.html');
  assert.equal(again.body, page.body);
  // --background: no browser
  assert.deepEqual(c.home.standInCalls(), []);
});

test('GET /status is fixed for the life of the process', async (t) => {
  await startConsole(t);
  const first = await httpRequest('GET', '/status');
  assert.equal(first.status, 200);
  const status = JSON.parse(first.body);
  assert.deepEqual(Object.keys(status), ['product', 'network', 'posture', 'custodial', 'pq_hybrid', 'seal']);
  assert.equal(status.product, 'Ferrovantis');
  assert.equal(status.network, 'XPR mainnet');
  assert.equal(status.posture, 'HotArmed');
  assert.equal(status.custodial, false);
  assert.equal(status.pq_hybrid, true);
  assert.equal(status.seal, 8);
  assert.equal(first.body, JSON.stringify(status), 'compact JSON');
  const withQuery = await httpRequest('GET', '/status?x=1');
  assert.equal(withQuery.body, first.body);
});

test('network and interval settings: --testnet wins, values are trimmed and clamped', async (t) => {
  const cases = [
    { args: ['--background', '--testnet'], env: { FERROVANTIS_NETWORK: 'mainnet' }, label: 'XPR testnet', every: 5 },
    { args: ['--background'], env: { FERROVANTIS_NETWORK: ' TestNet ', FERROVANTIS_INTERVAL_SECS: ' 45 ' }, label: 'XPR testnet', every: 45 },
    { args: ['--background'], env: { FERROVANTIS_NETWORK: 'prod', FERROVANTIS_INTERVAL_SECS: '30s' }, label: 'XPR mainnet', every: 20 },
    { args: ['--background'], env: { FERROVANTIS_INTERVAL_SECS: '3601' }, label: 'XPR mainnet', every: 3600 },
  ];
  for (const { args, env, label, every } of cases) {
    await t.test(`${args.join(' ')} ${JSON.stringify(env)}`, async (tt) => {
      const c = await startConsole(tt, { args, env });
      assert.ok(c.stderr.includes(`· ${label} · watching every ${every}s ·`), c.stderr);
      const status = await getJSON('/status');
      assert.equal(status.json.network, label);
    });
  }
});

// Each setting that is not taken as written gets one line before the banner, saying what is
// used instead; the program behaves as it always did.
test('settings not taken as written: one line each at start-up, saying what is used instead', async (t) => {
  const NO_SIGNER = ' — no YubiKey signer (watching still works; rotation needs it)';
  const cases = [
    {
      env: {
        FERROVANTIS_NETWORK: 'mainnett',
        FERROVANTIS_INTERVAL_SECS: '30s',
        FERROVANTIS_PIV_SLOT: 'zz',
        FERROVANTIS_RPC: 'http://rpc.example.net, rpc.example.net ,http://127.0.0.1:9/',
      },
      every: 20,
      slot: '82',
      lines: [
        'Ferrovantis: FERROVANTIS_NETWORK "mainnett" is not a network name (testnet, test or proton-test; mainnet, main or proton) — using XPR mainnet',
        'Ferrovantis: FERROVANTIS_INTERVAL_SECS "30s" is not a whole number of seconds — watching every 20s',
        'Ferrovantis: FERROVANTIS_PIV_SLOT "zz" is not a slot number in hex (such as 83 or 0x83) — using slot 82',
        'Ferrovantis: FERROVANTIS_RPC entry "http://rpc.example.net" is not used — plain http:// is used only for 127.0.0.1 and localhost (use https://); using http://127.0.0.1:9',
        'Ferrovantis: FERROVANTIS_RPC entry "rpc.example.net" is not used — it has no scheme (write https://…); using http://127.0.0.1:9',
      ],
    },
    {
      env: {
        FERROVANTIS_NETWORK: 'Proton', FERROVANTIS_INTERVAL_SECS: '0', FERROVANTIS_PIV_SLOT: '81', FERROVANTIS_RPC: 'ftp://rpc.example.net',
      },
      every: 5,
      slot: '81',
      noEndpoint: true,
      lines: [
        'Ferrovantis: FERROVANTIS_INTERVAL_SECS 0 is below the lowest interval, 5s — watching every 5s',
        `Ferrovantis: FERROVANTIS_PIV_SLOT: slot 81 is out of range (82 to 95)${NO_SIGNER}`,
        'Ferrovantis: FERROVANTIS_RPC entry "ftp://rpc.example.net" is not used — only https://, or http:// to 127.0.0.1 or localhost, is used (in lower case); no endpoint is left, so every account shows "no endpoints configured"',
      ],
    },
    {
      env: { FERROVANTIS_INTERVAL_SECS: '3601', FERROVANTIS_PIV_SLOT: '9a', FERROVANTIS_RPC: 'http://127.0.0.1:port' },
      every: 3600,
      slot: '9a',
      noEndpoint: true,
      lines: [
        'Ferrovantis: FERROVANTIS_INTERVAL_SECS 3601 is above the highest interval, 3600s — watching every 3600s',
        `Ferrovantis: FERROVANTIS_PIV_SLOT: slot 9A is reserved and will never be used by Ferrovantis${NO_SIGNER}`,
        'Ferrovantis: FERROVANTIS_RPC entry "http://127.0.0.1:port" is not used — it is not a well-formed URL; no endpoint is left, so every account shows "no endpoints configured"',
      ],
    },
    {
      env: {
        FERROVANTIS_NETWORK: ' MainNet ', FERROVANTIS_INTERVAL_SECS: ' +45 ', FERROVANTIS_PIV_SLOT: '0x83', FERROVANTIS_RPC: ' http://127.0.0.1:9/ ',
      },
      every: 45,
      slot: '83',
      lines: [],
    },
  ];
  for (const { env, every, slot, noEndpoint, lines } of cases) {
    await t.test(JSON.stringify(env), async (tt) => {
      const c = await startConsole(tt, { env });
      const told = c.stderr.split('\n').filter((line) => line.startsWith('Ferrovantis: FERROVANTIS_'));
      assert.deepEqual(told, lines);
      if (lines.length) assert.ok(c.stderr.indexOf('Ferrovantis cockpit ·') > c.stderr.indexOf(lines.at(-1)));
      assert.ok(c.stderr.includes(`· XPR mainnet · watching every ${every}s ·`), c.stderr);

      // What is used is what it always was.
      const { json: state } = await getJSON('/state');
      assert.equal(state.interval, every);
      assert.equal(state.network, 'mainnet');
      if (slot === '81' || slot === '9a') {
        assert.equal(state.signer_error, `slot ${slot.toUpperCase()} is reserved and will never be used by Ferrovantis`);
      }
      if (noEndpoint) {
        const { json } = await postForm(c.token, '/accounts/add', { account: 'alice' });
        assert.deepEqual(json, { ok: true });
        await stateWhen('the account read', (s) => s.accounts[0]?.error === 'no endpoints configured');
      }
    });
  }
});

test('without --background the console opens in the browser, and so does a second start', async (t) => {
  const c = await startConsole(t, { args: [] });
  await waitFor('the browser opener', () => c.home.standInCalls().length >= 1);
  const opener = process.platform === 'darwin' ? 'open' : 'xdg-open';
  assert.deepEqual(c.home.standInCalls(), [{ cmd: opener, args: [URL] }]);

  const second = run(c.home, []);
  const { code } = await second.exited;
  assert.equal(code, 0);
  assert.equal(second.stderr, '');
  await waitFor('the second opener', () => c.home.standInCalls().length >= 2);
  assert.deepEqual(c.home.standInCalls()[1], { cmd: opener, args: [URL] });

  const background = run(c.home, ['--background']);
  assert.equal((await background.exited).code, 0);
  assert.equal(c.home.standInCalls().length, 2, 'a background start opens nothing');
  assert.equal(background.stderr, ADDRESS_LINE, 'and says where the console is instead');
  assert.equal(background.stdout, '');

  // The first instance is not disturbed.
  assert.equal((await httpRequest('GET', '/status')).status, 200);
  assert.equal(c.child.exitCode, null);
});

test('start-up makes an existing alert log owner-only', async (t) => {
  const home = makeHome();
  t.after(() => home.remove());
  for (const dir of [home.dataDir, join(home.dataDir, 'testnet')]) {
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'alerts.log'), '1700000000 RESTORED @alice\n', { mode: 0o644 });
    chmodSync(join(dir, 'alerts.log'), 0o644);
  }
  await startConsole(t, { home, args: ['--background', '--testnet'], env: { FERROVANTIS_RPC: 'http://127.0.0.1:9/' } });
  assert.equal(statSync(join(home.dataDir, 'testnet', 'alerts.log')).mode & 0o777, 0o600);
  assert.equal(readFileSync(join(home.dataDir, 'testnet', 'alerts.log'), 'utf8'), '1700000000 RESTORED @alice\n');
  // Only the running network's log is its own.
  assert.equal(statSync(join(home.dataDir, 'alerts.log')).mode & 0o777, 0o644);
});

// Without a desktop xdg-open tries one browser after another and reports each; the operator
// should read one line that tells where the console is, and nothing of the opener's.
for (const opener of ['failing', 'missing']) {
  test(`with the browser opener ${opener}, start-up says once where the console is`,
    { skip: process.platform === 'darwin' && 'macOS always has open' }, async (t) => {
      const home = makeHome();
      t.after(() => home.remove());
      const xdgOpen = join(home.bin, 'xdg-open');
      if (opener === 'missing') {
        rmSync(xdgOpen);
      } else {
        writeFileSync(xdgOpen, '#!/bin/sh\n' +
          'echo "xdg-open: 882: www-browser: not found" >&2\n' +
          'echo "xdg-open: 882: w3m: not found" >&2\n' +
          `echo "xdg-open: no method available for opening '$1'"\n` +
          `echo "$1" >> '${join(home.root, 'opened')}'\n` +
          'exit 3\n');
        chmodSync(xdgOpen, 0o755);
      }
      const env = { PATH: home.bin, FERROVANTIS_RPC: 'http://127.0.0.1:9/' };
      const LINE = ADDRESS_LINE;
      const c = await startConsole(t, { home, args: [], env });
      await waitFor('the console line', () => c.stderr.includes(LINE));
      if (opener === 'failing') assert.equal(readFileSync(join(home.root, 'opened'), 'utf8'), `${URL}\n`);

      // A second start hands over to the running console; without an opener it says where it is.
      const second = run(home, [], env);
      assert.equal((await second.exited).code, 0);
      assert.equal(second.stderr, LINE);
      if (opener === 'failing') {
        assert.equal(readFileSync(join(home.root, 'opened'), 'utf8'), `${URL}\n${URL}\n`);
      }
      assert.equal(second.stdout, '');

      assert.equal(c.stdout, '');
      assert.equal(c.stderr.split(LINE).length - 1, 1, c.stderr);
      assert.doesNotMatch(c.stderr, /xdg-open|not found|no method/);
    });
}

test('pq-selftest prints only its line, claims no port and opens nothing', async (t) => {
  const home = makeHome();
  t.after(() => home.remove());
  const proc = run(home, ['pq-selftest']);
  const { code } = await proc.exited;
  assert.equal(code, 0);
  assert.equal(proc.stdout,
    '✓ Ferrovantis post-quantum hybrid self-test PASSED — ed25519 + ML-DSA-65 (FIPS 204), both-must-verify, fail-closed.\n');
  assert.equal(proc.stderr, '');
  assert.deepEqual(home.standInCalls(), []);
});

test('the sub-command must be the first argument', async (t) => {
  // "--background pq-selftest" is console mode.
  const c = await startConsole(t, { args: ['--background', 'pq-selftest'] });
  assert.ok(c.stderr.includes('Ferrovantis cockpit'));
  assert.ok(!c.stdout.includes('self-test'));
});

test('the binary exists', () => {
  assert.ok(BINARY);
});
