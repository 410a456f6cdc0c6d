// The disk's own tail, measured beside the door: a process that does what
// the device's write-ahead log does at the door, on a file of its own in the
// same directory (append 4 KiB, fdatasync), every few milliseconds, and
// keeps every sync's duration against the wall clock. A door p99 that lines
// up with this one is the disk's; what the door adds is the difference.
//
// Started by door_bench.mjs with fork(); asked over IPC for the syncs that
// began inside a window:
//   { window: [fromEpochMs, toEpochMs] }  ->  { p50, p99, max, count, stalls, waitP99, stalledMs }
//   { stop: true }                        ->  exits, removing its file
//
//   node bench/disk_canary.mjs DIR [--every-ms 5] [--stall-ms 20]
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

const { values: opt, positionals } = parseArgs({
  allowPositionals: true,
  options: { 'every-ms': { type: 'string', default: '5' }, 'stall-ms': { type: 'string', default: '20' } },
});
const everyMs = Number(opt['every-ms']);
const stallMs = Number(opt['stall-ms']);
const file = path.join(positionals[0] ?? '.', 'disk-canary.bin');
// Appending forever would fill the disk over a long run; past this size the
// file starts again from empty, and that sync is counted like any other
// (the log's own restarts do the same to the disk).
const WRAP_BYTES = 16 << 20;

const fd = fs.openSync(file, 'w');
const block = Buffer.alloc(4096, 0x5a);
let size = 0;
// Parallel arrays, not objects: a long run keeps hundreds of thousands.
const startedAt = [];
const tookMs = [];

function percentile(sorted, p) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function windowSummary(from, to) {
  const d = [];
  let stalls = 0;
  for (let i = 0; i < startedAt.length; i++) {
    if (startedAt[i] < from || startedAt[i] >= to) continue;
    d.push(tookMs[i]);
    if (tookMs[i] > stallMs) stalls++;
  }
  d.sort((a, b) => a - b);
  return { count: d.length, p50: percentile(d, 50), p99: percentile(d, 99), max: d.at(-1) ?? null, stalls, stallMs, everyMs, ...timeWeighted(d) };
}

// A sync's p99 counts a 700 ms stall once among thousands of quick syncs,
// while every scan that arrives during it waits: the door's p99 is of
// requests spread over the clock. So also the wait that a write arriving at a
// random instant would see for the sync under way to end (uniform over each
// sync's own length, none in the pauses between), and the time spent in syncs
// over the stall bound.
function timeWeighted(sorted) {
  const total = sorted.reduce((s, x) => s + x, 0) + sorted.length * everyMs;
  if (!total) return { waitP99: null, stalledMs: 0 };
  // Share of the clock whose wait exceeds w: the sum over syncs longer than w of (d - w), over the total.
  const over = (w) => sorted.reduce((s, x) => s + Math.max(0, x - w), 0) / total;
  let lo = 0, hi = sorted.at(-1) ?? 0;
  for (let i = 0; i < 40; i++) {
    const mid = (lo + hi) / 2;
    if (over(mid) > 0.01) lo = mid;
    else hi = mid;
  }
  return { waitP99: hi, stalledMs: Math.round(sorted.filter((x) => x > stallMs).reduce((s, x) => s + x, 0)) };
}

let timer;
function tick() {
  if (size >= WRAP_BYTES) {
    fs.ftruncateSync(fd, 0);
    size = 0;
  }
  const t0 = performance.now();
  const wall = performance.timeOrigin + t0;
  fs.writeSync(fd, block, 0, block.length, size);
  fs.fdatasyncSync(fd);
  const took = performance.now() - t0;
  size += block.length;
  startedAt.push(wall);
  tookMs.push(took);
  // The pause is counted from the end of the sync, so a stall delays the next
  // probe instead of piling probes up behind it.
  timer = setTimeout(tick, everyMs);
}

process.on('message', (m) => {
  if (m?.window) process.send(windowSummary(m.window[0], m.window[1]));
  if (m?.stop) {
    clearTimeout(timer);
    fs.closeSync(fd);
    fs.rmSync(file, { force: true });
    process.disconnect();
  }
});
process.on('disconnect', () => process.exit(0));
tick();
