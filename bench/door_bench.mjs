// The real binary at a large door, with the load in a process of its own:
// how long preparing a 100,000-attendee operation from the stand-in takes
// (the console's prepare route, as the setup page calls it), then scan
// latency at several offered rates while 50 phones beat every 2 s and the
// dashboard is polled every 2.5 s, the device's resident memory along the
// way, and its start-up on the files the door left. Beside the door a disk
// canary (bench/disk_canary.mjs) appends and syncs a file of its own in the
// device's directory every few milliseconds, so each phase's scan tail can be
// read against the disk's own in the same seconds. Prints one JSON object.
//
//   node bench/door_bench.mjs [--rates 250,500,1000,2000] [--seconds 20]
//                             [--warmup 2] [--prepare-runs 3] [--attendees 100000] [--prepare-only]
//                             [--env NAME=VALUE]...   (for the gate's process)
//
// Needs the build (build/wickmere-gate and the stand-in, or WICKMERE_BIN and
// WICKMERE_SIM_BIN); scripts/bench runs it with the other benchmarks.
import { execFile, fork } from 'node:child_process';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { parseArgs, promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

import { Door, ORIGIN } from '../tests/e2e/door.mjs';
import { Sandbox } from '../tests/e2e/harness.mjs';

const { values: opt } = parseArgs({
  options: {
    rates: { type: 'string', default: '250,500,1000,2000' },
    seconds: { type: 'string', default: '20' },
    // Seconds at each rate before the clock starts (connections opened, caches warm).
    warmup: { type: 'string', default: '2' },
    'prepare-runs': { type: 'string', default: '3' },
    attendees: { type: 'string', default: '100000' },
    // Only the prepare runs: a roster's prepare time and memory without its door.
    'prepare-only': { type: 'boolean', default: false },
    env: { type: 'string', multiple: true, default: [] },
  },
});
const rates = opt.rates.split(',').map(Number);
const phaseMs = Number(opt.seconds) * 1000;
const warmupMs = Number(opt.warmup) * 1000;
const attendees = Number(opt.attendees);
const env = Object.fromEntries(opt.env.map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
const LOAD = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'e2e', 'lan_load.mjs');
const CANARY = path.join(path.dirname(fileURLToPath(import.meta.url)), 'disk_canary.mjs');
const SCANNING_PHONES = 8;
const HEARTBEAT_PHONES = 50;
const rosterTimeoutMs = Math.max(5000, attendees * 0.3);

const execFileP = promisify(execFile);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const log = (...a) => console.error('door_bench:', ...a);

async function memory(pid) {
  const status = await fsp.readFile(`/proc/${pid}/status`, 'utf8');
  const kib = (k) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(status)?.[1] ?? 0);
  // peakMiB: the most the process has held since it started or since resetPeak().
  return { rssMiB: +(kib('VmRSS') / 1024).toFixed(1), peakMiB: +(kib('VmHWM') / 1024).toFixed(1), anonMiB: +(kib('RssAnon') / 1024).toFixed(1), fileMiB: +(kib('RssFile') / 1024).toFixed(1), threads: kib('Threads') };
}

// Starts the process's high-water mark of resident memory afresh from what it
// holds now, so the next peak read is of what came after.
async function resetPeak(pid) {
  await fsp.writeFile(`/proc/${pid}/clear_refs`, '5');
}

// The kernel forgets what it cached of the device's files (and of its binary's
// copy) without touching the rest of a shared machine's cache: GNU dd with
// iflag=nocache and count=0 advises it to drop the whole file.
async function dropPageCache(dir) {
  for (const e of await fsp.readdir(dir, { withFileTypes: true, recursive: true })) {
    if (!e.isFile()) continue;
    const file = path.join(e.path ?? e.parentPath ?? dir, e.name);
    await execFileP('dd', [`if=${file}`, 'iflag=nocache', 'count=0', 'status=none']).catch(() => {});
  }
}

