// Prints the key-text and updateauth fixtures of key_text_test.cpp and chain_names_test.cpp.
// Keys come from fixed private scalars through Node's crypto; their texts and the action data come
// from @wharfkit/antelope, a separate implementation, so the C++ side is checked against it.
// Run: (cd tests/functional && npm ci) && node tests/antelope/make_fixtures.mjs
import { createHash, createECDH } from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../functional/package.json', import.meta.url));
const { PublicKey, KeyType, Bytes, ABI, Serializer } = require('@wharfkit/antelope');
const { UPDATEAUTH_ABI_DEF } = await import('../functional/support/updateauth_abi.js');

const hex = (b) => Buffer.from(b).toString('hex');
const scalar = (curve, i) => createHash('sha256').update(`ferrovantis fixture ${curve} ${i}`).digest();

function compressedKey(curve, i) {
  const ecdh = createECDH(curve);
  ecdh.setPrivateKey(scalar(curve, i));
  return { compressed: ecdh.getPublicKey(null, 'compressed'),
           uncompressed: ecdh.getPublicKey(null, 'uncompressed') };
}

console.log('// K1: compressed point, legacy text, PUB_K1_ text');
for (let i = 0; i < 4; i++) {
  const { compressed } = compressedKey('secp256k1', i);
  const k = new PublicKey(KeyType.K1, Bytes.from(compressed));
  console.log(`{"${hex(compressed)}", "${k.toLegacyString()}", "${k.toString()}"},`);
}
console.log('// R1: uncompressed point, compressed point, PUB_R1_ text');
for (let i = 0; i < 4; i++) {
  const { compressed, uncompressed } = compressedKey('prime256v1', i);
  const k = new PublicKey(KeyType.R1, Bytes.from(compressed));
  console.log(`{"${hex(uncompressed)}", "${hex(compressed)}", "${k.toString()}"},`);
}

// An x coordinate with no point on P-256: x^3 - 3x + b is not a square mod p.
const p = 2n ** 256n - 2n ** 224n + 2n ** 192n + 2n ** 96n - 1n;
const b = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604bn;
const pow = (x, e) => { let r = 1n; x %= p; while (e > 0n) { if (e & 1n) r = r * x % p; x = x * x % p; e >>= 1n; } return r; };
let x = 1n;
while (pow(((x * x * x - 3n * x + b) % p + p) % p, (p - 1n) / 2n) !== p - 1n) x++;
const offCurve = Buffer.concat([Buffer.from([2]), Buffer.from(x.toString(16).padStart(64, '0'), 'hex')]);
console.log('// off-curve x as R1 and as K1');
console.log(`"${new PublicKey(KeyType.R1, Bytes.from(offCurve)).toString()}"`);
console.log(`"${new PublicKey(KeyType.K1, Bytes.from(offCurve)).toString()}"`);

// updateauth action data for owner of "alice" with parent 0, one R1 key and one K1 key.
const abi = ABI.from(UPDATEAUTH_ABI_DEF);
const k1 = new PublicKey(KeyType.K1, Bytes.from(compressedKey('secp256k1', 0).compressed));
const r1 = new PublicKey(KeyType.R1, Bytes.from(compressedKey('prime256v1', 0).compressed));
const one = Serializer.encode({ abi, type: 'updateauth', object: {
  account: 'alice', permission: 'owner', parent: '',
  auth: { threshold: 1, keys: [{ key: r1, weight: 1 }], accounts: [], waits: [] } } });
console.log('// updateauth alice owner, one R1 key');
console.log(`"${one.hexString}"`);
const full = Serializer.encode({ abi, type: 'updateauth', object: {
  account: 'alice.1', permission: 'active', parent: 'owner',
  auth: { threshold: 300, keys: [{ key: k1, weight: 2 }, { key: r1, weight: 65535 }],
          accounts: [{ permission: { actor: 'bob', permission: 'active' }, weight: 7 }],
          waits: [{ wait_sec: 86400, weight: 1 }] } } });
console.log('// updateauth alice.1 active, K1 + R1 keys, one account, one wait');
console.log(`"${full.hexString}"`);

// A rotation transaction: active then owner updateauth for "alice", both by alice@owner.
const { Transaction, Checksum256 } = require('@wharfkit/antelope');
const activeData = Serializer.encode({ abi, type: 'updateauth', object: {
  account: 'alice', permission: 'active', parent: 'owner',
  auth: { threshold: 1, keys: [{ key: k1, weight: 1 }], accounts: [], waits: [] } } });
const trx = Transaction.from({
  expiration: '2026-01-01T00:05:00', ref_block_num: 0xbeef, ref_block_prefix: 0x78563412,
  max_net_usage_words: 0, max_cpu_usage_ms: 0, delay_sec: 0, context_free_actions: [],
  actions: [activeData, one].map((data) => ({ account: 'eosio', name: 'updateauth',
    authorization: [{ actor: 'alice', permission: 'owner' }], data })),
  transaction_extensions: [],
});
const chainId = Checksum256.from('71ee83bcf52142d61019d95f9cc5427ba6a0d7ff8accd9e2088ae2abeaf3d3dd');
console.log('// rotation transaction for alice: packed, id, signing digest on testnet');
console.log(`"${Serializer.encode({ object: trx }).hexString}"`);
console.log(`"${trx.id.hexString}"`);
console.log(`"${trx.signingDigest(chainId).hexString}"`);
