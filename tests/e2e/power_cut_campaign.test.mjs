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
// WICKMERE_POWER_SEED seeds the disk's choices of what survives a cut (the figures print it);
// the moments of the cuts follow the timing of the run and are not replayed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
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
// protected store's own write that follows with the file's manifest. Points
// before the file's write is durable come first: event.json is written only
// while pairing is first switched on, so once a write of it is kept, its later
// points cannot be reached any more.
function pointsFor(name) {
  return [
    { label: 'temporary file written', steps: [{ op: 'write', path: temp(name) }] },
    { label: 'temporary file synced', steps: [{ op: 'fsync', path: temp(name) }] },
    { label: 'store renamed just before it', steps: [{ op: 'rename', path: file(STORE) }, { op: 'rename', path: file(name) }], when: 'before' },
    { label: 'just before the rename', steps: [{ op: 'rename', path: file(name) }], when: 'before' },
    { label: 'renamed, directory not synced', steps: [{ op: 'rename', path: file(name) }] },
    { label: 'renamed and directory synced', steps: [{ op: 'rename', path: file(name) }, { op: 'fsyncdir', path: '' }] },
    { label: 'store written after it', steps: [{ op: 'rename', path: file(name) }, { op: 'write', path: temp(STORE) }] },
    { label: 'store renamed after it', steps: [{ op: 'rename', path: file(name) }, { op: 'rename', path: file(STORE) }] },
    { label: 'store renamed and synced after it', steps: [{ op: 'rename', path: file(name) }, { op: 'rename', path: file(STORE) }, { op: 'fsyncdir', path: '' }] },
  ].map((p) => ({ ...p, file: name, label: `${name}: ${p.label}` }));
}
// Taken in turn from each file, so a short run reaches all three.
const STATE_FILES = ['event.json', 'scanners.json', 'sync_queue.json'];
const POINTS = pointsFor(STATE_FILES[0]).flatMap((_, i) => STATE_FILES.map((f) => pointsFor(f)[i]));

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

/**
 * The lead at the dashboard while the phones scan: every action writes one of
 * the state files. Pairing is switched on (the only write of event.json)
 * only while `mayPair` says so.
 */
class Lead {
  constructor(door, blockPool) {
    this.d = door;
    this.blockPool = blockPool;
    this.blocked = new Set();
    this.extras = [];
    this.nextExtra = 1;
    this.actions = 0;
    this.mayPair = false;
  }

  async register() {
    const d = this.d;
    const id = `phone-extra-${this.nextExtra++}`;
    // Each from an address of its own: registrations from one address are throttled.
    const from = `127.0.${1 + Math.floor(this.nextExtra / 250)}.${1 + (this.nextExtra % 250)}`;
    let r = await d.register(id, { from });
    if (r.status === 403 && r.json().pairing_required && this.mayPair) {
      const code = (await d.post('/api/scanners/pairing/new', { gate: d.gates[0] })).json().code;
      r = await d.register(id, { from, pairingCode: code });
    }
    if (r.status === 200) this.extras.push(id);
  }

