// A prepared gate device at the door, for black-box and browser tests: the
// real binary linked to a fresh stand-in back office in a sandbox of its own,
// its operation prepared and its first snapshot delivered, and phones that
// register, are approved and scan the stand-in's signed tickets over HTTPS as
// the scanner app does.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { CONSOLE_PORT, SCANNER_PORT, Sandbox, sleep } from './harness.mjs';

const run = promisify(execFile);
export const ORIGIN = `http://127.0.0.1:${CONSOLE_PORT}`;
export const PHONE = 'phone-sync-e2e';

export class Door {
  /**
   * `gates` go to the stand-in; `addresses` (CIDRs) are added to the
   * namespace before the gate starts, so it finds them as LAN addresses.
   * Requests get more time as the roster grows (a 100,000-ticket bundle is
   * some 20 MB, and every snapshot carries it); the prepare call's own time is kept
   * in `prepareMs`. `env` goes to the gate's process; `firstSync` false does
   * not wait for the first snapshot to reach the stand-in. `via(sb, bo)`
   * may put something between the gate and the stand-in: it answers the
   * base URL the gate is pointed at. `onSandbox` runs on the fresh sandbox
   * before anything starts in it.
   */
  static async open({ attendees = 12, seed = 'sync-e2e', gates = ['Main Gate'], addresses = [], env = {}, firstSync = true, via, onSandbox } = {}) {
    const d = new Door();
    d.gates = gates;
    d.rosterTimeoutMs = Math.max(5000, attendees * 0.3);
    d.sb = await Sandbox.create({ addresses });
    if (onSandbox) await onSandbox(d.sb);
    d.bo = await d.sb.startBackoffice({ args: ['--attendees', String(attendees), '--seed', seed, '--gates', gates.join(',')] });
    await d.sb.writeFile('config.json', { cloud_base_url: via ? await via(d.sb, d.bo) : d.bo.baseURL });
    d.gate = await d.sb.startReady({ env });
    await d.sb.waitForPort(SCANNER_PORT);
    let r = await d.post('/api/operation/activate-key', { activation_key: d.bo.operationKey });
    assert.equal(r.status, 200, r.text);
    const prepareStart = performance.now();
    r = await d.post('/api/operation/prepare', undefined, d.rosterTimeoutMs);
    d.prepareMs = performance.now() - prepareStart;
    assert.equal(r.status, 200, r.text);
    // The first snapshot, before anything else replaces it in the queue; an
    // idle loop waits 45 s, the operator's retry wakes it.
    await d.post('/api/sync/retry-now');
    if (firstSync) d.firstSync = await d.until('the first snapshot', async () => (await d.backofficeState()).syncs.find((s) => s.reason === 'operation_prepared'), Math.max(10_000, 3 * d.rosterTimeoutMs));
    d.tickets = (await d.sb.request({ port: d.bo.port, path: '/tickets.json', timeoutMs: d.rosterTimeoutMs })).json().tickets;
    await d.approvePhone();
    return d;
  }

  constructor() {
    this.keys = new Map(); // device id -> device key of approved phones
    this.used = 0;
    this.rosterTimeoutMs = 5000;
  }

  /** The stand-in's control state, which holds the whole bundle: given the roster's time. */
  async backofficeState() {
    const r = await this.sb.request({ port: this.bo.port, path: '/__control/state', timeoutMs: this.rosterTimeoutMs });
    if (r.status !== 200) throw new Error(`control state: ${r.status} ${r.text}`);
    return r.json();
  }

  /** The key of the first approved phone. */
  get key() {
    return this.keys.get(PHONE);
  }

  post(path, body, timeoutMs = this.rosterTimeoutMs) {
    return this.sb.request({
      method: 'POST',
      path,
      headers: { Origin: ORIGIN, 'Content-Type': 'application/json' },
      body: body === undefined ? '' : body,
      timeoutMs,
    });
  }

  async status() {
    const r = await this.sb.request({ path: '/api/status' });
    assert.equal(r.status, 200, r.text);
    return r.json();
  }

  scannerPost(path, body, headers = {}, timeoutMs = this.rosterTimeoutMs, localAddress = undefined) {
    return this.sb.request({ method: 'POST', path, port: SCANNER_PORT, tls: true, headers: { 'Content-Type': 'application/json', ...headers }, body, timeoutMs, localAddress });
  }

  /** Registers a phone (from the loopback address `from`, 127.0.0.1 by default); answers the reply. */
  register(id, { name = 'Door 1', gate = this.gates[0], pairingCode, from } = {}) {
    const body = { device_id: id, name, gate };
    if (pairingCode !== undefined) body.pairing_code = pairingCode;
    return this.scannerPost('/api/scanner/register', JSON.stringify(body), {}, undefined, from);
  }

  heartbeat(id) {
    return this.scannerPost('/api/heartbeat', JSON.stringify({ device_id: id }));
  }

  /** Registers, accepts and heartbeats the phone until it holds its device key. */
  async approvePhone(id = PHONE, opts = {}) {
    let r = await this.register(id, opts);
    assert.equal(r.status, 200, r.text);
    r = await this.post('/api/scanners/decision', { device_id: id, action: 'accept' });
    assert.equal(r.status, 200, r.text);
    let key;
    for (let i = 0; i < 20 && !key; i++) {
      key = (await this.heartbeat(id)).json().device_key;
      if (!key) await sleep(100);
    }
    assert.match(key ?? '', /^[0-9a-f]{64}$/);
    this.keys.set(id, key);
    return key;
  }

  /** Scans a ticket's printed payload (or any text), signed as the scanner app signs. */
  scan(ticket, { phone = PHONE, mode } = {}) {
    const payload = { device_id: phone, code: typeof ticket === 'string' ? ticket : ticket.payload };
    if (mode) payload.mode = mode;
    const body = JSON.stringify(payload);
    const key = this.keys.get(phone);
    const ts = String(Date.now());
    const bodyHash = crypto.createHash('sha256').update(body, 'utf8').digest('hex');
    const sig = crypto.createHmac('sha256', key).update(`${ts}|${phone}|${bodyHash}`).digest('hex');
    return this.scannerPost('/api/scan', body, { 'X-WM-Device-Signature': `ts=${ts};sig=${sig}` });
  }

  /** Valid tickets open at `gate` (every gate when left out), in roster order. */
  validTickets(gate) {
    return this.tickets.filter((t) => t.status === 'valid' && (!gate || !t.allowed_gates?.length || t.allowed_gates.includes(gate)));
  }

  /** Scans `n` valid tickets not scanned before; answers their codes. */
  async admit(n) {
    const codes = [];
    const fresh = this.validTickets().slice(this.used, this.used + n);
    this.used += n;
    for (const t of fresh) {
      const r = await this.scan(t);
      assert.equal(r.status, 200, r.text);
      assert.equal(r.json().result, 'entry_granted', r.text);
      codes.push(t.ticket_code);
    }
    return codes;
  }

  async ledgerCodes() {
    const { stdout } = await run('sqlite3', [this.sb.path('local.db'), 'SELECT ticket_code FROM usage_ledger ORDER BY ticket_code']);
    return stdout.split('\n').filter(Boolean);
  }

  async acceptedCodes() {
    const s = await this.bo.state();
    const id = s.operation.id;
    const byEvent = s.accepted_usage ?? {};
    return [...(byEvent[id] ?? byEvent[id.toLowerCase()] ?? [])].sort();
  }

  async until(what, check, timeoutMs = 10_000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const v = await check();
      if (v) return v;
      if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
      await sleep(200);
    }
  }

  close() {
    return this.sb?.close();
  }
}
