// A wall clock set back while an account begins failing: how long ago every account last answered
// is measured on a clock that never jumps, so the guard stops looking live, and stops being armed,
// as it does without the jump; the times written for people (the feed, an account's last check,
// the alert log) follow the wall clock as it is set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startConsole, makeHome, postForm, stateWhen, alertLines } from './support/launcher.js';
import { startChain, newKey } from './support/chain.js';
import { restoreFactoryState, useVirtualYubiKey } from './support/yubikey.js';
import { skipWithoutChromium, launchBrowser, openPage, CONSOLE_URL } from './support/browser.js';
import { wallClock } from './support/wall_clock.js';

const yubikey = useVirtualYubiKey();

const unixNow = () => Math.floor(Date.now() / 1000);
const account = (state, name) => state.accounts.find((a) => a.name === name);
const newestTs = (state, text) => state.feed.find((e) => e.text === text)?.ts;

const cases = [
  { name: 'with the wall clock as it is', jump: 0 },
  { name: 'with the wall clock set back an hour', jump: -3600 },
];

for (const { name, jump } of cases) {
  test(`a failing account leaves the guard not live and disarmed ${name}`, async (t) => {
    const chain = await startChain(t);
    await restoreFactoryState(yubikey.card);
    await yubikey.card.patch({ slots: { 82: { pinPolicy: 'never', touchPolicy: 'never' } } });
    const bobKeys = { owner: newKey(), active: newKey() };
    chain.setAccount('alice', { owner: newKey(), active: newKey() });
    chain.setAccount('bob', bobKeys);
    const home = makeHome();
    t.after(() => home.remove());
    const clock = wallClock(home.root);
    const c = await startConsole(t, { home, env: yubikey.env({ ...clock.env, FERROVANTIS_RPC: chain.url }) });
    for (const guarded of ['alice', 'bob']) {
      assert.deepEqual((await postForm(c.token, '/accounts/add', { account: guarded })).json, { ok: true });
    }
    let state = await stateWhen('a live, armed guard', (s) => s.accounts.length === 2
      && s.accounts.every((a) => a.status === 'clear') && s.detector_live && s.posture === 'HOT_ARMED');

    // The clock jumps and @bob's reads stop being usable at the same moment.
    const before = unixNow();
    clock.set(jump);
    chain.setRawReply('bob', {});
    const bobFails = '@bob · unusable chain response — response has no permissions array';
    state = await stateWhen('bob failing', (s) => s.feed.some((e) => e.text === bobFails));
    const checks = state.counts.checks;
    // No pass in which every account answered for three intervals and 15 seconds: not live, and
    // the next pass disarms the guard. Without a clock that never jumps, the hour set back kept it
    // live and armed for an hour.
    state = await stateWhen('the guard not live and disarmed',
      (s) => !s.detector_live && s.posture === 'OBSERVE_ONLY', 120000);
    const after = unixNow();
    assert.equal(state.may_rotate, false);
    assert.ok(state.pressure >= 40, `pressure ${state.pressure}`);
    assert.ok(state.counts.checks > checks + 4, 'passes went on');
    assert.equal(account(state, 'alice').status, 'clear');
    assert.equal(account(state, 'bob').error, 'response has no permissions array');

    // What people read keeps the wall clock's time, jumped or not.
    const disarmedAt = newestTs(state, 'posture → OBSERVE_ONLY');
    assert.ok(disarmedAt >= before + jump && disarmedAt <= after + jump, `${disarmedAt} against ${before}…${after}`);
    const aliceChecked = account(state, 'alice').last_check;
    assert.ok(aliceChecked >= before + jump && aliceChecked <= after + jump, `${aliceChecked} against ${before}…${after}`);

    await t.test('the page: chain unreachable, not live', { skip: skipWithoutChromium }, async () => {
      const browser = await launchBrowser(t);
      const { page, errors } = await openPage(browser);
      await page.goto(CONSOLE_URL);
      await page.locator('#pill', { hasText: '◌ Chain Unreachable' }).waitFor();
      assert.equal(await page.locator('#note-guard').textContent(), 'not live on XPR mainnet right now');
      assert.deepEqual(errors, []);
      await browser.close();
    });

    // @bob answers again, taken over: told with the wall clock's time, and the guard is live and
    // armed again at once, the wall clock still where it was set.
    const attacker = newKey();
    chain.setAccount('bob', { ...bobKeys, owner: attacker });
    state = await stateWhen('the takeover and a live, armed guard', (s) => account(s, 'bob').status === 'takeover'
      && s.detector_live && s.posture === 'HOT_ARMED');
    const told = alertLines(home).filter((line) => / TAKEOVER @bob: /.test(line));
    assert.equal(told.length, 1);
    const toldAt = Number(told[0].split(' ')[0]);
    assert.ok(toldAt >= before + jump && toldAt <= unixNow() + jump, `${toldAt} against ${before}`);
  });
}
