// Start-up as the operator sees it: the port claim, a second instance, the banner, the page and
// the fixed status body.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import {
  BINARY, HOLD_PORT, makeHome, run, startConsole, httpRequest, getJSON, waitFor,
} from './support/launcher.js';

const URL = 'http://127.0.0.1:8064';

async function holdPortWithoutListening(t) {
  const holder = spawn(HOLD_PORT, ['8064'], { stdio: ['pipe', 'pipe', 'inherit'] });
  // Waits for the holder to be gone, so the next test finds the port free.
  t.after(() => new Promise((resolve) => {
    if (holder.exitCode !== null || holder.signalCode !== null) return resolve();
    holder.once('exit', () => resolve());
    holder.kill('SIGKILL');
  }));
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
  t.after(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
}

test('another program on the port: the guard says so, opens nothing and exits 1', async (t) => {
  const message = 'Ferrovantis: port 127.0.0.1:8064 is held by another program — the guard is not running';
  const squatters = {
    'a page asking for a PIN': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<form>YubiKey PIN <input type="password"></form>');
    },
    'a status of another product': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ product: 'Othervantis', network: 'XPR mainnet' }));
    },
    'no reply at all': (req) => { req.socket.destroy(); },
  };
  for (const [what, answer] of Object.entries(squatters)) {
    await t.test(what, async (tt) => {
      await squatPort(tt, answer);
      for (const args of [[], ['--background']]) {
        const home = makeHome();
        tt.after(() => home.remove());
        const proc = run(home, args);
        const { code } = await proc.exited;
        assert.equal(code, 1, args.join(' '));
        assert.equal(proc.stderr, `${message}\n`);
        assert.equal(proc.stdout, '');
        // A start at login has no terminal: the desktop is told, and no browser is opened.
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
    });
  }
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
      const LINE = `Ferrovantis: the console is at ${URL} — open it in your browser\n`;
      const c = await startConsole(t, { home, args: [], env });
      await waitFor('the console line', () => c.stderr.includes(LINE));
      if (opener === 'failing') assert.equal(readFileSync(join(home.root, 'opened'), 'utf8'), `${URL}\n`);

      // A second start hands over to the running console; without an opener it says where it is.
      // (It does not wait for a failing opener, so it may end before it learns of the failure.)
      const second = run(home, [], env);
      assert.equal((await second.exited).code, 0);
      if (opener === 'missing') assert.equal(second.stderr, LINE);
      else assert.ok(['', LINE].includes(second.stderr), second.stderr);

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
