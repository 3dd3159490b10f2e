// Start at login and the update check, as the page uses them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, mkdirSync, writeFileSync, realpathSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startConsole, makeHome, homeWithDataFolder, getJSON, postForm, BINARY } from './support/launcher.js';

const LABEL = process.env.FV_LAUNCH_AGENT_LABEL;
const MACOS = process.platform === 'darwin';

function plistPath(home) {
  return join(home.home, 'Library', 'LaunchAgents', `${LABEL}.plist`);
}

// The login item each system reads: the LaunchAgent on macOS, the XDG autostart entry elsewhere.
function loginItemPath(home, configHome) {
  if (MACOS) return plistPath(home);
  return join(configHome ?? join(home.home, '.config'), 'autostart', `${LABEL}.desktop`);
}

function expectedPlist(testnet) {
  const exe = realpathSync(BINARY);
  return '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
    `<plist version="1.0"><dict><key>Label</key><string>${LABEL}</string>` +
    `<key>ProgramArguments</key><array><string>${exe}</string><string>--background</string></array>` +
    (testnet ? '<key>EnvironmentVariables</key><dict><key>FERROVANTIS_NETWORK</key><string>testnet</string></dict>' : '') +
    '<key>RunAtLoad</key><true/></dict></plist>\n';
}

function expectedDesktopEntry(testnet) {
  const exe = realpathSync(BINARY);
  assert.doesNotMatch(exe, /["`$\\%]/, 'the build path needs no escapes in this test');
  return '[Desktop Entry]\n' +
    'Type=Application\n' +
    'Name=Ferrovantis\n' +
    'Comment=Guards your XPR Network accounts\n' +
    `Exec=${testnet ? 'env FERROVANTIS_NETWORK=testnet ' : ''}"${exe}" --background\n` +
    'Terminal=false\n' +
    'X-GNOME-Autostart-enabled=true\n';
}

function expectedLoginItem(testnet) {
  return MACOS ? expectedPlist(testnet) : expectedDesktopEntry(testnet);
}

for (const testnet of [false, true]) {
  test(`POST /autostart writes and removes the login item (${testnet ? 'testnet' : 'mainnet'})`, async (t) => {
    assert.ok(LABEL, 'FV_LAUNCH_AGENT_LABEL is passed by the build');
    const args = testnet ? ['--background', '--testnet'] : ['--background'];
    // The reply names the settings of this run that the login item does not carry; the testnet
    // run has none.
    const env = testnet ? { FERROVANTIS_INTERVAL_SECS: undefined } : { FERROVANTIS_RPC: 'http://127.0.0.1:9/' };
    const on = testnet ? { ok: true, on: true } : { not_carried: ['FERROVANTIS_RPC', 'FERROVANTIS_INTERVAL_SECS'], ok: true, on: true };
    const c = await startConsole(t, { args, env });
    const file = loginItemPath(c.home);

    const reply = await postForm(c.token, '/autostart', { on: '1' });
    assert.deepEqual(reply.json, on);
    assert.equal(reply.body, JSON.stringify(on), 'compact, keys in byte order');
    assert.equal(readFileSync(file, 'utf8'), expectedLoginItem(testnet));
    if (!MACOS) assert.equal(existsSync(plistPath(c.home)), false, 'no property list that nothing reads');
    let state = (await getJSON('/state')).json;
    assert.equal(state.autostart, true);
    assert.equal(state.feed[0].text, 'Ferrovantis will start guarding automatically when you log in');

    // Only "1" turns it on.
    assert.deepEqual((await postForm(c.token, '/autostart', { on: 'true' })).json, { ok: true, on: false });
    assert.equal(existsSync(file), false);
    state = (await getJSON('/state')).json;
    assert.equal(state.autostart, false);
    assert.equal(state.feed[0].text, 'start-at-login turned off');

    // Turning off what is already off succeeds.
    assert.deepEqual((await postForm(c.token, '/autostart', { on: '0' })).json, { ok: true, on: false });
  });
}

test('XDG_CONFIG_HOME chooses where the autostart entry goes', { skip: MACOS && 'macOS reads LaunchAgents' }, async (t) => {
  const home = makeHome();
  t.after(() => home.remove());
  const configHome = join(home.root, 'config');
  const c = await startConsole(t, { home, env: { XDG_CONFIG_HOME: configHome, FERROVANTIS_RPC: 'http://127.0.0.1:9/' } });
  const file = loginItemPath(c.home, configHome);
  assert.deepEqual((await postForm(c.token, '/autostart', { on: '1' })).json,
    { not_carried: ['FERROVANTIS_RPC', 'FERROVANTIS_INTERVAL_SECS'], ok: true, on: true });
  assert.equal(readFileSync(file, 'utf8'), expectedDesktopEntry(false));
  assert.equal(existsSync(loginItemPath(c.home)), false);

  // /state reads the same file: one removed by hand shows as off.
  rmSync(file);
  assert.equal((await getJSON('/state')).json.autostart, false);
  writeFileSync(file, expectedDesktopEntry(false));
  assert.equal((await getJSON('/state')).json.autostart, true);
  assert.deepEqual((await postForm(c.token, '/autostart', { on: '0' })).json, { ok: true, on: false });
  assert.equal(existsSync(file), false);
});

test('a login item path that is a folder: autostart false, and turning it on fails', async (t) => {
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: 'http://127.0.0.1:9/' } });
  mkdirSync(loginItemPath(c.home), { recursive: true });
  assert.equal((await getJSON('/state')).json.autostart, false);
  const reply = (await postForm(c.token, '/autostart', { on: '1' })).json;
  assert.equal(reply.ok, false);
  assert.match(reply.error, /^couldn't turn on autostart: /);
  const state = (await getJSON('/state')).json;
  assert.equal(state.feed[0].kind, 'err');
  assert.equal(state.feed[0].text, reply.error);
});

test('GET /update with the no-update-check marker is not available', async (t) => {
  const home = homeWithDataFolder(t);
  writeFileSync(join(home.dataDir, 'no-update-check'), '');
  await startConsole(t, { home, env: { FERROVANTIS_RPC: 'http://127.0.0.1:9/' } });
  const reply = await getJSON('/update');
  assert.equal(reply.status, 200);
  assert.equal(reply.body, '{"available":false,"current":"0.1.4"}');

  // A folder of that name counts as well.
  rmSync(join(home.dataDir, 'no-update-check'));
  mkdirSync(join(home.dataDir, 'no-update-check'));
  assert.equal((await getJSON('/update')).body, '{"available":false,"current":"0.1.4"}');
});

test('without a home folder the console still runs, and start at login says why it cannot', async (t) => {
  const c = await startConsole(t, { env: { HOME: undefined, FERROVANTIS_RPC: 'http://127.0.0.1:9/' } });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: 'alice' })).json, { ok: true });
  const state = (await getJSON('/state')).json;
  assert.equal(state.autostart, false);
  assert.deepEqual((await postForm(c.token, '/autostart', { on: '1' })).json,
    { ok: false, error: 'no home folder' });
  assert.ok((await getJSON('/state')).json.feed.some((e) => e.kind === 'err' && e.text === 'no home folder'));
  assert.equal(existsSync(c.home.dataDir), false, 'nothing is written without HOME');
});
