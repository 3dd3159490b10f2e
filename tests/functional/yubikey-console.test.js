// The console's YubiKey routes and the start-up signer probe, against virtual YubiKeys behind
// the real pcscd.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  startConsole, homeWithDataFolder, postForm, getJSON, makeHome, feedTexts, alertLines,
} from './support/launcher.js';
import {
  noPcscd, pcscdWithoutReader, restoreFactoryState, skipWithoutPcscd, slotKeyText, useVirtualYubiKey,
} from './support/yubikey.js';

const EMPTY = "this YubiKey isn't set up for Ferrovantis yet (its slot is empty)";
const NO_READER = 'no smart-card reader found — is the YubiKey plugged in? (Linux: is pcscd running?)';
const NO_PCSCD = 'PC/SC: The Smart card resource manager is not running — start pcscd ' +
  '(on Debian: sudo systemctl start pcscd, or sudo pcscd)';
const CHANGED = "this YubiKey's PIV management key was changed from the factory default — enter it to continue";
const OCCUPIED = "Ferrovantis's slot already has a key — it is never overwritten (use it, or clear it yourself with ykman)";
const NOT_HEX = '{"ok":false,"error":"management key must be hex (e.g. 48 hex characters)"}';

const yubikey = useVirtualYubiKey();

test('start-up with an empty slot, then set-up and re-read through the console', { skip: skipWithoutPcscd }, async (t) => {
  await restoreFactoryState(yubikey.card);
  const c = await startConsole(t, { home: homeWithDataFolder(t), env: yubikey.env() });

  let state = (await getJSON('/state')).json;
  assert.ok(feedTexts(state).includes(
    `err YubiKey signer not available — ${EMPTY} (watching still works; rotation needs it)`));
  assert.equal(state.signer, null);
  assert.equal(state.signer_empty, true);
  assert.equal(state.signer_error, EMPTY);

  // A management key that is not hex is refused before the device is touched.
  await yubikey.card.clearLog();
  const feedBefore = state.feed.length;
  const notHex = await postForm(c.token, '/yubikey/setup', { policy: 'one_tap', mgmt: 'xyz' });
  assert.equal(notHex.body, NOT_HEX);
  assert.deepEqual(await yubikey.card.commands(), []);
  state = (await getJSON('/state')).json;
  assert.equal(state.feed.length, feedBefore);

  // "Auto" is not "auto": an attended key; blank mgmt means no key.
  const created = await postForm(c.token, '/yubikey/setup', { policy: 'Auto', mgmt: '   ' });
  const key = await slotKeyText(yubikey.card, '82');
  assert.equal(created.status, 200);
  assert.equal(created.body, JSON.stringify({ key, ok: true }));
  state = (await getJSON('/state')).json;
  assert.equal(state.feed[0].kind, 'seal');
  assert.equal(state.feed[0].text,
    `YubiKey set up for Ferrovantis · slot 82 · ${key} · PIN Always / touch Always · key created on the device`);
  assert.deepEqual(state.signer, { key, pin: 'Always', slot: '82', touch: 'Always', unattended: false });
  assert.equal(state.signer_empty, false);
  assert.equal(state.signer_error, null);
  const alerts = alertLines(c.home);
  assert.equal(alerts.length, 1);
  assert.match(alerts[0], new RegExp(`^\\d+ YUBIKEY SETUP slot 82 ${key}$`));

  // The slot is never overwritten; the signer stays.
  const again = await postForm(c.token, '/yubikey/setup', { policy: 'auto', mgmt: '' });
  assert.equal(again.body, JSON.stringify({ error: OCCUPIED, need_mgmt: false, ok: false }));
  state = (await getJSON('/state')).json;
  assert.equal(state.feed[0].text, `YubiKey setup not done — ${OCCUPIED}`);
  assert.equal(state.feed[0].kind, 'err');
  assert.equal(state.signer.key, key);
  assert.equal(alertLines(c.home).length, 1);

  // Re-read: the slot emptied behind the console's back, then an unattended key.
  await yubikey.card.patch({ slots: { 82: null } });
  const gone = await postForm(c.token, '/yubikey/refresh', {});
  assert.equal(gone.body, JSON.stringify({ ok: false, error: EMPTY }));
  state = (await getJSON('/state')).json;
  assert.equal(state.signer, null);
  assert.equal(state.signer_empty, true);
  assert.equal(state.signer_error, EMPTY);
  assert.equal(state.feed[0].text, `YubiKey not available — ${EMPTY}`);

  await yubikey.card.patch({ slots: { 82: { pinPolicy: 'never', touchPolicy: 'never' } } });
  const back = await postForm(c.token, '/yubikey/refresh', {});
  assert.equal(back.body, '{"ok":true}');
  const unattendedKey = await slotKeyText(yubikey.card, '82');
  state = (await getJSON('/state')).json;
  assert.equal(state.feed[0].text, `YubiKey signer re-read · ${unattendedKey} · PIN Never / touch Never`);
  assert.deepEqual(state.signer, { key: unattendedKey, pin: 'Never', slot: '82', touch: 'Never', unattended: true });
  assert.equal(state.signer_error, null);
});

