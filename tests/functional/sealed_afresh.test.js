// A baseline lost with a damaged baselines.json is sealed afresh from the chain as it is now. That
// seal asks the operator to check an authority, so it stays in sight as a takeover does: in the
// alert log and as a desktop notification, not only in the feed that soon scrolls on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startConsole, waitFor, stateWhen, alertLines } from './support/launcher.js';
import { newKey } from './support/chain.js';
import { sealedHome } from './support/sealed_home.js';

test('a seal made afresh after a damaged baselines.json reaches the alert log and a notification', async (t) => {
  const { chain, keys, home } = await sealedHome(t);

  // The file is cut short inside bob's entry, and bob's owner key changes meanwhile.
  const file = join(home.dataDir, 'baselines.json');
  const whole = readFileSync(file, 'utf8');
  writeFileSync(file, whole.slice(0, whole.indexOf('"bob"') + 12));
  const attacker = newKey();
  chain.setAccount('bob', { ...keys.bob, owner: attacker });

  const c = await startConsole(t, { home, env: { FERROVANTIS_RPC: chain.url } });
  await stateWhen('bob sealed afresh', (s) => s.accounts.find((a) => a.name === 'bob')?.has_baseline);
  const line = await waitFor('the alert-log line', () => alertLines(home).find((l) => / SEALED AFRESH @bob: /.test(l)));
  assert.match(line, /^\d+ SEALED AFRESH @bob: baseline lost with a damaged baselines\.json, sealed from the chain as it is now; check that this authority is yours: /);
  // It lists the authority to check, the attacker's key among it.
  assert.ok(line.includes(`owner · key ${attacker} · w1`), line);
  assert.ok(line.includes(`active · key ${keys.bob.active} · w1`), line);
  assert.ok(!alertLines(home).some((l) => l.includes('SEALED AFRESH @alice')));
  await waitFor('the desktop notification', () => home.standInCalls().some(
    (call) => call.args[0] === 'Ferrovantis: @bob baseline sealed afresh'
      && /^Its baseline was lost with a damaged baselines\.json, so it was sealed from the chain as it is now \(\d+ authority entries\)\. Check that this authority is yours: alerts\.log lists it\.$/.test(call.args[1])));
  assert.equal(c.child.exitCode, null);
});
