// The page's API-key section in headless Chromium against the real program: the folder scan,
// expiry reminders and the key vault from creation through copy, lock and deletion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startConsole, postForm } from './support/launcher.js';
import { middayClock } from './support/wall_clock.js';
import {
  skipWithoutChromium, launchBrowser, openPage, screenshot, CONSOLE_URL,
} from './support/browser.js';

const PASSPHRASE = 'correct horse battery staple';
const SECRET = `sk-${'a1B2c3D4e5'.repeat(5)}wxyz`;

// The console starts at midday of today's date (UTC), so no day count changes under a test.
const clock = middayClock();
const dayFromToday = clock.dateIn;

test('scan and expiry reminders', { skip: skipWithoutChromium }, async (t) => {
  const c = await startConsole(t, { env: clock.env() });
  const project = join(c.home.home, 'Projects', 'app');
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, 'config.js'), `// settings\nconst key = "${SECRET}";\n`);
  const browser = await launchBrowser(t);
  const { page, errors, dialogs } = await openPage(browser);
  await page.goto(CONSOLE_URL);

  await page.locator('#exp-chips', { hasText: 'No API keys tracked yet — add a name and its expiry date (never the key itself).' }).waitFor();
  assert.deepEqual(await page.locator('#exp-provider option').allTextContents(),
    ['Anthropic', 'OpenAI', 'GitHub', 'Stripe', 'AWS', 'Google', 'Slack', 'Hugging Face', 'XPR / WebAuth', 'Other']);

  // Without a date the tracker's refusal shows.
  await page.fill('#exp-label', 'Main OpenAI key');
  await page.selectOption('#exp-provider', 'OpenAI');
  await page.click('#exp-add');
  await page.locator('#ak-msg.bad', { hasText: 'expiry date must be a real date (YYYY-MM-DD)' }).waitFor();

  const track = [['Main OpenAI key', 40], ['Stripe live', 0], ['Old GitHub token', -3]];
  for (const [label, days] of track) {
    await page.fill('#exp-label', label);
    await page.fill('#exp-date', dayFromToday(days));
    await page.click('#exp-add');
    await page.locator('#ak-msg', { hasText: 'Tracking it — Ferrovantis will warn you 14 days before it expires.' }).waitFor();
    await page.locator('#exp-chips .chip', { hasText: label }).waitFor();
    assert.equal(await page.inputValue('#exp-label'), '');
    await page.evaluate(() => { document.getElementById('ak-msg').textContent = ''; });
  }
  assert.deepEqual(await page.locator('#exp-chips .chip .text').allTextContents(), [
    'Old GitHub token · OpenAI · expired 3d ago',
    'Stripe live · OpenAI · expires today',
    'Main OpenAI key · OpenAI · 40d left',
  ]);
  assert.deepEqual(await page.locator('#exp-chips .chip').evaluateAll((els) => els.map((e) => e.className)),
    ['chip expired', 'chip soon', 'chip ok']);

  await page.locator('#exp-chips .chip', { hasText: 'Stripe live' }).locator('button[title="Stop tracking"]').click();
  assert.equal(dialogs.at(-1).message, 'Stop tracking "Stripe live"?');
  await page.locator('#ak-msg', { hasText: 'Stopped tracking.' }).waitFor();
  await page.locator('#exp-chips .chip', { hasText: 'Stripe live' }).waitFor({ state: 'detached' });

  // A folder with one leaked key: found, never shown in full.
  await page.fill('#scan-dir', '~/Projects');
  await page.click('#scan-btn');
  await page.locator('#ak-msg.bad', { hasText: '⚠ 1 exposed key found in 1 files.' }).waitFor();
  assert.equal(await page.locator('#ak-msg').textContent(),
    '⚠ 1 exposed key found in 1 files. Move them to a secrets manager or a git-ignored .env, and rotate any that were ever shared or pushed.');
  const hit = await page.locator('#scan-hits li').textContent();
  assert.ok(hit.endsWith(`${join(project, 'config.js')} · line 2`), hit);
  assert.ok(hit.includes('wxyz'));
  assert.ok(!(await page.content()).includes(SECRET), 'the key is never in the page');

  mkdirSync(join(c.home.home, 'Projects', 'empty'));
  await page.fill('#scan-dir', '~/Projects/empty');
  await page.press('#scan-dir', 'Enter');
  await page.locator('#ak-msg', { hasText: '✓ No exposed API keys found in 0 files.' }).waitFor();
  assert.equal(await page.locator('#scan-hits li').count(), 0);

  // A list file that cannot be read whole says so beside what could be read, and the next change
  // says where it was kept.
  const list = join(c.home.dataDir, 'apikey-expiry.json');
  const sound = JSON.parse(readFileSync(list, 'utf8'));
  writeFileSync(list, JSON.stringify([...sound, { label: 'Typo', provider: 'Slak', expires: dayFromToday(3) }]));
  await page.reload();
  const notice = page.locator('#exp-chips .damaged.bad');
  await notice.waitFor();
  assert.equal(await notice.textContent(),
    '⚠ The expiry list could not be read — entry 3: pick a provider from the list. Only what could be read is shown; ' +
    'the file is kept aside when you next track or stop tracking a key.');
  assert.equal(await page.locator('#exp-chips .chip').count(), 2);
  await page.fill('#exp-label', 'Slack bot');
  await page.selectOption('#exp-provider', 'Slack');
  await page.fill('#exp-date', dayFromToday(20));
  await page.click('#exp-add');
  const kept = page.locator('#ak-msg.bad', { hasText: 'The list that could not be read was kept aside as apikey-expiry.json.damaged-' });
  await kept.waitFor();
  assert.match(await kept.textContent(),
    /^Tracking it — Ferrovantis will warn you 14 days before it expires\. The list that could not be read was kept aside as apikey-expiry\.json\.damaged-\d+ in the data folder\.$/);
  await page.locator('#exp-chips .chip', { hasText: 'Slack bot' }).waitFor();
  await notice.waitFor({ state: 'detached' });
  assert.equal(await page.locator('#exp-chips .chip').count(), 3);

  assert.deepEqual(errors, []);
});

