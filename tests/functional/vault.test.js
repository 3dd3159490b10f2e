// The API-key vault through the console: its file opened by independent Argon2id and
// XChaCha20-Poly1305 code, a file written by that code opened by the program, and a vault bound
// to a virtual YubiKey.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync, mkdirSync, statSync, chmodSync, symlinkSync, truncateSync, lstatSync, existsSync, readdirSync, rmSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { argon2id } from 'hash-wasm';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { startConsole, postForm, httpRequest, stop } from './support/launcher.js';
import { skipWithoutPcscd, useVirtualYubiKey } from './support/yubikey.js';

const PASS = 'a long vault passphrase ü';
const KEY_AS_NAME = 'that looks like the key itself — never paste a key here, just a name for it';
const CHANGED = 'apikey-vault.fvv changed on disk since it was unlocked — nothing was saved; unlock it again';
// Whether anything stands at the path, a dangling link included.
const present = (path) => { try { lstatSync(path); return true; } catch { return false; } };
const vaultPath = (home) => join(home.home, '.config', 'ferrovantis', 'apikey-vault.fvv');

function headerLine(doc) {
  const k = doc.kdf;
  const yk = doc.yubikey ? `${doc.yubikey.slot.toLowerCase()}:${doc.yubikey.epk.toLowerCase()}` : 'none';
  return `FVV1|argon2id|${k.m_kib}|${k.t}|${k.p}|${k.salt.toLowerCase()}|${yk}`;
}

async function passphraseKey(passphrase, kdf) {
  const stretched = await argon2id({
    password: Buffer.from(passphrase, 'utf8'), salt: Buffer.from(kdf.salt, 'hex'),
    iterations: kdf.t, memorySize: kdf.m_kib, parallelism: kdf.p, hashLength: 32,
    outputType: 'binary',
  });
  return createHmac('sha256', Buffer.from(stretched)).update('FVV1/passphrase').digest();
}

const yubikey = useVirtualYubiKey({ preset: { slots: { 82: { pinPolicy: 'always' } } } });

test('a vault file written by the program opens with independent code', async (t) => {
  const c = await startConsole(t);
  const created = await postForm(c.token, '/apivault/create', { pass: PASS, yk: '0' });
  assert.equal(created.json.unlocked, true);
  const secret = 'sk-ant-api03-' + 'x'.repeat(40);
  const added = await postForm(c.token, '/apivault/add',
    { label: '  Main "key" ü ', provider: 'Anthropic', secret: ` ${secret}\n` });
  assert.deepEqual(added.json.entries,
    [{ label: 'Main "key" ü', provider: 'Anthropic', redacted: 'sk-a…xxxx' }]);

  const text = readFileSync(vaultPath(c.home), 'utf8');
  assert.equal(statSync(vaultPath(c.home)).mode & 0o777, 0o600);
  assert.match(text, /^\{"ct":"[0-9a-f]+","format":"FVV1","kdf":\{"alg":"argon2id","m_kib":65536,"p":1,"salt":"[0-9a-f]{32}","t":3\},"nonce":"[0-9a-f]{48}","yubikey":null\}$/);
  const doc = JSON.parse(text);
  const key = await passphraseKey(PASS, doc.kdf);
  const plain = xchacha20poly1305(key, Buffer.from(doc.nonce, 'hex'), Buffer.from(headerLine(doc), 'utf8'))
    .decrypt(Buffer.from(doc.ct, 'hex'));
  assert.equal(plain.length, 4096);
  const json = Buffer.from(plain).toString('utf8');
  const expected = JSON.stringify([{ label: 'Main "key" ü', provider: 'Anthropic', secret }]);
  assert.equal(json, expected + ' '.repeat(4096 - Buffer.byteLength(expected)));

  // A changed header no longer opens.
  const changed = { ...doc, kdf: { ...doc.kdf, t: 4 } };
  assert.throws(() => xchacha20poly1305(key, Buffer.from(doc.nonce, 'hex'), Buffer.from(headerLine(changed)))
    .decrypt(Buffer.from(doc.ct, 'hex')));
});

