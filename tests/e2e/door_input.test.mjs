// What phones and the back office send is outside input, and some of it is
// hostile: a code of a megabyte, an operation id that tries to add headers,
// attendee names that are spreadsheet formulas, registrations by the
// hundred, and one IPv6 /64 that takes a new address for every attempt.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { Door } from './door.mjs';

const run = promisify(execFile);

let d;

before(async () => {
  d = await Door.open({ attendees: 40, seed: 'door-input', addresses: ['fd77::1/64'] });
});

after(async () => {
  await d?.close();
});

async function sql(query) {
  const { stdout } = await run('sqlite3', [d.sb.path('local.db'), query]);
  return stdout.trim();
}

/** The export's CSV parsed into rows of fields (quotes, doubled quotes and CR LF inside quotes). */
function parseCSV(text) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') field += text[i++];
      else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') {
      row.push(field);
      field = '';
    } else if (c === '\n') {
      row.push(field);
      rows.push(row);
      row = [];
      field = '';
    } else field += c;
  }
  return rows;
}

describe('outside input at the door', { timeout: 120_000 }, () => {
  it('a code longer than any ticket is refused and kept only in a bounded form', async () => {
    const huge = 'A'.repeat((1 << 20) - 200);
    for (const code of [huge, `WM1|op|${'B'.repeat(4000)}|1|${'0'.repeat(32)}`]) {
      const r = await d.scan(code);
      assert.equal(r.status, 200, r.text.slice(0, 200));
      assert.equal(r.json().result, 'invalid_ticket');
      assert.ok(r.json().code.length < 100, r.json().code.slice(0, 100));
    }
    assert.ok(Number(await sql('SELECT max(length(code)) FROM scan_log')) < 100);
    const dash = await d.sb.request({ path: '/api/dashboard' });
    assert.equal(dash.status, 200);
    assert.ok(dash.body.length < 64 * 1024, `dashboard reply of ${dash.body.length} bytes`);
    // A ticket still passes beside them.
    await d.admit(1);
  });

  it('exports formula-looking fields as text and under a safe file name', async () => {
    const state = await d.backofficeState();
    const all = state.operation.attendees;
    // Tickets nobody has scanned yet, under names a spreadsheet would run.
    const attendees = all.slice(-3);
    const names = ['=HYPERLINK("http://198.18.0.9/","open")', "+cmd|' /C calc'!A0", '@SUM(1+1)'];
    names.forEach((n, i) => (attendees[i].attendee = n));
    await d.bo.control('operation', { attendees: all });
    let r = await d.post('/api/operation/prepare');
    assert.equal(r.status, 200, r.text);
    await d.approvePhone();
    for (const t of attendees) {
      const s = await d.scan(t.ticket_code);
      assert.equal(s.json().result, 'entry_granted', s.text);
    }
    assert.equal((await d.scan('-2+3')).json().result, 'invalid_ticket');

    r = await d.sb.request({ path: '/api/export' });
    assert.equal(r.status, 200);
    const rows = parseCSV(r.text);
    const byCode = new Map(rows.map((row) => [row[1], row]));
    for (let i = 0; i < 3; i++) assert.equal(byCode.get(attendees[i].ticket_code)?.[2], `'${names[i]}`, r.text);
    assert.ok(byCode.has("'-2+3"), r.text);
    for (const row of rows) for (const f of row) assert.doesNotMatch(f, /^[=+\-@\t\r]/, JSON.stringify(row));
  });

  it('an operation id with control characters is refused; other odd characters stay out of the file name', async () => {
    const id = (await d.backofficeState()).operation.id;
    await d.bo.control('operation', { id: `${id}"\r\nSet-Cookie: wm=1` });
    let r = await d.post('/api/operation/prepare');
    assert.notEqual(r.status, 200, r.text);
    assert.match(r.json().error, /operation id contains control characters/);
    r = await d.sb.request({ path: '/api/export' });
    assert.equal(r.headers['set-cookie'], undefined);
    assert.equal(r.headers['content-disposition'], `attachment; filename="${id}_scan_log.csv"`);

    await d.bo.control('operation', { id: `${id}";x=../y` });
    r = await d.post('/api/operation/prepare');
    assert.equal(r.status, 200, r.text);
    r = await d.sb.request({ path: '/api/export' });
    assert.equal(r.headers['content-disposition'], `attachment; filename="${id}__x_.._y_scan_log.csv"`);
  });

  it('an IPv6 /64 is throttled as one peer, whatever address each attempt takes', async () => {
    const statuses = [];
    for (let i = 2; i <= 12; i++) {
      const from = `fd77::${i.toString(16)}`;
      await d.sb.addAddress(`${from}/128`);
      const body = JSON.stringify({ device_id: `v6-${i}`, name: 'Six', gate: d.gates[0] });
      const r = await d.sb.request({ method: 'POST', path: '/api/scanner/register', host: 'fd77::1', port: 8091, tls: true, headers: { 'Content-Type': 'application/json' }, body, localAddress: from });
      statuses.push(r.status);
    }
    assert.deepEqual(statuses, [...Array(10).fill(200), 429]);
  });

  it('pending registrations stop at the cap until the lead decides', async () => {
    const pendingNow = async () => (await d.sb.request({ path: '/api/dashboard' })).json().pending_scanners;
    const room = 256 - (await pendingNow());
    // Ten attempts per address are let through in ten minutes.
    const register = (n, from = `127.0.5.${1 + Math.floor(n / 10)}`) => d.register(`flood-${n}`, { name: `Flood ${n}`, from });
    const refused = [];
    for (let n = 0; n < room; n++) {
      const r = await register(n);
      if (r.status !== 200) refused.push(r.text);
    }
    assert.deepEqual(refused, []);
    assert.equal(await pendingNow(), 256);
    let r = await register(room);
    assert.equal(r.status, 429, r.text);
    assert.match(r.json().error, /Too many scanners are waiting for approval/);
    // A pending phone asking again is no new record, and is answered as before.
    assert.equal((await register(0, '127.0.6.1')).status, 200);
    r = await d.post('/api/scanners/decision', { device_id: 'flood-0', action: 'decline' });
    assert.equal(r.status, 200, r.text);
    assert.equal((await register(room, '127.0.6.2')).status, 200);
    assert.equal(await pendingNow(), 256);
  });
});
