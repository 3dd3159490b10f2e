// A stand-in for the chain's RPC endpoints on 127.0.0.1, answering as an Antelope node would:
// get_account from its state, get_info with the network's chain id, and push_transaction that
// checks every transaction with @wharfkit/antelope (an implementation independent of the
// program's) before it applies the updateauth actions to its state.
//
// One server stands for several endpoints: "{url}/a", "{url}/b", ... are endpoints of the same
// chain that tests can make name another network, reject or drop a push, hang, answer late, fail
// once or stop following the chain, one by one; "{url}" itself is an endpoint too.
//
// Like a real node, every get_account reply carries the head block it was read at: the chain
// moves on one block with each read, so a later reply never carries an older block than an
// earlier one, except from an endpoint that has stopped following the chain.
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import {
  ABI, Bytes, Checksum256, PrivateKey, PublicKey, Serializer, Signature, Transaction,
} from '@wharfkit/antelope';
import { UPDATEAUTH_ABI_DEF } from './updateauth_abi.js';

export const CHAIN_IDS = {
  mainnet: '384da888112027f0321850a169f737c33e53b388aad48b5adace4bab97f437e0',
  testnet: '71ee83bcf52142d61019d95f9cc5427ba6a0d7ff8accd9e2088ae2abeaf3d3dd',
};

// The chain's limit on how far ahead a transaction may expire.
const MAX_TRANSACTION_LIFETIME_SECS = 3600;

export function newKey() {
  return PrivateKey.generate('K1').toPublic().toString();
}

const UPDATEAUTH_ABI = ABI.from(UPDATEAUTH_ABI_DEF);

// An authority in the JSON form of get_account, from a key text, a list of key texts or an
// authority object.
export function authority(spec) {
  if (typeof spec === 'string') spec = [spec];
  if (Array.isArray(spec)) {
    return { threshold: 1, keys: spec.map((key) => ({ key, weight: 1 })), accounts: [], waits: [] };
  }
  return { accounts: [], waits: [], ...spec };
}

export function accountReply(name, { owner, active }) {
  const permissions = [];
  if (active !== null && active !== undefined) {
    permissions.push({ perm_name: 'active', parent: 'owner', required_auth: authority(active), linked_actions: [] });
  }
  permissions.push({ perm_name: 'owner', parent: '', required_auth: authority(owner), linked_actions: [] });
  return {
    account_name: name,
    head_block_num: 1000,
    head_block_time: '2026-01-01T00:00:00.000',
    privileged: false,
    last_code_update: '1970-01-01T00:00:00.000',
    created: '2025-01-01T00:00:00.000',
    ram_quota: 13399,
    net_weight: 0,
    cpu_weight: 0,
    net_limit: { used: 0, available: 0, max: 0 },
    cpu_limit: { used: 0, available: 0, max: 0 },
    ram_usage: 2996,
    permissions,
    total_resources: null,
    self_delegated_bandwidth: null,
    refund_request: null,
    voter_info: null,
    rex_info: null,
    subjective_cpu_bill_limit: null,
    eosio_any_linked_actions: [],
  };
}

// The chain's error reply shape.
function chainError(code, name, message) {
  return {
    code: 500, message: 'Internal Service Error',
    error: { code, name, what: message, details: [{ message, file: 'chain.js', line_number: 1, method: 'push_transaction' }] },
  };
}

class Rejection extends Error {
  constructor(name, message, status = 500) {
    super(message);
    this.chainName = name;
    this.status = status;
  }
}

function reject(name, message) {
  throw new Rejection(name, message);
}

// Decodes strictly: the library accepts loose input, so the bytes must also come back the same.
function decodeExactly(bytes, type, abi) {
  let value;
  try {
    value = abi ? Serializer.decode({ data: bytes, type, abi }) : Serializer.decode({ data: bytes, type });
  } catch (e) {
    reject('unpack_exception', `cannot unpack ${typeof type === 'string' ? type : 'transaction'}: ${e.message}`);
  }
  const again = abi ? Serializer.encode({ object: value, type, abi }) : Serializer.encode({ object: value });
  if (again.hexString !== bytes.hexString) {
    reject('unpack_exception', `${typeof type === 'string' ? type : 'transaction'} is not in canonical form`);
  }
  return value;
}

function compareKeys(a, b) {
  const ta = a.type === 'K1' ? 0 : a.type === 'R1' ? 1 : 2;
  const tb = b.type === 'K1' ? 0 : b.type === 'R1' ? 1 : 2;
  if (ta !== tb) return ta - tb;
  return Buffer.compare(Buffer.from(a.data.array), Buffer.from(b.data.array));
}

