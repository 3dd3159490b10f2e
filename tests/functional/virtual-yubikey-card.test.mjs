// The virtual YubiKey's PIV application on its own, without pcscd: what it
// answers must be what a YubiKey 5 answers, or the driver's tests prove nothing.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { PivCard, DEFAULT_MANAGEMENT_KEY, makeSlotKey } from './support/virtual-yubikey/piv-card.mjs';
import { parseTlv, findTag } from './support/virtual-yubikey/tlv.mjs';
import { mgmtBlock, isHighS, MGMT_ALGORITHMS, fixedWidthScalar } from './support/virtual-yubikey/piv-crypto.mjs';

const SELECT = '00a4040005a000000308';

async function send(card, hex) {
  const { reply } = await card.process(Buffer.from(hex.replace(/\s+/g, ''), 'hex'));
  return { data: reply.subarray(0, -2), sw: reply.subarray(-2).toString('hex') };
}

async function selected(preset = {}) {
  const card = new PivCard(preset);
  assert.equal((await send(card, SELECT)).sw, '9000');
  return card;
}

function pinBlock(pin) {
  return Buffer.concat([Buffer.from(pin), Buffer.alloc(8 - pin.length, 0xff)]).toString('hex');
}

function inner(data, tag) {
  const outer = findTag(parseTlv(data), 0x7c);
  return findTag(parseTlv(outer.value), tag).value;
}

// Mutual authentication the way a PIV client does it; returns the final SW.
async function authenticate(card, algorithm, key) {
  const { blockLength } = MGMT_ALGORITHMS[algorithm];
  const p1 = algorithm.toString(16).padStart(2, '0');
  const first = await send(card, `0087${p1}9b047c028000`);
  if (first.sw !== '9000') return first.sw;
  const witness = mgmtBlock(algorithm, key, inner(first.data, 0x80), false);
  const challenge = crypto.randomBytes(blockLength);
  const n = blockLength.toString(16).padStart(2, '0');
  const body = `80${n}${witness.toString('hex')}81${n}${challenge.toString('hex')}`;
  const second = await send(card, `0087${p1}9b${(body.length / 2 + 2).toString(16).padStart(2, '0')}7c${(body.length / 2).toString(16).padStart(2, '0')}${body}`);
  if (second.sw !== '9000') return second.sw;
  assert.deepEqual(inner(second.data, 0x82), mgmtBlock(algorithm, key, challenge, true), 'card proves the key');
  return second.sw;
}

function generateCommand(slot, pin, touch) {
  return `004700${slot}0bac09800111aa01${pin}ab01${touch}00`;
}

function signCommand(slot, digest) {
  return `008711${slot}267c2482008120${digest.toString('hex')}00`;
}

function publicKeyObject(point) {
  return crypto.createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: point.subarray(1, 33).toString('base64url'), y: point.subarray(33).toString('base64url') },
    format: 'jwk',
  });
}

describe('selection and identity', () => {
  test('answers SELECT with the application property template and refuses other applications', async () => {
    const card = new PivCard();
    assert.equal((await send(card, '00fd000000')).sw, '6d00', 'nothing before SELECT');
    const sel = await send(card, SELECT);
    assert.equal(sel.sw, '9000');
    assert.equal(sel.data.toString('hex'), '61114f0600001000010079074f05a000000308');
    assert.equal((await send(card, '00a4040007a0000005272001')).sw, '6a82');
    assert.equal((await send(card, '00fd000000')).data.toString('hex'), '050403');
    assert.equal((await send(card, '00f8000000')).data.readUInt32BE(0), 12345678);
    assert.equal((await send(card, '00e0000000')).sw, '6d00');
    assert.equal((await send(card, '80fd000000')).sw, '6e00');
  });
});

