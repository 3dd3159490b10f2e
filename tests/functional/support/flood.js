// A web page of another origin that tries to keep the console busy: POSTs announcing 8 MiB and
// 5,000-byte bodies to names under *.localhost:8064 (one of them with an address too long for the
// console's head limit), and POSTs to the console's own name with a wrong token or none. Like a
// page's fetch loop, each of its clients sends its next request as soon as the reply to the last
// one has come. Each connection sends its head and the first 64 KiB of its body at once, and the
// rest slowly, a byte every 50 ms, the way an upload over a slow link goes on after its reply: a
// console that waits for or drains such a body keeps the connection all that while, one that does
// not has closed it, and the next byte ends it here too. Started by a test with fork(), with the
// number of clients as its argument: it floods until it is killed, and reports to its parent how
// its requests ended, by kind ("foreign" Host, wrong or missing "token", "long" address) and the
// status of their replies ("none" when the connection ended without one).
import net from 'node:net';

const CLIENTS = Number(process.argv[2] || 8);
const NAMES = 64;
const FIRST = Buffer.alloc(64 << 10, 'x');
const TRICKLE_MS = 50;

const report = { total: 0 };

function head(host, length, tokenLine, path = '/accounts/add') {
  const lines = [`POST ${path} HTTP/1.1`, `Host: ${host}`, 'Content-Type: text/plain;charset=UTF-8',
    `Content-Length: ${length}`];
  if (tokenLine) lines.push(tokenLine);
  return lines.join('\r\n') + '\r\n\r\n';
}

// The `n`th request of a client: the five kinds in turn, the foreign ones to each name in turn.
function request(n) {
  const name = `a${(Math.floor(n / 5) % NAMES) + 1}.localhost:8064`;
  switch (n % 5) {
    case 0: return { kind: 'foreign', head: head(name, 8 << 20), length: 8 << 20 };
    case 1: return { kind: 'foreign', head: head(name, 5000), length: 5000 };
    case 2: return { kind: 'token', head: head('127.0.0.1:8064', 8 << 20, `X-FV-Token: ${'0'.repeat(32)}`), length: 8 << 20 };
    case 3: return { kind: 'token', head: head('localhost:8064', 4096), length: 4096 };
    // An address so long that the head does not end within the console's limit.
    default: return { kind: 'long', head: head(name, 8 << 20, null, '/?' + 'q'.repeat(17000)), length: 8 << 20 };
  }
}

// Counted by kind and status, as "foreign 403".
function record(kind, status) {
  const key = `${kind} ${status}`;
  report[key] = (report[key] || 0) + 1;
  report.total += 1;
  if (report.total % 16 === 0) process.send({ ...report });
}

// Whether `raw` holds a whole reply: its head and the body its Content-Length announces.
function wholeReply(raw) {
  const split = raw.indexOf('\r\n\r\n');
  if (split < 0) return false;
  const length = /\r\nContent-Length: (\d+)/i.exec(raw.slice(0, split));
  return !length || raw.length - split - 4 >= Number(length[1]);
}

function send(n) {
  const { kind, head: bytes, length } = request(n);
  const first = FIRST.subarray(0, Math.min(FIRST.length, length));
  let unsent = length - first.length;
  const socket = net.connect({ port: 8064, host: '127.0.0.1', allowHalfOpen: true });
  let raw = '';
  let answered = false;
  let trickle = null;
  const answer = () => {
    if (answered) return;
    answered = true;
    record(kind, /^HTTP\/1\.1 (\d{3}) /.exec(raw)?.[1] ?? 'none');
    setImmediate(() => send(n + 1));
  };
  // Reset rather than closed, so that no connection waits in TIME_WAIT on either side.
  const letGo = () => {
    clearInterval(trickle);
    if (!socket.destroyed) socket.resetAndDestroy();
  };
  socket.on('connect', () => {
    socket.write(bytes);
    socket.write(first);
    if (unsent > 0) {
      // A write to a connection that the console has closed fails, and ends it here too.
      trickle = setInterval(() => {
        unsent -= 1;
        socket.write('x');
        if (unsent === 0) clearInterval(trickle);
      }, TRICKLE_MS);
    }
  });
  socket.on('data', (d) => {
    raw += d.toString('latin1');
    if (wholeReply(raw)) answer();
  });
  socket.on('end', () => {
    answer();
    if (unsent === 0) letGo();
  });
  socket.on('error', letGo);
  socket.on('close', () => {
    clearInterval(trickle);
    answer();
  });
}

for (let i = 0; i < CLIENTS; i += 1) send(i);
