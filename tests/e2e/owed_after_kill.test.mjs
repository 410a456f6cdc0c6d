// A change the back office must learn about, answered 200 and followed at
// once by SIGKILL, before any sync pass could carry it: the first pass after
// the restart reports it. Before, the owed snapshot lived in memory only and
// the back office never heard of the change.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Door, PHONE } from './door.mjs';
import { SCANNER_PORT } from './harness.mjs';

let d;
before(async () => {
  d = await Door.open({ seed: 'owed-after-kill' });
  // What opening the door owes (the phone's approval) goes first, so each
  // case below starts with nothing owed.
  await d.post('/api/sync/retry-now');
  await d.until('the approval sync', async () => (await d.backofficeState()).syncs.some((s) => s.reason === 'scanner_accept'));
});
after(() => d?.close());

async function syncBodies() {
  const r = await d.sb.request({ port: d.bo.port, path: '/__control/syncs', timeoutMs: d.rosterTimeoutMs });
  assert.equal(r.status, 200, r.text);
  return r.json().requests;
}

test('a change answered just before a kill is reported by the first pass after the restart', { timeout: 120_000 }, async () => {
  const ticket = d.validTickets()[0];
  const cases = [
    {
      reason: 'ticket_block',
      act: () => d.post('/api/admin/block', { code: ticket.ticket_code, action: 'block' }),
      shows: (body) => body.tickets?.find((t) => t.code === ticket.ticket_code)?.status === 'blocked',
    },
    {
      reason: 'ticket_restore',
      act: () => d.post('/api/admin/block', { code: ticket.ticket_code, action: 'restore' }),
      shows: (body) => body.tickets?.find((t) => t.code === ticket.ticket_code)?.status === 'unused',
    },
    {
      reason: 'scanner_registered',
      act: () => d.register('phone-owed-2', { name: 'Side door' }),
      shows: (body) => body.scanners?.some((s) => s.device_id === 'phone-owed-2'),
    },
    {
      reason: 'scanner_block',
      act: () => d.post('/api/scanners/decision', { device_id: PHONE, action: 'block' }),
      shows: (body) => body.scanners?.find((s) => s.device_id === PHONE)?.status === 'blocked',
    },
  ];
  for (const c of cases) {
    const sent = (await syncBodies()).length;
    const r = await c.act();
    assert.equal(r.status, 200, `${c.reason}: ${r.text}`);
    await d.gate.kill('SIGKILL');

    d.gate = await d.sb.startReady();
    await d.sb.waitForPort(SCANNER_PORT);
    await d.post('/api/sync/retry-now');
    // A mark still owed from the case before carries its own reason, so the
    // snapshot is known by what it shows (an older picture shows the opposite).
    await d.until(`the ${c.reason} sync after the restart`, async () =>
      (await syncBodies()).slice(sent).some((b) => c.shows(b)), 15_000).catch(async (e) => {
      const seen = (await syncBodies()).slice(sent).map((b) => b.reason);
      throw new Error(`${e.message}; synced since: ${JSON.stringify(seen)}\n${d.gate.text().slice(-2000)}`);
    });
  }
  const status = await d.status();
  assert.notEqual(status.operation.operation_state, 'locked');
});
