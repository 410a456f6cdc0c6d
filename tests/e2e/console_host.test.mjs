// The console answers only to its own address: a page on another site that
// rebinds its name to 127.0.0.1 gets 403 on every console route, while the
// scanner port, which phones reach by the laptop's LAN address, answers any Host.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { CONSOLE_PORT, SCANNER_PORT, Sandbox } from './harness.mjs';

const CONSOLE_ROUTES = [
  '/', '/setup', '/dashboard', '/web/jsQR.js', '/api/dashboard', '/api/lookup?q=a', '/api/status', '/api/ping',
  '/api/runtime', '/api/export', '/api/account/support-export', '/api/scanners', '/api/operation/end',
  '/api/admin/block', '/api/quit', '/api/sync/retry-now', '/no/such/path',
];

describe('console host guard', () => {
  let sb;
  before(async () => {
    sb = await Sandbox.create();
    await sb.startReady();
    await sb.waitForPort(SCANNER_PORT);
  });
  after(() => sb?.close());

  it('refuses a foreign Host on every console route and takes its own in any letter case', async () => {
    for (const path of CONSOLE_ROUTES) {
      for (const method of ['GET', 'POST']) {
        const r = await sb.request({ method, path, headers: { Host: 'rebound.example:8080', Origin: 'http://rebound.example:8080' } });
        assert.equal(r.status, 403, `${method} ${path}`);
        assert.equal(r.text, '{"error":"forbidden host","ok":false}\n', `${method} ${path}`);
      }
    }
    const own = await sb.request({ path: '/api/status', headers: { Host: 'LocalHost:8080' } });
    assert.equal(own.status, 200, own.text);
    assert.equal(own.json().last_browser_ping, '0001-01-01T00:00:00Z', 'no ping yet');
    const exp = await sb.request({ path: '/api/export' });
    assert.equal(exp.status, 200);
    assert.equal(exp.headers['content-disposition'], 'attachment; filename="wickmere_scan_log.csv"');
    assert.equal(exp.text, 'time,code,attendee,gate,device,result,counted_usage\n');
  });

  it('answers any Host on the scanner port', async () => {
    const r = await sb.request({ port: SCANNER_PORT, tls: true, path: '/api/runtime', headers: { Host: '10.1.2.3:8091' } });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json().ok, true);
  });
});
