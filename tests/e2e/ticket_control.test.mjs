// The event lead blocks and restores tickets at a running door, against the
// real binary and its local.db: a restore undoes the block as if it never
// happened, the dashboard's figures agree with a recount of the database at
// every step, and restarts keep both the block and the restore.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { SCANNER_PORT } from './harness.mjs';
import { Door } from './door.mjs';

const run = promisify(execFile);
const GATE = 'Main Gate';

let d;

before(async () => {
  d = await Door.open({ attendees: 40, seed: 'ticket-control-e2e', gates: [GATE] });
});

after(async () => {
  await d?.close();
});

async function sql(query) {
  const { stdout } = await run('sqlite3', ['-separator', '|', d.sb.path('local.db'), query]);
  return stdout.split('\n').filter(Boolean).map((l) => l.split('|'));
}

/** The snapshot's door figures, counted afresh from local.db. */
async function recount() {
  const status = new Map(await sql('SELECT code, status FROM tickets'));
  const count = (s) => [...status.values()].filter((v) => v === s).length;
  let present = 0;
  for (const [code, result] of await sql('SELECT code, result FROM scan_log ORDER BY seq')) {
    if (status.get(code) === 'blocked') continue;
    if (result === 'entry_granted' || result === 'reentry_granted') present++;
    else if (result === 'exit_recorded') present--;
  }
  const [[admitted]] = await sql('SELECT COUNT(*) FROM usage_ledger');
  return {
    inside_now: count('entered'),
    exited: count('exited'),
    unused: count('unused'),
    blocked_tickets: count('blocked'),
    unique_admissions: Number(admitted),
    gate_inside: Math.max(0, present),
  };
}

async function figures() {
  const s = (await d.sb.request({ path: '/api/dashboard' })).json();
  const gate = s.gates.find((g) => g.gate === GATE);
  const { inside_now, exited, unused, blocked_tickets, unique_admissions } = s;
  return { inside_now, exited, unused, blocked_tickets, unique_admissions, gate_inside: gate.inside_now };
}

async function agree(when) {
  assert.deepEqual(await figures(), await recount(), when);
}

async function act(ticket, action) {
  const r = await d.post('/api/admin/block', { code: ticket.ticket_code, action });
  assert.equal(r.status, 200, r.text);
  return r.json().status;
}

async function result(ticket, mode = 'entry') {
  const r = await d.scan(ticket, { mode });
  assert.equal(r.status, 200, r.text);
  return r.json().result;
}

async function restart() {
  await d.gate.kill('SIGTERM');
  d.gate = await d.sb.startReady();
  await d.sb.waitForPort(SCANNER_PORT);
}

describe('blocking and restoring tickets', { timeout: 120_000 }, () => {
  it('a restore answers the next scans as if the block never happened, the counts agree throughout, and restarts keep it', async () => {
    const once = d.validTickets(GATE).filter((t) => !t.reentry_allowed);
    const again = d.validTickets(GATE).filter((t) => t.reentry_allowed);
    assert.ok(once.length >= 3 && again.length >= 1, 'the roster has tickets of both kinds');
    const [entered, unused, bystander] = once;
    const [exited] = again;

    assert.equal(await result(entered), 'entry_granted');
    assert.equal(await result(bystander), 'entry_granted');
    assert.equal(await result(exited), 'entry_granted');
    assert.equal(await result(exited, 'exit'), 'exit_recorded');
    const ledger = await d.ledgerCodes();
    await agree('before any block');

    for (const t of [entered, exited, unused]) assert.equal(await act(t, 'block'), 'blocked');
    // Blocking twice takes nothing more; restoring a ticket that is not blocked changes nothing.
    assert.equal(await act(entered, 'block'), 'blocked');
    assert.equal(await act(bystander, 'restore'), 'entered');
    await agree('after the blocks');
    assert.equal((await figures()).inside_now, 1);
    assert.equal((await figures()).gate_inside, 1, 'the blocked guest is inside nowhere');

    await restart();
    for (const t of [entered, exited, unused]) assert.equal(await result(t), 'ticket_blocked', t.ticket_code);
    await agree('blocked, after a restart');

    assert.equal(await act(entered, 'restore'), 'entered');
    assert.equal(await act(exited, 'restore'), 'exited');
    assert.equal(await act(unused, 'restore'), 'unused');
    await agree('after the restores');
    await restart();
    await agree('restored, after a restart');

    assert.equal(await result(entered, 'exit'), 'exit_recorded');
    assert.equal(await result(exited), 'reentry_granted');
    assert.equal(await result(unused), 'entry_granted');
    await agree('after the next scans');
    // Neither a block nor a restore touched the ledger; only the new admission joined it.
    assert.deepEqual(await d.ledgerCodes(), [...ledger, unused.ticket_code].sort());
  });
});