describe('metadata', () => {
  test('slot, management key and PIN metadata', async () => {
    const card = await selected({ slots: { 82: { pinPolicy: 'always', touchPolicy: 'cached' } } });
    const slot = await send(card, '00f7008200');
    assert.equal(slot.sw, '9000');
    const items = parseTlv(slot.data);
    assert.deepEqual(items.map((i) => i.tag), [0x01, 0x02, 0x03, 0x04]);
    assert.equal(findTag(items, 0x01).value.toString('hex'), '11');
    assert.equal(findTag(items, 0x02).value.toString('hex'), '0303');
    assert.equal(findTag(items, 0x03).value.toString('hex'), '01');
    const point = findTag(parseTlv(findTag(items, 0x04).value), 0x86).value;
    assert.equal(point.length, 65);
    assert.equal(point.toString('hex'), card.describe().slots['82'].publicKey);

    assert.equal((await send(card, '00f7008300')).sw, '6a88', 'empty slot');
    assert.equal((await send(card, '00f7009b00')).data.toString('hex'), '010103020200010501 01'.replace(/ /g, ''));
    assert.equal((await send(card, '00f7008000')).data.toString('hex'), '0101ff050101' + '06020303');
  });

  test('management key metadata follows algorithm and default value', async () => {
    const cases = [
      [{ algorithm: 'aes192' }, '01010a020200010501' + '01'],
      [{ algorithm: 'aes256', key: '11'.repeat(32) }, '01010c020200010501' + '00'],
      [{ algorithm: 'aes256', key: '11'.repeat(32), reportDefault: true }, '01010c020200010501' + '01'],
      [{ algorithm: '3des', key: '22'.repeat(24) }, '010103020200010501' + '00'],
    ];
    for (const [managementKey, want] of cases) {
      const card = await selected({ managementKey });
      assert.equal((await send(card, '00f7009b00')).data.toString('hex'), want, JSON.stringify(managementKey));
    }
  });

  test('an RSA slot reports its algorithm and modulus', async () => {
    const card = await selected({ slots: { 85: { algorithm: 'rsa2048' } } });
    const reply = await send(card, '00f7008500');
    assert.equal(reply.sw.slice(0, 2), '61', 'longer than one answer');
    const rest = await send(card, `00c00000${reply.sw.slice(2)}`);
    assert.equal(rest.sw, '9000');
    const items = parseTlv(Buffer.concat([reply.data, rest.data]));
    assert.equal(findTag(items, 0x01).value.toString('hex'), '07');
    const pub = parseTlv(findTag(items, 0x04).value);
    assert.equal(findTag(pub, 0x81).value.length, 256);
    assert.equal(findTag(pub, 0x82).value.toString('hex'), '010001');
  });

  test('firmware before 5.3 has no GET METADATA', async () => {
    const card = await selected({ version: '5.2.7' });
    assert.equal((await send(card, '00f7009b00')).sw, '6d00');
  });
});

describe('PIN', () => {
  test('status query, wrong and right PIN, reset forgets verification', async () => {
    const card = await selected({ pin: '654321' });
    assert.equal((await send(card, '0020008000')).sw, '63c3');
    assert.equal((await send(card, '00200080')).sw, '63c3', 'four-byte form');
    assert.equal((await send(card, `0020008008${pinBlock('123456')}`)).sw, '63c2');
    assert.equal((await send(card, `0020008008${pinBlock('654321')}`)).sw, '9000');
    assert.equal((await send(card, '00200080')).sw, '9000');
    assert.equal(card.describe().pinTries, 3, 'right PIN restores the counter');
    card.reset();
    await send(card, SELECT);
    assert.equal((await send(card, '00200080')).sw, '63c3');
    assert.equal((await send(card, `0020008007${Buffer.from('654321').toString('hex')}ff`)).sw, '6a80', 'not padded to 8');
  });

  test('blocks at zero tries, even for the right PIN', async () => {
    const card = await selected();
    const seen = [];
    for (let i = 0; i < 4; i++) seen.push((await send(card, `0020008008${pinBlock('000000')}`)).sw);
    assert.deepEqual(seen, ['63c2', '63c1', '63c0', '6983']);
    assert.equal((await send(card, '00200080')).sw, '6983');
    assert.equal((await send(card, `0020008008${pinBlock('123456')}`)).sw, '6983');
    // The PUK unblocks it.
    assert.equal((await send(card, `002c008010${pinBlock('12345678')}${pinBlock('111111')}`)).sw, '9000');
    assert.equal((await send(card, `0020008008${pinBlock('111111')}`)).sw, '9000');
  });
});

