// The virtual YubiKey behind the real pcsc-lite daemon, checked with a real
// PIV client (Debian's yubico-piv-tool): what that client gets from it must
// be what it gets from a YubiKey 5.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFile, spawn } from 'node:child_process';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { startFixture, controlRequest, pcscdUnavailable } from './support/virtual-yubikey/fixture.mjs';

const FIXTURE_SCRIPT = fileURLToPath(new URL('./support/virtual-yubikey/fixture.mjs', import.meta.url));

const PIV_TOOL = '/usr/bin/yubico-piv-tool';

// Every test here needs the tests' own pcscd; where it cannot run, they skip and say why.
const skip = pcscdUnavailable();

function run(program, args, env) {
  return new Promise((resolve) => {
    execFile(program, args, { env, timeout: 60000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr, out: stdout + stderr });
    });
  });
}

function pivTool(fixture, ...args) {
  return run(PIV_TOOL, args, fixture.env);
}

function pemToPoint(pem) {
  const jwk = crypto.createPublicKey(pem).export({ format: 'jwk' });
  return Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]).toString('hex');
}

describe('one YubiKey through pcscd, seen by yubico-piv-tool', { skip }, () => {
  let fixture;
  let card;
  let work;
  before(async () => {
    fixture = await startFixture({ readers: [{ cards: [{ serial: 7654321 }] }] });
    card = fixture.cards[0];
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'vyk-tool-'));
  });
  after(async () => {
    await fixture?.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('status shows version, serial and PIN tries', async () => {
    const r = await pivTool(fixture, '-a', 'status');
    assert.equal(r.code, 0, r.out);
    assert.match(r.stdout, /^Version:\t5\.4\.3$/m);
    assert.match(r.stdout, /^Serial Number:\t7654321$/m);
    assert.match(r.stdout, /^PIN tries left:\t3$/m);
  });

  test('PIN verification: right, wrong, blocked, unblocked', async () => {
    let r = await pivTool(fixture, '-a', 'verify-pin', '-P', '123456');
    assert.equal(r.code, 0, r.out);
    assert.match(r.out, /Successfully verified PIN/);
    r = await pivTool(fixture, '-a', 'verify-pin', '-P', '000000');
    assert.notEqual(r.code, 0);
    assert.match(r.out, /2 tries left/);
    assert.equal((await card.state()).pinTries, 2);
    await pivTool(fixture, '-a', 'verify-pin', '-P', '000000');
    await pivTool(fixture, '-a', 'verify-pin', '-P', '000000');
    r = await pivTool(fixture, '-a', 'verify-pin', '-P', '123456');
    assert.notEqual(r.code, 0, 'blocked: even the right PIN fails');
    assert.match(r.out, /blocked/i);
    assert.match((await pivTool(fixture, '-a', 'status')).stdout, /^PIN tries left:\t0$/m);
    r = await pivTool(fixture, '-a', 'unblock-pin', '-P', '12345678', '-N', '123456');
    assert.equal(r.code, 0, r.out);
    assert.equal((await card.state()).pinTries, 3);
  });

  const policies = [
    ['always', 'always', 3, 2],
    ['never', 'never', 1, 1],
    ['once', 'cached', 2, 3],
  ];
  for (const [pin, touch, pinByte, touchByte] of policies) {
    test(`generate in slot 82 with PIN ${pin} and touch ${touch}, default management key`, async () => {
      await card.patch({ slots: { 82: null } });
      const r = await pivTool(fixture, '-a', 'generate', '-s', '82', '-A', 'ECCP256', `--pin-policy=${pin}`, `--touch-policy=${touch}`);
      assert.equal(r.code, 0, r.out);
      const slot = (await card.state()).slots['82'];
      assert.equal(slot.algorithm, 0x11);
      assert.equal(slot.pinPolicy, pinByte);
      assert.equal(slot.touchPolicy, touchByte);
      assert.equal(slot.origin, 1);
      assert.equal(pemToPoint(r.stdout), slot.publicKey);
    });
  }

  test('the client signs and agrees keys through the card; touch timeout fails', async () => {
    await card.patch({ slots: { 82: null } });
    const pub = path.join(work, 'pub.pem');
    let r = await pivTool(fixture, '-a', 'generate', '-s', '82', '-A', 'ECCP256', '--pin-policy=once', '--touch-policy=always', '-o', pub);
    assert.equal(r.code, 0, r.out);
    // A certificate that carries the slot key (its issuer key is unrelated).
    const caKey = path.join(work, 'ca.key');
    const cert = path.join(work, 'cert.pem');
    r = await run('openssl', ['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', caKey]);
    assert.equal(r.code, 0, r.out);
    r = await run('openssl', ['x509', '-new', '-force_pubkey', pub, '-key', caKey, '-subj', '/CN=virtual', '-days', '1', '-out', cert]);
    assert.equal(r.code, 0, r.out);
    r = await pivTool(fixture, '-a', 'import-certificate', '-s', '82', '-i', cert);
    assert.equal(r.code, 0, r.out);
    const before = (await card.state()).touches;
    r = await pivTool(fixture, '-a', 'verify-pin', '-P', '123456', '-a', 'test-signature', '-s', '82', '-i', cert);
    assert.equal(r.code, 0, r.out);
    assert.match(r.out, /Successful ECDSA verification/);
    r = await pivTool(fixture, '-a', 'verify-pin', '-P', '123456', '-a', 'test-decipher', '-s', '82', '-i', cert);
    assert.equal(r.code, 0, r.out);
    assert.match(r.out, /Successfully performed ECDH exchange/);
    assert.equal((await card.state()).touches, before + 2);
    r = await pivTool(fixture, '-a', 'test-signature', '-s', '82', '-i', cert);
    assert.notEqual(r.code, 0, 'PIN policy once: no PIN, no signature');

    // Certificates come back through GET RESPONSE chains of any piece size.
    // (The client does not chain SELECT: a real YubiKey never needs to.)
    await card.chaining(16, ['cb']);
    r = await pivTool(fixture, '-a', 'read-certificate', '-s', '82');
    assert.equal(r.code, 0, r.out);
    assert.equal(r.stdout.trim(), fs.readFileSync(cert, 'utf8').trim());
    await card.chaining(256);

    await card.touch({ mode: 'timeout' });
    r = await pivTool(fixture, '-a', 'verify-pin', '-P', '123456', '-a', 'test-signature', '-s', '82', '-i', cert);
    assert.notEqual(r.code, 0);
    await card.touch({ mode: 'given' });
  });

  test('a changed management key is needed for generation', async () => {
    const key = '5a'.repeat(24);
    await card.patch({ managementKey: { algorithm: '3des', key } });
    let r = await pivTool(fixture, '-a', 'generate', '-s', '83', '-A', 'ECCP256');
    assert.notEqual(r.code, 0);
    assert.match(r.out, /authentication/i);
    assert.equal((await card.state()).slots['83'], undefined);
    r = await pivTool(fixture, `--key=${key}`, '-a', 'generate', '-s', '83', '-A', 'ECCP256');
    assert.equal(r.code, 0, r.out);
    assert.ok((await card.state()).slots['83']);
  });

  test('removal and reinsertion; the card forgets the session', async () => {
    await card.remove();
    await fixture.waitForCards(0);
    assert.notEqual((await pivTool(fixture, '-a', 'status')).code, 0);
    await card.insert();
    await fixture.waitForCards(1);
    assert.equal((await pivTool(fixture, '-a', 'status')).code, 0);
  });
});

