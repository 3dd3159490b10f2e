// A stand-in for the chain's RPC endpoint on 127.0.0.1: get_account answers from accounts the
// test sets, shaped like the real chain's replies.
import http from 'node:http';
import { PrivateKey } from '@wharfkit/antelope';

export function newKey() {
  return PrivateKey.generate('K1').toPublic().toString();
}

function authority(key) {
  return { threshold: 1, keys: [{ key, weight: 1 }], accounts: [], waits: [] };
}

export function accountReply(name, { owner, active }) {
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
    permissions: [
      { perm_name: 'active', parent: 'owner', required_auth: authority(active), linked_actions: [] },
      { perm_name: 'owner', parent: '', required_auth: authority(owner), linked_actions: [] },
    ],
    total_resources: null,
    self_delegated_bandwidth: null,
    refund_request: null,
    voter_info: null,
    rex_info: null,
    subjective_cpu_bill_limit: null,
    eosio_any_linked_actions: [],
  };
}

export async function startChain(t) {
  const accounts = new Map();
  const raw = new Map();
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body });
      if (req.method === 'POST' && req.url === '/v1/chain/get_account') {
        let name = '';
        try { name = JSON.parse(body).account_name; } catch { /* answered as unknown below */ }
        if (raw.has(name)) {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(raw.get(name)));
          return;
        }
        const keys = accounts.get(name);
        if (keys) {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(accountReply(name, keys)));
        } else {
          res.writeHead(500, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({
            code: 500, message: 'Internal Service Error',
            error: { code: 0, name: 'exception', what: 'unspecified',
              details: [{ message: `unknown key (eosio::chain::name): ${name}`, file: 'http_plugin.cpp', line_number: 1, method: 'handle_exception' }] },
          }));
        }
        return;
      }
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"code":404,"message":"Not Found"}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    setAccount(name, keys) { raw.delete(name); accounts.set(name, { ...keys }); },
    removeAccount(name) { raw.delete(name); accounts.delete(name); },
    // Answers every read of the account with this JSON value, whatever it is.
    setRawReply(name, value) { raw.set(name, value); },
  };
}