describe('management key and key generation', () => {
  const cases = [
    ['3DES factory default', { algorithm: '3des' }, 0x03, DEFAULT_MANAGEMENT_KEY],
    ['AES-192 factory default', { algorithm: 'aes192' }, 0x0a, DEFAULT_MANAGEMENT_KEY],
    ['AES-128 changed', { algorithm: 'aes128', key: '0f'.repeat(16) }, 0x08, Buffer.alloc(16, 0x0f)],
    ['AES-256 changed', { algorithm: 'aes256', key: 'a5'.repeat(32) }, 0x0c, Buffer.alloc(32, 0xa5)],
    ['3DES changed', { algorithm: '3des', key: '5a'.repeat(24) }, 0x03, Buffer.alloc(24, 0x5a)],
  ];
  for (const [name, managementKey, algorithm, key] of cases) {
    test(`mutual authentication, then generation: ${name}`, async () => {
      const card = await selected({ managementKey });
      assert.equal((await send(card, generateCommand('82', '03', '02'))).sw, '6982', 'generation needs the key');
      assert.equal(await authenticate(card, algorithm, key), '9000');
      const gen = await send(card, generateCommand('82', '03', '02'));
      assert.equal(gen.sw, '9000');
      assert.equal(gen.data.subarray(0, 6).toString('hex'), '7f4943864104');
      assert.equal(gen.data.length, 70);
      const meta = parseTlv((await send(card, '00f7008200')).data);
      assert.equal(findTag(meta, 0x02).value.toString('hex'), '0302');
      assert.equal(findTag(meta, 0x03).value.toString('hex'), '01');
      assert.deepEqual(findTag(parseTlv(findTag(meta, 0x04).value), 0x86).value, gen.data.subarray(5));
    });
  }

  test('wrong key, wrong algorithm byte, reset', async () => {
    const card = await selected();
    assert.equal(await authenticate(card, 0x03, Buffer.alloc(24, 0x01)), '6982');
    assert.equal((await send(card, '00870a9b047c028000')).sw, '6a86', 'AES id for a 3DES key');
    assert.equal(await authenticate(card, 0x03, DEFAULT_MANAGEMENT_KEY), '9000');
    card.reset();
    await send(card, SELECT);
    assert.equal((await send(card, generateCommand('82', '01', '01'))).sw, '6982', 'reset forgets the authentication');
  });

  test('single authentication with the card challenge', async () => {
    const card = await selected();
    const first = await send(card, '0087039b047c028100');
    const challenge = inner(first.data, 0x81);
    const answer = mgmtBlock(0x03, DEFAULT_MANAGEMENT_KEY, challenge, true);
    assert.equal((await send(card, `0087039b0c7c0a8208${answer.toString('hex')}`)).sw, '9000');
    assert.equal((await send(card, generateCommand('83', '01', '01'))).sw, '9000');
  });

  test('default policies resolve to the slot defaults; bad policy bytes are refused', async () => {
    const card = await selected();
    await authenticate(card, 0x03, DEFAULT_MANAGEMENT_KEY);
    assert.equal((await send(card, '00470084 05 ac 03 800111'.replace(/ /g, ''))).sw, '9000');
    assert.equal(findTag(parseTlv((await send(card, '00f7008400')).data), 0x02).value.toString('hex'), '0201');
    assert.equal((await send(card, generateCommand('84', '04', '01'))).sw, '6a80');
    assert.equal((await send(card, generateCommand('9b', '01', '01'))).sw, '6a86');
  });
});