// The chain's own validation of a new authority.
function validateAuthority(auth) {
  const threshold = Number(auth.threshold);
  if (threshold === 0) reject('action_validate_exception', 'Invalid authority: threshold is zero');
  let total = 0;
  for (let i = 0; i < auth.keys.length; i++) {
    const { key, weight } = auth.keys[i];
    if (Number(weight) === 0) reject('action_validate_exception', 'Invalid authority: zero weight');
    if (i > 0 && compareKeys(auth.keys[i - 1].key, key) >= 0) {
      reject('action_validate_exception', 'Invalid authority: keys not sorted or duplicated');
    }
    total += Number(weight);
  }
  for (let i = 0; i < auth.accounts.length; i++) {
    const { permission, weight } = auth.accounts[i];
    if (Number(weight) === 0) reject('action_validate_exception', 'Invalid authority: zero weight');
    if (i > 0) {
      const prev = auth.accounts[i - 1].permission;
      const value = (name) => BigInt(name.value.toString());
      const a = [value(prev.actor), value(prev.permission)];
      const b = [value(permission.actor), value(permission.permission)];
      if (a[0] > b[0] || (a[0] === b[0] && a[1] >= b[1])) reject('action_validate_exception', 'Invalid authority: accounts not sorted or duplicated');
    }
    total += Number(weight);
  }
  for (let i = 0; i < auth.waits.length; i++) {
    if (Number(auth.waits[i].weight) === 0) reject('action_validate_exception', 'Invalid authority: zero weight');
    if (i > 0 && Number(auth.waits[i - 1].wait_sec) > Number(auth.waits[i].wait_sec)) {
      reject('action_validate_exception', 'Invalid authority: waits not sorted');
    }
    total += Number(auth.waits[i].weight);
  }
  if (total < threshold) reject('action_validate_exception', 'Invalid authority: threshold cannot be reached');
}

function authorityJson(auth) {
  return {
    threshold: Number(auth.threshold),
    keys: auth.keys.map((k) => ({ key: k.key.toString(), weight: Number(k.weight) })),
    accounts: auth.accounts.map((a) => ({
      permission: { actor: a.permission.actor.toString(), permission: a.permission.permission.toString() },
      weight: Number(a.weight),
    })),
    waits: auth.waits.map((w) => ({ wait_sec: Number(w.wait_sec), weight: Number(w.weight) })),
  };
}

// Whether `key` alone satisfies an authority in get_account JSON form.
function keySatisfies(auth, key) {
  let weight = 0;
  for (const entry of auth.keys) {
    let k;
    try { k = PublicKey.from(entry.key); } catch { continue; }
    if (k.equals(key)) weight += Number(entry.weight);
  }
  return weight >= Number(auth.threshold);
}

function timeText(seconds) {
  return new Date(seconds * 1000).toISOString().slice(0, 19);
}

