// Faults a venue's network and a back office really produce, with the real
// binary: a connection that dies after the back office read a sync (the
// answer is lost, the request must not go out again), and a bundle that
// cannot be applied (the running operation must stay exactly as it was).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Door } from './door.mjs';

const PROXY_PORT = 9191;
const proxyScript = path.join(path.dirname(fileURLToPath(import.meta.url)), 'cutting_proxy.mjs');

describe('back-office faults', { timeout: 120_000 }, () => {
  it('sends each heartbeat counter once when a connection dies after the sync was read, and is not locked', async () => {
    let proxy;
    const d = await Door.open({
      seed: 'cut-e2e',
      via: async (sb, bo) => {
        proxy = await sb.spawnProcess(process.execPath, [proxyScript, String(PROXY_PORT), String(bo.port)]);
        await proxy.waitForLine(/^cutting proxy on/);
        return `http://127.0.0.1:${PROXY_PORT}`;
      },
    });
    try {
      const [code] = await d.admit(1);
      // One refused sync keeps the loop busy (a pass every 3 s), so the next
      // sync goes out on the kept-alive connection of the pass before: that
      // is the one cut after the back office took it.
      await d.bo.control('fail', { count: 1, status: 503, paths: ['/api/client/sync'] });
      const armed = await d.sb.request({ method: 'POST', port: PROXY_PORT, path: '/__proxy/cut', headers: { 'Content-Type': 'application/json' }, body: { count: 1 } });
      assert.equal(armed.status, 200, armed.text);
      await d.post('/api/sync/retry-now');
      await d.until('the scan at the back office', async () => (await d.acceptedCodes()).includes(code), 20_000);

      const syncs = proxy.lines('stdout').filter((l) => l.startsWith('sync '));
      assert.ok(syncs.some((l) => / cut reused$/.test(l)), `a sync was cut:\n${syncs.join('\n')}`);
      const counters = syncs.map((l) => l.split(' ')[1]);
      assert.equal(new Set(counters).size, counters.length, `every heartbeat_counter once:\n${syncs.join('\n')}`);
      const s = await d.status();
      assert.notEqual(s.operation.operation_state, 'locked', JSON.stringify(s.operation));
      assert.deepEqual(await d.acceptedCodes(), await d.ledgerCodes());
    } finally {
      await d.close();
    }
  });
  it('keeps the running operation whole when a bundle is refused half-way, and is not locked', async () => {
    const d = await Door.open({ seed: 'refused-e2e' });
    try {
      await d.admit(2);
      await d.post('/api/sync/retry-now');
      await d.until('the scans at the back office', async () => (await d.acceptedCodes()).length === 2);
      // What the operator and the back office see of the running operation.
      const view = async () => {
        const r = await d.sb.request({ path: '/api/dashboard' });
        assert.equal(r.status, 200, r.text);
        const v = r.json();
        return {
          event: v.event.id,
          setupMode: v.setup_mode,
          unique: v.unique_admissions,
          tickets: v.total_tickets,
          scans: v.total_scans,
          scanners: v.scanners.map((s) => `${s.device_id}:${s.status}`).sort(),
          operation: [v.operation.operation_id, v.operation.operation_state, v.operation.prepared_at],
        };
      };
      const before = await view();
      const ledger = await d.ledgerCodes();
      const eventFile = await d.sb.readJSON('event.json');

      // The back office now serves a roster with one code twice (letter case aside).
      const op = await d.bo.control('operation', {
        id: 'op_refused_roster',
        attendees: [
          { ticket_code: 'DUP-1', attendee: 'First' },
          { ticket_code: 'dup-1', attendee: 'Second' },
        ],
      });
      assert.ok(op);
      const r = await d.post('/api/operation/prepare');
      assert.equal(r.status, 500, r.text);
      assert.match(r.json().error, /^ingest ticket roster: .*UNIQUE constraint failed/, r.text);

      assert.deepEqual(await view(), before);
      assert.deepEqual(await d.ledgerCodes(), ledger);
      assert.deepEqual(await d.sb.readJSON('event.json'), eventFile);

      // The door goes on, and the next sync is the old operation's, accepted.
      const [third] = await d.admit(1);
      await d.post('/api/sync/retry-now');
      // The stand-in now names the refused operation; what it accepted is kept by event.
      const acceptedForRunning = async () => {
        const byEvent = (await d.bo.state()).accepted_usage ?? {};
        return [...(byEvent[before.event] ?? byEvent[before.event.toLowerCase()] ?? [])].sort();
      };
      await d.until('the third scan at the back office', async () => (await acceptedForRunning()).includes(third), 15_000);
      const bo = await d.backofficeState();
      assert.equal(bo.syncs.at(-1).event_id, before.event, JSON.stringify(bo.syncs.at(-1)));
      assert.equal(bo.syncs.at(-1).unique_admissions, 3);
      assert.deepEqual(await acceptedForRunning(), await d.ledgerCodes());
      const s = await d.status();
      assert.notEqual(s.operation.operation_state, 'locked', JSON.stringify(s.operation));
    } finally {
      await d.close();
    }
  });
});
