// Linking the real binary to the stand-in back office and preparing its
// operation, the way the setup page does it: the Operation Key pasted with
// blanks around it, the roster downloaded into local.db, setup mode left for
// the dashboard, the first snapshot queued. The device token must stay out of
// every plain file, and refusals must show the back office's own words.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { CONSOLE_PORT, Sandbox } from './harness.mjs';

const run = promisify(execFile);
const ORIGIN = `http://127.0.0.1:${CONSOLE_PORT}`;

function post(sb, path, body) {
  return sb.request({
    method: 'POST',
    path,
    headers: { Origin: ORIGIN, 'Content-Type': 'application/json' },
    body: body === undefined ? '' : body,
  });
}

async function status(sb) {
  const r = await sb.request({ path: '/api/status' });
  assert.equal(r.status, 200, r.text);
  return r.json();
}

async function location(sb, path) {
  const r = await sb.request({ path });
  assert.equal(r.status, 302, `${path}: ${r.text}`);
  return r.headers.location;
}

// What an operator would find if they went looking for the device token in the clear.
async function plainFilesHoldNoToken(sb, key) {
  for (const name of ['app_state.json', 'wickmere.log', 'event.json', 'sync_queue.json']) {
    if (!(await sb.exists(name))) continue;
    const text = await sb.readFile(name);
    assert.doesNotMatch(text, /wmdt_/, `${name} holds a device token`);
    assert.ok(!text.includes(key), `${name} holds the Operation Key`);
  }
  const bin = await sb.readFile('account_state.bin', null);
  assert.ok(!bin.includes(Buffer.from('wmdt_')), 'the protected store is not plain text');
}

describe('Operation Key activation and preparing', () => {
  let sb, bo, gate;

  before(async () => {
    sb = await Sandbox.create();
    bo = await sb.startBackoffice({ args: ['--attendees', '25', '--seed', 'link-e2e', '--gates', 'Main Gate,North Gate'] });
    await sb.writeFile('config.json', { cloud_base_url: bo.baseURL });
    gate = await sb.startReady();
  });
  after(async () => {
    await sb?.close();
  });

  it('starts in setup mode with an unlinked account', async () => {
    const s = await status(sb);
    assert.deepEqual(Object.keys(s).sort(), [
      'account', 'event_id', 'event_name', 'event_status', 'last_browser_ping', 'ok', 'operation',
      'pending_sync', 'scanners', 'setup_mode', 'total_scans', 'unique_admissions', 'uptime_seconds', 'version',
    ]);
    assert.equal(s.setup_mode, true);
    assert.equal(s.account.activated, false);
    assert.equal(s.account.cloud_base_url, bo.baseURL);
    assert.equal(s.last_browser_ping, '0001-01-01T00:00:00Z');
    assert.equal(await location(sb, '/'), '/setup');
  });

  it('activates the key sent trimmed and keeps the device token out of plain files', async () => {
    const r = await post(sb, '/api/operation/activate-key', { activation_key: `  ${bo.operationKey}\n ` });
    assert.equal(r.status, 200, r.text);
    const body = r.json();
    assert.equal(body.ok, true);
    assert.equal(body.key_suffix, bo.operationKey.slice(-4));
    assert.equal(body.operation.lifecycle_state, 'prepared');
    assert.ok(body.device.id);
    assert.doesNotMatch(r.text, /token/);

    const seen = await bo.state();
    assert.equal(seen.activations.at(-1).activation_key, bo.operationKey);
    assert.equal(seen.activations.at(-1).app_version, '5.1');
    assert.match(seen.activations.at(-1).machine_hash, /^[0-9a-f]{64}$/);

    const s = await status(sb);
    assert.equal(s.account.activated, true);
    assert.equal(s.account.operation_device_active, true);
    assert.equal(s.account.operation_key_suffix, bo.operationKey.slice(-4));
    assert.equal(s.operation.operation_id, body.operation.id);
    assert.equal(s.operation.operation_state, 'prepared');
    assert.equal(s.setup_mode, true, 'activation alone loads no operation');
    assert.equal(s.event_id, '');
    const saved = await sb.readJSON('app_state.json');
    assert.equal(saved.sync.last_status, 'Operation Key activated');
    await plainFilesHoldNoToken(sb, bo.operationKey);
  });

  it('prepares the operation, leaves setup mode and queues the first snapshot', async () => {
    const r = await post(sb, '/api/operation/prepare');
    assert.equal(r.status, 200, r.text);
    const body = r.json();
    const opID = (await bo.state()).operation.id;
    assert.equal(body.ok, true);
    assert.equal(body.operation_id, opID);
    assert.equal(body.operation_state, 'prepared');
    assert.equal(body.ticket_count, 25);
    assert.equal(body.gate_count, 2);
    assert.equal(body.machine.operation_state, 'prepared');
    assert.notEqual(body.machine.prepared_at, '');
    assert.equal((await bo.state()).fetches.at(-1).credential, 'device', 'the fetch used the stored device token');

    const { stdout } = await run('sqlite3', [sb.path('local.db'), `SELECT COUNT(*) FROM tickets WHERE operation_id = '${opID}'`]);
    assert.equal(stdout.trim(), '25');
    assert.equal((await sb.readJSON('event.json')).id, opID);
    const queue = await sb.readJSON('sync_queue.json');
    assert.equal(queue.at(-1).reason, 'operation_prepared');
    assert.equal(queue.at(-1).event_id, opID);

    assert.equal(await location(sb, '/'), '/dashboard');
    assert.equal(await location(sb, '/setup'), '/dashboard');
    const s = await status(sb);
    assert.equal(s.setup_mode, false);
    assert.equal(s.event_id, opID);
    assert.equal(s.event_status, 'draft');
    assert.ok(s.pending_sync >= 1);
    await plainFilesHoldNoToken(sb, bo.operationKey);
  });

  it('keeps the link and the operation across a restart', async () => {
    await gate.kill();
    gate = await sb.startReady();
    const s = await status(sb);
    assert.equal(s.setup_mode, false);
    assert.equal(s.account.operation_device_active, true);
    assert.equal(s.operation.operation_state, 'prepared');
    assert.equal(await location(sb, '/'), '/dashboard');
  });
});

