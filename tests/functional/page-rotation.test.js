// Rotation settings, the enrolment guide and a one-tap rotation driven from the page in headless
// Chromium, against the real program, the stand-in chain and a virtual YubiKey behind pcscd.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startConsole, homeWithDataFolder } from './support/launcher.js';
import { startChain, newKey, accountReply } from './support/chain.js';
import { restoreFactoryState, skipWithoutPcscd, slotKeyText, useVirtualYubiKey } from './support/yubikey.js';
import {
  skipWithoutChromium, launchBrowser, openPage, screenshot, CONSOLE_URL,
} from './support/browser.js';

const AT_LEAST_ONE = 'add at least one backup key first — a rotation needs somewhere safe to rotate to';

// Without Chromium, or without a pcscd of the tests' own, nothing here can run.
const skip = skipWithoutChromium || skipWithoutPcscd;
const yubikey = useVirtualYubiKey({ skip });

test('settings, enrolment and a one-tap rotation through to its confirmation', { skip }, async (t) => {
  await restoreFactoryState(yubikey.card);
  await yubikey.card.patch({ slots: { 82: { pinPolicy: 'always', touchPolicy: 'always' } } });
  const signerKey = await slotKeyText(yubikey.card, '82');
  const backup = newKey();
  const attacker = newKey();
  const active = newKey();
  const chain = await startChain(t);
  chain.setAccount('alice', { owner: signerKey, active });
  chain.setAccount('bob', { owner: newKey(), active: newKey() });

  const home = homeWithDataFolder(t);
  await startConsole(t, { home, env: yubikey.env({ FERROVANTIS_RPC: chain.url }) });
  const browser = await launchBrowser(t);
  const { page, requests, errors } = await openPage(browser);
  await page.goto(CONSOLE_URL);
  await page.locator('#signer', { hasText: 'PIN Always / touch Always' }).waitFor();

  for (const name of ['alice', 'bob']) {
    await page.fill('#acct-input', name);
    await page.press('#acct-input', 'Enter');
    await page.locator('.chip', { hasText: `@${name} · clear` }).waitFor();
  }
  await page.locator('.chip', { hasText: '@alice · clear · 2 keys · alert only · 🔑 YubiKey on owner' }).waitFor();
  await page.locator('.chip', { hasText: '@bob · clear · 2 keys · alert only · YubiKey not enrolled' }).waitFor();

  // bob: the enrolment guide with the command to run by hand.
  await page.locator('.chip', { hasText: '@bob' }).locator('button[data-do="settings"]').click();
  await page.locator('#enroll-command').waitFor();
  const command = await page.locator('#enroll-command').textContent();
  assert.match(command, /^proton action eosio updateauth '\{"account":"bob","auth":\{.*\}' bob@owner$/);
  assert.ok(command.includes(signerKey));
  assert.match(await page.locator('#enroll').textContent(), /proton chain:set proton\b/);
  await page.click('#side button[data-do="copy-command"]');
  await page.locator('#side button', { hasText: 'Copied ✓' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);

  // alice: enrolled; one-tap needs a backup key; "Automatic" needs an unattended slot.
  await page.locator('.chip', { hasText: '@alice' }).locator('button[data-do="settings"]').click();
  await page.locator('#side h3', { hasText: 'Rotation settings · @alice' }).waitFor();
  await page.locator('#enroll', { hasText: '✓ Enrolled' }).waitFor();
  assert.equal(await page.locator('#side input[value="auto"]').isDisabled(), true);
  await page.check('#side input[value="one_tap"]');
  await page.click('#side button[data-do="save-settings"]');
  await page.locator('#msg.bad', { hasText: AT_LEAST_ONE }).waitFor();
  assert.equal(await page.locator('#side').isVisible(), true, 'the panel stays open after a refusal');
  await page.fill('#settings-backups', `${backup}\n`);
  await page.click('#side button[data-do="save-settings"]');
  await page.locator('#msg', { hasText: '@alice set to One-tap.' }).waitFor();
  assert.equal(await page.locator('#side').isVisible(), false);
  await page.locator('.chip', { hasText: '@alice · clear · 2 keys · one-tap · 🔑 YubiKey on owner' }).waitFor();

  // The attacker adds a key to owner; the chip offers the rotation.
  chain.setAccount('alice', { owner: [signerKey, attacker], active });
  const chip = page.locator('.chip', { hasText: '@alice' });
  await chip.locator('button', { hasText: '⟲ Rotate now' }).waitFor({ timeout: 40000 });
  await chip.locator('button', { hasText: '⟲ Rotate now' }).click();
  await page.locator('#side h3', { hasText: 'Rotate @alice · XPR mainnet' }).waitFor();
  await page.locator('#rotate-pin').waitFor();
  const removing = await page.locator('#side ul.lines li.bad').allTextContents();
  const adding = await page.locator('#side ul.lines li.good').allTextContents();
  assert.ok(removing.some((l) => l.startsWith('− owner') && l.includes(attacker)), removing.join('\n'));
  assert.ok(adding.some((l) => l.startsWith('+ owner') && l.includes(backup)), adding.join('\n'));
  await screenshot(page, 'rotation-preview', '#accounts');

  const rotations = () => requests.filter((u) => u === `${CONSOLE_URL}rotate`).length;
  await page.fill('#rotate-pin', '12345');
  await page.click('#rotate-sign');
  await page.locator('#msg.bad', { hasText: 'PIV PIN is 6–8 characters.' }).waitFor();
  assert.equal(rotations(), 0);

  // The chain keeps answering with the attacker's state for a while, so the chip shows the
  // rotation on its way before the watcher confirms it.
  chain.setRawReply('alice', accountReply('alice', chain.account('alice')));
  await page.fill('#rotate-pin', '123456');
  await page.click('#rotate-sign');
  await page.locator('#msg', { hasText: 'Rotation for @alice broadcast · trx ' }).waitFor({ timeout: 40000 });
  assert.match(await page.locator('#msg').textContent(),
    /^Rotation for @alice broadcast · trx [0-9a-f]{16}… — Ferrovantis will confirm it on-chain\.$/);
  assert.equal(rotations(), 1);
  assert.equal(await page.locator('#side').isVisible(), false);
  await page.locator('.chip.rotating', { hasText: '@alice · rotation sent · confirming · one-tap' }).waitFor();
  assert.equal(await chip.locator('button', { hasText: 'It was me ✓' }).count(), 0);
  await screenshot(page, 'rotation-sent');

  chain.setAccount('alice', chain.account('alice'));
  await page.locator('.chip.clear', { hasText: '@alice · clear' }).waitFor({ timeout: 40000 });
  await page.locator('#pill.green', { hasText: '● Watching' }).waitFor();
  assert.deepEqual(errors, []);
});
