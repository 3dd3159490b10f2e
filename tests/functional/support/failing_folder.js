// A data folder that refuses writes the way a disk does: read-only, or full but for a few bytes.
// Each gives the wrapper to start the console with (startConsole's `wrapper`) and how to give the
// room back.
import { spawnSync } from 'node:child_process';
import { chmodSync, cpSync, existsSync, mkdtempSync, rmSync, statSync, appendFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const IS_ROOT = process.getuid() === 0;

// Whether a program may be started here in a mount namespace of its own that mounts a small
// file system (a container may forbid it, even to root).
function mountNamespaceWorks() {
  if (!IS_ROOT) return false;
  const dir = mkdtempSync(join(tmpdir(), 'fv-mount-'));
  try {
    const r = spawnSync('unshare', ['--mount', '--propagation', 'private', 'sh', '-c',
      'mount -t tmpfs -o size=64k tmpfs "$1"', 'probe', dir]);
    return r.status === 0;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
const MOUNT_NS = mountNamespaceWorks();

// Root writes through permission bits, so as root the folder is made read-only by a read-only
// mount of itself, in a mount namespace of the console's own; an ordinary user meets the bits.
export const READ_ONLY_SKIP = IS_ROOT && !MOUNT_NS
  ? 'runs as root, which writes through permission bits, where no mount namespace may be made' : false;

export function readOnlyFolder(dir) {
  if (!IS_ROOT) {
    const log = join(dir, 'alerts.log');
    chmodSync(dir, 0o500);
    if (existsSync(log)) chmodSync(log, 0o400);
    return {
      wrapper: [],
      makeWritable() {
        chmodSync(dir, 0o700);
        if (existsSync(log)) chmodSync(log, 0o600);
      },
    };
  }
  const script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"';
  return {
    wrapper: ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', script, 'read-only', dir],
    makeWritable(pid) {
      const r = spawnSync('nsenter', ['-t', String(pid), '-m', 'mount', '-o', 'remount,bind,rw', dir],
        { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`cannot make ${dir} writable again: ${r.stderr}`);
    },
  };
}

// Only root may mount a small file system, in a mount namespace of the console's own.
export const FULL_DISK_SKIP = MOUNT_NS
  ? false : 'needs root, and a private mount namespace, to mount a small file system of its own';

const PAGE = 4096;

// The folder as it is now, on a small file system of the console's own that is full but for
// `room` bytes in the last page of alerts.log (a file grows into the rest of its last page
// without new room). The alert log is first padded with a line to that size. What the console
// writes there is seen from here through /proc/<pid>/root; `freeRoom` removes the filler.
export function fullFolder(dir, room) {
  const log = join(dir, 'alerts.log');
  const size = existsSync(log) ? statSync(log).size : 0;
  let pad = (((PAGE - room - size) % PAGE) + PAGE) % PAGE;
  const line = '1700000000 PADDING ';
  if (pad < line.length + 1) pad += PAGE;
  appendFileSync(log, line + 'x'.repeat(pad - line.length - 1) + '\n');
  chmodSync(log, 0o600);
  const seed = mkdtempSync(join(dir, '..', 'seed-'));
  cpSync(dir, seed, { recursive: true });
  const script = 'mount -t tmpfs -o size=1m,mode=0700 tmpfs "$1" && cp -a "$2"/. "$1"/ && '
    + '{ dd if=/dev/zero of="$1/filler" bs=4096 2>/dev/null; true; } && shift 2 && exec "$@"';
  return {
    wrapper: ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', script, 'full', dir, seed],
    inside: (pid, name) => join(`/proc/${pid}/root`, dir, name),
    freeRoom(pid) { rmSync(join(`/proc/${pid}/root`, dir, 'filler')); },
    remove() { rmSync(seed, { recursive: true, force: true }); },
  };
}
