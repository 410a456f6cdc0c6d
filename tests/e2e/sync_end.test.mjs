// The whole lifecycle of an operation with the real binary and the stand-in
// back office: scans delivered by the sync loop, an end while the back office
// fails and its completion once it answers again, a crash between the end and
// the final sync, an end answered "locked", a remote recovery, and a device
// whose stored counters were set back between two starts. The stand-in holds
// the device to the wire contract, so a request it accepts is one a strict
// back office would accept.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { SCANNER_PORT } from './harness.mjs';
import { Door, PHONE } from './door.mjs';
import { readProtectedState, writeProtectedState } from './protected_state.mjs';

const run = promisify(execFile);

describe('sync and the end of an operation', { timeout: 180_000 }, () => {
  describe('a day at the door with a back office that fails at the end', () => {
    let d;
    before(async () => {
      d = await Door.open();
    });
    after(() => d?.close());

    it('delivers the first snapshot and the scans, and the back office counts what the ledger holds', async () => {
      assert.equal(d.firstSync.status, 200, JSON.stringify(d.firstSync));

      const codes = await d.admit(3);
      await d.post('/api/sync/retry-now');
      await d.until('the scans at the back office', async () => (await d.acceptedCodes()).length === 3);
      assert.deepEqual(await d.acceptedCodes(), await d.ledgerCodes());
      assert.deepEqual(await d.ledgerCodes(), [...codes].sort());
      const s = await d.status();
      assert.match(s.operation.operation_state, /^(prepared|active)$/);
    });

    it('ends while the back office fails, refuses scans and preparing, and closes once it answers', async () => {
      await d.bo.control('fail', { count: 100000, status: 503 });
      let r = await d.post('/api/operation/end', {});
      assert.equal(r.status, 202, r.text);
      assert.equal(r.json().operation_state, 'ended_pending_sync');

      const refused = await d.scan(d.tickets.filter((t) => t.status === 'valid')[d.used]);
      assert.equal(refused.status, 409, refused.text);
      assert.equal(refused.json().operation_state, 'ended_pending_sync');
      r = await d.post('/api/operation/prepare');
      assert.equal(r.status, 409, r.text);

      // The reset forgets what the stand-in has accepted so far; whether the
      // final pass carries those scans again depends on when the last pass
      // before the failures ran, so the delivered set is the union.
      const deliveredBefore = await d.acceptedCodes();
      await d.bo.control('reset', {});
      const closedAt = Date.now();
      await d.until('the pending end to close', async () => (await d.status()).operation.operation_state === 'closed', 8000);
      assert.ok(Date.now() - closedAt < 6500, 'the pending end is reported within one 3 s pass');
      const s = await d.status();
      assert.equal((await d.sb.readJSON('app_state.json')).sync.last_status, 'Operation closed. Admissions committed.');
      assert.equal(s.operation.sync_accepted, true);
      const archive = (await d.sb.listDir()).includes('events_archive');
      assert.ok(archive, 'an archive directory appeared');
      const { stdout } = await run('ls', [d.sb.path('events_archive')]);
      assert.equal(stdout.trim().split('\n').filter((f) => f.endsWith('.json')).length, 1);
      const bo = await d.bo.state();
      assert.equal(bo.ends.at(-1).operation_state, 'closed');
      assert.equal(bo.ends.at(-1).unique_admissions, 3);
      const delivered = [...new Set([...deliveredBefore, ...(await d.acceptedCodes())])].sort();
      assert.deepEqual(delivered, await d.ledgerCodes());

      const again = await d.post('/api/operation/end', {});
      assert.equal(again.status, 200, again.text);
      assert.equal(again.json().operation_state, 'closed');
      assert.equal((await d.bo.state()).ends.length, bo.ends.length, 'a closed operation is not reported again');
    });
  });

  it('completes a pending end after a crash between the end and the final sync, with every answered scan', async () => {
    const d = await Door.open({ seed: 'crash-e2e' });
    try {
      await d.bo.control('fail', { count: 100000, status: 503 });
      const codes = await d.admit(4);
      const r = await d.post('/api/operation/end', {});
      assert.equal(r.status, 202, r.text);
      await d.gate.kill('SIGKILL');
      await d.bo.control('reset', {});
      d.gate = await d.sb.startReady();
      await d.sb.waitForPort(SCANNER_PORT);
      await d.until('the pending end to close after the restart', async () => (await d.status()).operation.operation_state === 'closed', 10_000);
      const bo = await d.bo.state();
      assert.equal(bo.ends.at(-1).unique_admissions, 4);
      assert.equal(bo.ends.at(-1).consumed_admissions, 4);
      assert.deepEqual(await d.acceptedCodes(), [...codes].sort());
    } finally {
      await d.close();
    }
  });

  it('locks on a "locked" end, refuses preparing, and a remote recovery clears exactly the operation', async () => {
    const d = await Door.open({ seed: 'lock-e2e' });
    try {
      await d.admit(2);
      await d.bo.control('lock', { locked: true });
      let r = await d.post('/api/operation/end', { reason: 'storm' });
      assert.equal(r.status, 200, r.text);
      assert.equal(r.json().operation_state, 'locked');
      assert.equal(r.json().message, 'This machine is locked until recovery is completed.');
      r = await d.post('/api/operation/prepare');
      assert.equal(r.status, 409, r.text);

      // Recovery reaches machines that hold an account activation token.
      const accountToken = (await d.bo.state()).account_token;
      await d.gate.kill('SIGKILL');
      await writeProtectedState(d.sb.appDir, { ...(await readProtectedState(d.sb.appDir)), activation_token: accountToken });
      await d.bo.control('recovery', { seq: 2, unlock: true });
      d.gate = await d.sb.startReady();
      await d.sb.waitForPort(SCANNER_PORT);
      await d.until('the recovery', async () => (await d.status()).operation.operation_state === '' && (await d.status()).event_id === '');
      const files = await d.sb.listDir();
      for (const f of ['event.json', 'scanners.json', 'sync_queue.json', 'events_archive']) assert.ok(!files.includes(f), `${f} is gone`);
      for (const f of ['local.db', 'cert.pem', 'key.pem', 'account_state.bin', 'app_state.json']) assert.ok(files.includes(f), `${f} is kept`);
      for (const table of ['tickets', 'usage_ledger', 'scan_log', 'integrity_anchors']) {
        const { stdout } = await run('sqlite3', [d.sb.path('local.db'), `SELECT COUNT(*) FROM ${table}`]);
        assert.equal(stdout.trim(), '0', table);
      }
      const s = await d.status();
      assert.equal(s.account.activated, true);
      assert.equal(s.account.operation_device_active, true);
      assert.equal((await d.sb.readJSON('app_state.json')).sync.last_status, 'Machine cleared remotely. Ready for a new operation.');
      assert.equal((await readProtectedState(d.sb.appDir)).heartbeat_counter ?? 0, 0);

      r = await d.post('/api/operation/prepare');
      assert.equal(r.status, 200, r.text);
      await d.post('/api/sync/retry-now');
      await d.until('the new first snapshot', async () => (await d.bo.state()).syncs.some((x) => x.reason === 'operation_prepared' && x.status === 200 && x.heartbeat_counter === 1));
    } finally {
      await d.close();
    }
  });

  it('locks when the stored heartbeat counter was set back between two starts', async () => {
    const d = await Door.open({ seed: 'regress-e2e' });
    try {
      await d.admit(1);
      await d.post('/api/sync/retry-now');
      await d.until('a sync with a counter', async () => (await d.bo.state()).syncs.some((x) => x.status === 200 && x.heartbeat_counter >= 2));
      await d.gate.kill('SIGKILL');
      const ps = await readProtectedState(d.sb.appDir);
      await writeProtectedState(d.sb.appDir, { ...ps, heartbeat_counter: 0 });
      d.gate = await d.sb.startReady();
      await d.sb.waitForPort(SCANNER_PORT);
      // Something for the loop to send. The first pass after the start may
      // already have carried the set-back counter and locked the machine, so
      // the answers to these scans are not the point.
      for (const t of d.validTickets().slice(d.used, d.used + 2)) await d.scan(t);
      await d.post('/api/sync/retry-now');
      await d.until('the lock', async () => (await d.status()).operation.operation_state === 'locked');
      const refused = (await d.bo.state()).syncs.at(-1);
      assert.match(refused.error, /^sync rejected: heartbeat regression/);
      // app_state.json is written once the state lock is released, a moment
      // after the status answers.
      await d.until('the lock in app_state.json', async () => (await d.sb.readJSON('app_state.json')).sync.last_status === 'This machine is locked until recovery is completed.')
        .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify((await d.sb.readJSON('app_state.json')).sync)}`); });
    } finally {
      await d.close();
    }
  });

  it('locks when the event epoch was set back between two starts', async () => {
    const d = await Door.open({ seed: 'epoch-e2e' });
    try {
      await d.gate.kill('SIGKILL');
      const ev = await d.sb.readJSON('event.json');
      assert.ok(ev.qr_epoch > 1, 'the stand-in issues an epoch above 1 for this seed');
      ev.qr_epoch = ev.qr_epoch - 1;
      await d.sb.writeFile('event.json', JSON.stringify(ev, null, 2));
      d.gate = await d.sb.startReady();
      await d.sb.waitForPort(SCANNER_PORT);
      await d.post('/api/scanners/pairing/new', { gate: 'Main Gate' }); // any change worth a snapshot
      await d.post('/api/scanners/decision', { device_id: PHONE, action: 'block' });
      await d.post('/api/sync/retry-now');
      await d.until('the lock', async () => (await d.status()).operation.operation_state === 'locked');
      assert.match((await d.bo.state()).syncs.at(-1).error, /^sync rejected: qr epoch regression/);
    } finally {
      await d.close();
    }
  });
});