test('the program opens a vault file that independent code wrote', async (t) => {
  const c = await startConsole(t);
  const kdf = { alg: 'argon2id', m_kib: 19456, p: 2, salt: randomBytes(16).toString('hex').toUpperCase(), t: 2 };
  const doc = { format: 'FVV1', kdf, yubikey: null };
  const entries = [
    { label: 'From Node', provider: 'GitHub', secret: 'ghp_' + 'n'.repeat(36) },
    { label: 'Second', provider: 'Other', secret: 'tab\tand "quotes"', extra: 1 },
    'not an object',
  ];
  const body = Buffer.from(JSON.stringify(entries) + ' '.repeat(100));
  const nonce = randomBytes(24);
  const key = await passphraseKey(PASS, kdf);
  const sealed = xchacha20poly1305(key, nonce, Buffer.from(headerLine(doc))).encrypt(body);
  const file = { ct: Buffer.from(sealed).toString('hex').toUpperCase(), format: 'FVV1', kdf,
    nonce: nonce.toString('hex'), yubikey: null };
  mkdirSync(dirname(vaultPath(c.home)), { recursive: true });
  writeFileSync(vaultPath(c.home), JSON.stringify(file, null, 2));

  const wrong = await postForm(c.token, '/apivault/unlock', { pass: PASS + 'x' });
  assert.deepEqual(wrong.json, { diag: 'no PIN received',
    error: 'wrong passphrase or YubiKey (or the file was changed)', ok: false });
  const opened = await postForm(c.token, '/apivault/unlock', { pass: PASS });
  assert.equal(opened.json.unlocked, true);
  assert.deepEqual(opened.json.entries.map((e) => [e.label, e.provider, e.redacted]),
    [['From Node', 'GitHub', 'ghp_…nnnn'], ['Second', 'Other', 'tab\t…tes"'], ['', '', '••••']]);
  const copied = await postForm(c.token, '/apivault/copy', { label: 'Second' });
  assert.equal(copied.body, JSON.stringify({ ok: true, secret: 'tab\tand "quotes"' }));

  // The next save rewrites the file in the program's own form, with the file's key settings.
  await postForm(c.token, '/apivault/remove', { label: '' });
  const rewritten = readFileSync(vaultPath(c.home), 'utf8');
  assert.match(rewritten, /"kdf":\{"alg":"argon2id","m_kib":19456,"p":2,"salt":"[0-9a-f]{32}","t":2\}/);
  assert.equal(JSON.parse(rewritten).kdf.salt, kdf.salt.toLowerCase());
});

test('vault routes: status, lock, delete, the unknown action and the paths outside the vault', async (t) => {
  const c = await startConsole(t);
  const status = await postForm(c.token, '/apivault/status', {});
  assert.equal(status.body, '{"entries":[],"exists":false,"ok":true,"providers":["Anthropic","OpenAI","GitHub","Stripe","AWS","Google","Slack","Hugging Face","Other"],"unlocked":false,"yubikey":false}');
  assert.equal((await postForm(c.token, '/apivault/nothing', { pin: '1234' })).body,
    '{"error":"unknown vault action","ok":false}');
  assert.equal((await postForm(c.token, '/apivault', {})).body, '{"ok":false,"error":"unknown action"}');
  assert.equal((await httpRequest('GET', '/apivault/status')).status, 404);
  assert.equal((await httpRequest('POST', '/apivault/status', { token: 'bad' })).status, 403);

  const short = await postForm(c.token, '/apivault/create', { pass: 'short', yk: '0', pin: '123456' });
  assert.deepEqual(short.json, { diag: 'PIN received', error: 'passphrase must be at least 12 characters', ok: false });
  await postForm(c.token, '/apivault/create', { pass: PASS, yk: '0' });
  assert.equal((await postForm(c.token, '/apivault/lock', {})).json.unlocked, false);
  assert.equal((await postForm(c.token, '/apivault/delete', { confirm: 'delete' })).json.error, 'type DELETE to confirm');
  const deleted = await postForm(c.token, '/apivault/delete', { confirm: 'DELETE' });
  assert.equal(deleted.json.exists, false);
});

