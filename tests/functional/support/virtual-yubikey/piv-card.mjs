// The PIV application of a YubiKey 5, as far as tests need it: one object per
// card, fed with command APDUs, answering response APDUs. No I/O here: the
// vpcd link and the control channel live in their own modules.
import crypto from 'node:crypto';
import { tlv, parseTlv, findTag } from './tlv.mjs';
import {
  MGMT_ALGORITHMS,
  mgmtBlock,
  ecdsaSignDigest,
  fixedWidthScalar,
  generateP256,
  p256PublicFromPrivate,
  p256SharedSecret,
  isValidPrivateScalar,
  generateRsa,
  rsaPublicParts,
  rsaRaw,
} from './piv-crypto.mjs';

export const PIV_AID = Buffer.from('a000000308', 'hex');
// ATR of a YubiKey 5 (T=1, historical bytes "YubiKey@").
export const YUBIKEY_ATR = Buffer.from('3bfd1300008131fe158073c021c057597562694b657940', 'hex');
export const DEFAULT_MANAGEMENT_KEY = Buffer.from('010203040506070801020304050607080102030405060708', 'hex');
const DEFAULT_PIN = '123456';
const DEFAULT_PUK = '12345678';
// Application property template answered to SELECT.
const SELECT_REPLY = Buffer.from('61114f0600001000010079074f05a000000308', 'hex');
const DISCOVERY_OBJECT = Buffer.from('4f0ba0000003080000100001005f2f024000', 'hex');
const TOUCH_CACHE_MS = 15000;
// A YubiKey gives up waiting for a touch after about 15 seconds.
const TOUCH_WAIT_MS = 15000;

export const SW = {
  OK: 0x9000,
  WRONG_LENGTH: 0x6700,
  SECURITY: 0x6982,
  BLOCKED: 0x6983,
  CONDITIONS: 0x6985,
  WRONG_DATA: 0x6a80,
  FILE_NOT_FOUND: 0x6a82,
  WRONG_P1P2: 0x6a86,
  REF_NOT_FOUND: 0x6a88,
  INS_NOT_SUPPORTED: 0x6d00,
  CLA_NOT_SUPPORTED: 0x6e00,
  NO_PRECISE_DIAGNOSIS: 0x6f00,
};

export const ALGORITHM_IDS = {
  '3des': 0x03, tdes: 0x03, aes128: 0x08, aes192: 0x0a, aes256: 0x0c,
  rsa1024: 0x06, rsa2048: 0x07, rsa3072: 0x05, rsa4096: 0x16,
  eccp256: 0x11, p256: 0x11, eccp384: 0x14, p384: 0x14,
};
const RSA_BITS = { 0x06: 1024, 0x07: 2048, 0x05: 3072, 0x16: 4096 };
const PIN_POLICIES = { default: 0, never: 1, once: 2, always: 3 };
const TOUCH_POLICIES = { default: 0, never: 1, always: 2, cached: 3 };
const ORIGINS = { generated: 1, imported: 2 };
const KEY_SLOTS = new Set([0x9a, 0x9c, 0x9d, 0x9e, ...Array.from({ length: 20 }, (_, i) => 0x82 + i)]);

function byteOption(value, names, what) {
  if (value === undefined || value === null) return undefined;
  if (typeof value === 'number') return value;
  const s = String(value).toLowerCase();
  if (s in names) return names[s];
  if (/^(0x)?[0-9a-f]{1,2}$/.test(s)) return parseInt(s.replace(/^0x/, ''), 16);
  throw new Error(`unknown ${what}: ${value}`);
}

export function slotNumber(slot) {
  const n = typeof slot === 'number' ? slot : parseInt(String(slot).replace(/^0x/i, ''), 16);
  if (!Number.isInteger(n) || n < 0 || n > 0xff) throw new Error(`bad slot: ${slot}`);
  return n;
}

function padPin(text) {
  const b = Buffer.from(text, 'utf8');
  return Buffer.concat([b, Buffer.alloc(8 - b.length, 0xff)]);
}

// A PIN or PUK as the card stores it: 6 to 8 bytes, then FF padding.
function validPinBlock(block) {
  if (block.length !== 8) return false;
  let end = block.indexOf(0xff);
  if (end < 0) end = 8;
  if (end < 6) return false;
  for (let i = end; i < 8; i++) if (block[i] !== 0xff) return false;
  return true;
}

function swBuffer(sw, data = Buffer.alloc(0)) {
  return Buffer.concat([data, Buffer.from([sw >> 8, sw & 0xff])]);
}

