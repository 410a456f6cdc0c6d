// The door for ten minutes under a venue's ordinary load: 50 phones beating
// every 2 s, 100 scans a second from four phones, the dashboard polled every
// 2.5 s, and phones that open and close TLS connections, against the real
// binary in its own namespace. Prints failed requests, latencies, and the
// device's resident memory and open descriptors at the start, the middle and
// the end.
//
//   node bench/soak.mjs [minutes]        (default 10)
//
// Needs the build (build/wickmere-gate and the stand-in); run from the repository root.
import fsp from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Door } from '../tests/e2e/door.mjs';

const minutes = Number(process.argv[2] || 10);
const durationMs = minutes * 60_000;
const LOAD = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'e2e', 'lan_load.mjs');
const HEARTBEAT_PHONES = 50;

async function sample(pid) {
  const status = await fsp.readFile(`/proc/${pid}/status`, 'utf8');
  const rssKiB = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  const fds = (await fsp.readdir(`/proc/${pid}/fd`)).length;
  return { at: new Date().toISOString().slice(11, 19), rssMiB: +(rssKiB / 1024).toFixed(1), fds };
}

const d = await Door.open({ attendees: 5000, seed: 'soak' });
try {
  const scanners = ['soak-scan-1', 'soak-scan-2', 'soak-scan-3', 'soak-scan-4'];
  for (const id of scanners) await d.approvePhone(id);
  for (let i = 0; i < HEARTBEAT_PHONES; i++) {
    // Each phone from an address of its own, as on the venue's Wi-Fi.
    const r = await d.register(`soak-phone-${i}`, { name: `Phone ${i}`, from: `127.0.4.${i + 1}` });
    if (r.status !== 200) throw new Error(`register soak-phone-${i}: ${r.status} ${r.text}`);
    await d.post('/api/scanners/decision', { device_id: `soak-phone-${i}`, action: 'accept' });
  }
  const pid = d.gate.pid;
  const samples = [await sample(pid)];
  const job = {
    job: 'door',
    phones: scanners.map((id) => ({ id, key: d.keys.get(id) })),
    codes: d.validTickets().map((t) => t.payload),
    scansPerSecond: 100,
    durationMs,
    heartbeatPhones: HEARTBEAT_PHONES,
    dashboardEveryMs: 2500,
    churnPerSecond: 5,
  };
  const jobFile = path.join(d.sb.root, 'soak-job.json');
  await fsp.writeFile(jobFile, JSON.stringify(job));
  const proc = await d.sb.spawnProcess(process.execPath, [LOAD, `@${jobFile}`]);
  const done = proc.waitForLine(/^\{/, { stream: 'stdout', timeoutMs: durationMs + 120_000 });
  const sampler = setInterval(async () => samples.push(await sample(pid)), 30_000);
  const result = JSON.parse(await done);
  clearInterval(sampler);
  samples.push(await sample(pid));
  const mid = samples[Math.floor(samples.length / 2)];
  const failed = Object.values(result).reduce((n, r) => n + r.failed, 0);
  console.log(JSON.stringify({ minutes, failed, ...result, memory: { start: samples[0], middle: mid, end: samples.at(-1) }, samples }, null, 2));
  if (failed > 0) process.exitCode = 1;
} finally {
  await d.close();
}