test('a vault bound to the YubiKey needs the device and its PIN', { skip: skipWithoutPcscd }, async (t) => {
  const c = await startConsole(t, { env: yubikey.env() });
  const refused = await postForm(c.token, '/apivault/create', { pass: PASS, yk: '1' });
  assert.deepEqual(refused.json, { diag: 'no PIN received', error: 'this slot needs the PIV PIN', ok: false });

  const created = await postForm(c.token, '/apivault/create', { pass: PASS, yk: '1', pin: '123456' });
  assert.equal(created.json.unlocked, true);
  assert.equal(created.json.yubikey, true);
  const doc = JSON.parse(readFileSync(vaultPath(c.home), 'utf8'));
  assert.equal(doc.yubikey.slot, '82');
  assert.equal(doc.yubikey.epk.length, 130);
  await postForm(c.token, '/apivault/add', { label: 'bound', provider: 'Stripe', secret: 'rk_live_' + 'r'.repeat(24) });
  await postForm(c.token, '/apivault/lock', {});

  const noPin = await postForm(c.token, '/apivault/unlock', { pass: PASS });
  assert.deepEqual(noPin.json, { diag: 'no PIN received', error: 'this slot needs the PIV PIN', ok: false });
  const wrongPass = await postForm(c.token, '/apivault/unlock', { pass: PASS + '!', pin: '123456' });
  assert.equal(wrongPass.json.error, 'wrong passphrase or YubiKey (or the file was changed)');
  const opened = await postForm(c.token, '/apivault/unlock', { pass: PASS, pin: '123456' });
  assert.equal(opened.json.unlocked, true);
  assert.deepEqual(opened.json.entries, [{ label: 'bound', provider: 'Stripe', redacted: 'rk_l…rrrr' }]);

  // The passphrase alone, without the device's share, does not open it.
  const key = await passphraseKey(PASS, doc.kdf);
  const fresh = JSON.parse(readFileSync(vaultPath(c.home), 'utf8'));
  assert.throws(() => xchacha20poly1305(key, Buffer.from(fresh.nonce, 'hex'), Buffer.from(headerLine(fresh)))
    .decrypt(Buffer.from(fresh.ct, 'hex')));
  assert.ok((await yubikey.card.commands()).length > 0);
});

test('whatever stands at the vault path, requests answer at once and delete removes it', async (t) => {
  const c = await startConsole(t);
  const path = vaultPath(c.home);
  mkdirSync(dirname(path), { recursive: true });
  const tooLarge = /^apikey-vault\.fvv is larger than \d+ bytes — refusing to read it$/;
  const cases = [
    ['a pipe', () => execFileSync('mkfifo', [path]), /^apikey-vault\.fvv is not a regular file — refusing to read it$/],
    ['a link to /dev/zero', () => symlinkSync('/dev/zero', path), /^apikey-vault\.fvv is a symbolic link — refusing to follow it$/],
    ['300 MB', () => { writeFileSync(path, ''); truncateSync(path, 300e6); }, tooLarge],
    ['text that is not UTF-8', () => writeFileSync(path, Buffer.from([0x7b, 0xff, 0xfe, 0x7d])), /^apikey-vault\.fvv is not UTF-8 text — refusing to read it$/],
  ];
  for (const [what, plant, message] of cases) {
    plant();
    for (const [action, fields] of [['status', {}], ['unlock', { pass: PASS }], ['status', {}]]) {
      const reply = await postForm(c.token, `/apivault/${action}`, fields);
      assert.equal(reply.json.ok, false, `${what}: ${action}`);
      assert.match(reply.json.error, message, `${what}: ${action}`);
    }
    assert.equal((await postForm(c.token, '/apivault/delete', { confirm: 'no' })).json.error, 'type DELETE to confirm');
    const deleted = await postForm(c.token, '/apivault/delete', { confirm: 'DELETE' });
    assert.equal(deleted.json.exists, false, what);
    assert.equal(present(path), false, what);
  }
  assert.equal(statSync('/dev/zero').isCharacterDevice(), true, 'the link target is untouched');
});

// `n` characters of `ch` in words of three (a longer word would look like a pasted key).
const words = (ch, n) => Array.from({ length: n }, (_, i) => (i % 4 === 3 && i !== n - 1 ? ' ' : ch)).join('');