export async function startChain(t, { network = 'mainnet' } = {}) {
  const accounts = new Map();
  const raw = new Map();
  const requests = [];
  const behaviour = new Map();  // endpoint name → { getInfo, push, message, getAccount, delayMs }
  const failures = new Map();  // endpoint name → get_account reads still to answer 503
  const timers = new Set();  // answers held back by delayMs
  const seen = new Set();
  const pushed = [];  // every transaction the chain accepted: { id, actions, signer }
  const blockId = randomBytes(32);
  const libNum = 0x12345678;
  const state = { network, chainId: CHAIN_IDS[network] };
  const headTime = () => Math.floor(Date.now() / 1000);
  let head = 1000;  // the head block of the last get_account answered from the chain as it is

  // A raw reply that carries a head block carries the one it is read at.
  function atHead(reply, block, time) {
    if (reply === null || typeof reply !== 'object' || Array.isArray(reply) || !('head_block_num' in reply)) return reply;
    return { ...reply, head_block_num: block, head_block_time: time };
  }

  // get_account of `name` from the chain as it is, or as `frozen` kept it: [status, body].
  function readAccount(name, frozen) {
    const block = frozen ? frozen.head : ++head;
    const time = frozen ? frozen.time : `${timeText(headTime())}.000`;
    const rawReplies = frozen ? frozen.raw : raw;
    const known = frozen ? frozen.accounts : accounts;
    let reply;
    if (rawReplies.has(name)) {
      reply = atHead(rawReplies.get(name), block, time);
    } else if (known.has(name)) {
      reply = { ...accountReply(name, known.get(name)), head_block_num: block, head_block_time: time };
    } else {
      return [500, {
        code: 500, message: 'Internal Service Error',
        error: { code: 0, name: 'exception', what: 'unspecified',
          details: [{ message: `unknown key (eosio::chain::name): ${name}`, file: 'http_plugin.cpp', line_number: 1, method: 'handle_exception' }] },
      }];
    }
    if (frozen && !frozen.withHead && reply !== null && typeof reply === 'object' && !Array.isArray(reply)) {
      const { head_block_num: _num, head_block_time: _time, ...rest } = reply;
      reply = rest;
    }
    return [200, reply];
  }

  function getInfo() {
    return {
      server_version: 'stand-in',
      chain_id: state.chainId,
      head_block_num: libNum + 300,
      last_irreversible_block_num: libNum,
      last_irreversible_block_id: blockId.toString('hex'),
      head_block_id: randomBytes(32).toString('hex'),
      head_block_time: timeText(headTime()) + '.500',
      head_block_producer: 'producer',
    };
  }

  function pushTransaction(body) {
    let request;
    try { request = JSON.parse(body); } catch { reject('parse_error_exception', 'body is not JSON'); }
    if (request.compression !== 0 && request.compression !== 'none') reject('unpack_exception', 'unsupported compression');
    if (request.packed_context_free_data !== '') reject('unpack_exception', 'unexpected context-free data');
    if (typeof request.packed_trx !== 'string' || !/^([0-9a-f]{2})+$/.test(request.packed_trx)) {
      reject('unpack_exception', 'packed_trx is not lower-case hex');
    }
    const bytes = Bytes.from(request.packed_trx, 'hex');
    const trx = decodeExactly(bytes, Transaction);
    const id = trx.id.hexString;
    if (seen.has(id)) throw new Rejection('tx_duplicate', `duplicate transaction ${id}`, 409);

    const now = headTime();
    const expiration = trx.expiration.toMilliseconds() / 1000;
    if (expiration <= now) reject('expired_tx_exception', 'expired transaction');
    if (expiration > now + MAX_TRANSACTION_LIFETIME_SECS) reject('tx_exp_too_far_exception', 'transaction expiration is too far in the future');
    if (Number(trx.ref_block_num) !== (libNum & 0xffff) || Number(trx.ref_block_prefix) !== blockId.readUInt32LE(8)) {
      reject('invalid_ref_block_exception', 'transaction reference block does not match');
    }
    if (trx.context_free_actions.length || trx.transaction_extensions.length ||
        Number(trx.delay_sec) || Number(trx.max_net_usage_words) || Number(trx.max_cpu_usage_ms)) {
      reject('tx_not_supported', 'unexpected transaction options');
    }
    if (!Array.isArray(request.signatures) || request.signatures.length !== 1 ||
        typeof request.signatures[0] !== 'string' || !request.signatures[0].startsWith('SIG_R1_')) {
      reject('unsatisfied_authorization', 'expected one SIG_R1_ signature');
    }
    let signer;
    try {
      const signature = Signature.from(request.signatures[0]);
      if (signature.toString() !== request.signatures[0]) throw new Error('signature text is not canonical');
      signer = signature.recoverDigest(trx.signingDigest(Checksum256.from(state.chainId)));
    } catch (e) {
      reject('unsatisfied_authorization', `bad signature: ${e.message}`);
    }

    if (trx.actions.length === 0) reject('tx_no_action', 'transaction has no actions');
    const updates = [];
    for (const action of trx.actions) {
      if (!action.account.equals('eosio') || !action.name.equals('updateauth')) {
        reject('action_validate_exception', `unexpected action ${action.account}::${action.name}`);
      }
      if (action.authorization.length !== 1) reject('irrelevant_auth_exception', 'expected one authorization');
      const { actor, permission } = action.authorization[0];
      const data = decodeExactly(action.data, 'updateauth', UPDATEAUTH_ABI);
      if (!data.account.equals(actor) || !permission.equals('owner')) {
        reject('irrelevant_auth_exception', 'updateauth must be authorised by the account\'s owner');
      }
      const account = accounts.get(actor.toString());
      if (!account) reject('unknown_account', `unknown account ${actor}`);
      if (!keySatisfies(authority(account.owner), signer)) {
        reject('unsatisfied_authorization', `transaction declares authority '{"actor":"${actor}","permission":"owner"}', but does not have signatures for it.`);
      }
      const perm = data.permission.toString();
      const parent = data.parent.toString();
      if (!((perm === 'owner' && parent === '') || (perm === 'active' && parent === 'owner'))) {
        reject('action_validate_exception', `unexpected permission ${perm} with parent ${parent}`);
      }
      validateAuthority(data.auth);
      updates.push({ account: actor.toString(), permission: perm, auth: authorityJson(data.auth) });
    }
    for (const u of updates) accounts.get(u.account)[u.permission] = u.auth;
    seen.add(id);
    pushed.push({ id, signer: signer.toString(), updates, actionCount: trx.actions.length });
    return { transaction_id: id, processed: { id, receipt: { status: 'executed' } } };
  }

  function answer(res, status, body) {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  }

  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const match = req.url.match(/^(?:\/([a-z0-9]+))?(\/v1\/chain\/[a-z_]+)$/);
      const endpoint = match ? (match[1] ?? '') : '';
      const path = match ? match[2] : req.url;
      requests.push({ method: req.method, url: req.url, endpoint, path, body });
      const how = behaviour.get(endpoint) ?? {};

      if (path === '/v1/chain/get_account' && req.method === 'POST') {
        // Takes the request and never answers, as a node that hangs does.
        if (how.getAccount === 'hang') return undefined;
        // Closes the connection without a reply.
        if (how.getAccount === 'drop') return req.socket.destroy();
        // Answers every read with this status and body text, as they are.
        if (how.getAccount === 'reply') {
          res.writeHead(how.status ?? 200, { 'Content-Type': 'application/json' });
          return res.end(how.body ?? '');
        }
        // Fails this read, as a node that is briefly overloaded does.
        const failing = failures.get(endpoint) ?? 0;
        if (failing > 0) {
          failures.set(endpoint, failing - 1);
          return answer(res, 503, { code: 503, message: 'Service Unavailable' });
        }
        let name = '';
        try { name = JSON.parse(body).account_name; } catch { /* answered as unknown below */ }
        const [status, reply] = readAccount(name, how.frozen);
        // Answers rightly, but only after this many milliseconds.
        if (how.delayMs) {
          const timer = setTimeout(() => { timers.delete(timer); answer(res, status, reply); }, how.delayMs);
          timers.add(timer);
          return undefined;
        }
        return answer(res, status, reply);
      }
      if (path === '/v1/chain/get_info' && req.method === 'GET') {
        const info = getInfo();
        if (how.getInfo === 'other-network') {
          info.chain_id = state.network === 'mainnet' ? CHAIN_IDS.testnet : CHAIN_IDS.mainnet;
        }
        // Lets a test act while the program waits for the chain state.
        if (how.beforeGetInfo) {
          how.beforeGetInfo().then(() => answer(res, 200, info), (e) => answer(res, 500, { message: String(e) }));
          return undefined;
        }
        return answer(res, 200, info);
      }
      if (path === '/v1/chain/push_transaction' && req.method === 'POST') {
        if (how.push === 'drop') return req.socket.destroy();
        if (how.push === 'accept-then-drop') {
          // The node takes the transaction, but its answer is lost on the way.
          try { pushTransaction(body); } catch (e) { if (!(e instanceof Rejection)) throw e; }
          return req.socket.destroy();
        }
        if (how.push === 'reject') {
          return answer(res, 500, chainError(3050003, 'eosio_assert_message_exception', how.message ?? 'assertion failure with message: refused'));
        }
        try {
          return answer(res, 202, pushTransaction(body));
        } catch (e) {
          if (!(e instanceof Rejection)) throw e;
          const reply = chainError(3040008, e.chainName, e.message);
          if (e.status === 409) reply.code = 409;
          return answer(res, e.status, reply);
        }
      }
      answer(res, 404, { code: 404, message: 'Not Found' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => {
    for (const timer of timers) clearTimeout(timer);
    server.closeAllConnections();
    server.close(resolve);
  }));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    pushed,
    endpoint(name) { return `${url}/${name}`; },
    // {getInfo: 'other-network', beforeGetInfo: async () => {...},
    //  push: 'reject'|'drop'|'accept-then-drop', message,
    //  getAccount: 'hang'|'drop'|'reply' (with status and body), delayMs: answer reads that late}
    setBehaviour(name, how) { behaviour.set(name, { ...how }); },
    clearBehaviours() { behaviour.clear(); failures.clear(); },
    // The endpoint's next `times` get_account reads answer 503; the ones after as before.
    failNext(name, times = 1) { failures.set(name, (failures.get(name) ?? 0) + times); },
    // The endpoint stops following the chain, as a node that fell behind: from now on it answers
    // every read with what the chain holds now, at the head block of the last read (without a
    // head block when `withHead` is false). Returns that block.
    freeze(name, { withHead = true } = {}) {
      const frozen = {
        head, time: `${timeText(headTime())}.000`, withHead,
        accounts: structuredClone(accounts), raw: structuredClone(raw),
      };
      behaviour.set(name, { ...(behaviour.get(name) ?? {}), frozen });
      return head;
    },
    // owner and active: a key text, a list of key texts, or an authority; active null: none.
    setAccount(name, keys) { raw.delete(name); accounts.set(name, { ...keys }); },
    account(name) { return accounts.get(name); },
    // The account is no longer on the chain: every read of it answers "unknown key".
    forget(name) { raw.delete(name); accounts.delete(name); },
    // Answers every read of the account with this JSON value, whatever it is.
    setRawReply(name, value) { raw.set(name, value); },
  };
}