  async decide() {
    const d = this.d;
    const i = Math.floor(Math.random() * this.extras.length);
    const roll = Math.random();
    // "unblock" forgets the phone: it has to register again.
    const action = roll < 0.45 ? 'accept' : roll < 0.9 ? 'block' : 'unblock';
    const r = await d.post('/api/scanners/decision', { device_id: this.extras[i], action });
    if ((r.status === 200 && action === 'unblock') || r.status === 404) this.extras.splice(i, 1);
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
      await this.register();
    } else if (roll < 0.75 && this.extras.length) {
      await this.decide();
    } else if (roll < 0.8 && this.mayPair) {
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

// The campaign proves nothing unless the disk forgets exactly what a real one may.
test('the losing disk keeps what was synced and at most a prefix of the rest', { timeout: 60_000 }, async (t) => {
  if (refused) return t.skip(refused);
  const mnt = path.join(work, 'selftest');
  const selfWork = path.join(work, 'selftest-work');
  await fsp.mkdir(mnt);
  await fsp.mkdir(selfWork);
  await fsp.writeFile(path.join(mnt, 'target'), 'old');
  const selfDisk = await LosingDisk.over(mnt, selfWork, 'selftest');
  const at = (name) => path.join(mnt, name);
  const syncDir = () => {
    const fd = fs.openSync(mnt, 'r');
    fs.fsyncSync(fd);
    fs.closeSync(fd);
  };
  const seen = { target: new Set(), log: new Set(), fresh: new Set() };
  let before = 'old';
  try {
    for (let i = 0; i < 30; i++) {
      const base = fs.openSync(at('log'), 'w');
      fs.writeSync(base, 'base');
      fs.fsyncSync(base);
      fs.closeSync(base);
      syncDir();
      const fd = fs.openSync(at('log'), 'a');
      for (const piece of ['-a', '-b', '-c']) fs.writeSync(fd, piece);
      fs.closeSync(fd);
      // Synced, but its directory entry is not.
      const f = fs.openSync(at(`fresh-${i}`), 'w');
      fs.writeSync(f, 'whole');
      fs.fsyncSync(f);
      fs.closeSync(f);
      // The atomic replacement, short of the directory's sync.
      const tmp = fs.openSync(at('target.tmp'), 'w');
      fs.writeSync(tmp, `new-${i}`);
      fs.fsyncSync(tmp);
      fs.closeSync(tmp);
      fs.renameSync(at('target.tmp'), at('target'));

      await selfDisk.cut();
      assert.throws(() => fs.writeFileSync(at('after-cut'), 'x'), { code: 'EIO' });
      await selfDisk.powerUp();

      const target = fs.readFileSync(at('target'), 'utf8');
      assert.ok(target === before || target === `new-${i}`, `target is "${target}", was "${before}"`);
      seen.target.add(target === `new-${i}` ? 'renamed' : 'kept');
      before = target;
      const log = fs.readFileSync(at('log'), 'utf8');
      assert.ok(['base', 'base-a', 'base-a-b', 'base-a-b-c'].includes(log), `log is "${log}"`);
      seen.log.add(log);
      const fresh = fs.existsSync(at(`fresh-${i}`)) ? fs.readFileSync(at(`fresh-${i}`), 'utf8') : null;
      assert.ok(fresh === null || fresh === 'whole', `fresh is "${fresh}"`);
      seen.fresh.add(fresh);
      assert.equal(fs.existsSync(at('after-cut')), false);
      if (fs.existsSync(at('target.tmp'))) fs.unlinkSync(at('target.tmp'));
    }
  } finally {
    await selfDisk.stop();
  }
  // The disk's seed is fixed: every outcome turns up, and the same ones every run.
  assert.deepEqual([...seen.target].sort(), ['kept', 'renamed']);
  assert.deepEqual([...seen.log].sort(), ['base', 'base-a', 'base-a-b', 'base-a-b-c']);
  assert.deepEqual([...seen.fresh].sort(), ['whole', null].sort());
});

test(`the door keeps its word through ${CUTS} power cuts and ${KILLS} kills`, { timeout: 120_000 + (CUTS + KILLS) * 15_000 }, async (t) => {
  if (refused) return t.skip(refused);
  const valid = d.validTickets();
  const lead = new Lead(d, valid.slice(-BLOCK_POOL));
  const tally = new DoorTally(d, valid.slice(0, -BLOCK_POOL));
  const figures = { seed: SEED, cuts: 0, kills: 0, chosen_points_hit: 0, chosen_points_missed: [], lost: 0, double: 0, incidents: 0, locks: 0 };
  const started = Date.now();
  const rounds = [...Array(CUTS).fill('cut'), ...Array(KILLS).fill('kill')].sort(() => Math.random() - 0.5);
  let point = 0;
  const unreachable = new Set(); // state files no longer written
  const nextPoint = () => {
    for (let tries = 0; tries < POINTS.length; tries++) {
      const p = POINTS[point++ % POINTS.length];
      if (!unreachable.has(p.file)) return p;
    }
    return null;
  };
  for (const [i, kind] of rounds.entries()) {
    const round = `round ${i + 1} (${kind})`;
    let chosen = null;
    if (kind === 'cut' && figures.cuts % 2 === 0) chosen = nextPoint();
    if (chosen) await disk.arm(chosen.steps, chosen.when);
    // Pairing is switched on in a round that is to cut inside the event's write,
    // and freely once that write can no longer be reached.
    lead.mayPair = chosen?.file === 'event.json' || unreachable.has('event.json');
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
          if (chosen.file === 'event.json') unreachable.add(chosen.file);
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

    const killed = d.gate;
    const context = `seed ${SEED}, after ${round}, disk stopped ${chosen ? `at "${chosen.label}" (${where})` : where}`;
    try {
      d.gate = await d.sb.startReady({}, 20_000);
      await d.sb.waitForPort(SCANNER_PORT);
      const ledger = await checkDisk(d.sb.path('local.db'));
      const missing = [...tally.granted].filter((c) => !ledger.has(c));
      figures.lost = missing.length;
      assert.deepEqual(missing, [], 'answered admissions missing from the ledger');
      await tally.resendLost(ledger, PHONES[i % PHONES.length]);
      figures.double = tally.doubles.length;
      assert.deepEqual(tally.doubles, [], 'a ticket answered "entry_granted" twice');
      const incidents = await incidentState(d.sb.appDir);
      figures.incidents = incidents.seq;
      assert.equal(incidents.seq, 0, `incidents recorded: ${incidents.kinds.join(', ')}`);
      const op = (await d.status()).operation;
      if (op.operation_state === 'locked') figures.locks++;
      assert.notEqual(op.operation_state, 'locked', `the device locked itself (${JSON.stringify(op)})`);
    } catch (err) {
      // What the device said before and after the cut is most of what there is to go on.
      const tail = (g) => g.text().split('\n').slice(-10).join('\n');
      const log = await d.sb.readFile('wickmere.log').then((t) => t.split('\n').slice(-40).join('\n'), (e) => e.message);
      const kinds = await incidentState(d.sb.appDir).then((x) => x.kinds.join(', '), (e) => e.message);
      err.message = `${context}: ${err.message}\nincidents: ${kinds || 'none'}\n-- runtime log:\n${log}\n-- output of the device started after it:\n${d.gate === killed ? '(did not start)' : tail(d.gate)}`;
      throw err;
    }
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
    syncs_received: (await d.backofficeState()).syncs.length,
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
