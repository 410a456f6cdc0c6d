// A venue LAN in one process, for the tests and the soak: idle connections
// held open, TLS handshakes that fail, heartbeat floods, phones that send
// signed scans at a steady rate. It runs inside the test's network namespace
// (started through Sandbox.spawnProcess(process.execPath, ...)), takes one
// JSON job as its argument, or the name of a file holding it after an "@",
// and prints one JSON line of results when done.
//
//   node lan_load.mjs '{"job":"idle", ...}'
//   node lan_load.mjs @job.json
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const SCANNER_PORT = 8091;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function percentile(sorted, p) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

export function summary(latencies) {
  const s = [...latencies].sort((a, b) => a - b);
  return { count: s.length, p50: percentile(s, 50), p90: percentile(s, 90), p99: percentile(s, 99), max: s.at(-1) ?? null };
}

/**
 * Opens `count` TCP connections to the scanner port, spread over the source
 * addresses, and holds them for `holdMs`. Answers how many the server closed.
 */
async function idle({ count, sources, holdMs = 3000, host = '127.0.0.1' }) {
  const sockets = [];
  let closedByServer = 0;
  let failed = 0;
  await Promise.all(
    Array.from({ length: count }, (_, i) =>
      new Promise((resolve) => {
        const s = net.connect({ host, port: SCANNER_PORT, localAddress: sources[i % sources.length] });
        s.on('connect', () => resolve());
        s.on('error', () => {
          failed++;
          resolve();
        });
        s.on('close', () => closedByServer++);
        sockets.push(s);
      }),
    ),
  );
  await sleep(holdMs);
  const openNow = () => sockets.filter((s) => !s.destroyed && s.readyState === 'open').length;
  return { opened: count - failed, failed, closedByServer, open: openNow(), sockets, stats: () => ({ open: openNow(), closedByServer }) };
}

/** `count` connections that start a TLS record and hang up: each is a failed handshake. */
async function badHandshakes({ count, concurrency = 50, host = '127.0.0.1', source }) {
  const one = () =>
    new Promise((resolve) => {
      const s = net.connect({ host, port: SCANNER_PORT, localAddress: source }, () => {
        s.end(Buffer.from([0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0x00, 0x01, 0x00]));
      });
      s.on('error', () => {});
      s.on('close', resolve);
      s.resume();
    });
  let started = 0;
  const workers = Array.from({ length: concurrency }, async () => {
    while (started < count) {
      started++;
      await one();
    }
  });
  await Promise.all(workers);
  return { attempted: started };
}

function signedScan(phone, code) {
  const body = JSON.stringify({ device_id: phone.id, code, mode: 'entry' });
  const ts = String(Date.now());
  const bodyHash = crypto.createHash('sha256').update(body, 'utf8').digest('hex');
  const sig = crypto.createHmac('sha256', phone.key).update(`${ts}|${phone.id}|${bodyHash}`).digest('hex');
  return { body, headers: { 'X-WM-Device-Signature': `ts=${ts};sig=${sig}` } };
}

function post(agent, path, body, headers = {}, host = '127.0.0.1', localAddress) {
  return new Promise((resolve) => {
    const started = performance.now();
    const req = https.request(
      { host, port: SCANNER_PORT, path, method: 'POST', agent, rejectUnauthorized: false, localAddress,
        headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), ...headers } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString(), ms: performance.now() - started }));
      },
    );
    req.setTimeout(10_000, () => req.destroy(new Error('timed out')));
    req.on('error', (err) => resolve({ status: 0, error: err.message, ms: performance.now() - started }));
    req.end(body);
  });
}

/**
 * Calls `fn` `perSecond` times a second for `durationMs`, never waiting for
 * one call before the next. Each result says when its call was due (`at`, ms
 * from the start).
 */
async function atRate(perSecond, durationMs, fn) {
  const calls = [];
  const start = performance.now();
  for (let i = 0; ; i++) {
    const offset = (i * 1000) / perSecond;
    if (offset >= durationMs) break;
    const due = start + offset;
    const wait = due - performance.now();
    if (wait > 0) await sleep(wait);
    calls.push(Promise.resolve(fn(i, due)).then((r) => ({ ...r, at: offset })));
  }
  return Promise.all(calls);
}