// The prepare call alone, each time on a fresh device and stand-in, so no run
// finds the previous one's roster.
async function prepareOnce(seed) {
  const sb = await Sandbox.create();
  try {
    const bo = await sb.startBackoffice({ args: ['--attendees', String(attendees), '--seed', seed, '--gates', 'Main Gate,North Gate'], timeoutMs: 60_000 });
    await sb.writeFile('config.json', { cloud_base_url: bo.baseURL });
    const gate = await sb.startReady({ env });
    const post = (p, body) => sb.request({ method: 'POST', path: p, headers: { Origin: ORIGIN, 'Content-Type': 'application/json' }, body: body ?? '', timeoutMs: rosterTimeoutMs });
    const r = await post('/api/operation/activate-key', { activation_key: bo.operationKey });
    if (r.status !== 200) throw new Error(`activate: ${r.status} ${r.text}`);
    const t0 = performance.now();
    const p = await post('/api/operation/prepare');
    const ms = performance.now() - t0;
    if (p.status !== 200) throw new Error(`prepare: ${p.status} ${p.text}`);
    return { ms: Math.round(ms), memory: await memory(gate.pid) };
  } finally {
    await sb.close();
  }
}

// The canary's syncs inside a window of the wall clock.
function canaryWindow(canary, [from, to]) {
  return new Promise((resolve) => {
    canary.once('message', resolve);
    canary.send({ window: [from, to] });
  });
}

