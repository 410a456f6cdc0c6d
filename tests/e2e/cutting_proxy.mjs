// A proxy in front of the stand-in back office that plays the connection a
// venue's network really drops: a sync request that arrives on a kept-alive
// connection is read whole and handed on, the back office acts on it, and
// the answer is lost because the connection is closed instead. Usage:
//   node cutting_proxy.mjs LISTEN_PORT UPSTREAM_PORT
// POST /__proxy/cut {"count": N} arms the next N such syncs. Every sync it
// sees is printed as one line on standard output:
//   sync <heartbeat_counter> <cut|answered> <fresh|reused>
import http from 'node:http';

const [listenPort, upstreamPort] = process.argv.slice(2).map(Number);
const upstream = new http.Agent({ keepAlive: true });
let cuts = 0;
const served = new WeakMap(); // socket -> requests answered on it

function forward(req, body) {
  return new Promise((resolve, reject) => {
    const up = http.request(
      { host: '127.0.0.1', port: upstreamPort, method: req.method, path: req.url, headers: req.headers, agent: upstream },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    up.on('error', reject);
    up.end(body);
  });
}

const server = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = Buffer.concat(chunks);
  if (req.url === '/__proxy/cut') {
    cuts = JSON.parse(body.toString('utf8') || '{}').count ?? 1;
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end('{"ok":true}\n');
  }
  const reused = (served.get(req.socket) ?? 0) > 0;
  const isSync = req.method === 'POST' && req.url.startsWith('/api/client/sync');
  const cut = isSync && reused && cuts > 0;
  if (cut) cuts--;
  let answer;
  try {
    answer = await forward(req, body);
  } catch (err) {
    res.writeHead(502);
    return res.end(String(err));
  }
  if (isSync) {
    let counter = '?';
    try {
      counter = String(JSON.parse(body.toString('utf8')).heartbeat_counter);
    } catch {}
    process.stdout.write(`sync ${counter} ${cut ? 'cut' : 'answered'} ${reused ? 'reused' : 'fresh'}\n`);
  }
  if (cut) return req.socket.destroy();
  served.set(req.socket, (served.get(req.socket) ?? 0) + 1);
  const headers = { ...answer.headers };
  delete headers['transfer-encoding'];
  delete headers.connection;
  delete headers['keep-alive'];
  headers['content-length'] = String(answer.body.length);
  res.writeHead(answer.status, headers);
  res.end(answer.body);
});
// Longer than the device keeps a connection idle, so it is the device that decides about reuse.
server.keepAliveTimeout = 60_000;
server.listen(listenPort, '127.0.0.1', () => process.stderr.write(`cutting proxy on ${listenPort}\n`));