test('a passphrase, a label and a key are kept exactly as typed, or refused by their rule', async (t) => {
  const c = await startConsole(t);
  // The rule and its message, however far past it; only a value past what a form field may
  // hold at all is refused as a field.
  const passRefusals = [
    ['é'.repeat(257), 'passphrase must be at most 256 characters'],
    ['é'.repeat(258), 'passphrase must be at most 256 characters'],
    ['p'.repeat(1024), 'passphrase must be at most 256 characters'],
    ['p'.repeat(1025), 'field "pass" is too long (at most 1024 characters)'],
    ['é'.repeat(11), 'passphrase must be at least 12 characters'],
  ];
  for (const [pass, error] of passRefusals) {
    assert.equal((await postForm(c.token, '/apivault/create', { pass, yk: '0' })).json.error, error, `${pass.length}`);
  }
  assert.equal(existsSync(vaultPath(c.home)), false);

  const pass = 'é'.repeat(150);
  assert.equal((await postForm(c.token, '/apivault/create', { pass, yk: '0' })).json.unlocked, true);
  const secret = 'sk-test-' + 'q'.repeat(20);
  for (const label of [words('é', 31), words('é', 40), words('🔑', 60)]) {
    const added = await postForm(c.token, '/apivault/add', { label, provider: 'Other', secret });
    assert.equal(added.json.ok, true, added.body);
  }
  // Trimmed first, then held to the rule: white space around a value never counts against it.
  const longest = 'k'.repeat(512);
  const trimmed = [
    [` ${words('é', 60)}\t`, ` ${longest}\n`, words('é', 60), longest],
    ['\u00a0edge\u2003', `\r\n${'s'.repeat(8)}  `, 'edge', 's'.repeat(8)],
  ];
  for (const [label, key, storedLabel, storedKey] of trimmed) {
    const added = await postForm(c.token, '/apivault/add', { label, provider: 'Other', secret: key });
    assert.equal(added.json.ok, true, added.body);
    assert.equal((await postForm(c.token, '/apivault/copy', { label: storedLabel })).json.secret, storedKey);
  }
  const refusals = [
    [{ label: words('é', 61) }, 'give the key a name (1–60 characters)'],
    [{ label: words('é', 62) }, 'give the key a name (1–60 characters)'],
    // A name is shown in every reply: a key pasted there is refused as the expiry list refuses it.
    [{ label: 'ghp_' + 'a'.repeat(36) }, KEY_AS_NAME],
    [{ label: `prod sk-ant-api03-${'x'.repeat(40)}` }, KEY_AS_NAME],
    [{ label: `my ${'é'.repeat(12)}` }, KEY_AS_NAME],
    [{ label: '🔑'.repeat(300) }, 'give the key a name (1–60 characters)'],
    [{ label: 'l'.repeat(1025) }, 'field "label" is too long (at most 1024 characters)'],
    [{ secret: ` ${'k'.repeat(513)} ` }, 'the key must be 8–512 characters'],
    [{ secret: 'k'.repeat(600) }, 'the key must be 8–512 characters'],
    [{ provider: 'O'.repeat(41) }, 'pick a provider from the list'],
  ];
  for (const [fields, error] of refusals) {
    const refused = await postForm(c.token, '/apivault/add', { label: 'fresh', provider: 'Other', secret, ...fields });
    assert.equal(refused.json.error, error, JSON.stringify(fields).slice(0, 40));
  }
  assert.equal((await postForm(c.token, '/apivault/copy', { label: '🔑'.repeat(62) })).json.error, 'no key with that name');
  await postForm(c.token, '/apivault/lock', {});

  const cutShort = await postForm(c.token, '/apivault/unlock', { pass: 'é'.repeat(129) });
  assert.equal(cutShort.json.error, 'wrong passphrase or YubiKey (or the file was changed)');
  const opened = await postForm(c.token, '/apivault/unlock', { pass });
  assert.equal(opened.json.unlocked, true);
  assert.deepEqual(opened.json.entries.map((e) => e.label),
    [words('é', 31), words('é', 40), words('🔑', 60), words('é', 60), 'edge']);
  assert.equal((await postForm(c.token, '/apivault/copy', { label: words('é', 40) })).json.secret, secret);

  // The same passphrase opens the file with independent code: it was stored as typed.
  const doc = JSON.parse(readFileSync(vaultPath(c.home), 'utf8'));
  const key = await passphraseKey(pass, doc.kdf);
  xchacha20poly1305(key, Buffer.from(doc.nonce, 'hex'), Buffer.from(headerLine(doc))).decrypt(Buffer.from(doc.ct, 'hex'));
});