test('the key vault: create, store, copy and clear, lock, unlock, the automatic lock, delete', { skip: skipWithoutChromium }, async (t) => {
  const c = await startConsole(t, { env: clock.env() });
  const browser = await launchBrowser(t);
  let promptAnswer = 'DELETE';
  const { page, context, requests, errors, dialogs } = await openPage(browser, {
    answer: (d) => (d.type() === 'prompt' ? promptAnswer : true),
  });
  await context.clock.install();
  await page.goto(CONSOLE_URL);
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  const vaultMsg = (text) => page.locator('#vault-msg', { hasText: text }).waitFor();

  await page.locator('#vault-status', { hasText: 'no vault yet' }).waitFor();
  assert.equal(await page.locator('#vault-create').isVisible(), true);
  assert.equal(await page.locator('#vault-open').isVisible(), false);
  assert.equal(await page.locator('#vault-area').isVisible(), false);
  assert.equal(await page.locator('#vault-pin-row').isVisible(), false);
  await page.check('#vault-yk');
  assert.equal(await page.locator('#vault-pin-row').isVisible(), true, 'a YubiKey vault asks for the PIN');
  assert.equal(await page.getAttribute('#vault-pin', 'readonly'), '', 'the PIN field starts read-only');
  await page.uncheck('#vault-yk');
  assert.equal(await page.locator('#vault-pin-row').isVisible(), false);

  await page.fill('#vault-new', PASSPHRASE);
  await page.fill('#vault-new2', `${PASSPHRASE}!`);
  await page.click('#vault-create-btn');
  await vaultMsg("the two passphrases don't match");
  assert.equal(requests.filter((u) => u.endsWith('/apivault/create')).length, 0);

  await page.fill('#vault-new2', PASSPHRASE);
  await page.click('#vault-create-btn');
  await vaultMsg("Vault created and unlocked. Write your passphrase down somewhere safe — it can't be recovered.");
  assert.equal(await page.inputValue('#vault-new'), '');
  assert.equal(await page.inputValue('#vault-new2'), '');
  assert.equal(await page.locator('#vault-status').textContent(), 'unlocked · 0 keys');
  assert.equal(await page.locator('#vault-keys').textContent(), 'No keys stored yet.');
  assert.equal(await page.locator('#vault-create').isVisible(), false);

  // A wallet key or a seed phrase is refused and never left in the field; an API key is stored
  // and shown redacted.
  const walletSecrets = [
    [`PVT_K1_${'x'.repeat(40)}`, 'that looks like a wallet private key'],
    [`5${'K'.repeat(50)}`, 'that looks like a wallet private key'],
    ['abandon ability able about above absent absorb abstract absurd abuse access accident', 'seed phrases are never accepted'],
  ];
  for (const [walletSecret, refusal] of walletSecrets) {
    await page.evaluate(() => { document.getElementById('vault-msg').textContent = ''; });
    await page.fill('#vault-label', 'wallet');
    await page.focus('#vault-secret');
    await page.fill('#vault-secret', walletSecret);
    await page.click('#vault-store');
    await page.locator('#vault-msg.bad', { hasText: refusal }).waitFor();
    assert.equal(await page.inputValue('#vault-secret'), '', refusal);
    assert.equal(await page.getAttribute('#vault-secret', 'readonly'), '', refusal);
    assert.equal(await page.inputValue('#vault-label'), 'wallet', 'the name stays to be corrected');
  }
  // Any other refusal leaves the key in place to be stored once the name is fixed.
  await page.fill('#vault-label', ' ');
  await page.focus('#vault-secret');
  await page.fill('#vault-secret', SECRET);
  await page.click('#vault-store');
  await page.locator('#vault-msg.bad', { hasText: 'give the key a name (1–60 characters)' }).waitFor();
  assert.equal(await page.inputValue('#vault-secret'), SECRET);
  await page.fill('#vault-label', 'Main OpenAI key');
  await page.selectOption('#vault-provider', 'OpenAI');
  await page.focus('#vault-secret');
  await page.fill('#vault-secret', SECRET);
  await page.click('#vault-store');
  await vaultMsg('Stored, encrypted.');
  assert.equal(await page.inputValue('#vault-label'), '');
  assert.equal(await page.inputValue('#vault-secret'), '');
  assert.equal(await page.locator('#vault-status').textContent(), 'unlocked · 1 key');
  assert.equal(await page.locator('#vault-keys li .what').textContent(), `Main OpenAI key · OpenAI · ${SECRET.slice(0, 4)}…wxyz`);
  assert.ok(!(await page.content()).includes(SECRET), 'the full key is never in the page');
  await screenshot(page, 'vault', '#apikeys');

  // Copy: the clipboard holds the key until 30 seconds after the last copy.
  const copy = page.locator('#vault-keys button', { hasText: 'Copy' });
  await copy.click();
  await vaultMsg('Copied — your clipboard clears in 30 seconds (or when you come back to this tab).');
  assert.equal(await clipboard(), SECRET);
  await page.clock.fastForward(20000);
  await page.evaluate(() => { document.getElementById('vault-msg').textContent = ''; });
  await copy.click();
  await vaultMsg('Copied');
  await page.clock.fastForward(20000);
  assert.equal(await clipboard(), SECRET, 'the second copy started the 30 seconds again');
  await page.clock.fastForward(10500);
  await vaultMsg('Clipboard cleared.');
  assert.equal(await clipboard(), '');

  await page.click('#vault-lock');
  await vaultMsg('Locked.');
  assert.equal(await page.locator('#vault-status').textContent(), 'locked');
  assert.equal(await page.locator('#vault-open').isVisible(), true);
  assert.equal(await page.locator('#vault-area').isVisible(), false);

  await page.fill('#vault-pass', 'not the passphrase');
  await page.press('#vault-pass', 'Enter');
  await page.locator('#vault-msg.bad', { hasText: 'wrong passphrase or YubiKey (or the file was changed) — no PIN received' }).waitFor();
  assert.equal(await page.inputValue('#vault-pass'), '');
  await page.fill('#vault-pass', PASSPHRASE);
  await page.click('#vault-unlock');
  await vaultMsg('Unlocked — locks itself after 5 minutes idle.');
  assert.equal(await page.locator('#vault-status').textContent(), 'unlocked · 1 key');

  // The vault closes on the program's side; the next status load says why.
  assert.equal((await postForm(c.token, '/apivault/lock', {})).json.unlocked, false);
  await page.clock.fastForward(60000);
  await vaultMsg('Locked automatically after 5 minutes idle — unlock to see your keys.');
  assert.equal(await page.locator('#vault-status').textContent(), 'locked');

  await page.fill('#vault-pass', PASSPHRASE);
  await page.click('#vault-unlock');
  await vaultMsg('Unlocked');
  await page.locator('#vault-keys button[title="Delete this key"]').click();
  assert.match(dialogs.at(-1).message, /Main OpenAI key.*cannot be undone/);
  await vaultMsg('Deleted.');
  assert.equal(await page.locator('#vault-keys').textContent(), 'No keys stored yet.');

  // A file replaced under the open vault is not written over: the page shows the vault locked and
  // keeps saying why.
  const vaultFile = join(c.home.home, '.config', 'ferrovantis', 'apikey-vault.fvv');
  const sound = readFileSync(vaultFile);
  writeFileSync(vaultFile, 'notes, not a vault\n');
  await page.fill('#vault-label', 'Another key');
  await page.focus('#vault-secret');
  await page.fill('#vault-secret', SECRET);
  await page.click('#vault-store');
  const changed = 'apikey-vault.fvv changed on disk since it was unlocked — nothing was saved; unlock it again';
  await page.locator('#vault-msg.bad', { hasText: changed }).waitFor();
  await page.waitForFunction(() => document.getElementById('vault-status').textContent === 'locked');
  assert.equal(await page.locator('#vault-area').isVisible(), false);
  assert.equal(await page.locator('#vault-msg').textContent(), changed);
  assert.equal(readFileSync(vaultFile, 'utf8'), 'notes, not a vault\n');
  writeFileSync(vaultFile, sound);
  await page.fill('#vault-pass', PASSPHRASE);
  await page.click('#vault-unlock');
  await vaultMsg('Unlocked');
  assert.equal(await page.locator('#vault-status').textContent(), 'unlocked · 0 keys');

  // Deleting needs the word DELETE; any other word says what to type, and a cancelled prompt
  // says nothing.
  for (const word of ['delete', '', ' DELETE']) {
    promptAnswer = word;
    await page.evaluate(() => { document.getElementById('vault-msg').textContent = ''; });
    await page.click('#vault-delete');
    await page.locator('#vault-msg.bad', { hasText: 'Nothing was deleted — type DELETE, in capital letters, to delete the vault.' }).waitFor();
  }
  promptAnswer = false;
  await page.evaluate(() => { document.getElementById('vault-msg').textContent = ''; });
  await page.click('#vault-delete');
  assert.equal(await page.locator('#vault-msg').textContent(), '');
  assert.equal(requests.filter((u) => u.endsWith('/apivault/delete')).length, 0);
  promptAnswer = 'DELETE';
  await page.click('#vault-delete');
  await vaultMsg('Vault deleted.');
  assert.equal(await page.locator('#vault-status').textContent(), 'no vault yet');
  assert.equal(await page.locator('#vault-create').isVisible(), true);

  assert.deepEqual(errors, []);
});