// Slot description from a preset or a control request into the card's form.
export function makeSlotKey(spec, slot) {
  const algorithm = byteOption(spec.algorithm ?? 'eccp256', ALGORITHM_IDS, 'algorithm');
  const key = {
    algorithm,
    pinPolicy: resolvePinPolicy(byteOption(spec.pinPolicy ?? 'once', PIN_POLICIES, 'PIN policy'), slot),
    touchPolicy: resolveTouchPolicy(byteOption(spec.touchPolicy ?? 'never', TOUCH_POLICIES, 'touch policy')),
    origin: byteOption(spec.origin ?? 'generated', ORIGINS, 'origin'),
  };
  if (algorithm === 0x11) {
    key.privateKey = spec.privateKey ? Buffer.from(spec.privateKey, 'hex') : generateP256().privateKey;
    if (!isValidPrivateScalar(key.privateKey)) throw new Error(`slot ${slot.toString(16)}: bad P-256 private key`);
    key.publicKey = p256PublicFromPrivate(key.privateKey);
  } else if (RSA_BITS[algorithm]) {
    key.pkcs8 = spec.pkcs8 ? Buffer.from(spec.pkcs8, 'base64') : generateRsa(RSA_BITS[algorithm]);
  } else if (algorithm === 0x14) {
    const ecdh = crypto.createECDH('secp384r1');
    ecdh.generateKeys();
    key.privateKey = fixedWidthScalar(ecdh.getPrivateKey(), 48);
    key.publicKey = ecdh.getPublicKey();
  } else {
    throw new Error(`slot ${slot.toString(16)}: unsupported algorithm ${algorithm}`);
  }
  return key;
}

// The card keeps the policy a key was made with; "default" means the slot's.
function resolvePinPolicy(p, slot) {
  if (p !== 0) return p;
  return slot === 0x9c ? 3 : slot === 0x9e ? 1 : 2;
}
function resolveTouchPolicy(t) {
  return t === 0 ? 1 : t;
}

function freshSession() {
  return {
    selected: false,
    pinVerified: false,
    // A PIN-always key needs a VERIFY since its last use.
    pinFresh: false,
    mgmAuthenticated: false,
    mgmWitness: null,
    mgmChallenge: null,
    pending: null,
    chain: null,
  };
}

export class PivCard {
  constructor(preset = {}) {
    this.state = PivCard.stateFromPreset(preset);
    this.session = freshSession();
    this.touchCachedUntil = new Map();
    this.test = {
      touch: preset.touch ?? 'given',
      touchTimeoutSw: preset.touchTimeoutSw !== undefined ? parseInt(String(preset.touchTimeoutSw), 16) : SW.SECURITY,
      touchWaitMs: preset.touchWaitMs ?? TOUCH_WAIT_MS,
      chainPiece: preset.chainPiece ?? 256,
      // INS bytes whose answers use chainPiece; null: every command's.
      chainIns: null,
      signatureS: preset.signatureS ?? 'random',
      faults: [],
    };
    this.touchWaiter = null;
    this.touches = 0;
    this.log = [];
  }

  static stateFromPreset(p) {
    const mk = p.managementKey ?? {};
    const mgmAlgorithm = byteOption(mk.algorithm ?? '3des', ALGORITHM_IDS, 'management key algorithm');
    if (!MGMT_ALGORITHMS[mgmAlgorithm]) throw new Error(`bad management key algorithm ${mk.algorithm}`);
    const mgmKey = mk.key ? Buffer.from(mk.key, 'hex') : DEFAULT_MANAGEMENT_KEY;
    if (mgmKey.length !== MGMT_ALGORITHMS[mgmAlgorithm].keyLength) throw new Error('management key length does not fit its algorithm');
    const state = {
      version: (p.version ?? '5.4.3').split('.').map(Number),
      serial: p.serial ?? 12345678,
      pin: padPin(p.pin ?? DEFAULT_PIN),
      puk: padPin(p.puk ?? DEFAULT_PUK),
      pinRetries: p.pinRetries ?? 3,
      pinTries: p.pinTries ?? p.pinRetries ?? 3,
      pukRetries: p.pukRetries ?? 3,
      pukTries: p.pukTries ?? p.pukRetries ?? 3,
      mgmAlgorithm,
      mgmKey,
      // null: report by comparing with the factory value; true/false forces it.
      mgmReportDefault: mk.reportDefault ?? null,
      slots: new Map(),
      objects: new Map(),
    };
    if (!validPinBlock(state.pin) || !validPinBlock(state.puk)) throw new Error('PIN and PUK must be 6-8 bytes');
    for (const [slot, spec] of Object.entries(p.slots ?? {})) {
      const n = slotNumber(slot);
      state.slots.set(n, makeSlotKey(spec, n));
    }
    return state;
  }