describe('Refusals from the back office', () => {
  let sb, bo;

  before(async () => {
    sb = await Sandbox.create();
    bo = await sb.startBackoffice({ args: ['--attendees', '5', '--seed', 'refusals-e2e'] });
    await sb.writeFile('config.json', { cloud_base_url: bo.baseURL });
    await sb.startReady();
  });
  after(async () => {
    await sb?.close();
  });

  it('shows the back office text for a wrong key and refuses to prepare an unlinked machine', async () => {
    let r = await post(sb, '/api/operation/activate-key', { activation_key: 'WMOK-AAAA-BBBB-CCCC-DDDD' });
    assert.equal(r.status, 502, r.text);
    assert.deepEqual(r.json(), { error: 'Operation Key not recognised. Check the key and try again.', ok: false });
    r = await post(sb, '/api/operation/activate-key', { activation_key: bo.operationKey, extra: true });
    assert.equal(r.status, 400);
    assert.equal(r.json().error, 'invalid Operation Key payload');

    r = await post(sb, '/api/operation/prepare');
    assert.equal(r.status, 403, r.text);
    assert.equal(r.json().error, 'activate this Gate Device with an Operation Key from your Wickmere account before preparing an operation');
    assert.equal((await status(sb)).account.activated, false);
    assert.equal((await bo.state()).fetches.length, 0);
  });

  it('locks the machine when the fetch answers "locked" and then refuses to prepare', async () => {
    assert.equal((await post(sb, '/api/operation/activate-key', { activation_key: bo.operationKey })).status, 200);
    await bo.control('lock', { locked: true, message: 'Locked for review.' });

    let r = await post(sb, '/api/operation/prepare');
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json(), { machine_status: 'locked', message: 'Locked for review.', ok: false, operation_state: 'locked' });
    const s = await status(sb);
    assert.equal(s.operation.operation_state, 'locked');
    assert.notEqual(s.operation.locked_at, '');
    assert.equal(s.setup_mode, true);

    r = await post(sb, '/api/operation/prepare');
    assert.equal(r.status, 409, r.text);
    assert.equal(r.json().operation_state, 'locked');
    assert.equal(r.json().error, 'this machine is locked until recovery is completed. Use another approved machine or contact support');
    assert.equal((await bo.state()).fetches.length, 1, 'a locked machine does not ask again');
  });

  it('guards the routes like the rest of the console', async () => {
    const get = await sb.request({ path: '/api/operation/prepare' });
    assert.equal(get.status, 405);
    const noOrigin = await sb.request({ method: 'POST', path: '/api/operation/activate-key', body: '{}' });
    assert.equal(noOrigin.status, 403);
  });
});