async function runLoad(d, job) {
  const jobFile = path.join(d.sb.root, `job-${job.scansPerSecond}.json`);
  await fsp.writeFile(jobFile, JSON.stringify(job));
  const proc = await d.sb.spawnProcess(process.execPath, [LOAD, `@${jobFile}`]);
  return JSON.parse(await proc.waitForLine(/^\{/, { stream: 'stdout', timeoutMs: job.warmupMs + job.durationMs + 120_000 }));
}

const out = { attendees, env, prepare: { runs: [] }, load: { phaseSeconds: phaseMs / 1000, warmupSeconds: warmupMs / 1000, scanningPhones: SCANNING_PHONES, heartbeatPhones: HEARTBEAT_PHONES, dashboardEveryMs: 2500, rates: [] }, memory: {} };

for (let i = 0; i < Number(opt['prepare-runs']); i++) {
  const run = await prepareOnce(`bench-prepare-${i}`);
  log(`prepare ${i + 1}: ${run.ms} ms, ${run.memory.rssMiB} MiB resident, ${run.memory.peakMiB} MiB at most`);
  out.prepare.runs.push(run);
}
out.prepare.medianMs = median(out.prepare.runs.map((r) => r.ms));
out.prepare.medianPeakMiB = median(out.prepare.runs.map((r) => r.memory.peakMiB));
if (opt['prepare-only']) {
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(0);
}

log(`opening a door of ${attendees} attendees`);
const d = await Door.open({ attendees, seed: 'bench-door', gates: ['Main Gate', 'North Gate'], env, firstSync: false });
try {
  const pid = d.gate.pid;
  // In the device's own directory, so on the same file system as local.db.
  const canary = fork(CANARY, [d.sb.appDir], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  // Alone first (the door idle): what this disk does with nobody else of ours on it.
  const quietFrom = Date.now();
  await new Promise((resolve) => setTimeout(resolve, 5000));
  out.canaryAlone = await canaryWindow(canary, [quietFrom, Date.now()]);
  log(`canary alone: sync p50 ${out.canaryAlone.p50?.toFixed(2)} p99 ${out.canaryAlone.p99?.toFixed(2)} max ${out.canaryAlone.max?.toFixed(1)} ms, ${out.canaryAlone.stalls} over ${out.canaryAlone.stallMs} ms`);
  // The stand-in shares the two cores with the device here; in service the
  // back office is elsewhere. Reading each snapshot the device sends (25 MB
  // of JSON at this roster) takes it a core for a second or two, which would
  // be charged to the door's latency: it runs at the lowest priority.
  await execFileP('renice', ['-n', '19', '-p', String(d.bo.proc.pid)]);
  out.memory.afterPrepare = await memory(pid);
  // From here the peak is the door's and its sync passes', not the prepare's.
  await resetPeak(pid);
  const scanners = Array.from({ length: SCANNING_PHONES }, (_, i) => `bench-scan-${i + 1}`);
  for (const id of scanners) await d.approvePhone(id);
  for (let i = 0; i < HEARTBEAT_PHONES; i++) {
    // lan_load beats for the phones it calls soak-phone-N, each from an address of its own.
    const r = await d.register(`soak-phone-${i}`, { name: `Phone ${i}`, from: `127.0.4.${i + 1}` });
    if (r.status !== 200) throw new Error(`register soak-phone-${i}: ${r.status} ${r.text}`);
    await d.post('/api/scanners/decision', { device_id: `soak-phone-${i}`, action: 'accept' });
  }
  const status = (await d.status()) ?? {};
  out.syncPending = status.pending_sync;
  out.syncLastError = status.account?.last_error ?? '';
  out.memory.beforeLoad = await memory(pid);

  // Each rate scans tickets no earlier rate used: the figure is of first entries.
  const codes = d.validTickets('Main Gate').map((t) => t.payload); // the phones' gate
  let next = 0;
  const loadStart = Date.now();
  for (const rate of rates) {
    const n = Math.ceil((rate * (warmupMs + phaseMs)) / 1000);
    if (next + n > codes.length) next = 0; // a small roster: repeats are answered "already used"
    const job = {
      job: 'door',
      phones: scanners.map((id) => ({ id, key: d.keys.get(id) })),
      codes: codes.slice(next, next + n),
      scansPerSecond: rate,
      durationMs: phaseMs,
      warmupMs,
      heartbeatPhones: HEARTBEAT_PHONES,
      dashboardEveryMs: 2500,
    };
    next += n;
    const r = await runLoad(d, job);
    const mem = await memory(pid);
    r.canary = await canaryWindow(canary, r.client.measuredEpochMs);
    log(`${rate}/s: p50 ${r.scans.p50?.toFixed(2)} p99 ${r.scans.p99?.toFixed(2)} max ${r.scans.max?.toFixed(1)} ms; canary sync p50 ${r.canary.p50?.toFixed(2)} p99 ${r.canary.p99?.toFixed(2)} max ${r.canary.max?.toFixed(1)} ms, ${r.canary.stalls} stalls; failed ${r.scans.failed}, done ${r.scans.donePerSecond}/s, send lag p99 ${r.scans.sendLag.p99?.toFixed(1)} ms, client cpu ${r.client.cpuPercent} %, client loop delay p99 ${r.client.loopDelayP99Ms} max ${r.client.loopDelayMaxMs} ms, ${mem.rssMiB} MiB`);
    out.load.rates.push({ offered: rate, ...r, memoryAfter: mem });
  }
  canary.send({ stop: true });
  out.memory.afterLoad = { ...(await memory(pid)), loadSeconds: Math.round((Date.now() - loadStart) / 1000) };
  // Any instant may fall inside a sync pass (its snapshot text, the queue file's image and the request, some
  // 40 MB each at this roster, alive at once): the 15 s after the load are sampled every second, the lowest
  // reading is the level the device rests at between passes, the highest what a pass adds to it.
  const after = [];
  for (let i = 0; i < 15; i++) {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    after.push(await memory(pid));
  }
  after.sort((a, b) => a.rssMiB - b.rssMiB);
  out.memory.afterLoadAtRest = { ...after[0], secondsSampled: after.length };
  out.memory.afterLoadPeak = { ...after[after.length - 1], secondsSampled: after.length };
  // The exact high-water mark over the phones' registration, the load and the 15 s after it.
  out.memory.doorPeakMiB = (await memory(pid)).peakMiB;

  // The same files started again: start-up time and memory of the real binary at this roster.
  const rows = await d.sb.exec('sqlite3', [d.sb.path('local.db'), 'SELECT (SELECT count(*) FROM tickets), (SELECT count(*) FROM scan_log)'], 30_000);
  await d.gate.kill('SIGTERM');
  const t0 = performance.now();
  const again = await d.sb.startReady({ env }, 60_000);
  out.restart = { readyMs: Math.round(performance.now() - t0), rows: rows.stdout.trim(), memory: await memory(again.pid) };
  log(`restart: ready in ${out.restart.readyMs} ms (tickets|scan_log ${out.restart.rows}), ${out.restart.memory.rssMiB} MiB`);
  // Once more with the files out of the page cache, as after the laptop's own restart.
  await again.kill('SIGTERM');
  await dropPageCache(d.sb.appDir);
  const t1 = performance.now();
  const cold = await d.sb.startReady({ env }, 60_000);
  out.restart.coldReadyMs = Math.round(performance.now() - t1);
  out.restart.coldMemory = await memory(cold.pid);
  log(`restart with the page cache dropped: ready in ${out.restart.coldReadyMs} ms, ${out.restart.coldMemory.rssMiB} MiB`);
} finally {
  await d.close();
}
process.stdout.write(JSON.stringify(out) + '\n');