  atr() {
    return YUBIKEY_ATR;
  }

  // Power off, power on and reset all end the PIV session.
  reset() {
    this.session = freshSession();
    this.touchCachedUntil.clear();
    if (this.touchWaiter) this.touchWaiter('timeout');
  }

  // Test hooks.
  setFault(f) {
    const fault = {
      ins: f.ins === undefined || f.ins === 'any' ? null : byteOption(f.ins, {}, 'INS'),
      p2: f.p2 === undefined ? null : byteOption(f.p2, {}, 'P2'),
      sw: f.sw !== undefined ? parseInt(String(f.sw), 16) : null,
      reply: f.reply !== undefined ? Buffer.from(f.reply, 'hex') : null,
      data: f.data !== undefined ? Buffer.from(f.data, 'hex') : null,
      drop: !!f.drop,
      execute: !!f.execute,
      skip: f.skip ?? 0,
      times: f.times ?? 1,
    };
    if (fault.sw === null && fault.reply === null && !fault.drop) throw new Error('fault needs sw, reply or drop');
    this.test.faults.push(fault);
  }

  pressTouch(result) {
    if (!this.touchWaiter) return false;
    this.touchWaiter(result === 'timeout' ? 'timeout' : 'given');
    return true;
  }

  describe() {
    const slots = {};
    for (const [n, k] of this.state.slots) {
      const entry = {
        algorithm: k.algorithm,
        pinPolicy: k.pinPolicy,
        touchPolicy: k.touchPolicy,
        origin: k.origin,
      };
      if (k.publicKey) entry.publicKey = k.publicKey.toString('hex');
      else entry.publicKey = rsaPublicParts(k.pkcs8).modulus.toString('hex');
      slots[n.toString(16)] = entry;
    }
    return {
      version: this.state.version.join('.'),
      serial: this.state.serial,
      pinTries: this.state.pinTries,
      pinRetries: this.state.pinRetries,
      pukTries: this.state.pukTries,
      pinVerified: this.session.pinVerified,
      managementKey: {
        algorithm: this.state.mgmAlgorithm,
        key: this.state.mgmKey.toString('hex'),
        isDefault: this.mgmIsDefault(),
      },
      mgmAuthenticated: this.session.mgmAuthenticated,
      slots,
      touch: this.test.touch,
      touches: this.touches,
      waitingForTouch: this.touchWaiter !== null,
      chainPiece: this.test.chainPiece,
      chainIns: this.test.chainIns,
      signatureS: this.test.signatureS,
      faults: this.test.faults.length,
      commands: this.log.length,
    };
  }

  mgmIsDefault() {
    if (this.state.mgmReportDefault !== null) return !!this.state.mgmReportDefault;
    return this.state.mgmKey.equals(DEFAULT_MANAGEMENT_KEY);
  }

  // One command APDU in, one response APDU out. Resolves { reply } or
  // { drop: true } when a fault asks the card to vanish. A fault of the card itself still
  // answers (6F00, with { error }): vpcd waits for an answer without a time-out, so a
  // command left unanswered would hang the program under test inside pcscd.
  async process(apdu) {
    const entry = { command: apdu.toString('hex') };
    this.log.push(entry);
    let result;
    try {
      result = await this.processInner(apdu);
    } catch (e) {
      entry.error = e.message;
      result = { reply: swBuffer(SW.NO_PRECISE_DIAGNOSIS), error: e };
    }
    entry.response = result.drop ? 'drop' : result.reply.toString('hex');
    return result;
  }

  async processInner(apdu) {
    const fault = this.matchFault(apdu);
    if (fault) {
      if (fault.drop) return { drop: true };
      if (fault.execute) await this.execute(apdu);
      if (fault.reply) return { reply: fault.reply };
      return { reply: swBuffer(fault.sw, fault.data ?? Buffer.alloc(0)) };
    }
    return { reply: await this.execute(apdu) };
  }