describe('signing and key agreement', () => {
  test('signatures verify under the slot key, and both S halves occur', async () => {
    const card = await selected({ slots: { 82: { pinPolicy: 'never' } } });
    const key = publicKeyObject(Buffer.from(card.describe().slots['82'].publicKey, 'hex'));
    let high = 0;
    for (let i = 0; i < 64; i++) {
      const message = crypto.randomBytes(40);
      const digest = crypto.createHash('sha256').update(message).digest();
      const reply = await send(card, signCommand('82', digest));
      assert.equal(reply.sw, '9000');
      const der = inner(reply.data, 0x82);
      assert.ok(crypto.verify('sha256', message, key, der));
      if (isHighS(der)) high++;
    }
    assert.ok(high > 0 && high < 64, `high-S count ${high} of 64`);
    for (const form of ['low', 'high']) {
      card.test.signatureS = form;
      const digest = crypto.randomBytes(32);
      const der = inner((await send(card, signCommand('82', digest))).data, 0x82);
      assert.equal(isHighS(der), form === 'high');
    }
  });

  test('PIN policies: once, always, never', async () => {
    const card = await selected({ slots: { 82: { pinPolicy: 'once' }, 83: { pinPolicy: 'always' }, 84: { pinPolicy: 'never' } } });
    const digest = crypto.randomBytes(32);
    assert.equal((await send(card, signCommand('82', digest))).sw, '6982');
    assert.equal((await send(card, signCommand('84', digest))).sw, '9000');
    await send(card, `0020008008${pinBlock('123456')}`);
    assert.equal((await send(card, signCommand('82', digest))).sw, '9000');
    assert.equal((await send(card, signCommand('82', digest))).sw, '9000');
    assert.equal((await send(card, signCommand('83', digest))).sw, '9000');
    assert.equal((await send(card, signCommand('83', digest))).sw, '6982', 'always: a new VERIFY for each use');
    assert.equal((await send(card, '00200080')).sw, '9000', 'the PIN itself stays verified');
  });

  test('touch: given, timed out with the device status word or another, awaited', async () => {
    const card = await selected({ slots: { 82: { pinPolicy: 'never', touchPolicy: 'always' }, 83: { pinPolicy: 'never', touchPolicy: 'cached' } } });
    const digest = crypto.randomBytes(32);
    assert.equal((await send(card, signCommand('82', digest))).sw, '9000');
    card.test.touch = 'timeout';
    assert.equal((await send(card, signCommand('82', digest))).sw, '6982');
    card.test.touchTimeoutSw = 0x6985;
    assert.equal((await send(card, signCommand('82', digest))).sw, '6985');
    card.test.touch = 'wait';
    const pending = send(card, signCommand('82', digest));
    await new Promise((r) => setImmediate(r));
    assert.equal(card.describe().waitingForTouch, true);
    card.pressTouch('given');
    assert.equal((await pending).sw, '9000');
    card.test.touchWaitMs = 20;
    assert.equal((await send(card, signCommand('82', digest))).sw, '6985', 'nobody touched: the device gives up');
    // Cached: one touch serves the next uses.
    card.test.touch = 'given';
    assert.equal((await send(card, signCommand('83', digest))).sw, '9000');
    card.test.touch = 'timeout';
    assert.equal((await send(card, signCommand('83', digest))).sw, '9000');
  });

  test('ECDH equals software ECDH; a point off the curve is refused', async () => {
    const card = await selected({ slots: { 82: { pinPolicy: 'never' } } });
    const peer = crypto.createECDH('prime256v1');
    peer.generateKeys();
    const reply = await send(card, `00871182477c458200854104${peer.getPublicKey().subarray(1).toString('hex')}00`);
    assert.equal(reply.sw, '9000');
    const secret = inner(reply.data, 0x82);
    assert.deepEqual(secret, peer.computeSecret(Buffer.from(card.describe().slots['82'].publicKey, 'hex')));
    const bad = Buffer.alloc(65, 0x01);
    bad[0] = 0x04;
    assert.equal((await send(card, `00871182477c458200854104${bad.subarray(1).toString('hex')}00`)).sw, '6a80');
  });

  test('empty slot and wrong algorithm byte', async () => {
    const card = await selected({ slots: { 85: { algorithm: 'rsa2048', pinPolicy: 'never' } } });
    const digest = crypto.randomBytes(32);
    assert.equal((await send(card, signCommand('82', digest))).sw, '6a88');
    assert.equal((await send(card, signCommand('85', digest))).sw, '6a80');
  });
});

