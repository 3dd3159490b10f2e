// Cryptography of the virtual card: management-key block cipher, P-256
// ECDSA over a caller's digest (with a choice of S form), ECDH, key pairs.
import crypto from 'node:crypto';

export const P256_N = BigInt('0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551');
const P256_HALF_N = P256_N >> 1n;

export const MGMT_ALGORITHMS = {
  0x03: { name: '3des', keyLength: 24, blockLength: 8, cipher: 'des-ede3' },
  0x08: { name: 'aes128', keyLength: 16, blockLength: 16, cipher: 'aes-128-ecb' },
  0x0a: { name: 'aes192', keyLength: 24, blockLength: 16, cipher: 'aes-192-ecb' },
  0x0c: { name: 'aes256', keyLength: 32, blockLength: 16, cipher: 'aes-256-ecb' },
};

export function mgmtBlock(algorithm, key, block, encrypt) {
  const a = MGMT_ALGORITHMS[algorithm];
  const c = encrypt ? crypto.createCipheriv(a.cipher, key, null) : crypto.createDecipheriv(a.cipher, key, null);
  c.setAutoPadding(false);
  return Buffer.concat([c.update(block), c.final()]);
}

export function bigFromBytes(b) {
  return b.length === 0 ? 0n : BigInt('0x' + Buffer.from(b).toString('hex'));
}

export function bytesFromBig(v, length) {
  const hex = v.toString(16).padStart(length * 2, '0');
  if (hex.length > length * 2) throw new RangeError('integer too large');
  return Buffer.from(hex, 'hex');
}

function modPow(base, exp, mod) {
  let result = 1n;
  base %= mod;
  while (exp > 0n) {
    if (exp & 1n) result = (result * base) % mod;
    base = (base * base) % mod;
    exp >>= 1n;
  }
  return result;
}

function derInteger(v) {
  let b = Buffer.from(v.toString(16).padStart(2, '0').replace(/^(.(..)*)$/, '0$1'), 'hex');
  if (b[0] & 0x80) b = Buffer.concat([Buffer.from([0]), b]);
  return Buffer.concat([Buffer.from([0x02, b.length]), b]);
}

export function derSignature(r, s) {
  const body = Buffer.concat([derInteger(r), derInteger(s)]);
  return Buffer.concat([Buffer.from([0x30, body.length]), body]);
}

// Scalar times the base point, x coordinate only, through OpenSSL.
function baseMultiplyX(k) {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(bytesFromBig(k, 32));
  return bigFromBytes(ecdh.getPublicKey().subarray(1, 33));
}

// ECDSA over an already computed digest, as a PIV card does it: the digest is
// the message representative (leftmost 256 bits). sForm: 'random' leaves the
// S that the nonce gave (either half occurs), 'low' or 'high' forces one.
export function ecdsaSignDigest(privateKey, digest, sForm = 'random') {
  const d = bigFromBytes(privateKey);
  let e = bigFromBytes(digest);
  if (digest.length > 32) e >>= BigInt(8 * (digest.length - 32));
  for (;;) {
    const k = bigFromBytes(crypto.randomBytes(32));
    if (k === 0n || k >= P256_N) continue;
    const r = baseMultiplyX(k) % P256_N;
    if (r === 0n) continue;
    let s = (modPow(k, P256_N - 2n, P256_N) * ((e + r * d) % P256_N)) % P256_N;
    if (s === 0n) continue;
    if ((sForm === 'low' && s > P256_HALF_N) || (sForm === 'high' && s <= P256_HALF_N)) s = P256_N - s;
    return derSignature(r, s);
  }
}

// getPrivateKey() drops leading zero bytes (about one key in 256): the card keeps the full width.
export function fixedWidthScalar(bytes, length) {
  return bytes.length >= length ? bytes : Buffer.concat([Buffer.alloc(length - bytes.length), bytes]);
}

export function generateP256() {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  return { privateKey: fixedWidthScalar(ecdh.getPrivateKey(), 32), publicKey: ecdh.getPublicKey() };
}

export function p256PublicFromPrivate(privateKey) {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(privateKey);
  return ecdh.getPublicKey();
}

// Throws on a peer point that is not on the curve.
export function p256SharedSecret(privateKey, peerPoint) {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(privateKey);
  return ecdh.computeSecret(peerPoint);
}

export function isValidPrivateScalar(b) {
  const v = bigFromBytes(b);
  return b.length === 32 && v > 0n && v < P256_N;
}

export function generateRsa(bits) {
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: bits, publicExponent: 65537 });
  return privateKey.export({ type: 'pkcs8', format: 'der' });
}

export function rsaPublicParts(pkcs8) {
  const key = crypto.createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' });
  const jwk = key.export({ format: 'jwk' });
  return { modulus: Buffer.from(jwk.n, 'base64url'), exponent: Buffer.from(jwk.e, 'base64url') };
}

export function rsaRaw(pkcs8, block) {
  const key = crypto.createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' });
  return crypto.privateEncrypt({ key, padding: crypto.constants.RSA_NO_PADDING }, block);
}

// For tests: the S of a DER signature lies in the upper half of the order.
export function isHighS(der) {
  const rLen = der[3];
  const sLen = der[5 + rLen];
  const s = bigFromBytes(der.subarray(6 + rLen, 6 + rLen + sLen));
  return s > P256_HALF_N;
}