  matchFault(apdu) {
    if (apdu.length < 4) return null;
    for (let i = 0; i < this.test.faults.length; i++) {
      const f = this.test.faults[i];
      if (f.ins !== null && f.ins !== apdu[1]) continue;
      if (f.p2 !== null && f.p2 !== apdu[3]) continue;
      if (f.skip > 0) {
        f.skip--;
        continue;
      }
      if (f.times > 0 && --f.times === 0) this.test.faults.splice(i, 1);
      return f;
    }
    return null;
  }

  async execute(apdu) {
    if (apdu.length < 4) return swBuffer(SW.WRONG_LENGTH);
    const [cla, ins, p1, p2] = apdu;
    let data = Buffer.alloc(0);
    if (apdu.length > 5) {
      const lc = apdu[4];
      if (lc === 0 || (apdu.length !== 5 + lc && apdu.length !== 6 + lc)) return swBuffer(SW.WRONG_LENGTH);
      data = apdu.subarray(5, 5 + lc);
    }
    if (cla !== 0x00 && cla !== 0x10) return swBuffer(SW.CLA_NOT_SUPPORTED);

    if (ins !== 0xc0) this.session.pending = null;
    // Command chaining: collect the pieces, run the command on the last one.
    const chain = this.session.chain;
    if (chain && (chain.ins !== ins || chain.p1 !== p1 || chain.p2 !== p2)) this.session.chain = null;
    if (cla === 0x10) {
      const prev = this.session.chain ? this.session.chain.data : Buffer.alloc(0);
      this.session.chain = { ins, p1, p2, data: Buffer.concat([prev, data]) };
      return swBuffer(SW.OK);
    }
    if (this.session.chain) {
      data = Buffer.concat([this.session.chain.data, data]);
      this.session.chain = null;
    }

    if (ins === 0xc0) return this.getResponse(apdu.length === 5 ? apdu[4] : 0);
    if (ins === 0xa4) return this.finish(ins, this.select(p1, p2, data));
    if (!this.session.selected) return swBuffer(SW.INS_NOT_SUPPORTED);
    const handler = {
      0xfd: () => this.getVersion(),
      0xf8: () => this.getSerial(),
      0xf7: () => this.getMetadata(p1, p2),
      0x20: () => this.verify(p1, p2, data),
      0x24: () => this.changeReference(p2, data),
      0x2c: () => this.resetRetry(p2, data),
      0x87: () => this.generalAuthenticate(p1, p2, data),
      0x47: () => this.generate(p1, p2, data),
      0xcb: () => this.getData(p1, p2, data),
      0xdb: () => this.putData(p1, p2, data),
      0xff: () => this.setManagementKey(p1, p2, data),
      0xfa: () => this.setPinRetries(p1, p2),
      0xfb: () => this.factoryReset(),
      0xfe: () => this.importKey(p1, p2, data),
    }[ins];
    if (!handler) return swBuffer(SW.INS_NOT_SUPPORTED);
    return this.finish(ins, await handler());
  }

  // Long answers go out in pieces of the chaining size, the rest on GET RESPONSE.
  chainPieceFor(ins) {
    const { chainIns, chainPiece } = this.test;
    const piece = chainIns === null || chainIns.includes(ins) ? chainPiece : 256;
    return Math.max(1, Math.min(piece, 256));
  }

  finish(ins, { sw, data }) {
    const body = data ?? Buffer.alloc(0);
    const piece = this.chainPieceFor(ins);
    if (body.length <= piece) return swBuffer(sw, body);
    this.session.pending = { data: body.subarray(piece), sw, piece };
    return swBuffer(0x6100 | (Math.min(body.length - piece, piece, 256) & 0xff), body.subarray(0, piece));
  }

  getResponse(le) {
    const pending = this.session.pending;
    if (!pending) return swBuffer(SW.CONDITIONS);
    const piece = pending.piece;
    const n = Math.min(le === 0 ? 256 : le, piece, pending.data.length);
    const out = pending.data.subarray(0, n);
    const rest = pending.data.subarray(n);
    if (rest.length === 0) {
      this.session.pending = null;
      return swBuffer(pending.sw, out);
    }
    this.session.pending = { data: rest, sw: pending.sw, piece };
    return swBuffer(0x6100 | (Math.min(rest.length, piece, 256) & 0xff), out);
  }

  select(p1, p2, aid) {
    if (p1 !== 0x04) return { sw: SW.WRONG_P1P2 };
    // A truncated AID selects the application it starts, as on the device.
    if (aid.length >= 5 && aid.length <= 16 && aid.subarray(0, 5).equals(PIV_AID)) {
      this.session = freshSession();
      this.session.selected = true;
      return { sw: SW.OK, data: SELECT_REPLY };
    }
    return { sw: SW.FILE_NOT_FOUND };
  }

