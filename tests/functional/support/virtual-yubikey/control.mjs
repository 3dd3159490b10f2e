// HTTP control channel of one virtual card, on 127.0.0.1 only. Every request
// answers JSON; errors answer status 400 with {"error": text}.
import http from 'node:http';
import { makeSlotKey, slotNumber } from './piv-card.mjs';

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function patchState(card, body) {
  const s = card.state;
  if (body.pin !== undefined || body.puk !== undefined || body.managementKey !== undefined) {
    const preset = {
      pin: body.pin,
      puk: body.puk,
      managementKey: body.managementKey,
    };
    const fresh = card.constructor.stateFromPreset(preset);
    if (body.pin !== undefined) s.pin = fresh.pin;
    if (body.puk !== undefined) s.puk = fresh.puk;
    if (body.managementKey !== undefined) {
      s.mgmAlgorithm = fresh.mgmAlgorithm;
      s.mgmKey = fresh.mgmKey;
      s.mgmReportDefault = fresh.mgmReportDefault;
    }
  }
  for (const k of ['pinTries', 'pinRetries', 'pukTries', 'pukRetries']) {
    if (body[k] !== undefined) {
      if (!Number.isInteger(body[k]) || body[k] < 0 || body[k] > 15) throw new Error(`${k} must be 0-15`);
      s[k] = body[k];
    }
  }
  if (body.version !== undefined) s.version = String(body.version).split('.').map(Number);
  for (const [slot, spec] of Object.entries(body.slots ?? {})) {
    const n = slotNumber(slot);
    if (spec === null) s.slots.delete(n);
    else s.slots.set(n, makeSlotKey(spec, n));
  }
}

export function startControlServer({ card, link, log = () => {}, port = 0 }) {
  const routes = {
    'GET /state': () => ({ ...card.describe(), ...link.status() }),
    'POST /state': (b) => {
      patchState(card, b);
      return card.describe();
    },
    'GET /log': () => ({ commands: card.log }),
    'POST /log/clear': () => {
      card.log.length = 0;
      return {};
    },
    'POST /touch': (b) => {
      if (b.mode !== undefined) {
        if (!['given', 'timeout', 'wait'].includes(b.mode)) throw new Error('mode must be given, timeout or wait');
        card.test.touch = b.mode;
      }
      if (b.timeoutSw !== undefined) card.test.touchTimeoutSw = parseInt(String(b.timeoutSw), 16);
      if (b.waitMs !== undefined) {
        if (!Number.isInteger(b.waitMs) || b.waitMs < 1) throw new Error('waitMs must be a positive integer');
        card.test.touchWaitMs = b.waitMs;
      }
      let pressed = null;
      if (b.press !== undefined) pressed = card.pressTouch(b.press);
      return { touch: card.test.touch, waitingForTouch: card.touchWaiter !== null, pressed };
    },
    'POST /fault': (b) => {
      card.setFault(b);
      return { faults: card.test.faults.length };
    },
    'POST /faults/clear': () => {
      card.test.faults.length = 0;
      return {};
    },
    'POST /chaining': (b) => {
      const piece = Number(b.piece);
      if (!Number.isInteger(piece) || piece < 1 || piece > 256) throw new Error('piece must be 1-256');
      card.test.chainPiece = piece;
      card.test.chainIns = b.ins === undefined || b.ins === null ? null : [].concat(b.ins).map((i) => parseInt(String(i), 16));
      return { piece, ins: card.test.chainIns };
    },
    'POST /signature': (b) => {
      if (!['random', 'low', 'high'].includes(b.s)) throw new Error('s must be random, low or high');
      card.test.signatureS = b.s;
      return { s: b.s };
    },
    'POST /remove': () => {
      link.remove();
      return link.status();
    },
    'POST /insert': () => {
      link.insert();
      return link.status();
    },
    'POST /reset': () => {
      card.reset();
      return {};
    },
  };

  const server = http.createServer(async (req, res) => {
    let status = 200;
    let reply;
    try {
      const route = routes[`${req.method} ${req.url.split('?')[0]}`];
      const text = await readBody(req);
      if (!route) {
        status = 404;
        reply = { error: `no route ${req.method} ${req.url}` };
      } else {
        const body = text.trim() === '' ? {} : JSON.parse(text);
        reply = await route(body);
      }
    } catch (e) {
      status = 400;
      reply = { error: e.message };
    }
    log(`control ${req.method} ${req.url} -> ${status}`);
    const out = JSON.stringify(reply);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(out) });
    res.end(out);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}
