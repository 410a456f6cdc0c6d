// A full disk at the door: the application directory on a small filesystem
// that fills while four phones scan. Every scan is answered within seconds,
// the door admits again once space returns, every answered admission is in
// the ledger after a restart, a rescan of every code gives the answer the
// ledger implies, the incidents of the full disk survive the restart, and no
// chain or anchor incident appears.
//
// Mounting the small filesystem needs root with the right to mount (CI runs
// as root); where the mount is refused the test is skipped and says why.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { Door, PHONE } from './door.mjs';
import { checkDisk, DoorTally, incidentState } from './door_ledger.mjs';
import { SCANNER_PORT, sleep } from './harness.mjs';

const run = promisify(execFile);
const PHONES = [PHONE, 'phone-full-2', 'phone-full-3', 'phone-full-4'];
const isRoot = process.getuid?.() === 0;

/** Writes a filler file until the filesystem refuses another byte. */
function fill(file) {
  const fd = fs.openSync(file, 'w');
  const chunk = Buffer.alloc(64 * 1024, 0x5a);
  try {
    for (;;) fs.writeSync(fd, chunk);
  } catch (err) {
    if (err.code !== 'ENOSPC') throw err;
  }
  // The last few bytes too, so not even a page is left.
  try {
    for (;;) fs.writeSync(fd, chunk, 0, 512);
  } catch (err) {
    if (err.code !== 'ENOSPC') throw err;
  } finally {
    fs.closeSync(fd);
  }
}

let d;
let small;
let noMount = isRoot ? '' : 'needs root to mount a small filesystem';
before(async () => {
  if (noMount) return;
  // Can this machine mount at all? Asked before anything is built.
  const probe = await fsp.mkdtemp(path.join(os.tmpdir(), 'wickmere-mount-'));
  try {
    await run('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'wickmere-probe', probe]);
    await run('umount', [probe]);
  } catch (err) {
    noMount = `cannot mount a small filesystem here: ${err.message.split('\n')[0]}`;
    return;
  } finally {
    await fsp.rm(probe, { recursive: true, force: true });
  }
  d = await Door.open({ attendees: 1500, seed: 'full-disk' }); // enough tickets for every phase at a fast door
  for (const id of PHONES.slice(1)) await d.approvePhone(id);
  await d.bo.control('sync-answer', { ack_incidents: false });
  // Move the device, stopped cleanly, onto a filesystem a few megabytes larger than itself.
  const status = await d.gate.kill('SIGTERM');
  assert.deepEqual(status, { code: 0, signal: null });
  small = path.join(d.sb.root, 'small');
  await fsp.mkdir(small, { mode: 0o700 });
  const { size } = await fsp.stat(d.sb.binary);
  await run('mount', ['-t', 'tmpfs', '-o', `size=${size + 12 * 1024 * 1024},mode=0700`, 'wickmere-full', small]);
  await run('cp', ['-a', `${d.sb.appDir}/.`, small]);
  d.sb.appDir = small;
  d.sb.binary = path.join(small, 'wickmere-gate');
  d.gate = await d.sb.startReady();
  await d.sb.waitForPort(SCANNER_PORT);
});

after(async () => {
  if (d?.gate && !d.gate.exitStatus) await d.gate.kill('SIGKILL');
  if (small) await run('umount', [small]).catch(() => {});
  await d?.close();
});

test('a full disk at the door', { timeout: 180_000 }, async (t) => {
  if (noMount) return t.skip(noMount);
  const tally = new DoorTally(d, d.validTickets());
  await tally.scanUntil(PHONES, sleep(400));
  assert.ok(tally.granted.size > 0);

  // Full: every scan still gets an answer, and none claims what is not on disk.
  fill(path.join(small, 'filler'));
  const before = tally.answers;
  await tally.scanUntil(PHONES, sleep(3000), { failOnHang: true, timeoutMs: 5000 });
  assert.deepEqual([...tally.lost.keys()], [], 'scans without an answer');
  const whileFull = { answers: tally.answers - before, refused: Object.fromEntries(tally.refused) };

  // Space returns: the door admits again.
  await fsp.rm(path.join(small, 'filler'));
  await d.until('the door admits again', async () => {
    const t0 = tally.queue.shift();
    const r = await d.scan(t0);
    return tally.record(t0, r) === 'entry_granted';
  }, 20_000);

  // A restart: the ledger holds every answered admission, and rescans agree with it.
  const status = await d.gate.kill('SIGTERM');
  assert.deepEqual(status, { code: 0, signal: null }, d.gate.text());
  d.gate = await d.sb.startReady();
  await d.sb.waitForPort(SCANNER_PORT);
  const ledger = await checkDisk(d.sb.path('local.db'));
  assert.deepEqual([...tally.granted].filter((c) => !ledger.has(c)), []);
  const scanned = d.validTickets().filter((tk) => !tally.queue.includes(tk));
  for (const tk of scanned) {
    const r = await d.scan(tk);
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json().result, ledger.has(tk.ticket_code) ? 'already_used' : 'entry_granted', tk.ticket_code);
  }

  const incidents = await incidentState(d.sb.appDir);
  const byKind = {};
  for (const k of incidents.kinds) byKind[k] = (byKind[k] ?? 0) + 1;
  t.diagnostic(JSON.stringify({ whileFull, granted: tally.granted.size, incidents: byKind }));
  if (tally.refused.get('invalid_state')) {
    assert.ok(incidents.kinds.some((k) => k.startsWith('local_db_')), `the full disk left no incident: ${incidents.kinds}`);
  }
  assert.deepEqual(incidents.kinds.filter((k) => /chain|anchor|drift|manifest|mismatch/.test(k)), []);
});
