// The power-cut campaign: the crash campaign's busy door with the device's
// application directory on a disk that loses what was never synced. Four
// phones send signed scans while the lead registers phones, decides on them,
// blocks and restores tickets and wakes the sync loop, so the event, the
// scanners, the sync queue and the protected store are all being written when
// the power goes: at random moments, and at chosen points inside each of those
// files' write sequence. Between the cuts the device is also killed without
// losing anything. After every restart, on whatever the disk kept: local.db
// passes its integrity check, every scan answered "entry_granted" is in the
// ledger, a scan whose reply was lost counts at most once when sent again, and
// the device has recorded no integrity incident and is not locked.
//
// CI runs a short campaign; by hand, for the full one:
//   WICKMERE_POWER_CUTS=200 WICKMERE_POWER_KILLS=200 node --test tests/e2e/power_cut_campaign.test.mjs
// WICKMERE_POWER_SEED replays the disk's choices of a run (its figures print the seed).
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Door, PHONE } from './door.mjs';
import { checkDisk, DoorTally, incidentState } from './door_ledger.mjs';
import { SCANNER_PORT, sleep } from './harness.mjs';
import { LosingDisk, losingDiskRefused } from './losing_disk.mjs';

const CUTS = Number(process.env.WICKMERE_POWER_CUTS || 10);
const KILLS = Number(process.env.WICKMERE_POWER_KILLS || 4);
const SEED = process.env.WICKMERE_POWER_SEED || String(Date.now());
const SCANS_PER_ROUND = 25;
const PHONES = [PHONE, 'phone-cut-2', 'phone-cut-3', 'phone-cut-4'];
const BLOCK_POOL = 12; // tickets the lead blocks and restores, never scanned
const EXTRA_PHONES = 4; // registered and decided on by the lead during the rounds

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const file = (name) => `^/${esc(name)}$`;
const temp = (name) => `^/${esc(name)}\\.tmp-`;
const STORE = 'account_state.bin';

// Chosen points in the write sequence of each state file: its temporary file
// written and synced, the rename into place, the directory synced, and the
// protected store's own write that follows with the file's manifest.
function pointsFor(name) {
  return [
    { label: `${name}: temporary file written`, steps: [{ op: 'write', path: temp(name) }] },
    { label: `${name}: temporary file synced`, steps: [{ op: 'fsync', path: temp(name) }] },
    { label: `${name}: just before the rename`, steps: [{ op: 'rename', path: file(name) }], when: 'before' },
    { label: `${name}: renamed, directory not synced`, steps: [{ op: 'rename', path: file(name) }] },
    { label: `${name}: renamed and directory synced`, steps: [{ op: 'rename', path: file(name) }, { op: 'fsyncdir', path: '' }] },
    { label: `${name}: store written after it`, steps: [{ op: 'rename', path: file(name) }, { op: 'write', path: temp(STORE) }] },
    { label: `${name}: store renamed after it`, steps: [{ op: 'rename', path: file(name) }, { op: 'rename', path: file(STORE) }] },
    { label: `${name}: store renamed and synced after it`, steps: [{ op: 'rename', path: file(name) }, { op: 'rename', path: file(STORE) }, { op: 'fsyncdir', path: '' }] },
    { label: `${name}: store renamed just before it`, steps: [{ op: 'rename', path: file(STORE) }, { op: 'rename', path: file(name) }], when: 'before' },
  ];
}
// event.json is written only while pairing is first switched on, so its
// points come first, before a kept write makes them unreachable.
const POINTS = [...pointsFor('event.json'), ...pointsFor('scanners.json'), ...pointsFor('sync_queue.json')];