test('a link planted at the temporary name is never written through', async (t) => {
  const c = await startConsole(t);
  const path = vaultPath(c.home);
  mkdirSync(dirname(path), { recursive: true });
  const victim = join(c.home.root, 'victim');
  writeFileSync(victim, 'not yours');
  symlinkSync(victim, path + '.tmp');
  assert.equal((await postForm(c.token, '/apivault/create', { pass: PASS, yk: '0' })).json.unlocked, true);
  assert.equal(readFileSync(victim, 'utf8'), 'not yours');
  assert.equal(lstatSync(path).isFile(), true);
  assert.equal(present(path + '.tmp'), false);
  assert.match(readFileSync(path, 'utf8'), /^\{"ct":"[0-9a-f]+","format":"FVV1"/);
});

test('every vault error about its file names the file', async (t) => {
  const c = await startConsole(t);
  const path = vaultPath(c.home);
  const folder = dirname(path);
  mkdirSync(join(path, 'inside'), { recursive: true });
  for (const [action, fields] of [['status', {}], ['unlock', { pass: PASS }], ['create', { pass: PASS, yk: '0' }]]) {
    assert.deepEqual((await postForm(c.token, `/apivault/${action}`, fields)).json,
      { ok: false, error: 'apikey-vault.fvv can\'t be read — Is a directory' }, action);
  }
  assert.deepEqual((await postForm(c.token, '/apivault/delete', { confirm: 'DELETE' })).json,
    { ok: false, error: 'apikey-vault.fvv can\'t be deleted — Is a directory' });
  assert.equal(lstatSync(join(path, 'inside')).isDirectory(), true, 'a folder is never removed');

  rmSync(dirname(folder), { recursive: true });
  mkdirSync(dirname(folder));
  writeFileSync(folder, 'a file where the folder belongs');
  assert.deepEqual((await postForm(c.token, '/apivault/status', {})).json,
    { ok: false, error: 'apikey-vault.fvv can\'t be read — Not a directory' });

  rmSync(folder);
  mkdirSync(join(`${path}.tmp`, 'inside'), { recursive: true });
  assert.deepEqual((await postForm(c.token, '/apivault/create', { pass: PASS, yk: '0' })).json,
    { diag: 'no PIN received', error: 'apikey-vault.fvv can\'t be saved — Is a directory', ok: false });
  assert.equal(present(path), false);
  assert.equal((await postForm(c.token, '/apivault/status', {})).json.unlocked, false, 'a failed create opens nothing');
});

test('a NUL byte in the vault file is damage, whatever follows it', async (t) => {
  const c = await startConsole(t);
  assert.equal((await postForm(c.token, '/apivault/create', { pass: PASS, yk: '0' })).json.unlocked, true);
  await postForm(c.token, '/apivault/lock', {});
  const path = vaultPath(c.home);
  const sound = readFileSync(path);
  const cases = [
    [Buffer.concat([sound, Buffer.from('\0')]), sound.length + 1],
    [Buffer.concat([sound, Buffer.from('\0{"nonce":"00"}')]), sound.length + 1],
    // Where the header would be read, not only after it.
    [Buffer.concat([Buffer.from('\0'), sound]), 1],
    [Buffer.concat([sound.subarray(0, 20), Buffer.from('\0'), sound.subarray(21)]), 21],
  ];
  for (const [bytes, at] of cases) {
    writeFileSync(path, bytes);
    assert.equal((await postForm(c.token, '/apivault/status', {})).json.exists, true);
    assert.deepEqual((await postForm(c.token, '/apivault/unlock', { pass: PASS })).json,
      { diag: 'no PIN received', error: `apikey-vault.fvv is damaged — it holds a NUL byte at byte ${at}`, ok: false });
  }
  writeFileSync(path, sound);
  assert.equal((await postForm(c.token, '/apivault/unlock', { pass: PASS })).json.unlocked, true);
});

// A backup restored or a sync tool's copy under an open vault is someone's data: no save and no
// delete of the open vault goes over it, and the vault closes.
test('a vault file replaced while the vault is open is never written over nor deleted', async (t) => {
  const c = await startConsole(t);
  const path = vaultPath(c.home);
  const OTHER = 'the other vault passphrase';
  assert.equal((await postForm(c.token, '/apivault/create', { pass: OTHER, yk: '0' })).json.unlocked, true);
  assert.equal((await postForm(c.token, '/apivault/add', { label: 'B key', provider: 'Other', secret: 'b-secret-1234' })).json.ok, true);
  const vaultB = readFileSync(path);
  assert.equal((await postForm(c.token, '/apivault/delete', { confirm: 'DELETE' })).json.exists, false);
  assert.equal((await postForm(c.token, '/apivault/create', { pass: PASS, yk: '0' })).json.unlocked, true);
  assert.equal((await postForm(c.token, '/apivault/add', { label: 'A key', provider: 'Other', secret: 'a-secret-1234' })).json.ok, true);
  const vaultA = readFileSync(path);

  const replacements = [
    ['another vault', vaultB],
    ['a file holding a NUL byte', Buffer.concat([vaultB, Buffer.from('\0')])],
    ['plain text', Buffer.from('notes, not a vault\n')],
  ];
  const actions = [
    ['add', { label: 'new key', provider: 'Other', secret: 'n-secret-1234' }, CHANGED],
    ['remove', { label: 'A key' }, CHANGED],
    ['delete', { confirm: 'DELETE' }, CHANGED.replace('nothing was saved', 'nothing was deleted')],
  ];
  for (const [what, bytes] of replacements) {
    for (const [action, fields, error] of actions) {
      writeFileSync(path, vaultA);
      assert.equal((await postForm(c.token, '/apivault/unlock', { pass: PASS })).json.unlocked, true);
      writeFileSync(path, bytes);
      assert.deepEqual((await postForm(c.token, `/apivault/${action}`, fields)).json, { error, ok: false }, `${what}: ${action}`);
      assert.deepEqual(readFileSync(path), bytes, `${what}: ${action} left the file as it was`);
      assert.equal((await postForm(c.token, '/apivault/status', {})).json.unlocked, false, `${what}: ${action} closed the vault`);
    }
  }
  // The other vault's key is still there, under its own passphrase.
  writeFileSync(path, vaultB);
  const opened = await postForm(c.token, '/apivault/unlock', { pass: OTHER });
  assert.deepEqual(opened.json.entries.map((e) => e.label), ['B key']);
  assert.equal((await postForm(c.token, '/apivault/copy', { label: 'B key' })).json.secret, 'b-secret-1234');

  // A file gone from under the open vault is not brought back by a save either.
  rmSync(path);
  assert.deepEqual((await postForm(c.token, '/apivault/add', { label: 'x', provider: 'Other', secret: 'x-secret-1234' })).json,
    { error: CHANGED, ok: false });
  assert.equal(present(path), false);

  // The program's own saves follow each other as before.
  assert.equal((await postForm(c.token, '/apivault/create', { pass: PASS, yk: '0' })).json.unlocked, true);
  for (const label of ['one', 'two', 'three']) {
    assert.equal((await postForm(c.token, '/apivault/add', { label, provider: 'Other', secret: 's-secret-1234' })).json.ok, true, label);
  }
  assert.equal((await postForm(c.token, '/apivault/remove', { label: 'two' })).json.ok, true);
  assert.equal((await postForm(c.token, '/apivault/delete', { confirm: 'DELETE' })).json.exists, false);
});

// An answer that says nothing was saved means nothing changed: the open vault keeps what its file
// holds, so the next save neither drops a key whose removal failed nor brings in one whose adding
// failed.
test('a change whose save fails is undone, and the next save keeps every key', async (t) => {
  const c = await startConsole(t);
  const path = vaultPath(c.home);
  const labels = (reply) => reply.json.entries.map((e) => e.label);
  assert.equal((await postForm(c.token, '/apivault/create', { pass: PASS, yk: '0' })).json.unlocked, true);
  for (const label of ['A key', 'B key']) {
    assert.equal((await postForm(c.token, '/apivault/add', { label, provider: 'Other', secret: `${label[0]}-secret-1234` })).json.ok, true);
  }
  const changes = [
    ['remove', { label: 'A key' }],
    ['add', { label: 'C key', provider: 'Other', secret: 'c-secret-1234' }],
  ];
  const kept = ['A key', 'B key'];
  for (const [action, fields] of changes) {
    const before = readFileSync(path);
    // A folder at the temporary name: the new file cannot be written.
    mkdirSync(join(`${path}.tmp`, 'inside'), { recursive: true });
    assert.deepEqual((await postForm(c.token, `/apivault/${action}`, fields)).json,
      { error: 'apikey-vault.fvv can\'t be saved — Is a directory', ok: false }, action);
    assert.deepEqual(readFileSync(path), before, `${action}: the file is as it was`);
    const status = await postForm(c.token, '/apivault/status', {});
    assert.equal(status.json.unlocked, true, action);
    assert.deepEqual(labels(status), kept, `${action}: the open vault is as it was`);

    rmSync(`${path}.tmp`, { recursive: true });
    const next = `after ${action}`;
    kept.push(next);
    const added = await postForm(c.token, '/apivault/add', { label: next, provider: 'Other', secret: 'n-secret-1234' });
    assert.deepEqual(labels(added), kept, `${action}: the next save keeps every key`);
  }
  await postForm(c.token, '/apivault/lock', {});
  const opened = await postForm(c.token, '/apivault/unlock', { pass: PASS });
  assert.deepEqual(labels(opened), kept, 'the file holds them all');
  assert.equal((await postForm(c.token, '/apivault/copy', { label: 'A key' })).json.secret, 'A-secret-1234');
});

test('the vault folder is owner-only, and an entry action without a vault says there is none', async (t) => {
  const c = await startConsole(t);
  const folder = dirname(vaultPath(c.home));
  assert.equal((await postForm(c.token, '/apivault/create', { pass: PASS, yk: '0' })).json.unlocked, true);
  assert.equal(statSync(folder).mode & 0o777, 0o700);
  // A folder an older version left open to every user is closed at the next save.
  chmodSync(folder, 0o755);
  assert.equal((await postForm(c.token, '/apivault/add', { label: 'k', provider: 'Other', secret: 'k-secret-1234' })).json.ok, true);
  assert.equal(statSync(folder).mode & 0o777, 0o700);

  assert.equal((await postForm(c.token, '/apivault/delete', { confirm: 'DELETE' })).json.exists, false);
  for (const [action, fields] of [['add', { label: 'k', provider: 'Other', secret: 'k-secret-1234' }], ['remove', { label: 'k' }], ['copy', { label: 'k' }]]) {
    assert.deepEqual((await postForm(c.token, `/apivault/${action}`, fields)).json,
      { error: 'no vault yet — create one first', ok: false }, action);
  }
  assert.equal(present(vaultPath(c.home)), false);
});

// Nothing of the operator's may land in whatever folder the program was started from.
test('an empty or relative HOME is no home folder: the vault and every file say so and nothing is written', async (t) => {
  for (const HOME of ['', 'relative-home']) {
    const started = mkdtempSync(join(tmpdir(), 'fv-started-'));
    const profile = mkdtempSync(join(tmpdir(), 'fv-profile-'));
    t.after(() => { rmSync(started, { recursive: true, force: true }); rmSync(profile, { recursive: true, force: true }); });
    const c = await startConsole(t, { cwd: started, env: { HOME, USERPROFILE: profile } });
    for (const action of ['status', 'create']) {
      assert.deepEqual((await postForm(c.token, `/apivault/${action}`, { pass: PASS, yk: '0' })).json,
        { ok: false, error: 'no home folder' }, `HOME=${HOME}: ${action}`);
    }
    assert.deepEqual((await postForm(c.token, '/apikeys/add', { label: 'Main', provider: 'Other', expires: '2030-01-01' })).json,
      { ok: false, error: 'no home folder' });
    assert.deepEqual((await postForm(c.token, '/apikeys/scan', { dir: '' })).json, { ok: false, error: 'no home folder' });
    assert.deepEqual((await postForm(c.token, '/apikeys/scan', { dir: '~' })).json, { ok: false, error: "that folder doesn't exist" });
    assert.deepEqual((await postForm(c.token, '/autostart', { on: '1' })).json, { ok: false, error: 'no home folder' });
    assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'alice' })).json, { ok: true });
    assert.deepEqual(readdirSync(started), [], `HOME=${HOME}: nothing where the program started`);
    assert.deepEqual(readdirSync(profile), [], `HOME=${HOME}: USERPROFILE stands in only for a HOME not set`);
    await stop(c);
  }
});

test('without HOME the vault lives under USERPROFILE', async (t) => {
  const profile = mkdtempSync(join(tmpdir(), 'fv-profile-'));
  t.after(() => rmSync(profile, { recursive: true, force: true }));
  const c = await startConsole(t, { env: { HOME: undefined, USERPROFILE: profile } });
  assert.equal((await postForm(c.token, '/apivault/create', { pass: PASS, yk: '0' })).json.unlocked, true);
  assert.equal(lstatSync(join(profile, '.config', 'ferrovantis', 'apikey-vault.fvv')).isFile(), true);
});
