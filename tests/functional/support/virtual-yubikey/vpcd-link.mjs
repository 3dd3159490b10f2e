// The card's side of vpcd's socket: 2-byte big-endian length, then the bytes.
// A one-byte message is a control byte (0 power off, 1 power on, 2 reset,
// 4 ATR); anything longer is a command APDU to answer.
import net from 'node:net';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const RETRY_MS = 50;
// pcscd polls presence every 400 ms: a card must stay out longer than a poll
// or the daemon never notices that it was gone.
const MIN_ABSENCE_MS = 1000;
const SYSTEM_PYTHON = '/usr/bin/python3';
const RELAY = path.join(path.dirname(fileURLToPath(import.meta.url)), 'vpcd-relay.py');

// A connection to vpcd with the events of a socket: 'connect', 'data', 'close'.
// Through the relay when Debian's Python is there (fast acknowledgements),
// else a plain socket (every message then waits about 40 ms).
function openTransport(host, port) {
  if (!fs.existsSync(SYSTEM_PYTHON)) {
    const socket = net.connect({ host, port });
    socket.setNoDelay(true);
    socket.on('error', () => {});
    return socket;
  }
  const child = spawn(SYSTEM_PYTHON, [RELAY, host, String(port)], { stdio: ['pipe', 'pipe', 'pipe'] });
  const handlers = { connect: [], data: [], close: [] };
  const emit = (name, arg) => handlers[name].forEach((h) => h(arg));
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    emit('close');
  };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    if (text.includes('connected')) emit('connect');
  });
  child.stdout.on('data', (chunk) => emit('data', chunk));
  child.on('exit', close);
  child.on('error', close);
  child.stdin.on('error', () => {});
  return {
    get destroyed() {
      return closed;
    },
    on(name, handler) {
      if (handlers[name]) handlers[name].push(handler);
      return this;
    },
    write(buf) {
      if (!closed) child.stdin.write(buf);
    },
    destroy() {
      child.stdin.end();
      child.kill('SIGTERM');
    },
  };
}

export class VpcdLink {
  constructor({ host = '127.0.0.1', port, card, log = () => {} }) {
    this.host = host;
    this.port = port;
    this.card = card;
    this.log = log;
    this.socket = null;
    this.inserted = false;
    this.connected = false;
    this.powered = false;
    this.atrRequests = 0;
    this.retryTimer = null;
    this.removedAt = 0;
    this.queue = Promise.resolve();
  }

  insert() {
    if (this.inserted) return;
    this.inserted = true;
    const wait = this.removedAt + MIN_ABSENCE_MS - Date.now();
    if (wait > 0) this.retryTimer = setTimeout(() => this.connect(), wait);
    else this.connect();
  }

  // Closing the connection is what vpcd sees as the card being pulled out.
  remove() {
    if (this.inserted) this.removedAt = Date.now();
    this.inserted = false;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    if (this.socket) this.socket.destroy();
    this.socket = null;
    this.connected = false;
    this.powered = false;
    this.card.reset();
  }

  connect() {
    if (!this.inserted || this.socket) return;
    const socket = openTransport(this.host, this.port);
    this.socket = socket;
    let pending = Buffer.alloc(0);
    socket.on('connect', () => {
      this.connected = true;
      this.log(`connected to vpcd ${this.host}:${this.port}`);
    });
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 2) {
        const n = pending.readUInt16BE(0);
        if (pending.length < 2 + n) break;
        const message = Buffer.from(pending.subarray(2, 2 + n));
        pending = pending.subarray(2 + n);
        // vpcd waits for each answer, but keep strict order anyway.
        this.queue = this.queue.then(() => this.handle(socket, message)).catch((e) => this.log(`error: ${e.stack}`));
      }
    });
    socket.on('close', () => {
      if (this.socket === socket) {
        this.socket = null;
        if (this.connected) this.log('vpcd connection closed');
        this.connected = false;
        this.powered = false;
        this.card.reset();
      }
      if (this.inserted && !this.socket) this.retryTimer = setTimeout(() => this.connect(), RETRY_MS);
    });
  }

  send(socket, payload) {
    if (socket.destroyed) return;
    const frame = Buffer.alloc(2 + payload.length);
    frame.writeUInt16BE(payload.length, 0);
    payload.copy(frame, 2);
    socket.write(frame);
  }

  async handle(socket, message) {
    if (socket !== this.socket) return;
    if (message.length === 1) {
      switch (message[0]) {
        case 0:
          this.powered = false;
          this.card.reset();
          return;
        case 1:
          this.powered = true;
          this.card.reset();
          return;
        case 2:
          this.card.reset();
          return;
        case 4:
          this.atrRequests += 1;
          this.send(socket, this.card.atr());
          return;
        default:
          this.log(`unknown control byte ${message[0]}`);
          return;
      }
    }
    const result = await this.card.process(message);
    if (result.error) this.log(`card fault, answered 6F00: ${result.error.stack}`);
    if (socket !== this.socket) return;
    if (result.drop) {
      this.log('dropping the connection (card removal) as asked');
      this.remove();
      return;
    }
    this.send(socket, result.reply);
  }

  status() {
    return { inserted: this.inserted, connected: this.connected, powered: this.powered, atrRequests: this.atrRequests };
  }
}
