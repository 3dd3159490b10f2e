// The console's wall clock, moved by whole seconds: a stand-in library preloaded into it adds the
// number written in a file to every reading of the wall clock (the program has no such setting).
// The sanitizers' runtime then no longer comes first, which they are told to accept.
import { mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const SHIM = process.env.FV_WALL_CLOCK_SHIM;
const DAY = 86400000;

function clockEnv(file) {
  if (!SHIM) throw new Error('FV_WALL_CLOCK_SHIM must name the wall-clock stand-in library');
  const asan = [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':');
  return { LD_PRELOAD: SHIM, FV_WALL_CLOCK_OFFSET_FILE: file, ASAN_OPTIONS: asan };
}

function writeOffset(file, seconds) {
  writeFileSync(`${file}.new`, String(seconds));
  renameSync(`${file}.new`, file);
}

// A clock whose offset the test sets while the console runs (`set`); its file lies in `dir`.
export function wallClock(dir) {
  const file = join(dir, 'wall-clock-offset');
  const set = (seconds) => writeOffset(file, seconds);
  set(0);
  return { set, env: clockEnv(file) };
}

let offsetsDir;
let offsets = 0;

// Consoles whose wall clocks start at midday (UTC) of today's date, and the dates `days` from
// that day. A test of day counts (an expiry's days left) then never sees the date change between
// its own reckoning and the console's: from midday, midnight is twelve hours away.
export function middayClock() {
  const noon = Math.floor(Date.now() / DAY) * DAY + DAY / 2;
  return {
    dateIn: (days) => new Date(noon + days * DAY).toISOString().slice(0, 10),
    // The environment of one console, whose clock starts at that midday now.
    env: () => {
      if (!offsetsDir) {
        offsetsDir = mkdtempSync(join(tmpdir(), 'fv-wall-clock-'));
        process.on('exit', () => rmSync(offsetsDir, { recursive: true, force: true }));
      }
      const file = join(offsetsDir, `offset-${++offsets}`);
      writeOffset(file, Math.round((noon - Date.now()) / 1000));
      return clockEnv(file);
    },
  };
}
