#!/usr/bin/env node
// A virtual YubiKey: connects to vpcd as its card and serves a control
// channel for the tests. Prints {"control": port} on one line, then runs
// until SIGTERM/SIGINT (or, with --exit-on-stdin-close, until stdin closes).
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { PivCard } from './piv-card.mjs';
import { VpcdLink } from './vpcd-link.mjs';
import { startControlServer } from './control.mjs';

const { values } = parseArgs({
  options: {
    'vpcd-port': { type: 'string' },
    'vpcd-host': { type: 'string', default: '127.0.0.1' },
    preset: { type: 'string' },
    'preset-json': { type: 'string' },
    'control-port': { type: 'string', default: '0' },
    absent: { type: 'boolean', default: false },
    'exit-on-stdin-close': { type: 'boolean', default: false },
  },
});

function log(line) {
  process.stderr.write(`${new Date().toISOString()} ${line}\n`);
}

const port = Number(values['vpcd-port']);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  process.stderr.write('usage: card.mjs --vpcd-port N [--preset file.json | --preset-json JSON] [--absent]\n');
  process.exit(2);
}
let card;
try {
  let preset = {};
  if (values.preset) preset = JSON.parse(fs.readFileSync(values.preset, 'utf8'));
  if (values['preset-json']) preset = JSON.parse(values['preset-json']);
  card = new PivCard(preset);
} catch (e) {
  process.stderr.write(`card: bad preset: ${e.message}\n`);
  process.exit(2);
}
const link = new VpcdLink({ host: values['vpcd-host'], port, card, log });
const server = await startControlServer({ card, link, log, port: Number(values['control-port']) });
process.stdout.write(JSON.stringify({ control: server.address().port, pid: process.pid }) + '\n');
if (!values.absent) link.insert();

function stop() {
  link.remove();
  server.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (values['exit-on-stdin-close']) {
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}
