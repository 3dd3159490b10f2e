// Endpoints that fail in front of one that answers, a sealed account the chain calls unknown, and
// bodies cut at the cap that are not an account's reply: what the guard tells, and what it does
// not take for an answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startConsole, postForm, stateWhen, waitFor, alertLines, feedTexts, stop } from './support/launcher.js';
import { startChain, newKey } from './support/chain.js';
import { sealedHome } from './support/sealed_home.js';

// The accounts an endpoint was asked for, in order.
const readsBy = (chain, endpoint) => chain.requests
  .filter((r) => r.path === '/v1/chain/get_account' && r.endpoint === endpoint)
  .map((r) => JSON.parse(r.body).account_name);

async function addAll(token, names) {
  for (const account of names) {
    assert.deepEqual((await postForm(token, '/accounts/add', { account })).json, { ok: true });
  }
}

test('a hanging endpoint in front of one that answers costs one time-out a pass, and a takeover is told on the next pass', async (t) => {
  const chain = await startChain(t);
  const names = ['alice', 'bob', 'carol', 'dave', 'erin', 'frank'];
  for (const name of names) chain.setAccount(name, { owner: newKey(), active: newKey() });
  chain.setBehaviour('h', { getAccount: 'hang' });
  const c = await startConsole(t, {
    env: { FERROVANTIS_RPC: `${chain.endpoint('h')},${chain.endpoint('g')}`, FERROVANTIS_INTERVAL_SECS: '3600' },
  });
  await addAll(c.token, names);
  let state = await stateWhen('every account sealed', (s) => s.accounts.length === names.length
    && s.accounts.every((a) => a.status === 'clear'), 60000);
  assert.equal(state.endpoint, chain.endpoint('g'));
  assert.equal(state.counts.rpc_errors, 0);

  chain.setAccount('erin', { owner: newKey(), active: newKey() });
  assert.deepEqual((await postForm(c.token, '/check', {})).json, { ok: true });
  state = await stateWhen('the takeover', (s) => s.accounts.find((a) => a.name === 'erin').status === 'takeover', 60000);
  assert.equal(state.detector_live, true);
  assert.ok(alertLines(c.home).some((line) => / TAKEOVER @erin: /.test(line)));
  // Each pass asked the hanging endpoint once, for its first account, and then the other one for
  // that account and every later one.
  await waitFor('the last pass past its time-out', () =>
    readsBy(chain, 'g').filter((name) => name === 'alice').length === readsBy(chain, 'h').length);
  const hung = readsBy(chain, 'h');
  assert.ok(hung.length >= 2, `${hung.length} passes`);
  assert.deepEqual(hung, hung.map(() => 'alice'));
});