describe('raw PC/SC exchanges with the card', { skip }, () => {
  const SELECT = '00a4040005a000000308';
  let fixture;
  let card;
  before(async () => {
    fixture = await startFixture({});
    card = fixture.cards[0];
  });
  after(() => fixture?.stop());

  test('T=1; a card reset forgets the verified PIN, leaving the card keeps it', async () => {
    const r = await fixture.transmit('Yubico', [SELECT, '00200080', `0020008008${Buffer.from('123456').toString('hex')}ffff`, '00200080', 'leave', '00200080', 'reset', SELECT, '00200080']);
    assert.equal(r.protocol, 2);
    assert.deepEqual(r.results.slice(1), ['63c3', '9000', '9000', 'leave', '9000', 'reset', r.results[0], '63c3']);
  });

  test('small pieces and GET RESPONSE through pcscd', async () => {
    await card.chaining(8);
    const r = await fixture.transmit('Yubico', [SELECT, '00c0000008', '00c0000003', '00f7009b00', '00c0000002']);
    await card.chaining(256);
    assert.deepEqual(r.results, [
      '61114f06000010006108',
      '0100790 74f05a0006103'.replace(/ /g, ''),
      '0003089000',
      '01010302020001056102',
      '01019000',
    ]);
  });

  test('an injected one-byte answer and a dropped connection', async () => {
    await card.fault({ ins: 'fd', reply: '90' });
    await card.fault({ ins: 'f7', drop: true });
    const r = await fixture.transmit('Yubico', [SELECT, '00fd000000', '00f7009b00', '00fd000000']);
    assert.equal(r.results[1], '90');
    // vpcd turns the lost connection into an empty answer, then refuses: not transacted while
    // pcscd has yet to notice the card is gone, removed card once it has (a busy machine decides
    // which comes first).
    assert.equal(r.results[2], '');
    assert.ok(['0x80100016', '0x80100069'].includes(r.results[3]?.error), JSON.stringify(r.results[3]));
    await fixture.waitForCards(0);
    await card.insert();
    await fixture.waitForCards(1);
  });
});

