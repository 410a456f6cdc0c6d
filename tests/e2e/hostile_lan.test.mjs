// The scanner port against the worst of a venue's Wi-Fi: a phone that holds
// thousands of idle connections, one that fails TLS handshakes by the
// thousand, one that floods heartbeats while the door scans, and bodies far
// over any route's size. The door, the console and the database must go on,
// and the log must not fill the disk.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

import { SCANNER_PORT } from './harness.mjs';
import { Door } from './door.mjs';

const run = promisify(execFile);
const LOAD = path.join(path.dirname(fileURLToPath(import.meta.url)), 'lan_load.mjs');
const PHONES = ['lan-phone-1', 'lan-phone-2', 'lan-phone-3', 'lan-phone-4'];
// How long the flood runs here; the soak in bench/ runs for minutes.
const FLOOD_MS = Number(process.env.WICKMERE_FLOOD_MS || 4000);

let d;
let jobs = 0;

before(async () => {
  d = await Door.open({ attendees: 300, seed: 'hostile-lan' });
  for (const id of PHONES) await d.approvePhone(id);
});

after(async () => {
  await d?.close();
});

/** Runs one job of the LAN load tool inside the namespace; answers its process and its result line. */
async function load(spec, timeoutMs = 60_000) {
  const file = path.join(d.sb.root, `load-${++jobs}.json`);
  await fsp.writeFile(file, JSON.stringify(spec));
  const proc = await d.sb.spawnProcess(process.execPath, [LOAD, `@${file}`]);
  const line = await proc.waitForLine(/^\{/, { stream: 'stdout', timeoutMs });
  return { proc, result: JSON.parse(line) };
}

async function integrityCheck() {
  const { stdout } = await run('sqlite3', [d.sb.path('local.db'), 'PRAGMA integrity_check']);
  return stdout.trim();
}

describe('hostile LAN', { timeout: 180_000 }, () => {
  it('refuses device ids over 128 printable bytes and bodies over 1 MiB with each route\'s own answer', async () => {
    const huge = 'd'.repeat(1 << 20);
    const long = 'd'.repeat(129);
    const cases = [
      ['/api/scanner/register', { device_id: huge, name: 'Door', gate: 'Main Gate' }, 'invalid request'],
      ['/api/heartbeat', { device_id: huge }, 'invalid request'],
      ['/api/scan', { device_id: huge, code: 'x' }, 'invalid scan payload'],
      ['/api/scanner/register', { device_id: long, name: 'Door', gate: 'Main Gate' }, 'device_id must be 1 to 128 printable characters'],
      ['/api/heartbeat', { device_id: long }, 'device_id must be 1 to 128 printable characters'],
      ['/api/scan', { device_id: long, code: 'x' }, 'device_id must be 1 to 128 printable characters'],
      ['/api/heartbeat', { device_id: 'tab\there' }, 'device_id must be 1 to 128 printable characters'],
    ];
    for (const [route, body, error] of cases) {
      const r = await d.scannerPost(route, JSON.stringify(body));
      assert.equal(r.status, 400, `${route} ${body.device_id.length}: ${r.text.slice(0, 200)}`);
      assert.equal(r.json().error, error, route);
      assert.match(r.headers['content-type'], /^application\/json/, route);
    }
    // Twice the old limit: still the route's answer, not a reset connection.
    const r = await d.scannerPost('/api/heartbeat', JSON.stringify({ device_id: 'd'.repeat(8 << 20) }), {}, 20_000);
    assert.equal(r.status, 400);
    assert.equal(r.json().error, 'invalid request');
    assert.equal((await d.scan(d.validTickets()[0])).json().result, 'entry_granted');
    d.used = 1;
  });

  it('2,000 idle connections leave the console, an approved phone\'s scans and the database working', async () => {
    // Forty addresses of one subnet, fifty connections each: each address keeps 48.
    const sources = Array.from({ length: 40 }, (_, i) => `127.0.1.${i + 1}`);
    const { proc, result } = await load({ job: 'idle', count: 2000, sources, holdMs: 2000 });
    try {
      assert.equal(result.failed, 0);
      assert.equal(result.open, 40 * 48, JSON.stringify(result));
      assert.equal(result.closedByServer, 2000 - 40 * 48);
      const ping = await d.sb.request({ path: '/api/ping' });
      assert.equal(ping.status, 200);
      const codes = await d.admit(3);
      assert.deepEqual((await d.ledgerCodes()).filter((c) => codes.includes(c)).sort(), [...codes].sort());
      const hb = await d.heartbeat(PHONES[0]);
      assert.equal(hb.json().status, 'approved');
      assert.equal(await integrityCheck(), 'ok');
    } finally {
      await proc.kill('SIGTERM');
    }
  });

  it('a table full of idle connections makes room for a new phone, at the idle ones\' expense', async () => {
    // 200 addresses, 41 connections each (under the per-address limit): 8,200 tried for a table of 8,192.
    const sources = Array.from({ length: 200 }, (_, i) => `127.0.8.${i + 1}`);
    const { proc, result } = await load({ job: 'idle', count: 8200, sources, holdMs: 1500, untilKilled: true }, 120_000);
    try {
      assert.equal(result.failed, 0);
      assert.ok(result.open >= 8192 - 8 && result.open <= 8192, JSON.stringify(result));
      const started = performance.now();
      await d.approvePhone('lan-newcomer', { from: '127.0.9.1' });
      const [ticket] = d.validTickets().slice(d.used, d.used + 1);
      d.used += 1;
      const scan = await d.scan(ticket, { phone: 'lan-newcomer' });
      const ms = performance.now() - started;
      assert.equal(scan.json().result, 'entry_granted', scan.text);
      console.log(`# a new phone registered, was approved and scanned in ${ms.toFixed(0)} ms beside ${result.open} idle connections`);

      await d.sb.call({ op: 'kill', proc: proc.id, signal: 'SIGUSR1' });
      const now = JSON.parse(await proc.waitForLine(/^\{"open":/, { stream: 'stdout', timeoutMs: 5000 }));
      assert.ok(now.closedByServer > result.closedByServer, JSON.stringify({ result, now }));
      const log = await d.sb.readFile('wickmere.log');
      assert.match(log, / http: idle connection dropped for a newcomer from 127\.0\.8\.\d+/);
      assert.doesNotMatch(log, /dropped for a newcomer from 127\.0\.(0|9)\./);
      assert.equal((await d.heartbeat(PHONES[0])).json().status, 'approved');
    } finally {
      await proc.kill('SIGTERM');
    }
  });

  it('10,000 failed handshakes leave the log small, with one line for them', async () => {
    const before = (await d.sb.readFile('wickmere.log')).length;
    const { result } = await load({ job: 'badHandshakes', count: 10_000, concurrency: 40, source: '127.0.2.1' }, 120_000);
    assert.equal(result.attempted, 10_000);
    const log = await d.sb.readFile('wickmere.log');
    const mine = log.split('\n').filter((l) => l.includes('from 127.0.2.1'));
    assert.ok(mine.length >= 1 && mine.length <= 2, mine.join('\n'));
    assert.ok(mine.some((l) => / http: TLS handshake error from 127\.0\.2\.1: /.test(l)), mine.join('\n'));
    assert.ok(log.length - before < 4096, `the log grew by ${log.length - before} bytes`);
    assert.equal((await d.sb.request({ path: '/api/ping' })).status, 200);
  });

  it('a phone flooding heartbeats costs the scanning phones time, never an answer', async () => {
    await d.approvePhone('lan-flooder');
    const phones = PHONES.map((id) => ({ id, key: d.keys.get(id) }));
    const codes = d.validTickets().slice(d.used).map((t) => t.payload);
    const door = (flood) =>
      load({ job: 'door', phones, codes, scansPerSecond: 200, durationMs: FLOOD_MS, floodPerSecond: flood ? 500 : 0, floodDevice: 'lan-flooder', floodSource: '127.0.3.1' }, FLOOD_MS + 60_000);
    const quiet = (await door(false)).result;
    const flooded = (await door(true)).result;
    for (const [name, r] of [['quiet', quiet], ['flooded', flooded]]) {
      assert.equal(r.scans.failed, 0, `${name}: ${JSON.stringify(r.scans)}`);
      assert.equal(r.scans.count, Math.round((200 * FLOOD_MS) / 1000), name);
    }
    // Every beat of the flood is answered, those within its address's rate served.
    assert.equal(flooded.flood.answered, flooded.flood.count, JSON.stringify(flooded.flood));
    assert.ok(flooded.flood.served >= 20, JSON.stringify(flooded.flood));
    // The figure for the note: what the flood costs a scan.
    console.log(`# scans at 200/s over ${FLOOD_MS} ms: p50/p99 ${quiet.scans.p50.toFixed(1)}/${quiet.scans.p99.toFixed(1)} ms quiet, ` +
      `${flooded.scans.p50.toFixed(1)}/${flooded.scans.p99.toFixed(1)} ms beside 500 heartbeats/s (heartbeats p99 ${flooded.flood.p99.toFixed(1)} ms, ${flooded.flood.served} of ${flooded.flood.count} served)`);
    assert.equal(await integrityCheck(), 'ok');
  });
});