test('a sealed account that the chain calls unknown is told once, is not compared, and leaves the guard not live', async (t) => {
  const chain = await startChain(t);
  for (const name of ['alice', 'carol']) chain.setAccount(name, { owner: newKey(), active: newKey() });
  const c = await startConsole(t, {
    env: { FERROVANTIS_RPC: `${chain.endpoint('a')},${chain.endpoint('b')}` },
  });
  await addAll(c.token, ['alice', 'carol']);
  await stateWhen('both sealed and live', (s) => s.accounts.length === 2
    && s.accounts.every((a) => a.status === 'clear') && s.detector_live);

  // carol's owner key changes while one endpoint calls her unknown and the other hangs up.
  chain.forget('carol');
  chain.setBehaviour('b', { getAccount: 'drop' });
  const told = '@carol · sealed, but XPR mainnet says it does not exist — its authority is not compared';
  let state = await stateWhen('carol unknown', (s) => s.accounts.find((a) => a.name === 'carol').status === 'not_found');
  const carol = state.accounts.find((a) => a.name === 'carol');
  assert.equal(carol.has_baseline, true);
  assert.match(carol.error, /^the chain says this sealed account does not exist/);
  // The watcher stops looking live although alice is still read and compared at every pass.
  const checks = state.counts.checks;
  state = await stateWhen('not live', (s) => !s.detector_live, 90000);
  assert.ok(state.counts.checks > checks + 2, 'passes went on');
  assert.equal(state.accounts.find((a) => a.name === 'alice').status, 'clear');
  assert.equal(state.accounts.find((a) => a.name === 'carol').status, 'not_found');
  assert.ok(state.pressure >= 40, `pressure ${state.pressure}`);
  assert.deepEqual(feedTexts(state).filter((line) => line === `err ${told}`), [`err ${told}`], 'told once');
  const logged = alertLines(c.home).filter((line) => / UNKNOWN ON CHAIN @carol: /.test(line));
  assert.equal(logged.length, 1);
  assert.match(logged[0], /^\d+ UNKNOWN ON CHAIN @carol: sealed, but XPR mainnet says it does not exist; its authority is not compared$/);
  const notified = () => c.home.standInCalls().filter((call) => call.args.some((a) => a.includes('@carol unknown to the chain')));
  await waitFor('the notification', () => notified().length === 1);

  // Back on chain: compared again, with its changed owner told as a takeover.
  chain.clearBehaviours();
  chain.setAccount('carol', { owner: newKey(), active: newKey() });
  state = await stateWhen('the takeover', (s) => s.accounts.find((a) => a.name === 'carol').status === 'takeover');
  assert.equal(notified().length, 1);
});

test('a guard whose only account was never on chain and never sealed shows no pressure', async (t) => {
  const chain = await startChain(t);
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: chain.url, FERROVANTIS_INTERVAL_SECS: '3600' } });
  await addAll(c.token, ['nobody']);
  await stateWhen('not on chain', (s) => s.accounts[0]?.status === 'not_found');
  assert.deepEqual((await postForm(c.token, '/check', {})).json, { ok: true });
  // A second read means the first pass, with its answer on time, has ended.
  const state = await stateWhen('read twice', (s) => s.counts.checks >= 2);
  assert.equal(state.accounts[0].status, 'not_found');
  assert.equal(state.accounts[0].error, 'account does not exist on this network');
  assert.equal(state.detector_live, false);
  assert.equal(state.pressure, 0);
});

test('a body cut at the cap is too large only when it is the account\'s own reply', async (t) => {
  const sealed = await sealedHome(t);
  const { chain } = sealed;
  const cap = 512 * 1024;
  const pad = 'x'.repeat(cap);
  const cases = [
    { what: 'blanks', body: ' '.repeat(cap + 88 * 1024) },
    { what: 'an unterminated string', body: `"${'a'.repeat(cap + 88 * 1024)}` },
    { what: 'another account\'s reply', body: `{"account_name":"mallory","pad":"${pad}"}` },
    { what: 'an object that names no account', body: `{"pad":"${pad}"}` },
  ];
  chain.setBehaviour('b', { getAccount: 'reply', status: 503, body: '{"message":"busy"}' });
  for (const c of cases) {
    chain.setBehaviour('a', { getAccount: 'reply', status: 200, body: c.body });
    const proc = await startConsole(t, {
      home: sealed.home, env: { FERROVANTIS_RPC: `${chain.endpoint('a')},${chain.endpoint('b')}` },
    });
    const state = await stateWhen(`${c.what}: both unreachable`, (s) =>
      s.accounts.length === 2 && s.accounts.every((a) => a.status === 'unreachable'));
    // Each read ends with the endpoint it tried last: both failed.
    const failures = [`${chain.endpoint('a')}: malformed JSON`, `${chain.endpoint('b')}: HTTP 503`];
    for (const account of state.accounts) {
      assert.ok(failures.includes(account.error), `${c.what}: ${account.error}`);
      assert.deepEqual(account.changes, [], c.what);
    }
    assert.equal(state.counts.takeovers, 0, c.what);
    assert.ok(!alertLines(sealed.home).some((line) => / TAKEOVER /.test(line)), c.what);
    assert.ok(!sealed.home.standInCalls().some((call) => call.args.some((a) => a.includes('authority changed'))), c.what);
    await stop(proc);
  }

  // alice's own reply past the cap is too large: a takeover, since nothing of it can be checked.
  chain.setBehaviour('a', { getAccount: 'reply', status: 200, body: `{"account_name":"alice","pad":"${pad}"}` });
  const proc = await startConsole(t, {
    home: sealed.home, env: { FERROVANTIS_RPC: `${chain.endpoint('a')},${chain.endpoint('b')}` },
  });
  const state = await stateWhen('alice too large', (s) => s.accounts.find((a) => a.name === 'alice').status === 'takeover');
  assert.deepEqual(state.accounts.find((a) => a.name === 'alice').changes,
    ['+ reply is larger than 512 KiB — more than this program can check in full']);
  await stop(proc);
});

