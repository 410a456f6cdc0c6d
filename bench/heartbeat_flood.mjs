// What one phone beating as fast as it can costs four phones that scan: the
// door at 200 scans/s alone, then beside a flood of heartbeats from another
// address, in turns, three runs each, against the real binary in its own
// namespace. Prints each run and the medians of scan p50/p99 side by side.
//
//   node bench/heartbeat_flood.mjs [runs] [flood per second]   (default 3, 2000)
//
// Needs the build (build/wickmere-gate and the stand-in); run from the repository root.
import fsp from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Door } from '../tests/e2e/door.mjs';

const runs = Number(process.argv[2] || 3);
const floodPerSecond = Number(process.argv[3] || 2000);
const LOAD = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'e2e', 'lan_load.mjs');
const PHONES = ['bench-phone-1', 'bench-phone-2', 'bench-phone-3', 'bench-phone-4'];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const d = await Door.open({ attendees: 8000, seed: 'heartbeat-flood' });
try {
  for (const id of PHONES) await d.approvePhone(id);
  await d.approvePhone('bench-flooder');
  const phones = PHONES.map((id) => ({ id, key: d.keys.get(id) }));
  const codes = d.validTickets().map((t) => t.payload);
  let offset = 0;
  let jobs = 0;
  const door = async (flood) => {
    const job = {
      job: 'door', phones, codes: codes.slice(offset, offset + 1200), scansPerSecond: 200, warmupMs: 1000, durationMs: 5000,
      floodPerSecond: flood ? floodPerSecond : 0, floodDevice: 'bench-flooder', floodSource: '127.0.3.1',
    };
    offset += 1200;
    const file = path.join(d.sb.root, `flood-${++jobs}.json`);
    await fsp.writeFile(file, JSON.stringify(job));
    const proc = await d.sb.spawnProcess(process.execPath, [LOAD, `@${file}`]);
    return JSON.parse(await proc.waitForLine(/^\{/, { stream: 'stdout', timeoutMs: 120_000 }));
  };
  const quiet = [];
  const flooded = [];
  for (let i = 0; i < runs; i++) {
    quiet.push(await door(false));
    flooded.push(await door(true));
    const q = quiet.at(-1).scans;
    const f = flooded.at(-1);
    const { answered, served } = f.flood;
    console.log(`run ${i + 1}: quiet p50/p99 ${q.p50.toFixed(1)}/${q.p99.toFixed(1)} ms (failed ${q.failed}); ` +
      `flooded ${f.scans.p50.toFixed(1)}/${f.scans.p99.toFixed(1)} ms (failed ${f.scans.failed}); ` +
      `heartbeats sent ${f.flood.count}, answered ${answered}, served ${served}, p99 ${f.flood.p99?.toFixed(1)} ms; client cpu ${f.client.cpuPercent} %, send lag p99 ${q.sendLag.p99?.toFixed(1)}/${f.scans.sendLag.p99?.toFixed(1)} ms, client loop delay p99 ${quiet.at(-1).client.loopDelayP99Ms}/${f.client.loopDelayP99Ms} ms`);
  }
  const m = (list, k) => median(list.map((r) => r.scans[k])).toFixed(1);
  console.log(`medians of ${runs}: scan p50/p99 ${m(quiet, 'p50')}/${m(quiet, 'p99')} ms quiet, ` +
    `${m(flooded, 'p50')}/${m(flooded, 'p99')} ms beside ${floodPerSecond} heartbeats/s`);
} finally {
  await d.close();
}
