// The page's YubiKey and start-at-login controls in headless Chromium, against the real program
// and a virtual YubiKey behind the real pcscd.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startConsole, homeWithDataFolder } from './support/launcher.js';
import { startChain, newKey } from './support/chain.js';
import { restoreFactoryState, skipWithoutPcscd, slotKeyText, useVirtualYubiKey } from './support/yubikey.js';
import {
  skipWithoutChromium, launchBrowser, openPage, nextStateApplied, CONSOLE_URL,
} from './support/browser.js';

const EMPTY = "this YubiKey isn't set up for Ferrovantis yet (its slot is empty)";
const OCCUPIED = "Ferrovantis's slot already has a key — it is never overwritten (use it, or clear it yourself with ykman)";
const CHANGED = "this YubiKey's PIV management key was changed from the factory default — enter it to continue";

// Without Chromium, or without a pcscd of the tests' own, nothing here can run.
const skip = skipWithoutChromium || skipWithoutPcscd;
const yubikey = useVirtualYubiKey({ skip });

const shortKey = (key) => `${key.slice(0, 14)}…${key.slice(-6)}`;

test('set-up from the page, the signer line, re-read and start at login', { skip }, async (t) => {
  await restoreFactoryState(yubikey.card);
  const chain = await startChain(t);
  chain.setAccount('alice', { owner: newKey(), active: newKey() });
  const c = await startConsole(t, {
    home: homeWithDataFolder(t),
    env: yubikey.env({ FERROVANTIS_RPC: chain.url }),
  });
  const browser = await launchBrowser(t);
  let acceptDialogs = false;
  const { page, requests, dialogs } = await openPage(browser, { answer: () => acceptDialogs });
  await page.goto(CONSOLE_URL);

  const signer = page.locator('#signer > span');
  await page.locator('#signer', { hasText: EMPTY }).waitFor();
  assert.equal(await signer.textContent(),
    `YubiKey signer: not available — ${EMPTY} · watching still works; rotation needs it`);
  const setupButton = page.locator('#signer button', { hasText: '＋ Set up this YubiKey' });
  await setupButton.click();
  await page.locator('#side h3', { hasText: 'Set up this YubiKey for Ferrovantis' }).waitFor();
  assert.equal(await setupButton.count(), 0, 'no second set-up button while the panel is open');
  assert.equal(await page.locator('#side input[value="one_tap"]').isChecked(), true);

  // Automatic asks first; declining sends nothing.
  await page.check('#side input[value="auto"]');
  await page.click('#setup-create');
  assert.match(dialogs.at(-1).message, /anything running on this computer could make it sign/);
  assert.equal(requests.filter((u) => u.endsWith('/yubikey/setup')).length, 0);
  acceptDialogs = true;
  await page.click('#setup-create');
  await page.locator('#side', { hasText: '✓ Done.' }).waitFor();
  const key = await slotKeyText(yubikey.card, '82');
  assert.equal(await page.locator('#setup-key').textContent(), key);
  await page.locator('#signer', { hasText: 'ready' }).waitFor();
  assert.equal(await signer.textContent(),
    `YubiKey signer: ready · slot 82 · ${shortKey(key)} · PIN Never / touch Never`);
  await page.click('#side button[data-do="close"]');
  assert.equal(await page.locator('#side').isVisible(), false);

  // "Automatic" is offered only with a signer that signs unattended.
  await page.fill('#acct-input', 'alice');
  await page.click('#add-btn');
  await page.locator('.chip', { hasText: '@alice · clear' }).waitFor();
  await page.click('.chip button[data-do="settings"]');
  await page.locator('#side h3', { hasText: 'Rotation settings · @alice' }).waitFor();
  assert.equal(await page.locator('#side input[value="auto"]').isDisabled(), false);
  assert.equal(await page.locator('#side input[value="alert"]').isChecked(), true);
  await page.check('#side input[value="auto"]');
  await page.fill('#settings-backups', newKey());
  await page.click('#side button[data-do="save-settings"]');
  await page.locator('#msg', { hasText: '@alice set to Automatic.' }).waitFor();
  assert.equal(await page.locator('#side').isVisible(), false);
  await page.locator('.chip', { hasText: '@alice · clear · 2 keys · auto · YubiKey not enrolled' }).waitFor();

  // A second set-up on the occupied slot fails with the device's reason.
  await yubikey.card.patch({ slots: { 82: null } });
  await page.click('#signer button[data-do="refresh"]');
  await page.locator('#msg.bad', { hasText: `YubiKey: ${EMPTY}` }).waitFor();
  await page.locator('#signer', { hasText: 'not available' }).waitFor();
  await yubikey.card.patch({ slots: { 82: { pinPolicy: 'always', touchPolicy: 'always' } } });
  await page.click('#signer button[data-do="setup"]');
  await page.click('#setup-create');
  await page.locator('#msg.bad', { hasText: `YubiKey setup not done — ${OCCUPIED}` }).waitFor();
  assert.equal(await page.locator('#setup-create').textContent(), 'Create key on YubiKey');
  assert.equal(await page.locator('#setup-create').isDisabled(), false);
  await page.click('#side button[data-do="close"]');

  await page.click('#signer button[data-do="refresh"]');
  await page.locator('#msg', { hasText: 'YubiKey re-read.' }).waitFor();
  const attended = await slotKeyText(yubikey.card, '82');
  await page.locator('#signer', { hasText: 'PIN Always / touch Always' }).waitFor();
  assert.equal(await signer.textContent(),
    `YubiKey signer: ready · slot 82 · ${shortKey(attended)} · PIN Always / touch Always`);
  await page.click('.chip button[data-do="settings"]');
  await page.locator('#side h3', { hasText: 'Rotation settings · @alice' }).waitFor();
  assert.equal(await page.locator('#side input[value="auto"]').isDisabled(), true);
  assert.match(await page.locator('#side label.off').textContent(), /this YubiKey slot needs PIN Always \/ touch Always/);
  await page.click('#side button[data-do="close"]');

  // Start at login writes and removes the login item the system reads.
  const label = process.env.FV_LAUNCH_AGENT_LABEL;
  const agent = process.platform === 'darwin'
    ? join(c.home.home, 'Library', 'LaunchAgents', `${label}.plist`)
    : join(c.home.home, '.config', 'autostart', `${label}.desktop`);
  await page.check('#autostart');
  await page.locator('#msg', { hasText: 'Ferrovantis will start guarding automatically every time you log in.' }).waitFor();
  assert.ok(existsSync(agent));
  await nextStateApplied(page);
  assert.equal(await page.isChecked('#autostart'), true, 'polls keep the box as the program reports it');
  await page.uncheck('#autostart');
  await page.locator('#msg', { hasText: 'Start-at-login is off — open Ferrovantis from the app menu to guard.' }).waitFor();
  assert.ok(!existsSync(agent));
  assert.equal(await page.isChecked('#autostart'), false);
});

test('set-up on a device whose management key was changed asks for it in the page', { skip }, async (t) => {
  await restoreFactoryState(yubikey.card);
  const mgmt = 'a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8c1c2c3c4c5c6c7c8';
  await yubikey.card.patch({ managementKey: { algorithm: 'aes192', key: mgmt } });
  await startConsole(t, { home: homeWithDataFolder(t), env: yubikey.env() });
  const browser = await launchBrowser(t);
  const { page } = await openPage(browser);
  await page.goto(CONSOLE_URL);

  await page.click('#signer button[data-do="setup"]');
  await page.click('#setup-create');
  await page.locator('#msg.bad', { hasText: `YubiKey setup not done — ${CHANGED}` }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'setup-mgmt', 'the management key is asked for');

  await page.fill('#setup-mgmt', mgmt);
  await page.click('#setup-create');
  await page.locator('#side', { hasText: '✓ Done.' }).waitFor();
  assert.equal(await page.locator('#setup-key').textContent(), await slotKeyText(yubikey.card, '82'));
  assert.equal(await page.locator('#setup-mgmt').count(), 0);
});