test('an account not yet read since start-up is never called unreachable on another account\'s behalf', async (t) => {
  const sealed = await sealedHome(t);
  const { chain } = sealed;
  // The chain answers late: the first read of the new start hangs, every later one is answered.
  const from = chain.requests.length;
  chain.setBehaviour('', { getAccount: 'hang' });
  const c = await startConsole(t, { home: sealed.home, env: sealed.env });
  await waitFor('the first read', () => chain.requests.slice(from).some((r) => r.path === '/v1/chain/get_account'));
  chain.clearBehaviours();
  const state = await stateWhen('bob read', (s) => s.accounts.find((a) => a.name === 'bob').status === 'clear', 60000);
  const read = chain.requests.slice(from).filter((r) => r.path === '/v1/chain/get_account')
    .map((r) => JSON.parse(r.body).account_name);
  assert.deepEqual(read.slice(0, 2), ['alice', 'bob']);
  assert.ok(!feedTexts(state).some((line) => line.includes('not read this pass')), feedTexts(state).join('\n'));
  await stop(c);
});

test('the account and mode fields are read whole, trimmed, then judged', async (t) => {
  const chain = await startChain(t);
  chain.setAccount('alice', { owner: newKey(), active: newKey() });
  const c = await startConsole(t, { env: { FERROVANTIS_RPC: chain.url, FERROVANTIS_INTERVAL_SECS: '3600' } });
  const notAName = "not a valid XPR account name (1–12 of a–z, 1–5, '.')";
  for (const account of [`alice${' '.repeat(27)}x`, 'alice x', `alice${' '.repeat(1100)}`]) {
    const reply = (await postForm(c.token, '/accounts/add', { account })).json;
    assert.equal(reply.ok, false, JSON.stringify(account));
  }
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: `alice${' '.repeat(27)}x` })).json,
    { ok: false, error: notAName });
  assert.deepEqual((await postForm(c.token, '/accounts/add', { account: ` alice${' '.repeat(40)}` })).json, { ok: true });
  await stateWhen('alice sealed', (s) => s.accounts[0]?.status === 'clear');

  const modeRefused = 'mode must be alert, one_tap or auto';
  for (const mode of [`alert${' '.repeat(27)}junk`, 'alert junk']) {
    assert.deepEqual((await postForm(c.token, '/settings', { account: 'alice', mode, backups: '' })).json,
      { ok: false, error: modeRefused }, JSON.stringify(mode));
  }
  assert.deepEqual((await postForm(c.token, '/settings', { account: 'alice', mode: `alert${' '.repeat(40)}`, backups: '' })).json,
    { ok: true });
  // An account field with a name and more after it names no guarded account.
  const removed = (await postForm(c.token, '/accounts/remove', { account: `alice${' '.repeat(27)}x` })).json;
  assert.equal(removed.ok, false);
  const state = await stateWhen('alice still guarded', (s) => s.accounts.length === 1);
  assert.equal(state.accounts[0].name, 'alice');
});
