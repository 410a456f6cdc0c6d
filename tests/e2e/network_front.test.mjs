// Black-box tests of the scanner port (8091) of the real binary: one port that
// speaks TLS to the scanner routes and plain HTTP only to send browsers to the
// HTTPS address, its connection time-outs, the LAN addresses announced at
// start-up, the self-signed certificate on disk, and the console running on
// without a scanner port. Each sandbox is a network namespace of its own, so
// the fixed ports and the added LAN addresses touch nothing outside it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';

import { CONSOLE_PORT, LOG_PREFIX, SCANNER_PORT, Sandbox, withSandbox } from './harness.mjs';

const LAN = ['192.168.1.20', '10.0.0.5'];
const PING = 'GET /api/ping HTTP/1.1\r\nHost: gate\r\nConnection: close\r\n\r\n';

// The one PEM block of a file, as {type, der}.
function pemBlock(text) {
  const m = /^-----BEGIN ([A-Z ]+)-----\n([A-Za-z0-9+/=\n]+)-----END \1-----\n$/.exec(text);
  assert.ok(m, `not exactly one PEM block:\n${text}`);
  return { type: m[1], der: Buffer.from(m[2].replace(/\n/g, ''), 'base64') };
}

// "AA:BB:..." over the DER bytes, the form the console shows.
function fingerprint(der) {
  return crypto.createHash('sha256').update(der).digest('hex').toUpperCase().match(/../g).join(':');
}

async function diskFingerprint(sb) {
  const { type, der } = pemBlock(await sb.readFile('cert.pem'));
  assert.equal(type, 'CERTIFICATE');
  return fingerprint(der);
}

async function modeOf(sb, name) {
  return (await fs.stat(sb.path(name))).mode & 0o777;
}

function statusLine(data) {
  return data.toString('latin1').split('\r\n')[0];
}