  getVersion() {
    return { sw: SW.OK, data: Buffer.from(this.state.version) };
  }

  getSerial() {
    const b = Buffer.alloc(4);
    b.writeUInt32BE(this.state.serial >>> 0);
    return { sw: SW.OK, data: b };
  }

  versionAtLeast(major, minor) {
    const [a, b] = this.state.version;
    return a > major || (a === major && b >= minor);
  }

  publicKeyTemplate(key) {
    if (key.publicKey) return tlv(0x86, key.publicKey);
    const { modulus, exponent } = rsaPublicParts(key.pkcs8);
    return Buffer.concat([tlv(0x81, modulus), tlv(0x82, exponent)]);
  }

  getMetadata(p1, p2) {
    if (!this.versionAtLeast(5, 3)) return { sw: SW.INS_NOT_SUPPORTED };
    if (p1 !== 0x00) return { sw: SW.WRONG_P1P2 };
    const s = this.state;
    if (p2 === 0x80 || p2 === 0x81) {
      const isPin = p2 === 0x80;
      const value = isPin ? s.pin : s.puk;
      const isDefault = value.equals(padPin(isPin ? DEFAULT_PIN : DEFAULT_PUK));
      return {
        sw: SW.OK,
        data: Buffer.concat([
          tlv(0x01, [0xff]),
          tlv(0x05, [isDefault ? 1 : 0]),
          tlv(0x06, isPin ? [s.pinRetries, s.pinTries] : [s.pukRetries, s.pukTries]),
        ]),
      };
    }
    if (p2 === 0x9b) {
      return {
        sw: SW.OK,
        data: Buffer.concat([
          tlv(0x01, [s.mgmAlgorithm]),
          tlv(0x02, [0x00, 0x01]),
          tlv(0x05, [this.mgmIsDefault() ? 1 : 0]),
        ]),
      };
    }
    const key = s.slots.get(p2);
    if (!KEY_SLOTS.has(p2) || !key) return { sw: SW.REF_NOT_FOUND };
    return {
      sw: SW.OK,
      data: Buffer.concat([
        tlv(0x01, [key.algorithm]),
        tlv(0x02, [key.pinPolicy, key.touchPolicy]),
        tlv(0x03, [key.origin]),
        tlv(0x04, this.publicKeyTemplate(key)),
      ]),
    };
  }

  verify(p1, p2, data) {
    if (p2 !== 0x80) return { sw: SW.REF_NOT_FOUND };
    const s = this.state;
    if (p1 === 0xff && data.length === 0) {
      this.session.pinVerified = false;
      this.session.pinFresh = false;
      return { sw: SW.OK };
    }
    if (p1 !== 0x00) return { sw: SW.WRONG_P1P2 };
    if (data.length === 0) {
      if (s.pinTries === 0) return { sw: SW.BLOCKED };
      if (this.session.pinVerified) return { sw: SW.OK };
      return { sw: 0x63c0 | s.pinTries };
    }
    if (data.length !== 8) return { sw: SW.WRONG_DATA };
    if (s.pinTries === 0) return { sw: SW.BLOCKED };
    if (crypto.timingSafeEqual(data, s.pin)) {
      s.pinTries = s.pinRetries;
      this.session.pinVerified = true;
      this.session.pinFresh = true;
      return { sw: SW.OK };
    }
    s.pinTries -= 1;
    this.session.pinVerified = false;
    this.session.pinFresh = false;
    return { sw: 0x63c0 | s.pinTries };
  }

  changeReference(p2, data) {
    if (p2 !== 0x80 && p2 !== 0x81) return { sw: SW.REF_NOT_FOUND };
    if (data.length !== 16) return { sw: SW.WRONG_DATA };
    const isPin = p2 === 0x80;
    const s = this.state;
    const triesKey = isPin ? 'pinTries' : 'pukTries';
    if (s[triesKey] === 0) return { sw: SW.BLOCKED };
    const current = isPin ? s.pin : s.puk;
    if (!data.subarray(0, 8).equals(current)) {
      s[triesKey] -= 1;
      if (isPin) this.session.pinVerified = false;
      return { sw: 0x63c0 | s[triesKey] };
    }
    const next = Buffer.from(data.subarray(8));
    if (!validPinBlock(next)) return { sw: SW.WRONG_DATA };
    s[triesKey] = isPin ? s.pinRetries : s.pukRetries;
    if (isPin) s.pin = next;
    else s.puk = next;
    return { sw: SW.OK };
  }