/**
 * Phones scanning at `scansPerSecond` in all (each code once, then already
 * used), while `floodPerSecond` heartbeats of one device arrive from another
 * address, and `heartbeatPhones` phones beat every 2 s, phone i from 127.0.4.(i + 1),
 * the address it registered from.
 */
async function door({ phones, codes, scansPerSecond, durationMs, warmupMs = 0, floodPerSecond = 0, floodDevice, floodSource, heartbeatPhones = 0, dashboardEveryMs = 0, churnPerSecond = 0 }) {
  const phoneAgents = phones.map(() => new https.Agent({ keepAlive: true, maxSockets: 4 }));
  const floodAgent = new https.Agent({ keepAlive: true, maxSockets: 8 });
  const beatAgent = new https.Agent({ keepAlive: true, maxSockets: 16 });
  // Phones that have been at the door a while hold their connections: they
  // are opened (and this process's TLS warmed) before the clock starts.
  const warm = (agent, n, device, localAddress) =>
    Promise.all(Array.from({ length: n }, () => post(agent, '/api/heartbeat', JSON.stringify({ device_id: device }), {}, '127.0.0.1', localAddress)));
  await Promise.all([
    ...phones.map((ph, p) => warm(phoneAgents[p], 4, ph.id, `127.0.5.${p + 1}`)),
    heartbeatPhones ? warm(beatAgent, 16, 'soak-phone-0') : null,
    floodPerSecond ? warm(floodAgent, 8, floodDevice, floodSource) : null,
  ]);
  // The load runs `warmupMs` longer; what was due before then is left out of
  // the figures (the first second of a fresh process and of a cold door's
  // caches says little of a door in service), and reported on its own.
  let cpuBefore = process.cpuUsage();
  // This process's own stalls (its event loop blocked, by garbage collection
  // among others): a reply that arrives meanwhile is timed late by as much.
  const loopDelay = monitorEventLoopDelay({ resolution: 1 });
  loopDelay.enable();
  let startedAt = performance.now() + warmupMs;
  const warmupOver = warmupMs
    ? sleep(warmupMs).then(() => {
        cpuBefore = process.cpuUsage();
        loopDelay.reset();
        startedAt = performance.now();
      })
    : null;
  const runMs = warmupMs + durationMs;
  const scanRun = atRate(scansPerSecond, runMs, (i, due) => {
    const p = i % phones.length;
    const { body, headers } = signedScan(phones[p], codes[i % codes.length]);
    // Each phone from an address of its own, as on the venue's Wi-Fi.
    // `lag`: how late this process sent the scan after it was due, its own delay, not the device's.
    const lag = performance.now() - due;
    return post(phoneAgents[p], '/api/scan', body, headers, '127.0.0.1', `127.0.5.${p + 1}`).then((r) => ({ ...r, lag }));
  });
  const floodRun = floodPerSecond
    ? atRate(floodPerSecond, runMs, () => post(floodAgent, '/api/heartbeat', JSON.stringify({ device_id: floodDevice }), {}, '127.0.0.1', floodSource))
    : Promise.resolve([]);
  const beatRun = heartbeatPhones
    ? atRate(heartbeatPhones / 2, runMs, (i) => post(beatAgent, '/api/heartbeat', JSON.stringify({ device_id: `soak-phone-${i % heartbeatPhones}` }), {}, '127.0.0.1', `127.0.4.${(i % heartbeatPhones) + 1}`))
    : Promise.resolve([]);
  const dashRun = dashboardEveryMs
    ? atRate(1000 / dashboardEveryMs, runMs, () => new Promise((resolve) => {
        const started = performance.now();
        const s = net.connect({ host: '127.0.0.1', port: 8080 }, () => s.end('GET /api/dashboard HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n'));
        let head = '';
        s.on('data', (c) => { if (head.length < 20) head += c.toString(); });
        s.on('close', () => resolve({ status: Number(head.slice(9, 12)) || 0, ms: performance.now() - started }));
        s.on('error', () => {});
      }))
    : Promise.resolve([]);
  // Phones that come and go: each request on a TLS connection of its own.
  const churnRun = churnPerSecond
    ? atRate(churnPerSecond, runMs, () => post(false, '/api/heartbeat', JSON.stringify({ device_id: `soak-phone-${Math.floor(Math.random() * Math.max(1, heartbeatPhones))}` })))
    : Promise.resolve([]);
  const all = await Promise.all([scanRun, floodRun, beatRun, dashRun, churnRun, warmupOver]);
  const warmupScans = all[0].filter((r) => r.at < warmupMs);
  const [scans, flood, beats, dash, churn] = all.slice(0, 5).map((list) => list.filter((r) => r.at >= warmupMs));
  // Whether this process kept up: a paced load whose sender is short of CPU
  // sends late and understates the device's latency.
  const cpu = process.cpuUsage(cpuBefore);
  const wallMs = performance.now() - startedAt;
  for (const a of [...phoneAgents, floodAgent, beatAgent]) a.destroy();
  const results = {};
  for (const r of scans) {
    let result = r.status ? `http ${r.status}` : `failed: ${r.error}`;
    try {
      result = JSON.parse(r.text).result ?? result;
    } catch {}
    results[result] = (results[result] ?? 0) + 1;
  }
  const failedOf = (list) => list.filter((r) => r.status !== 200).length;
  return {
    scans: {
      ...summary(scans.map((r) => r.ms)),
      failed: failedOf(scans),
      results,
      offeredPerSecond: scansPerSecond,
      donePerSecond: +((scans.length - failedOf(scans)) / (wallMs / 1000)).toFixed(1),
      sendLag: summary(scans.map((r) => r.lag)),
      // When the slowest 1 % were due (ms from the end of the warm-up) and
      // how long each took: one stall or a spread.
      slowest: [...scans].sort((a, b) => b.ms - a.ms).slice(0, Math.ceil(scans.length / 100)).map((r) => [Math.round(r.at - warmupMs), Math.round(r.ms)]).sort((a, b) => a[0] - b[0]),
      warmup: { ms: warmupMs, ...summary(warmupScans.map((r) => r.ms)) },
    },
    client: {
      wallMs: Math.round(wallMs),
      // The measured part on the wall clock, to line other processes' samples up with it.
      measuredEpochMs: [Math.round(performance.timeOrigin + startedAt), Math.round(performance.timeOrigin + startedAt + wallMs)],
      cpuMs: Math.round((cpu.user + cpu.system) / 1000),
      cpuPercent: +((100 * (cpu.user + cpu.system)) / 1000 / wallMs).toFixed(1),
      loopDelayP99Ms: +(loopDelay.percentile(99) / 1e6).toFixed(1),
      loopDelayMaxMs: +(loopDelay.max / 1e6).toFixed(1),
    },
    // A flood over the device's rate is answered 429: an answer, but not a served beat.
    flood: { ...summary(flood.map((r) => r.ms)), failed: failedOf(flood), answered: flood.filter((r) => r.status > 0).length, served: flood.filter((r) => r.status === 200).length },
    heartbeats: { ...summary(beats.map((r) => r.ms)), failed: failedOf(beats) },
    dashboard: { ...summary(dash.map((r) => r.ms)), failed: failedOf(dash) },
    churn: { ...summary(churn.map((r) => r.ms)), failed: failedOf(churn) },
  };
}

const jobs = { idle, badHandshakes, door };

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const arg = process.argv[2];
  const spec = JSON.parse(arg.startsWith('@') ? fs.readFileSync(arg.slice(1), 'utf8') : arg);
  const out = await jobs[spec.job](spec);
  if (out.sockets) {
    // Held until the test says so (stdin closes), as a hostile phone would.
    const { sockets, stats } = out;
    delete out.sockets;
    delete out.stats;
    process.stdout.write(JSON.stringify(out) + '\n');
    // SIGUSR1 asks how the held connections stand now; with `untilKilled`
    // they are held until the process is killed.
    process.on('SIGUSR1', () => process.stdout.write(JSON.stringify(stats()) + '\n'));
    if (spec.untilKilled) await new Promise(() => {});
    process.stdin.resume();
    process.stdin.on('end', () => {
      for (const s of sockets) s.destroy();
      process.exit(0);
    });
  } else {
    process.stdout.write(JSON.stringify(out) + '\n');
    process.exit(0);
  }
}