test('set-up on a device whose management key was changed asks the page for it', { skip: skipWithoutPcscd }, async (t) => {
  await restoreFactoryState(yubikey.card);
  const mgmt = 'a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8c1c2c3c4c5c6c7c8';
  await yubikey.card.patch({ managementKey: { algorithm: 'aes192', key: mgmt } });
  const c = await startConsole(t, {
    home: homeWithDataFolder(t),
    env: yubikey.env({ FERROVANTIS_PIV_SLOT: '0x90' }),
  });

  const first = await postForm(c.token, '/yubikey/setup', { policy: 'one_tap', mgmt: '' });
  assert.equal(first.body, `{"error":"${CHANGED}","need_mgmt":true,"ok":false}`);
  let state = (await getJSON('/state')).json;
  assert.equal(state.feed[0].text, `YubiKey setup not done — ${CHANGED}`);
  assert.deepEqual(alertLines(c.home), []);

  const wrong = await postForm(c.token, '/yubikey/setup', { policy: 'one_tap', mgmt: '00'.repeat(24) });
  assert.equal(wrong.json.error, 'the YubiKey rejected that management key — nothing was changed');
  assert.equal(wrong.json.need_mgmt, false);

  const withKey = await postForm(c.token, '/yubikey/setup', { policy: 'one_tap', mgmt: mgmt.toUpperCase().match(/../g).join(':') });
  const key = await slotKeyText(yubikey.card, '90');
  assert.equal(withKey.body, JSON.stringify({ key, ok: true }));
  state = (await getJSON('/state')).json;
  assert.equal(state.signer.slot, '90');
  assert.ok(feedTexts(state).every((line) => !line.toLowerCase().includes(mgmt)), 'the key is never shown');
  assert.match(alertLines(c.home)[0], /^\d+ YUBIKEY SETUP slot 90 PUB_R1_/);
});

test('start-up with a signer posts its ready line; without a reader or pcscd the not-available line', { skip: skipWithoutPcscd }, async (t) => {
  await restoreFactoryState(yubikey.card);
  await yubikey.card.patch({ slots: { 82: { pinPolicy: 'once', touchPolicy: 'cached' } } });
  const key = await slotKeyText(yubikey.card, '82');
  await t.test('signer present', async (tt) => {
    await startConsole(tt, { env: yubikey.env() });
    const state = (await getJSON('/state')).json;
    assert.ok(feedTexts(state).includes(`seal YubiKey signer ready · slot 82 · ${key} · PIN Once / touch Cached`));
    assert.deepEqual(state.signer, { key, pin: 'Once', slot: '82', touch: 'Cached', unattended: false });
    assert.equal(state.signer_error, null);
  });
  const unreachable = [
    { name: 'no reader', env: (tt) => pcscdWithoutReader(tt), error: NO_READER },
    { name: 'no pcscd', env: async (tt, home) => noPcscd(home), error: NO_PCSCD },
  ];
  for (const u of unreachable) {
    await t.test(u.name, async (tt) => {
      const home = makeHome();
      tt.after(() => home.remove());
      const env = await u.env(tt, home);
      const c = await startConsole(tt, { home, env });
      let state = (await getJSON('/state')).json;
      assert.ok(feedTexts(state).includes(
        `err YubiKey signer not available — ${u.error} (watching still works; rotation needs it)`));
      assert.equal(state.signer_empty, false);
      assert.equal(state.signer_error, u.error);
      const refresh = await postForm(c.token, '/yubikey/refresh', {});
      assert.equal(refresh.body, JSON.stringify({ ok: false, error: u.error }));
      state = (await getJSON('/state')).json;
      assert.equal(state.signer, null);
      assert.equal(state.signer_empty, false);
    });
  }
});