  resetRetry(p2, data) {
    if (p2 !== 0x80) return { sw: SW.REF_NOT_FOUND };
    if (data.length !== 16) return { sw: SW.WRONG_DATA };
    const s = this.state;
    if (s.pukTries === 0) return { sw: SW.BLOCKED };
    if (!data.subarray(0, 8).equals(s.puk)) {
      s.pukTries -= 1;
      return { sw: 0x63c0 | s.pukTries };
    }
    const next = Buffer.from(data.subarray(8));
    if (!validPinBlock(next)) return { sw: SW.WRONG_DATA };
    s.pukTries = s.pukRetries;
    s.pin = next;
    s.pinTries = s.pinRetries;
    return { sw: SW.OK };
  }

  async generalAuthenticate(p1, p2, data) {
    const outer = parseTlv(data);
    const template = findTag(outer, 0x7c);
    if (!template || outer.length !== 1) return { sw: SW.WRONG_DATA };
    const items = parseTlv(template.value);
    if (!items) return { sw: SW.WRONG_DATA };
    if (p2 === 0x9b) return this.managementAuthenticate(p1, items);
    if (!KEY_SLOTS.has(p2)) return { sw: SW.WRONG_P1P2 };
    return this.privateKeyOperation(p1, p2, items);
  }

  managementAuthenticate(p1, items) {
    const s = this.state;
    const session = this.session;
    // P1 00 stands for the key's own algorithm (Yubico's own examples use it).
    if (p1 !== s.mgmAlgorithm && p1 !== 0x00) return { sw: SW.WRONG_P1P2 };
    const { blockLength } = MGMT_ALGORITHMS[s.mgmAlgorithm];
    const get = (tag) => findTag(items, tag);
    const witness = get(0x80);
    const challenge = get(0x81);
    const response = get(0x82);
    const only = (...tags) => items.length === tags.length && tags.every((t) => get(t));

    // Mutual authentication, step 1: the card's witness, encrypted.
    if (only(0x80) && witness.value.length === 0) {
      session.mgmAuthenticated = false;
      session.mgmChallenge = null;
      session.mgmWitness = crypto.randomBytes(blockLength);
      const encrypted = mgmtBlock(s.mgmAlgorithm, s.mgmKey, session.mgmWitness, true);
      return { sw: SW.OK, data: tlv(0x7c, tlv(0x80, encrypted)) };
    }
    // Mutual authentication, step 2: the decrypted witness and the host's challenge.
    if (only(0x80, 0x81) && witness.value.length > 0) {
      const expected = session.mgmWitness;
      session.mgmWitness = null;
      if (!expected) return { sw: SW.CONDITIONS };
      if (witness.value.length !== blockLength || challenge.value.length !== blockLength) return { sw: SW.WRONG_DATA };
      if (!crypto.timingSafeEqual(witness.value, expected)) return { sw: SW.SECURITY };
      session.mgmAuthenticated = true;
      const answer = mgmtBlock(s.mgmAlgorithm, s.mgmKey, challenge.value, true);
      return { sw: SW.OK, data: tlv(0x7c, tlv(0x82, answer)) };
    }
    // Single authentication: the card's challenge, then the host's encryption of it.
    if (only(0x81) && challenge.value.length === 0) {
      session.mgmAuthenticated = false;
      session.mgmWitness = null;
      session.mgmChallenge = crypto.randomBytes(blockLength);
      return { sw: SW.OK, data: tlv(0x7c, tlv(0x81, session.mgmChallenge)) };
    }
    if (only(0x82) && response.value.length > 0) {
      const expected = session.mgmChallenge;
      session.mgmChallenge = null;
      if (!expected) return { sw: SW.CONDITIONS };
      if (response.value.length !== blockLength) return { sw: SW.WRONG_DATA };
      const wanted = mgmtBlock(s.mgmAlgorithm, s.mgmKey, expected, true);
      if (!crypto.timingSafeEqual(response.value, wanted)) return { sw: SW.SECURITY };
      session.mgmAuthenticated = true;
      return { sw: SW.OK };
    }
    return { sw: SW.WRONG_DATA };
  }

