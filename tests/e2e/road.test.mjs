// The road of one scan through the real binary: an operation prepared as files
// before start (event.json and a roster in local.db), a phone that registers
// over HTTPS with a pairing code the lead issued on the console, the lead's
// acceptance, heartbeats until the device key arrives, and scans signed with
// that key the way the scanner app signs them. The console's scanner list
// must then show the phone with its count.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { CONSOLE_PORT, SCANNER_PORT, Sandbox, sleep } from './harness.mjs';

const run = promisify(execFile);

const OP = 'op-Harbour-2026';
const QR_KEY = '00112233445566778899aabbccddeeff';
const EPOCH = 3;
const PHONE = 'phone-e2e-7f3a';
const CONSOLE_ORIGIN = `http://127.0.0.1:${CONSOLE_PORT}`;

const event = {
  id: OP,
  name: 'Harbour Night',
  venue: 'Pier 4',
  date: '2026-12-15',
  status: 'active',
  marketing_permission: 'private',
  gates: ['East', 'West'],
  created_at: '2026-12-01T10:00:00Z',
  updated_at: '2026-12-01T10:00:00Z',
  qr_signing_key: QR_KEY,
  qr_epoch: EPOCH,
  log_hmac_key: 'harbour-log-key',
};

const roster = [
  { code: 'HN-0001', attendee: 'Ada Quay', type: 'Day', reentry: 0 },
  { code: 'HN-0002', attendee: 'Bo Pier', type: 'Weekend', reentry: 1 },
];

const sqlText = (s) => `'${String(s).replace(/'/g, "''")}'`;

// What the back office prints on a ticket.
function qrPayload(code) {
  const sig = crypto
    .createHmac('sha256', Buffer.from(QR_KEY, 'hex'))
    .update(`${OP}|${code}|${EPOCH}`)
    .digest('hex')
    .slice(0, 32);
  return `WM1|${OP}|${code}|${EPOCH}|${sig}`;
}

// The scanner app's signature: the key text itself is the HMAC key.
function signatureHeader(key, deviceId, body) {
  const ts = String(Date.now());
  const bodyHash = crypto.createHash('sha256').update(body, 'utf8').digest('hex');
  const sig = crypto.createHmac('sha256', key).update(`${ts}|${deviceId}|${bodyHash}`).digest('hex');
  return `ts=${ts};sig=${sig}`;
}

describe('road of one scan over HTTPS', { timeout: 90_000 }, () => {
  let sb;
  let gate;

  const consolePost = (path, body) =>
    sb.request({
      method: 'POST',
      path,
      port: CONSOLE_PORT,
      headers: { Origin: CONSOLE_ORIGIN, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  const scannerPost = (path, body, headers = {}) =>
    sb.request({
      method: 'POST',
      path,
      port: SCANNER_PORT,
      tls: true,
      headers: { 'Content-Type': 'application/json', ...headers },
      body,
    });
  const scan = (key, code, mode) => {
    const body = JSON.stringify({ device_id: PHONE, code: qrPayload(code), ...(mode ? { mode } : {}) });
    return scannerPost('/api/scan', body, { 'X-WM-Device-Signature': signatureHeader(key, PHONE, body) });
  };

  before(async () => {
    sb = await Sandbox.create({ files: { 'event.json': JSON.stringify(event, null, 2) } });
    // The first start creates local.db with its schema; the roster is then
    // written into it as the preparation of an operation leaves it.
    const first = await sb.startReady();
    await first.kill();
    const now = new Date().toISOString();
    const rows = roster
      .map(
        (t) =>
          `(${sqlText(OP)}, ${sqlText(t.code)}, ${sqlText(t.attendee)}, '', '', ${sqlText(t.type)}, 'unused', ` +
          `'["East","West"]', ${t.reentry}, ${sqlText(now)}, ${sqlText(now)})`,
      )
      .join(',\n');
    await run('sqlite3', [
      sb.path('local.db'),
      'INSERT INTO tickets (operation_id, code, attendee, email, phone, ticket_type, status, ' +
        `allowed_gates_json, reentry_allowed, created_at, updated_at) VALUES ${rows};`,
    ]);
    gate = await sb.startReady();
    await sb.waitForPort(SCANNER_PORT);
  });
  after(() => sb?.close());

  it('registers with a pairing code, is accepted, receives its key once and scans', async () => {
    const issued = await consolePost('/api/scanners/pairing/new', { gate: 'East' });
    assert.equal(issued.status, 200, issued.text);
    const { code } = issued.json();
    assert.match(code, /^[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}$/);

    const reg = await scannerPost(
      '/api/scanner/register',
      JSON.stringify({ device_id: PHONE, name: 'East door', gate: 'East', pairing_code: code.toLowerCase() }),
    );
    assert.equal(reg.status, 200, reg.text);
    assert.equal(reg.json().status, 'pending');

    const accept = await consolePost('/api/scanners/decision', { device_id: PHONE, action: 'accept' });
    assert.equal(accept.status, 200, accept.text);

    // Heartbeat as the app does until the key comes; the next one must not repeat it.
    const heartbeat = () => scannerPost('/api/heartbeat', JSON.stringify({ device_id: PHONE }));
    let key;
    for (let i = 0; i < 10 && !key; i++) {
      const hb = await heartbeat();
      assert.equal(hb.status, 200, hb.text);
      key = hb.json().device_key;
      if (!key) await sleep(200);
    }
    assert.match(key ?? '', /^[0-9a-f]{64}$/, 'no heartbeat delivered the device key');
    const again = (await heartbeat()).json();
    assert.equal(again.status, 'approved');
    assert.equal(again.device_key, undefined);

    const granted = await scan(key, 'HN-0001');
    assert.equal(granted.status, 200, granted.text);
    assert.deepEqual(granted.json(), {
      attendee: 'Ada Quay',
      code: 'HN-0001',
      counted_this_scan: true,
      gate: 'East',
      ok: true,
      result: 'entry_granted',
      scan_count: 1,
      ticket_status: 'entered',
      ticket_type: 'Day',
      usage_count: 1,
    });

    const repeated = await scan(key, 'HN-0001');
    assert.equal(repeated.status, 200, repeated.text);
    assert.equal(repeated.json().result, 'already_used');
    assert.equal(repeated.json().counted_this_scan, false);
    assert.equal(repeated.json().usage_count, 1);

    // A body changed after signing is refused over the wire too.
    const body = JSON.stringify({ device_id: PHONE, code: qrPayload('HN-0002') });
    const header = signatureHeader(key, PHONE, body);
    const tampered = await scannerPost('/api/scan', body.replace('HN-0002', 'HN-0001'), {
      'X-WM-Device-Signature': header,
    });
    assert.equal(tampered.status, 401, tampered.text);
    assert.equal(tampered.json().error, 'scan signature invalid: signature mismatch');

    const list = await sb.request({ path: '/api/scanners', port: CONSOLE_PORT });
    assert.equal(list.status, 200, list.text);
    const rows = list.json();
    assert.equal(rows.length, 1, list.text);
    assert.equal(rows[0].device_id, PHONE);
    assert.equal(rows[0].status, 'approved');
    assert.equal(rows[0].gate, 'East');
    assert.equal(rows[0].scan_count, 1);
    assert.equal(rows[0].connection, 'online');
    assert.equal(rows[0].request_state, 'Approved and active');
    assert.equal(rows[0].remote_ip, '127.0.0.1');

    assert.equal(gate.exitStatus, null, 'the gate is still running');
  });
});
