// The set-up step of both commands: once everything is in place it needs no network and installs
// nothing, and the tests' npm tree is re-made only when its lock file changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  mkdtempSync, mkdirSync, writeFileSync, chmodSync, readFileSync, existsSync, rmSync, copyFileSync, symlinkSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createHash } from 'node:crypto';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const INSTALLERS = ['apt-get', 'apt', 'sudo', 'npm'];

// A folder of stand-ins for every installer: each logs its call; npm also makes its tree.
function makeInstallers(t) {
  const root = mkdtempSync(join(tmpdir(), 'fv-setup-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const bin = join(root, 'bin');
  const log = join(root, 'installers.log');
  mkdirSync(bin);
  for (const name of INSTALLERS) {
    const script = join(bin, name);
    writeFileSync(script,
      '#!/bin/sh\n' +
      `printf '%s\\n' "${name} $*" >> '${log}'\n` +
      (name === 'npm' ? 'mkdir -p node_modules\nexit 0\n' : 'exit 1\n'));
    chmodSync(script, 0o755);
  }
  return {
    root,
    env: { ...process.env, PATH: `${bin}:${process.env.PATH}` },
    calls: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
  };
}

// How to run a command without any network here: a fresh network namespace, or none.
function offlinePrefix() {
  for (const prefix of [['unshare', '--net'], ['unshare', '--map-root-user', '--net']]) {
    if (spawnSync(prefix[0], [...prefix.slice(1), 'true']).status === 0) return prefix;
  }
  return null;
}

const offline = offlinePrefix();

// Whether the repository's npm tree was made from its current package files, as set-up records.
// Checked before set-up runs with stand-in installers: on a stale tree it would record the stand-in
// npm's empty run as the real tree.
function npmTreeIsCurrent() {
  const functional = join(REPO, 'tests', 'functional');
  const wanted = createHash('sha256')
    .update(readFileSync(join(functional, 'package.json')))
    .update(readFileSync(join(functional, 'package-lock.json')))
    .digest('hex');
  const stamp = join(functional, 'node_modules', '.ferrovantis-lock.sha256');
  return existsSync(stamp) && readFileSync(stamp, 'utf8').trim() === wanted;
}

for (const mode of [{ name: 'run', args: [] }, { name: 'test', args: ['--tests'] }]) {
  test(`the ${mode.name} command's set-up, run again without network, installs nothing`,
    { skip: offline ? false : 'no network namespace may be made here' }, (t) => {
      if (mode.args.includes('--tests')) {
        assert.ok(npmTreeIsCurrent(), 'the npm tree is not made from the current lock file: run scripts/test.sh once first');
      }
      const installers = makeInstallers(t);
      const r = spawnSync(offline[0], [...offline.slice(1), join(REPO, 'scripts', 'setup.sh'), ...mode.args],
        { env: installers.env, encoding: 'utf8', timeout: 120000 });
      assert.equal(r.status, 0, `setup failed (run scripts/test.sh once first):\n${r.stdout}${r.stderr}`);
      assert.deepEqual(installers.calls(), []);
    });
}

// A copy of the set-up script in a tree of its own, so the repository's npm tree stays as it is.
function copySetup(installers) {
  const tree = join(installers.root, 'repo');
  mkdirSync(join(tree, 'scripts'), { recursive: true });
  mkdirSync(join(tree, 'tests', 'functional'), { recursive: true });
  copyFileSync(join(REPO, 'scripts', 'setup.sh'), join(tree, 'scripts', 'setup.sh'));
  chmodSync(join(tree, 'scripts', 'setup.sh'), 0o755);
  const functional = join(tree, 'tests', 'functional');
  writeFileSync(join(functional, 'package.json'), '{"name":"x","private":true}\n');
  writeFileSync(join(functional, 'package-lock.json'), '{"lockfileVersion":3}\n');
  return { tree, functional };
}

test('the npm tree is re-made only when the lock file changed', (t) => {
  const installers = makeInstallers(t);
  const { tree, functional } = copySetup(installers);

  const setup = () => {
    const r = spawnSync(join(tree, 'scripts', 'setup.sh'), ['--tests'], { env: installers.env, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    return installers.calls().filter((line) => line.startsWith('npm ')).length;
  };

  assert.equal(setup(), 1, 'a missing tree is made');
  assert.equal(setup(), 1, 'an unchanged lock file leaves the tree alone');
  writeFileSync(join(functional, 'package-lock.json'), '{"lockfileVersion":3,"packages":{}}\n');
  assert.equal(setup(), 2, 'a changed lock file re-makes the tree');
  assert.equal(setup(), 2);
  assert.ok(installers.calls().every((line) => line.startsWith('npm ci ')), installers.calls().join('\n'));
});

const NODE_HINT = 'on Debian 12: sudo apt-get install nodejs npm';

test('the test set-up refuses a Node.js older than Debian 12\'s own, and says how to get one', (t) => {
  const cases = [
    { version: 'v16.20.2', ok: false },
    { version: 'v18.18.2', ok: false },
    { version: 'v18.19.0', ok: true },
    { version: 'v18.20.4', ok: true },
    { version: 'v20.18.3', ok: true },
    { version: 'v22.1.0', ok: true },
  ];
  for (const c of cases) {
    const installers = makeInstallers(t);
    const { tree } = copySetup(installers);
    const node = join(installers.root, 'bin', 'node');
    writeFileSync(node, `#!/bin/sh\necho ${c.version}\n`);
    chmodSync(node, 0o755);
    const r = spawnSync(join(tree, 'scripts', 'setup.sh'), ['--tests'], { env: installers.env, encoding: 'utf8' });
    const npmRuns = installers.calls().filter((line) => line.startsWith('npm ')).length;
    if (c.ok) {
      assert.equal(r.status, 0, `${c.version}: ${r.stdout}${r.stderr}`);
      assert.equal(npmRuns, 1, c.version);
    } else {
      assert.equal(r.status, 1, c.version);
      assert.equal(r.stderr,
        `setup: Node.js 18.19 or later is required for the functional tests (found ${c.version}; ${NODE_HINT})\n`);
      assert.equal(npmRuns, 0, c.version);
    }
  }
});

// A folder holding only the system commands set-up uses, so that no Node.js is on the PATH.
function commandsWithoutNode(root) {
  const tools = join(root, 'tools');
  mkdirSync(tools);
  for (const name of ['bash', 'dirname', 'grep', 'id', 'cat', 'sha256sum', 'cut', 'mkdir']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).stdout.trim();
    assert.ok(found, `${name} is not installed`);
    symlinkSync(found, join(tools, name));
  }
  return tools;
}

test('without Node.js the test set-up installs Debian\'s nodejs and npm, and says so first', (t) => {
  const installers = makeInstallers(t);
  const { tree } = copySetup(installers);
  const bin = join(installers.root, 'bin');
  const log = join(installers.root, 'installers.log');
  // Every other package is in place; the installers succeed but bring no node, as a broken
  // install would.
  writeFileSync(join(bin, 'dpkg-query'),
    '#!/bin/sh\ncase "$*" in *nodejs|*npm) exit 1 ;; esac\nprintf "install ok installed"\n');
  for (const name of ['apt-get', 'sudo']) {
    writeFileSync(join(bin, name), `#!/bin/sh\nprintf '%s\\n' "${name} $*" >> '${log}'\n` +
      (name === 'sudo' ? 'exec "$@"\n' : 'exit 0\n'));
  }
  for (const name of ['dpkg-query', 'apt-get', 'sudo']) chmodSync(join(bin, name), 0o755);
  rmSync(join(bin, 'npm'));
  const env = { ...installers.env, PATH: `${bin}:${commandsWithoutNode(installers.root)}` };

  const r = spawnSync(join(tree, 'scripts', 'setup.sh'), ['--tests'], { env, encoding: 'utf8' });
  assert.equal(r.stderr.split('\n')[0],
    "setup: no Node.js found: installing Debian's nodejs and npm for the functional tests");
  const installs = installers.calls().filter((line) => line.startsWith('apt-get install'));
  assert.equal(installs.length, 1, installers.calls().join('\n'));
  assert.match(installs[0], / nodejs npm$/);
  // Still none after the install: the operator is told what to run, and nothing else happens.
  assert.equal(r.status, 1);
  assert.match(r.stderr, new RegExp(`\\(${NODE_HINT}\\)\\n$`));
});

test('the set-up step refuses an unknown option', (t) => {
  const installers = makeInstallers(t);
  const r = spawnSync(join(REPO, 'scripts', 'setup.sh'), ['--test'], { env: installers.env, encoding: 'utf8' });
  assert.equal(r.status, 2);
  assert.match(r.stderr, /usage: scripts\/setup\.sh \[--tests\]/);
  assert.deepEqual(installers.calls(), []);
});