// The three sandboxes are independent namespaces: run them side by side so the
// ten-second waits of the time-out test cost the suite nothing extra.
describe('network front', { concurrency: true }, () => {
  describe('scanner port', { timeout: 60_000 }, () => {
    let sb;
    let gate;
    before(async () => {
      sb = await Sandbox.create({ addresses: LAN.map((a) => `${a}/24`) });
      gate = await sb.startReady();
      await sb.waitForPort(SCANNER_PORT);
    });
    after(() => sb?.close());

    it('announces each LAN address in sorted order and certifies them all', async () => {
      const scannerLines = gate.lines().filter((l) => l.includes('Scanner URL'));
      assert.deepEqual(
        scannerLines.map((l) => l.replace(new RegExp(`^${LOG_PREFIX}`), '')),
        ['Scanner URL: https://10.0.0.5:8091/scanner', 'Scanner URL: https://192.168.1.20:8091/scanner'],
      );

      const certPem = await sb.readFile('cert.pem');
      const keyPem = await sb.readFile('key.pem');
      assert.equal(pemBlock(certPem).type, 'CERTIFICATE');
      assert.equal(pemBlock(keyPem).type, 'RSA PRIVATE KEY');
      assert.equal(await modeOf(sb, 'cert.pem'), 0o600);
      assert.equal(await modeOf(sb, 'key.pem'), 0o600);
      const cert = new crypto.X509Certificate(certPem);
      assert.ok(cert.checkPrivateKey(crypto.createPrivateKey(keyPem)), 'key.pem belongs to cert.pem');
      const names = cert.subjectAltName.split(', ');
      for (const want of ['DNS:localhost', 'IP Address:127.0.0.1', ...LAN.map((a) => `IP Address:${a}`)]) {
        assert.ok(names.includes(want), `${want} missing from ${cert.subjectAltName}`);
      }
    });

    it('completes TLS 1.2 and 1.3 handshakes with the certificate on disk and refuses TLS 1.1', async () => {
      const want = await diskFingerprint(sb);
      const cases = [
        { name: 'TLS 1.2 on loopback', minVersion: 'TLSv1.2', maxVersion: 'TLSv1.2', protocol: 'TLSv1.2' },
        { name: 'TLS 1.3 on loopback', minVersion: 'TLSv1.3', maxVersion: 'TLSv1.3', protocol: 'TLSv1.3' },
        // Phones come in on the LAN addresses, not on loopback.
        { name: 'TLS 1.3 on a LAN address', host: '192.168.1.20', minVersion: 'TLSv1.3', protocol: 'TLSv1.3' },
      ];
      for (const c of cases) {
        const r = await sb.raw({ host: c.host, port: SCANNER_PORT, tls: true, minVersion: c.minVersion, maxVersion: c.maxVersion, data: PING });
        assert.equal(r.secured, true, `${c.name}: ${r.error}`);
        assert.equal(r.protocol, c.protocol, c.name);
        assert.equal(r.alpnProtocol, false, `${c.name}: no application protocol is offered`);
        assert.equal(fingerprint(Buffer.from(r.peerCertificate.raw, 'base64')), want, c.name);
        assert.equal(statusLine(r.data), 'HTTP/1.1 200 OK', c.name);
        assert.ok(r.data.toString().endsWith('\r\n\r\n{"ok":true}\n'), c.name);
      }

      // The client would go as low as TLS 1.0 with any cipher; the refusal is the server's.
      const old = await sb.raw({ port: SCANNER_PORT, tls: true, minVersion: 'TLSv1', maxVersion: 'TLSv1.1', ciphers: 'DEFAULT@SECLEVEL=0', data: PING });
      assert.equal(old.secured, false);
      assert.match(old.error, /protocol version/);
      assert.equal(old.data.length, 0);
      await gate.waitForLine(new RegExp(`^${LOG_PREFIX}http: TLS handshake error from 127\\.0\\.0\\.1: .*protocol`), { timeoutMs: 3000 });
    });

    it('answers plain HTTP only with a redirect to HTTPS, several requests on one connection', async () => {
      const redirect = (target) => ({
        status: 302,
        headers: { location: target, 'cache-control': 'no-store', 'content-type': 'text/plain; charset=utf-8' },
        text: `Redirecting to ${target}\n`,
      });
      const refusal = {
        status: 400,
        headers: { 'content-type': 'text/plain; charset=utf-8', 'x-content-type-options': 'nosniff', location: undefined },
        text: 'HTTPS required for scanner endpoints.\n',
      };
      const cases = [
        { name: 'GET with a LAN host', req: { path: '/scanner?x=1', headers: { Host: '192.168.1.20:8091' } }, want: redirect('https://192.168.1.20:8091/scanner?x=1') },
        { name: 'HEAD', req: { method: 'HEAD', path: '/scanner?x=1', headers: { Host: '192.168.1.20:8091' } }, want: { ...redirect('https://192.168.1.20:8091/scanner?x=1'), text: '' } },
        { name: 'POST to the scan API', req: { method: 'POST', path: '/api/scan', headers: { Host: '192.168.1.20:8091', 'Content-Type': 'application/json' }, body: '{}' }, want: refusal },
        { name: 'GET with an escaped path', req: { path: '/a%20b/?q=%2F', headers: { Host: 'gate.local:8091' } }, want: redirect('https://gate.local:8091/a%20b/?q=%2F') },
        { name: 'PUT', req: { method: 'PUT', path: '/scanner', headers: { Host: '192.168.1.20:8091' }, body: 'x' }, want: refusal },
      ];
      const answers = await sb.requestSeries(
        cases.map((c) => c.req),
        { host: '10.0.0.5', port: SCANNER_PORT },
      );
      answers.forEach((res, i) => {
        const { name, want } = cases[i];
        assert.equal(res.status, want.status, name);
        for (const [k, v] of Object.entries(want.headers)) assert.equal(res.headers[k], v, `${name}: ${k}`);
        assert.equal(res.text, want.text, name);
        assert.equal(res.localPort, answers[0].localPort, `${name}: served on the first connection`);
        assert.equal(res.reusedSocket, i > 0, name);
      });

      // Hosts an ordinary client library would not send, and the port's IPv6 side.
      const rawCases = [
        { name: 'blank Host', head: 'Host:  \t ', status: 'HTTP/1.1 400 Bad Request', body: 'HTTPS required for scanner endpoints.\n' },
        { name: 'padded Host', head: 'Host:   192.168.1.20:8091   ', status: 'HTTP/1.1 302 Found', body: 'Redirecting to https://192.168.1.20:8091/scanner\n' },
        { name: 'IPv6', host: '::1', head: 'Host: [::1]:8091', status: 'HTTP/1.1 302 Found', body: 'Redirecting to https://[::1]:8091/scanner\n' },
      ];
      for (const c of rawCases) {
        const r = await sb.raw({ host: c.host, port: SCANNER_PORT, data: `GET /scanner HTTP/1.1\r\n${c.head}\r\nConnection: close\r\n\r\n` });
        assert.equal(statusLine(r.data), c.status, c.name);
        assert.ok(r.data.toString().endsWith(`\r\n\r\n${c.body}`), `${c.name}: ${r.data}`);
      }
    });

    it('serves the scanner routes over one kept-alive TLS connection', async () => {
      const cases = [
        { path: '/api/ping', status: 200, body: '{"ok":true}\n' },
        { path: '/api/ping', status: 200, body: '{"ok":true}\n' },
        { path: '/scanner', status: 200, type: 'text/html; charset=utf-8' },
        { path: '/', status: 302, location: '/scanner' },
        { path: '/no/such/page', status: 302, location: '/scanner' },
        { path: '/scanner/', status: 302, location: '/scanner' },
        { path: '/scanner', method: 'HEAD', status: 200, type: 'text/html; charset=utf-8', body: '' },
      ];
      const answers = await sb.requestSeries(
        cases.map((c) => ({ method: c.method, path: c.path, headers: { Host: '192.168.1.20:8091' } })),
        { host: '192.168.1.20', port: SCANNER_PORT, tls: true },
      );
      answers.forEach((res, i) => {
        const c = cases[i];
        const name = `${c.method ?? 'GET'} ${c.path} (#${i + 1})`;
        assert.equal(res.status, c.status, name);
        if (c.body !== undefined) assert.equal(res.text, c.body, name);
        if (c.type) assert.equal(res.headers['content-type'], c.type, name);
        if (c.location) assert.equal(res.headers.location, c.location, name);
        assert.equal(res.localPort, answers[0].localPort, `${name}: served on the first connection`);
        assert.equal(res.reusedSocket, i > 0, name);
      });
      assert.match(answers[2].text, /^<!doctype html>/i);
    });

    it('closes a silent connection after 10 s without a byte and serves a late one', async () => {
      // Both run side by side; the late one sends its first byte at 8 s and the rest
      // after 10 s, so a deadline left over from the first-byte wait would cut it off.
      const [silent, late] = await Promise.all([
        sb.raw({ port: SCANNER_PORT, idleMs: 20_000, timeoutMs: 20_000 }),
        sb.raw({
          port: SCANNER_PORT,
          writes: [
            { atMs: 8000, data: 'G' },
            { atMs: 11_000, data: 'ET /scanner?late=1 HTTP/1.1\r\nHost: 192.168.1.20:8091\r\nConnection: close\r\n\r\n' },
          ],
          idleMs: 3000,
          timeoutMs: 20_000,
        }),
      ]);
      assert.equal(silent.closed, true, 'the silent connection is closed by the server');
      assert.equal(silent.data.length, 0, `nothing is written to a silent connection: ${silent.data}`);
      assert.ok(silent.elapsedMs >= 9000 && silent.elapsedMs <= 13_000, `closed after ${silent.elapsedMs} ms`);

      assert.equal(statusLine(late.data), 'HTTP/1.1 302 Found', `late connection: ${late.data} ${late.error ?? ''}`);
      assert.ok(late.data.toString().endsWith('\r\n\r\nRedirecting to https://192.168.1.20:8091/scanner?late=1\n'));
    });
  });

  describe('certificate files across starts', { timeout: 60_000 }, () => {
    it('keeps a loadable pair untouched and replaces it when key.pem is gone', () =>
      withSandbox({}, async (sb) => {
        const servedFingerprint = async () => {
          const r = await sb.raw({ port: SCANNER_PORT, tls: true, data: PING });
          assert.equal(r.secured, true, r.error);
          return fingerprint(Buffer.from(r.peerCertificate.raw, 'base64'));
        };
        const snapshot = async () => ({
          cert: await sb.readFile('cert.pem'),
          key: await sb.readFile('key.pem'),
          certInode: (await fs.stat(sb.path('cert.pem'))).ino,
          keyInode: (await fs.stat(sb.path('key.pem'))).ino,
        });

        let gate = await sb.startReady();
        await sb.waitForPort(SCANNER_PORT);
        const first = await snapshot();
        assert.equal(await servedFingerprint(), await diskFingerprint(sb));
        await gate.kill();

        // Files are written by rename, so an untouched pair also keeps its inodes.
        gate = await sb.startReady();
        await sb.waitForPort(SCANNER_PORT);
        assert.deepEqual(await snapshot(), first, 'a second start rewrites nothing');
        assert.equal(await servedFingerprint(), await diskFingerprint(sb));
        await gate.kill();

        await fs.rm(sb.path('key.pem'));
        gate = await sb.startReady();
        await sb.waitForPort(SCANNER_PORT);
        const second = await snapshot();
        assert.notEqual(second.cert, first.cert, 'a new certificate');
        assert.notEqual(second.key, first.key, 'a new key');
        assert.equal(await modeOf(sb, 'cert.pem'), 0o600);
        assert.equal(await modeOf(sb, 'key.pem'), 0o600);
        assert.ok(new crypto.X509Certificate(second.cert).checkPrivateKey(crypto.createPrivateKey(second.key)));
        const fresh = await diskFingerprint(sb);
        assert.notEqual(fresh, fingerprint(pemBlock(first.cert).der));
        assert.equal(await servedFingerprint(), fresh, 'the new pair is the one served');
        await gate.kill();
      }));
  });

  describe('scanner port taken', { timeout: 30_000 }, () => {
    it('logs why the scanner listener stopped and keeps the console running', () =>
      withSandbox({}, async (sb) => {
        await sb.listen(SCANNER_PORT);
        const gate = await sb.startReady();
        await gate.waitForLine(new RegExp(`^${LOG_PREFIX}scanner listener stopped: .+`), { timeoutMs: 5000 });
        const log = await sb.readFile('wickmere.log');
        assert.match(log, /scanner listener stopped: /, 'the line reaches the log file');
        const ping = await sb.request({ port: CONSOLE_PORT, path: '/api/ping' });
        assert.equal(ping.status, 200);
        assert.equal(ping.text, '{"ok":true}\n');
        assert.equal(gate.exitStatus, null);
      }));
  });
});