// What the device keeps of a bundle whose members are spelled loosely: the
// back office's data is taken as sent only where that is safe, and cleaned
// where a phone or the dashboard depends on it.
describe('The bundle as the device keeps it', () => {
  let sb, bo;

  async function ticketRows() {
    const { stdout } = await run('sqlite3', [
      '-json', sb.path('local.db'),
      'SELECT operation_id, code, attendee, status, allowed_gates_json, reentry_allowed FROM tickets ORDER BY operation_id, code',
    ]);
    return stdout.trim() === '' ? [] : JSON.parse(stdout);
  }

  async function prepare(patch) {
    await bo.control('operation', patch);
    const r = await post(sb, '/api/operation/prepare');
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json().ok, true, r.text);
    return r.json();
  }

  const attendee = (code, extra = {}) => ({
    ticket_code: code, attendee: ` ${code} Holder `, email: '', phone: '', ticket_type: 'General',
    allowed_gates: [], reentry_allowed: false, ...extra,
  });

  before(async () => {
    sb = await Sandbox.create();
    bo = await sb.startBackoffice({ args: ['--attendees', '3', '--seed', 'bundle-e2e'] });
    await sb.writeFile('config.json', { cloud_base_url: bo.baseURL });
    await sb.startReady();
    assert.equal((await post(sb, '/api/operation/activate-key', { activation_key: bo.operationKey })).status, 200);
  });
  after(async () => {
    await sb?.close();
  });

  it('cleans gates, statuses, permission and epoch, and follows the lifecycle state', async () => {
    const body = await prepare({
      id: 'op_loose', name: '  Spring Gala  ', gates: ['Main Gate', ' North Gate ', 'main gate'],
      marketing_permission: 'Public', qr_epoch: 0, lifecycle_state: 'active',
      attendees: [
        attendee('tk-a1', { allowed_gates: [' north gate', 'Side Door'], status: 'VOIDED' }),
        attendee('tk-b2', { allowed_gates: ['Side Door'], status: '' }),
        attendee('   '),
        attendee('tk-d4', { reentry_allowed: true, status: 'checked_in' }),
      ],
    });
    assert.equal(body.operation_state, 'active');
    assert.equal(body.ticket_count, 3, 'the attendee without a code is skipped');
    assert.equal(body.gate_count, 2);
    assert.notEqual(body.machine.activated_at, '');

    const ev = await sb.readJSON('event.json');
    assert.equal(ev.id, 'op_loose');
    assert.equal(ev.name, 'Spring Gala');
    assert.deepEqual(ev.gates, ['Main Gate', 'North Gate']);
    assert.equal(ev.status, 'active');
    assert.equal(ev.marketing_permission, 'private');
    assert.equal(ev.qr_epoch, 1);

    const both = JSON.stringify(['Main Gate', 'North Gate']);
    assert.deepEqual((await ticketRows()).filter((t) => t.operation_id === 'op_loose'), [
      { operation_id: 'op_loose', code: 'TK-A1', attendee: 'tk-a1 Holder', status: 'blocked', allowed_gates_json: '["north gate"]', reentry_allowed: 0 },
      { operation_id: 'op_loose', code: 'TK-B2', attendee: 'tk-b2 Holder', status: 'unused', allowed_gates_json: both, reentry_allowed: 0 },
      { operation_id: 'op_loose', code: 'TK-D4', attendee: 'tk-d4 Holder', status: 'unused', allowed_gates_json: both, reentry_allowed: 1 },
    ]);
  });

  it('gives a bundle without gates the one gate "Main Gate" and an unknown lifecycle state "prepared"', async () => {
    const body = await prepare({ id: 'op_bare', gates: [], lifecycle_state: 'paused', attendees: [attendee('tk-z9', { allowed_gates: ['North Gate'] })] });
    assert.equal(body.operation_state, 'prepared');
    assert.equal(body.gate_count, 1);
    assert.equal(body.machine.activated_at, '');
    const ev = await sb.readJSON('event.json');
    assert.deepEqual(ev.gates, ['Main Gate']);
    assert.equal(ev.status, 'active');
    const rows = (await ticketRows()).filter((t) => t.operation_id === 'op_bare');
    assert.deepEqual(rows.map((t) => [t.code, t.allowed_gates_json]), [['TK-Z9', '["Main Gate"]']]);
  });
});