let d;
let sandbox; // closed by hand when the door never opened
let disk;
let refused;
let work;
before(async () => {
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'wickmere-power-'));
  refused = await losingDiskRefused(work);
  if (refused) return;
  d = await Door.open({
    attendees: 40 + BLOCK_POOL + (CUTS + KILLS) * SCANS_PER_ROUND,
    seed: 'power-cut-campaign',
    onSandbox: async (sb) => {
      sandbox = sb;
      disk = await LosingDisk.over(sb.appDir, work, SEED);
    },
  });
  for (const id of PHONES.slice(1)) await d.approvePhone(id);
  await d.bo.control('sync-answer', { ack_incidents: false });
  // The doors open on a machine that was set up and shut down cleanly.
  await disk.syncAll();
});
after(async () => {
  await d?.gate?.kill('SIGKILL').catch(() => {});
  await disk?.stop();
  await (d ?? { close: () => sandbox?.close() }).close();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

/** The lead at the dashboard while the phones scan: every action writes one of the state files. */
class Lead {
  constructor(door, blockPool) {
    this.d = door;
    this.blockPool = blockPool;
    this.blocked = new Set();
    this.extras = [];
    this.nextExtra = 1;
    this.actions = 0;
  }

  async act() {
    const d = this.d;
    const roll = Math.random();
    if (roll < 0.3) {
      const t = this.blockPool[Math.floor(Math.random() * this.blockPool.length)];
      const action = this.blocked.has(t.ticket_code) ? 'restore' : 'block';
      const r = await d.post('/api/admin/block', { code: t.ticket_code, action });
      if (r.status === 200) action === 'block' ? this.blocked.add(t.ticket_code) : this.blocked.delete(t.ticket_code);
    } else if (roll < 0.5 && this.extras.length < EXTRA_PHONES) {
      const id = `phone-extra-${this.nextExtra++}`;
      const code = (await d.post('/api/scanners/pairing/new', { gate: d.gates[0] })).json().code;
      const r = await d.register(id, { pairingCode: code });
      if (r.status === 200) this.extras.push({ id, blocked: false });
      await d.post('/api/scanners/decision', { device_id: id, action: 'accept' });
    } else if (roll < 0.7 && this.extras.length) {
      const p = this.extras[Math.floor(Math.random() * this.extras.length)];
      const r = await d.post('/api/scanners/decision', { device_id: p.id, action: p.blocked ? 'unblock' : 'block' });
      if (r.status === 200) p.blocked = !p.blocked;
    } else if (roll < 0.8) {
      await d.post('/api/scanners/pairing/new', { gate: d.gates[0] });
    } else {
      await d.post('/api/sync/retry-now');
    }
    this.actions++;
  }

  async until(stop) {
    let stopped = false;
    stop.then(() => (stopped = true));
    while (!stopped) {
      await this.act().catch(() => {}); // a stopped disk or a killed device answers nothing useful
      await sleep(20 + Math.floor(Math.random() * 60));
    }
  }
}

test(`the door keeps its word through ${CUTS} power cuts and ${KILLS} kills`, { timeout: 120_000 + (CUTS + KILLS) * 15_000 }, async (t) => {
  if (refused) return t.skip(refused);
  const valid = d.validTickets();
  const lead = new Lead(d, valid.slice(-BLOCK_POOL));
  const tally = new DoorTally(d, valid.slice(0, -BLOCK_POOL));
  const figures = { seed: SEED, cuts: 0, kills: 0, chosen_points_hit: 0, chosen_points_missed: [], lost: 0, double: 0, incidents: 0, locks: 0 };
  const started = Date.now();
  const rounds = [...Array(CUTS).fill('cut'), ...Array(KILLS).fill('kill')].sort(() => Math.random() - 0.5);
  let point = 0;
  for (const [i, kind] of rounds.entries()) {
    const round = `round ${i + 1} (${kind})`;
    let chosen = null;
    if (kind === 'cut' && figures.cuts % 2 === 0) {
      chosen = POINTS[point++ % POINTS.length];
      await disk.arm(chosen.steps, chosen.when);
    }
    let stop;
    const stopped = new Promise((r) => (stop = r));
    const busy = Promise.all([tally.scanUntil(PHONES, stopped), lead.until(stopped)]);

    let where = 'killed';
    if (kind === 'cut') {
      if (chosen) {
        const end = Date.now() + 6000;
        while (!(where = await disk.stoppedAt()) && Date.now() < end) await sleep(10);
        if (where) figures.chosen_points_hit++;
        else {
          figures.chosen_points_missed.push(chosen.label);
          await disk.disarm();
        }
      }
      if (!chosen || !where) {
        await sleep(30 + Math.floor(Math.random() * 400));
        where = (await disk.cut()).stopped;
      }
      figures.cuts++;
    } else {
      await sleep(30 + Math.floor(Math.random() * 400));
      figures.kills++;
    }
    await d.gate.kill('SIGKILL');
    stop();
    await busy;
    if (kind === 'cut') await disk.powerUp();

    d.gate = await d.sb.startReady({}, 20_000);
    await d.sb.waitForPort(SCANNER_PORT);
    const context = `after ${round}, disk stopped ${chosen ? `at "${chosen.label}" (${where})` : where}`;
    const ledger = await checkDisk(d.sb.path('local.db'));
    const missing = [...tally.granted].filter((c) => !ledger.has(c));
    figures.lost = missing.length;
    assert.deepEqual(missing, [], `${context}: answered admissions missing from the ledger`);
    await tally.resendLost(ledger, PHONES[i % PHONES.length]);
    figures.double = tally.doubles.length;
    assert.deepEqual(tally.doubles, [], `${context}: a ticket answered "entry_granted" twice`);
    const incidents = await incidentState(d.sb.appDir);
    figures.incidents = incidents.seq;
    assert.equal(incidents.seq, 0, `${context}: incidents recorded: ${incidents.kinds.join(', ')}`);
    const op = (await d.status()).operation;
    if (op.operation_state === 'locked') figures.locks++;
    assert.notEqual(op.operation_state, 'locked', `${context}: the device locked itself (${JSON.stringify(op)})`);
  }

  // The last restart's first sync pass must not lock the device either.
  await d.post('/api/sync/retry-now');
  await sleep(1500);
  const op = (await d.status()).operation;
  assert.notEqual(op.operation_state, 'locked', `after the last restart's sync: locked (${JSON.stringify(op)})`);
  assert.equal((await incidentState(d.sb.appDir)).seq, 0, 'an incident after the last restart');

  const ledger = await checkDisk(d.sb.path('local.db'));
  const counted = new Set([...tally.granted, ...tally.countedUnanswered]);
  assert.deepEqual([...counted].sort(), [...ledger].sort(), 'the ledger holds exactly the admissions answered or resent');
  Object.assign(figures, {
    answers: tally.answers,
    admissions_answered: tally.granted.size,
    lost_replies_counted_once: tally.countedUnanswered.size,
    lead_actions: lead.actions,
    ledger_rows: ledger.size,
    seconds: Math.round((Date.now() - started) / 1000),
  });
  t.diagnostic(JSON.stringify(figures));
  if (process.env.WICKMERE_POWER_CUTS) console.log('power-cut campaign:', figures);
});
