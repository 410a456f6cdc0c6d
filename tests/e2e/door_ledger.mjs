// What the door's disk holds, read from outside the running device, and the
// bookkeeping of phones scanning against it: which codes were answered
// "entry_granted", which replies were lost on the way (a killed device, a
// reset connection), and the checks every restart must pass.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { readProtectedState } from './protected_state.mjs';

const run = promisify(execFile);

export async function sql(dbPath, query) {
  // The device may hold the database for a moment (recovering its log after a stop): wait, as it would.
  const { stdout } = await run('sqlite3', ['-batch', '-noheader', '-cmd', '.timeout 5000', dbPath, query]);
  return stdout.split('\n').filter(Boolean);
}

/** The invariants of local.db after a stop of any kind. */
export async function checkDisk(dbPath) {
  assert.deepEqual(await sql(dbPath, 'PRAGMA integrity_check'), ['ok']);
  for (const table of ['usage_ledger', 'scan_log']) {
    const [line] = await sql(dbPath, `SELECT COUNT(*) || ' ' || COALESCE(MIN(seq), 1) || ' ' || COALESCE(MAX(seq), 0) FROM ${table}`);
    const [count, min, max] = line.split(' ').map(Number);
    assert.ok(min === 1 && max === count, `${table} sequence has holes: ${count} rows, seq ${min}..${max}`);
    const [anchor = '0'] = await sql(dbPath, `SELECT last_seq FROM integrity_anchors WHERE anchor_name = '${table}'`);
    assert.equal(Number(anchor), max, `${table} anchor`);
  }
  assert.deepEqual(await sql(dbPath, 'SELECT ticket_code FROM usage_ledger GROUP BY ticket_code HAVING COUNT(*) > 1'), []);
  return new Set(await sql(dbPath, 'SELECT ticket_code FROM usage_ledger'));
}

/** Every incident the device ever recorded leaves its number in the protected store's sequence. */
export async function incidentState(appDir) {
  const p = await readProtectedState(appDir);
  return { seq: p.integrity_seq ?? 0, kinds: (p.integrity_incidents ?? []).map((i) => i.kind) };
}

/**
 * Phones working through a shared list of tickets, each sending one signed
 * scan after another until stopped. Keeps the answers: `granted` holds codes
 * answered "entry_granted" (a second such answer is a double count), `lost`
 * codes whose reply never came.
 */
export class DoorTally {
  constructor(door, tickets) {
    this.door = door;
    this.queue = [...tickets];
    this.granted = new Set();
    this.lost = new Map(); // code -> ticket
    this.countedUnanswered = new Set(); // lost replies the ledger had counted
    this.doubles = [];
    this.answers = 0;
    this.refused = new Map(); // result -> count, for the figures
  }

  record(ticket, reply) {
    const code = ticket.ticket_code;
    this.answers++;
    const result = reply.json().result;
    if (result === 'entry_granted') {
      if (this.granted.has(code)) this.doubles.push(code);
      this.granted.add(code);
      this.lost.delete(code);
    } else {
      this.refused.set(result, (this.refused.get(result) ?? 0) + 1);
    }
    return result;
  }

  /** Runs `phones` until `stop()` resolves or the tickets run out; answers how many scans were sent. */
  async scanUntil(phones, stop, { timeoutMs = 5000, failOnHang = false } = {}) {
    let stopped = false;
    stop.then(() => (stopped = true));
    const worker = async (phone) => {
      while (!stopped && this.queue.length) {
        const t = this.queue.shift();
        try {
          const r = await withTimeout(this.door.scan(t, { phone }), timeoutMs);
          if (r.status !== 200) throw new Error(`scan ${t.ticket_code}: ${r.status} ${r.text}`);
          this.record(t, r);
        } catch (err) {
          if (err.hang && failOnHang) throw err;
          this.lost.set(t.ticket_code, t); // sent, unanswered: may or may not be on disk
          if (!stopped) await new Promise((r) => setTimeout(r, 20));
        }
      }
    };
    await Promise.all(phones.map(worker));
  }

  /** Sends every lost scan again: each is counted at most once, as the ledger says. */
  async resendLost(ledger, phone) {
    for (const [code, t] of [...this.lost]) {
      const r = await this.door.scan(t, { phone });
      assert.equal(r.status, 200, r.text);
      const result = this.record(t, r);
      assert.equal(result, ledger.has(code) ? 'already_used' : 'entry_granted', `resent ${code}`);
      if (ledger.has(code)) this.countedUnanswered.add(code);
      this.lost.delete(code);
    }
  }
}

export function withTimeout(promise, ms) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(Object.assign(new Error(`no answer within ${ms} ms`), { hang: true })), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}