describe('response chaining and faults', () => {
  test('long answers in small pieces through GET RESPONSE', async () => {
    const card = await selected({ slots: { 82: {} } });
    const whole = (await send(card, '00f7008200')).data;
    card.test.chainPiece = 16;
    let reply = await send(card, '00f7008200');
    const parts = [reply.data];
    const les = [];
    while (reply.sw.startsWith('61')) {
      les.push(reply.sw.slice(2));
      reply = await send(card, `00c00000${reply.sw.slice(2)}`);
      parts.push(reply.data);
    }
    assert.equal(reply.sw, '9000');
    assert.deepEqual(Buffer.concat(parts), whole);
    assert.equal(parts[0].length, 16);
    assert.equal(les[0], '10');
    assert.equal((await send(card, '00c0000010')).sw, '6985', 'nothing left to fetch');
  });

  test('a 61 00 when 256 bytes or more remain', async () => {
    const card = await selected({ slots: { 85: { algorithm: 'rsa4096' } } });
    card.test.chainPiece = 256;
    const reply = await send(card, '00f7008500');
    assert.equal(reply.data.length, 256);
    assert.equal(reply.sw, '6100');
  });

  test('injected status words, one-byte answers, skips, counts and execution', async () => {
    const card = await selected();
    card.setFault({ ins: 'f7', sw: '6a84' });
    assert.equal((await send(card, '00f7009b00')).sw, '6a84');
    assert.equal((await send(card, '00f7009b00')).sw, '9000', 'once by default');
    card.setFault({ ins: '20', reply: '90' });
    const { reply } = await card.process(Buffer.from('00200080', 'hex'));
    assert.equal(reply.toString('hex'), '90');
    card.setFault({ ins: 'f7', p2: '82', sw: '6982', skip: 1, times: 0 });
    assert.equal((await send(card, '00f7008200')).sw, '6a88', 'first one passes');
    assert.equal((await send(card, '00f7008200')).sw, '6982');
    assert.equal((await send(card, '00f7008200')).sw, '6982', 'times 0: until cleared');
    assert.equal((await send(card, '00f7009b00')).sw, '9000', 'other P2 untouched');
    card.test.faults.length = 0;
    card.setFault({ ins: '20', sw: '6f00', execute: true });
    assert.equal((await send(card, `0020008008${pinBlock('000000')}`)).sw, '6f00');
    assert.equal(card.describe().pinTries, 2, 'the command ran');
    card.setFault({ ins: '87', drop: true });
    assert.deepEqual(await card.process(Buffer.from(signCommand('82', Buffer.alloc(32)), 'hex')), { drop: true });
  });

  // vpcd waits for every answer without a time-out: a command the card fails on must still be
  // answered, or the program under test hangs inside pcscd.
  test('a fault of the card itself still answers, with 6F00, and is logged', async () => {
    const card = await selected();
    card.getVersion = () => {
      throw new Error('broken on purpose');
    };
    assert.equal((await send(card, '00fd000000')).sw, '6f00');
    assert.deepEqual(card.log.at(-1), { command: '00fd000000', error: 'broken on purpose', response: '6f00' });
    assert.equal((await send(card, '00f8000000')).sw, '9000', 'the next command is served');
  });
});

describe('generated keys', () => {
  // About one scalar in 256 starts with a zero byte, which Node's ECDH leaves out.
  test('a generated private key keeps its full width', () => {
    assert.deepEqual(fixedWidthScalar(Buffer.from('0102', 'hex'), 4), Buffer.from('00000102', 'hex'));
    for (let i = 0; i < 2000; i++) {
      const key = makeSlotKey({}, 0x82);
      assert.equal(key.privateKey.length, 32);
    }
    for (let i = 0; i < 200; i++) assert.equal(makeSlotKey({ algorithm: 'eccp384' }, 0x82).privateKey.length, 48);
  });
});
