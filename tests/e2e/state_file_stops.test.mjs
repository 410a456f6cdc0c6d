// The real binary killed just before and just after it renames a state file
// into place (event.json, scanners.json, sync_queue.json), in the middle of
// real work: the next start finds no tampering, and the back office goes on
// accepting its syncs. Before, the instant after the rename left the file
// newer than the manifest the protected store held for it, and the start
// reported "<file>_tampered".
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { Door } from './door.mjs';
import { incidentState } from './door_ledger.mjs';
import { SCANNER_PORT } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
let shim, shimDir, d;

before(async () => {
  shimDir = fs.mkdtempSync(path.join(os.tmpdir(), 'wm-shim-'));
  shim = path.join(shimDir, 'stop_at_rename.so');
  await promisify(execFile)(process.env.CC || 'cc', ['-shared', '-fPIC', '-O2', '-o', shim, path.join(here, 'shims/stop_at_rename.c'), '-ldl']);
  d = await Door.open({ seed: 'state-file-stops' });
});
after(async () => {
  await d?.close();
  if (shimDir) fs.rmSync(shimDir, { recursive: true, force: true });
});

test('a kill on either side of a state file rename never reads as tampering', { timeout: 180_000 }, async () => {
  const ticket = d.validTickets()[0];
  let phones = 0;
  const writes = [
    { file: 'scanners.json', act: () => d.register(`phone-stop-${++phones}`) },
    {
      file: 'sync_queue.json',
      act: async () => {
        await d.post('/api/admin/block', { code: ticket.ticket_code, action: 'block' });
        return d.post('/api/sync/retry-now');
      },
    },
  ];
  const cases = [];
  for (const w of writes) for (const when of ['after', 'before']) cases.push({ ...w, when });
  // The first pairing code switches the pairing requirement on, once (and
  // phones then need a code to register): event.json last, and only once.
  cases.push({ file: 'event.json', when: 'after', act: () => d.post('/api/scanners/pairing/new', { gate: d.gates[0] }) });

  for (const c of cases) {
    const what = `${c.file}, killed ${c.when} its rename`;
    await d.gate.kill('SIGKILL');
    d.gate = await d.sb.startReady({ env: { LD_PRELOAD: shim, WM_STOP_AT_RENAME: `${c.file}:${c.when}:1` } });
    await d.sb.waitForPort(SCANNER_PORT);
    await c.act().catch(() => {}); // the reply may never come
    const exit = await d.gate.waitForExit(10_000);
    assert.equal(exit.signal, 'SIGKILL', `${what}: the gate was stopped at the rename`);

    d.gate = await d.sb.startReady();
    await d.sb.waitForPort(SCANNER_PORT);
    const incidents = await incidentState(d.sb.appDir);
    assert.deepEqual(incidents.kinds, [], `${what}: incidents after the restart`);

    // The back office still takes what the device sends.
    const before = (await d.backofficeState()).syncs.length;
    // Restore changes only a blocked ticket, so the ticket is blocked first
    // (a no-op when the stopped write was the block); one snapshot may carry
    // both changes under the first one's reason.
    await d.post('/api/admin/block', { code: ticket.ticket_code, action: 'block' });
    await d.post('/api/admin/block', { code: ticket.ticket_code, action: 'restore' });
    await d.post('/api/sync/retry-now');
    const sync = await d.until(`${what}: a sync after the restart`, async () => (await d.backofficeState()).syncs.slice(before).find((s) => ['ticket_block', 'ticket_restore'].includes(s.reason)), 15_000);
    assert.equal(sync.status ?? 200, 200, `${what}: ${JSON.stringify(sync)}`);
    assert.notEqual((await d.status()).operation.operation_state, 'locked', what);
  }
});