// A machine whose earlier operation has not reached the back office yet must
// not prepare over it: its scans would be wiped before they were delivered.
describe('An earlier operation still waiting for its sync', () => {
  it('refuses to prepare, asks the back office nothing and changes nothing', async () => {
    const sb = await Sandbox.create();
    try {
      const bo = await sb.startBackoffice({ args: ['--attendees', '3', '--seed', 'pending-e2e'] });
      await sb.writeFile('config.json', { cloud_base_url: bo.baseURL });
      await sb.startReady();
      assert.equal((await post(sb, '/api/operation/activate-key', { activation_key: bo.operationKey })).status, 200);
      assert.equal((await post(sb, '/api/operation/prepare')).status, 200);
      // Ended while the back office cannot be reached: the end stays pending.
      await bo.control('fail', { count: 100000, status: 503 });
      assert.equal((await post(sb, '/api/operation/end', {})).status, 202);
      const fetchCalls = async () => (await bo.state()).calls.filter((c) => c.path === '/api/client/operation/fetch').length;
      const fetches = await fetchCalls();
      const eventBefore = await sb.readFile('event.json');

      const r = await post(sb, '/api/operation/prepare');
      assert.equal(r.status, 409, r.text);
      assert.deepEqual(r.json(), {
        error: 'this machine has an earlier operation that is still pending sync. Connect to the internet and try again so the previous operation can finish syncing',
        ok: false,
        operation_state: 'ended_pending_sync',
      });
      assert.equal(await fetchCalls(), fetches);
      assert.equal(await sb.readFile('event.json'), eventBefore);
    } finally {
      await sb.close();
    }
  });
});

// A roster past what the device reads of one answer: the back office did
// answer, so the operator must hear that the operation is too large, not that
// Wickmere was out of reach, and the device must be left as it was.
describe('An operation larger than the answer limit', () => {
  let sb, bo;

  before(async () => {
    sb = await Sandbox.create();
    // The stand-in writes some 205 bytes of JSON per attendee: 400,000 of them
    // pass 64 MiB by a fifth.
    bo = await sb.startBackoffice({ args: ['--attendees', '400000', '--seed', 'too-large-e2e'], timeoutMs: 120_000 });
    await sb.writeFile('config.json', { cloud_base_url: bo.baseURL });
    await sb.startReady();
    assert.equal((await post(sb, '/api/operation/activate-key', { activation_key: bo.operationKey })).status, 200);
  });
  after(async () => {
    await sb?.close();
  });

  it('says the prepared operation is too large and changes nothing', async () => {
    const r = await sb.request({
      method: 'POST', path: '/api/operation/prepare', headers: { Origin: ORIGIN, 'Content-Type': 'application/json' }, body: '', timeoutMs: 60_000,
    });
    assert.equal(r.status, 502, r.text);
    assert.equal(r.json().ok, false);
    assert.match(r.json().error, /^the prepared operation is larger than 64 MiB: /);
    assert.doesNotMatch(r.json().error, /could not reach|incomplete JSON/);
    const s = await status(sb);
    assert.equal(s.setup_mode, true);
    assert.equal(s.event_id, '');
    assert.equal(s.account.activated, true);
  });
});