  async privateKeyOperation(p1, slot, items) {
    const key = this.state.slots.get(slot);
    if (!key) return { sw: SW.REF_NOT_FOUND };
    if (p1 !== key.algorithm) return { sw: SW.WRONG_DATA };
    const response = findTag(items, 0x82);
    const challenge = findTag(items, 0x81);
    const exponentiation = findTag(items, 0x85);
    if (!response || response.value.length !== 0 || (!challenge) === !exponentiation) return { sw: SW.WRONG_DATA };

    // The PIN comes first: the device does not ask for a touch it would refuse anyway.
    if (key.pinPolicy !== 1) {
      if (!this.session.pinVerified) return { sw: SW.SECURITY };
      if (key.pinPolicy === 3 && !this.session.pinFresh) return { sw: SW.SECURITY };
    }
    const keySize = key.publicKey ? (key.publicKey.length - 1) / 2 : rsaPublicParts(key.pkcs8).modulus.length;
    if (challenge) {
      if (key.publicKey ? challenge.value.length === 0 || challenge.value.length > keySize : challenge.value.length !== keySize) {
        return { sw: SW.WRONG_DATA };
      }
    } else {
      if (!key.publicKey || exponentiation.value.length !== key.publicKey.length) return { sw: SW.WRONG_DATA };
    }
    if (key.pinPolicy === 3) this.session.pinFresh = false;

    const touched = await this.awaitTouch(slot, key.touchPolicy);
    if (!touched) return { sw: this.test.touchTimeoutSw };

    let result;
    if (challenge) {
      if (key.algorithm === 0x11) result = ecdsaSignDigest(key.privateKey, challenge.value, this.test.signatureS);
      else if (key.algorithm === 0x14) result = this.signP384(key, challenge.value);
      else result = rsaRaw(key.pkcs8, challenge.value);
    } else {
      try {
        const curve = key.algorithm === 0x11 ? 'prime256v1' : 'secp384r1';
        result = key.algorithm === 0x11 ? p256SharedSecret(key.privateKey, exponentiation.value) : ecdhWith(curve, key.privateKey, exponentiation.value);
      } catch {
        return { sw: SW.WRONG_DATA };
      }
    }
    return { sw: SW.OK, data: tlv(0x7c, tlv(0x82, result)) };
  }

  signP384(key, digest) {
    const pk = crypto.createPrivateKey({
      key: {
        kty: 'EC',
        crv: 'P-384',
        d: key.privateKey.toString('base64url'),
        x: key.publicKey.subarray(1, 49).toString('base64url'),
        y: key.publicKey.subarray(49).toString('base64url'),
      },
      format: 'jwk',
    });
    // Good enough for a slot the program never uses: signs the digest's hash.
    return crypto.sign('sha384', digest, pk);
  }

  async awaitTouch(slot, policy) {
    if (policy !== 2 && policy !== 3) return true;
    if (policy === 3 && (this.touchCachedUntil.get(slot) ?? 0) > Date.now()) return true;
    let outcome = this.test.touch;
    if (outcome === 'wait') {
      outcome = await new Promise((resolve) => {
        const timer = setTimeout(() => this.touchWaiter && this.touchWaiter('timeout'), this.test.touchWaitMs);
        this.touchWaiter = (r) => {
          clearTimeout(timer);
          this.touchWaiter = null;
          resolve(r);
        };
      });
    }
    if (outcome !== 'given') return false;
    this.touches += 1;
    if (policy === 3) this.touchCachedUntil.set(slot, Date.now() + TOUCH_CACHE_MS);
    return true;
  }

  generate(p1, p2, data) {
    if (!this.session.mgmAuthenticated) return { sw: SW.SECURITY };
    if (p1 !== 0x00 || !KEY_SLOTS.has(p2)) return { sw: SW.WRONG_P1P2 };
    const outer = parseTlv(data);
    const template = findTag(outer, 0xac);
    if (!template) return { sw: SW.WRONG_DATA };
    const items = parseTlv(template.value);
    const alg = findTag(items, 0x80);
    const pin = findTag(items, 0xaa);
    const touch = findTag(items, 0xab);
    if (!alg || alg.value.length !== 1) return { sw: SW.WRONG_DATA };
    const algorithm = alg.value[0];
    if (algorithm !== 0x11 && algorithm !== 0x14 && !RSA_BITS[algorithm]) return { sw: SW.WRONG_DATA };
    if (pin && (pin.value.length !== 1 || pin.value[0] > 3)) return { sw: SW.WRONG_DATA };
    if (touch && (touch.value.length !== 1 || touch.value[0] > 3)) return { sw: SW.WRONG_DATA };
    const key = makeSlotKey(
      {
        algorithm,
        pinPolicy: pin ? pin.value[0] : 0,
        touchPolicy: touch ? touch.value[0] : 0,
        origin: 'generated',
      },
      p2,
    );
    this.state.slots.set(p2, key);
    this.touchCachedUntil.delete(p2);
    return { sw: SW.OK, data: tlv(Buffer.from([0x7f, 0x49]), this.publicKeyTemplate(key)) };
  }

