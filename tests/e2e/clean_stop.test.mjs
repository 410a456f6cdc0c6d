// Every way the device ends is orderly: SIGINT and SIGTERM stop it with status
// 0, also in the middle of a busy door, with every answered admission on disk
// and nothing for the next start to complain about; a console address held by
// another program ends every start with status 1, never with a crash.
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import { test } from 'node:test';

import { Door, PHONE } from './door.mjs';
import { checkDisk, DoorTally, incidentState } from './door_ledger.mjs';
import { CONSOLE_PORT, READY_LINE, SCANNER_PORT, sleep, withSandbox } from './harness.mjs';

const PHONES = [PHONE, 'phone-stop-2', 'phone-stop-3', 'phone-stop-4'];

test('SIGINT and SIGTERM stop an idle device with status 0', async () => {
  await withSandbox({}, async (sb) => {
    for (const signal of ['SIGINT', 'SIGTERM']) {
      const gate = await sb.startReady();
      await sb.waitForPort(SCANNER_PORT);
      const status = await gate.kill(signal);
      assert.deepEqual(status, { code: 0, signal: null }, gate.text());
    }
  });
});

test('SIGTERM at a busy door: status 0, every answered admission on disk, a quiet restart', { timeout: 120_000 }, async () => {
  const d = await Door.open({ attendees: 600, seed: 'stop-under-load' });
  try {
    for (const id of PHONES.slice(1)) await d.approvePhone(id);
    await d.bo.control('sync-answer', { ack_incidents: false });
    const tally = new DoorTally(d, d.validTickets());
    const stopAt = sleep(800);
    const scanning = tally.scanUntil(PHONES, stopAt.then(() => sleep(300)));
    await stopAt;
    const status = await d.gate.kill('SIGTERM');
    await scanning;
    assert.deepEqual(status, { code: 0, signal: null }, d.gate.text());
    assert.ok(tally.granted.size > 0, 'the door admitted nobody before the stop');
    // A clean stop folds the write-ahead log back into the database.
    const wal = await fsp.stat(d.sb.path('local.db-wal')).then((s) => s.size, () => 0);
    assert.equal(wal, 0, 'write-ahead log left behind');

    d.gate = await d.sb.startReady();
    await d.sb.waitForPort(SCANNER_PORT);
    const ledger = await checkDisk(d.sb.path('local.db'));
    assert.deepEqual([...tally.granted].filter((c) => !ledger.has(c)), []);
    await tally.resendLost(ledger, PHONE);
    const incidents = await incidentState(d.sb.appDir);
    assert.equal(incidents.seq, 0, `incidents recorded: ${incidents.kinds.join(', ')}`);
  } finally {
    await d.close();
  }
});

test('a console address held by another program ends every start with status 1, never after saying ready', { timeout: 120_000 }, async () => {
  await withSandbox({}, async (sb) => {
    await sb.listen(CONSOLE_PORT);
    // The failure came from a thread still loading the key pair when the
    // process exited, so it showed in some starts only: try several.
    for (let i = 0; i < 12; i++) {
      const gate = await sb.start();
      const status = await gate.waitForExit(15_000);
      assert.deepEqual(status, { code: 1, signal: null }, `start ${i + 1}\n${gate.text()}`);
      // Nor does it send anyone to the other program first.
      assert.ok(!gate.text().includes(READY_LINE), `start ${i + 1} said ready\n${gate.text()}`);
    }
  });
});