describe('reader configurations', { skip }, () => {
  test('two YubiKeys and a reader of another make', async () => {
    const fixture = await startFixture({
      readers: [{ cards: [{ serial: 1111 }, { serial: 2222 }] }, { name: 'Generic Smart Card Reader', cards: [null] }],
    });
    try {
      assert.deepEqual([...fixture.readers].sort(), [
        'Generic Smart Card Reader 00 00',
        'Yubico YubiKey OTP+FIDO+CCID 00 00',
        'Yubico YubiKey OTP+FIDO+CCID 00 01',
      ]);
      assert.deepEqual(fixture.cards.map((c) => c.reader), ['Yubico YubiKey OTP+FIDO+CCID 00 00', 'Yubico YubiKey OTP+FIDO+CCID 00 01']);
      const r = await pivTool(fixture, '-a', 'list-readers');
      assert.equal(r.code, 0, r.out);
      assert.equal(r.stdout.trim().split('\n').length, 3);
      for (const [reader, serial] of [['00 00', 1111], ['00 01', 2222]]) {
        const s = await pivTool(fixture, '-r', `CCID ${reader}`, '-a', 'status');
        assert.match(s.stdout, new RegExp(`^Serial Number:\\t${serial}$`, 'm'));
      }
      assert.notEqual((await pivTool(fixture, '-r', 'Generic', '-a', 'status')).code, 0, 'no card there');
    } finally {
      await fixture.stop();
    }
  });

  test('no reader at all', async () => {
    const fixture = await startFixture({ readers: [] });
    try {
      assert.deepEqual(fixture.readers, []);
      const r = await pivTool(fixture, '-a', 'list-readers');
      assert.notEqual(r.code, 0);
    } finally {
      await fixture.stop();
    }
  });

  test('pcscd keeps its files in a /run of its own and never meets the system\'s /run/pcscd', async () => {
    const system = () => {
      try {
        return fs.readdirSync('/run/pcscd').map((n) => {
          const st = fs.lstatSync(path.join('/run/pcscd', n));
          return [n, st.ino, st.mtimeMs];
        });
      } catch (e) {
        return e.code;
      }
    };
    const before = system();
    const fixture = await startFixture({ readers: [] });
    try {
      const pidFile = fs.readFileSync(path.join(fixture.dir, 'run', 'pcscd', 'pcscd.pid'), 'utf8');
      assert.equal(pidFile.replace(/\0/g, '').trim(), String(fixture.describe().pcscdPid));
      assert.deepEqual(system(), before);
    } finally {
      await fixture.stop();
    }
    assert.deepEqual(system(), before, 'nothing made or removed there when it stops');
  });

  test('stop leaves no socket and no process', async () => {
    const fixture = await startFixture({});
    const { socket, pcscdPid, cards } = fixture.describe();
    await fixture.stop();
    assert.equal(fs.existsSync(socket), false);
    for (const pid of [pcscdPid, ...cards.map((c) => c.pid)]) {
      assert.throws(() => process.kill(pid, 0), /ESRCH/);
    }
  });

  test('the command-line fixture, as other test programs start it', async () => {
    const child = spawn(process.execPath, [FIXTURE_SCRIPT, 'start', '--config-json', JSON.stringify({ readers: [{ cards: [{ serial: 4242 }] }] })], {
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    try {
      const line = await new Promise((resolve, reject) => {
        const rl = readline.createInterface({ input: child.stdout });
        rl.once('line', resolve);
        rl.once('close', () => reject(new Error('fixture exited without a line')));
      });
      const info = JSON.parse(line);
      assert.equal(info.env.PCSCLITE_CSOCK_NAME, info.socket);
      assert.deepEqual(info.readers, ['Yubico YubiKey OTP+FIDO+CCID 00 00']);
      assert.equal((await controlRequest(info.cards[0].control, 'GET', '/state')).serial, 4242);
      const r = await run(PIV_TOOL, ['-a', 'status'], { ...process.env, PCSCLITE_CSOCK_NAME: info.socket });
      assert.match(r.stdout, /^Serial Number:\t4242$/m);
      child.stdin.end();
      assert.equal(await exited, 0);
      assert.equal(fs.existsSync(info.socket), false);
      assert.equal(fs.existsSync(info.dir), false);
      for (const pid of [info.pcscdPid, info.cards[0].pid]) assert.throws(() => process.kill(pid, 0), /ESRCH/);
    } finally {
      child.kill('SIGTERM');
    }
  });
});