  importKey(p1, p2, data) {
    if (!this.session.mgmAuthenticated) return { sw: SW.SECURITY };
    if (!KEY_SLOTS.has(p2)) return { sw: SW.WRONG_P1P2 };
    if (p1 !== 0x11) return { sw: SW.WRONG_DATA };
    const items = parseTlv(data);
    const scalar = findTag(items, 0x06);
    if (!scalar || !isValidPrivateScalar(scalar.value)) return { sw: SW.WRONG_DATA };
    const pin = findTag(items, 0xaa);
    const touch = findTag(items, 0xab);
    const key = makeSlotKey(
      {
        algorithm: 0x11,
        privateKey: scalar.value.toString('hex'),
        pinPolicy: pin ? pin.value[0] : 0,
        touchPolicy: touch ? touch.value[0] : 0,
        origin: 'imported',
      },
      p2,
    );
    this.state.slots.set(p2, key);
    return { sw: SW.OK };
  }

  getData(p1, p2, data) {
    if (p1 !== 0x3f || p2 !== 0xff) return { sw: SW.WRONG_P1P2 };
    const items = parseTlv(data);
    const tag = findTag(items, 0x5c);
    if (!tag) return { sw: SW.WRONG_DATA };
    const id = tag.value.toString('hex');
    if (id === '7e') return { sw: SW.OK, data: tlv(0x7e, DISCOVERY_OBJECT) };
    const content = this.state.objects.get(id);
    if (!content) return { sw: SW.FILE_NOT_FOUND };
    return { sw: SW.OK, data: tlv(0x53, content) };
  }

  putData(p1, p2, data) {
    if (p1 !== 0x3f || p2 !== 0xff) return { sw: SW.WRONG_P1P2 };
    if (!this.session.mgmAuthenticated) return { sw: SW.SECURITY };
    const items = parseTlv(data);
    const tag = findTag(items, 0x5c);
    const content = findTag(items, 0x53);
    if (!tag || !content) return { sw: SW.WRONG_DATA };
    const id = tag.value.toString('hex');
    if (content.value.length === 0) this.state.objects.delete(id);
    else this.state.objects.set(id, Buffer.from(content.value));
    return { sw: SW.OK };
  }

  setManagementKey(p1, p2, data) {
    if (!this.session.mgmAuthenticated) return { sw: SW.SECURITY };
    if (p1 !== 0xff || (p2 !== 0xff && p2 !== 0xfe)) return { sw: SW.WRONG_P1P2 };
    if (data.length < 3 || data[1] !== 0x9b) return { sw: SW.WRONG_DATA };
    const algorithm = data[0];
    const a = MGMT_ALGORITHMS[algorithm];
    if (!a || data[2] !== a.keyLength || data.length !== 3 + a.keyLength) return { sw: SW.WRONG_DATA };
    this.state.mgmAlgorithm = algorithm;
    this.state.mgmKey = Buffer.from(data.subarray(3));
    this.state.mgmReportDefault = null;
    return { sw: SW.OK };
  }

  setPinRetries(p1, p2) {
    if (!this.session.mgmAuthenticated || !this.session.pinVerified) return { sw: SW.SECURITY };
    if (p1 === 0 || p2 === 0 || p1 > 15 || p2 > 15) return { sw: SW.WRONG_P1P2 };
    const s = this.state;
    s.pinRetries = s.pinTries = p1;
    s.pukRetries = s.pukTries = p2;
    s.pin = padPin(DEFAULT_PIN);
    s.puk = padPin(DEFAULT_PUK);
    return { sw: SW.OK };
  }

  factoryReset() {
    if (this.state.pinTries !== 0 || this.state.pukTries !== 0) return { sw: SW.CONDITIONS };
    const { version, serial } = this.state;
    this.state = PivCard.stateFromPreset({ version: version.join('.'), serial });
    this.session = freshSession();
    this.session.selected = true;
    return { sw: SW.OK };
  }
}

function ecdhWith(curve, privateKey, peer) {
  const ecdh = crypto.createECDH(curve);
  ecdh.setPrivateKey(privateKey);
  return ecdh.computeSecret(peer);
}
