// Black-box tests of the process core: what a start leaves on disk (application
// state, quit token, runtime log and its rotation), the console's page routes
// and guards, and taking over from a running copy. Every case runs the real
// binary from a temporary appDir inside a network namespace of its own.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { LOG_PREFIX, PEER_ADDRESS, READY_LINE, Sandbox, logLineRe, repoRoot, withSandbox } from './harness.mjs';

const DEFAULT_BASE_URL = 'https://backoffice.wickmere.example';
const ZERO_TIME = '0001-01-01T00:00:00Z';
const HOST_NAME = os.hostname() || 'Wickmere laptop';
const RFC3339 = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$/;
const ROTATED_NAME = /^wickmere\.(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})\.log$/;
const REDACTED = '<secret line redacted by log rotation>';

async function modeOf(sb, name) {
  return (await fs.stat(sb.path(name))).mode & 0o777;
}

function assertRecent(date, what) {
  const skew = Math.abs(Date.now() - date.getTime());
  assert.ok(skew < 120_000, `${what} is ${date.toISOString()}, not about now`);
}

// Starts a copy, waits until its console listens (by then the state files and
// the ready line are written) and kills it.
async function startOnce(sb) {
  const gate = await sb.startReady();
  await gate.kill();
  return gate;
}

async function rotatedLogs(sb) {
  return (await sb.listDir()).filter((n) => n !== 'wickmere.log' && n.startsWith('wickmere.') && n.endsWith('.log'));
}

describe('application state across starts', { timeout: 30_000 }, () => {
  let sb;
  let first;
  before(async () => {
    sb = await Sandbox.create();
  });
  after(() => sb?.close());

  it('a first start writes app_state.json, .quit_token and the ready line', async () => {
    const gate = await sb.startReady();

    const ready = logLineRe(READY_LINE);
    assert.ok(gate.lines().some((l) => ready.test(l)), `no ready line on standard error:\n${gate.text()}`);
    assert.ok(!gate.lines().some((l) => l.includes('Scanner URL')), 'a namespace with only loopback has no scanner address');
    const log = await sb.readFile('wickmere.log');
    assert.ok(log.split('\n').some((l) => ready.test(l)), `no ready line in wickmere.log:\n${log}`);
    assert.equal(await modeOf(sb, 'wickmere.log'), 0o600);

    const text = await sb.readFile('app_state.json');
    assert.equal(await modeOf(sb, 'app_state.json'), 0o600);
    assert.ok(text.startsWith('{\n  "instance_id": ') && !text.endsWith('\n'), 'two-space indent, no trailing newline');
    first = JSON.parse(text);
    // Hidden members (secrets, device token, integrity bookkeeping) never reach this file.
    assert.deepEqual(Object.keys(first), ['instance_id', 'instance_name', 'cloud_base_url', 'created_at', 'last_opened_at', 'account', 'sync', 'operation']);
    assert.match(first.instance_id, /^instance_[0-9a-f]{16}$/);
    assert.equal(first.instance_name, HOST_NAME);
    assert.equal(first.cloud_base_url, DEFAULT_BASE_URL);
    assert.match(first.created_at, RFC3339);
    assert.equal(first.last_opened_at, first.created_at);
    assertRecent(new Date(first.created_at), 'created_at');
    assert.equal(first.account.activated, false);
    assert.equal(first.account.last_synced_at, ZERO_TIME);
    assert.equal(first.operation.ended_at, ZERO_TIME);

    const token = await sb.readFile('.quit_token');
    assert.match(token, /^[0-9a-f]{64}$/, 'exactly the token, no line end');
    assert.equal(await modeOf(sb, '.quit_token'), 0o600);
    await gate.kill();
  });

  it('a second start keeps the identity, moves last_opened_at and keeps the first run log', async () => {
    assert.ok(first, 'needs the first start');
    // Members of another version load and are dropped at the next save.
    await sb.writeFile('app_state.json', JSON.stringify({ ...first, from_a_later_version: { x: 1 } }, null, 2));
    const firstLog = await sb.readFile('wickmere.log');

    await startOnce(sb);

    const second = await sb.readJSON('app_state.json');
    assert.equal(second.instance_id, first.instance_id);
    assert.equal(second.created_at, first.created_at);
    assert.notEqual(second.last_opened_at, first.last_opened_at);
    assert.ok(new Date(second.last_opened_at) >= new Date(first.last_opened_at));
    assert.equal('from_a_later_version' in second, false);

    const rotated = await rotatedLogs(sb);
    assert.equal(rotated.length, 1, `one rotated log expected, found ${rotated}`);
    assert.match(rotated[0], ROTATED_NAME);
    assert.equal(await sb.readFile(rotated[0]), firstLog);
  });
});

describe('config.json overrides', { timeout: 60_000 }, () => {
  const cases = [
    {
      name: 'a blank-padded instance_name is trimmed',
      config: { instance_name: '  Gate North \t' },
      want: { instance_name: 'Gate North', cloud_base_url: DEFAULT_BASE_URL },
    },
    {
      name: 'a cloud_base_url of blanks gives way to the trimmed api_base_url',
      config: { cloud_base_url: '   ', api_base_url: '  https://api.example.test/v1  ' },
      want: { instance_name: HOST_NAME, cloud_base_url: 'https://api.example.test/v1' },
    },
    {
      name: 'cloud_base_url wins over api_base_url and is trimmed',
      config: { cloud_base_url: ' https://bo.example.test ', api_base_url: 'https://api.example.test' },
      want: { instance_name: HOST_NAME, cloud_base_url: 'https://bo.example.test' },
    },
    {
      name: 'api_base_url alone leaves the base URL as it was',
      config: { api_base_url: 'https://api.example.test' },
      want: { instance_name: HOST_NAME, cloud_base_url: DEFAULT_BASE_URL },
    },
    {
      name: 'a file that is not JSON changes nothing',
      config: '{"instance_name": "Partial", "cloud_base_url": "https://partial.example.test"',
      want: { instance_name: HOST_NAME, cloud_base_url: DEFAULT_BASE_URL },
    },
    {
      name: 'a member of the wrong type makes the whole file count as invalid',
      config: '{"instance_name": "Typed", "cloud_base_url": 7}',
      want: { instance_name: HOST_NAME, cloud_base_url: DEFAULT_BASE_URL },
    },
  ];
  for (const c of cases) {
    it(c.name, () =>
      withSandbox({ files: { 'config.json': typeof c.config === 'string' ? c.config : JSON.stringify(c.config) } }, async (sb) => {
        await startOnce(sb);
        const state = await sb.readJSON('app_state.json');
        assert.deepEqual({ instance_name: state.instance_name, cloud_base_url: state.cloud_base_url }, c.want);
      }),
    );
  }

  it('overrides stay in force after config.json is removed', () =>
    withSandbox({ files: { 'config.json': JSON.stringify({ instance_name: 'Gate South', cloud_base_url: 'https://bo.example.test' }) } }, async (sb) => {
      await startOnce(sb);
      await fs.rm(sb.path('config.json'));
      await startOnce(sb);
      const state = await sb.readJSON('app_state.json');
      assert.equal(state.instance_name, 'Gate South');
      assert.equal(state.cloud_base_url, 'https://bo.example.test');
    }),
  );
});

describe('fatal start-up', { timeout: 30_000 }, () => {
  it('an app_state.json that is not JSON stops the start with status 1 and leaves the file alone', () => {
    const damaged = '{"instance_id": "instance_0123456789abcdef", ';
    return withSandbox({ files: { 'app_state.json': damaged } }, async (sb) => {
      const gate = await sb.start();
      const status = await gate.waitForExit();
      assert.deepEqual(status, { code: 1, signal: null });
      const fatal = new RegExp(`^${LOG_PREFIX}load app state: decode app_state\\.json: .+`);
      assert.ok(gate.lines().some((l) => fatal.test(l)), `no fatal line on standard error:\n${gate.text()}`);
      assert.ok((await sb.readFile('wickmere.log')).split('\n').some((l) => fatal.test(l)), 'the fatal line reaches the log file');
      assert.ok(!gate.text().includes('ready'), 'no ready line after a fatal error');
      assert.equal(await sb.readFile('app_state.json'), damaged);
    });
  });
});

describe('console routes and guards', { timeout: 30_000 }, () => {
  let sb;
  let gate;
  before(async () => {
    sb = await Sandbox.create({ addresses: [`${PEER_ADDRESS}/32`] });
    gate = await sb.startReady();
  });
  after(() => sb?.close());

  it('sends page paths and every unlisted path to /setup in setup mode', async () => {
    const cases = [
      ['GET', '/'],
      ['GET', '/dashboard'],
      ['GET', '/setup/'],
      ['GET', '/no/such/page'],
      ['GET', '/api/quit/'],
      ['POST', '/web/jsQR.js/'],
    ];
    for (const [method, p] of cases) {
      const res = await sb.request({ method, path: p });
      assert.equal(res.status, 302, `${method} ${p}`);
      assert.equal(res.headers.location, '/setup', `${method} ${p}`);
    }
  });

  it('serves the setup page with no cache header', async () => {
    const res = await sb.request({ path: '/setup' });
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(res.headers['cache-control'], undefined);
  });

  it('serves the two browser scripts byte for byte, cacheable for a day', async () => {
    const scripts = [
      ['/web/jsQR.js', 'node_modules/jsqr/dist/jsQR.js'],
      ['/web/qrcode-gen.js', 'node_modules/qrcode-generator/qrcode.js'],
    ];
    for (const [p, file] of scripts) {
      const res = await sb.request({ path: p });
      assert.equal(res.status, 200, p);
      assert.equal(res.headers['content-type'], 'application/javascript; charset=utf-8', p);
      assert.equal(res.headers['cache-control'], 'public, max-age=86400', p);
      assert.ok(res.body.equals(await fs.readFile(path.join(repoRoot, file))), `${p} differs from ${file}`);
    }
  });

  it('refuses /api/quit requests that are not a local POST', async () => {
    const token = await sb.readFile('.quit_token');
    const wrongToken = token.slice(0, -1) + (token.endsWith('0') ? '1' : '0');
    // The peer address must reach the console at all, or "local access only" below proves nothing.
    const ping = await sb.request({ path: '/api/ping', localAddress: PEER_ADDRESS });
    assert.equal(ping.status, 200);

    const cases = [
      { name: 'GET', method: 'GET', status: 405, error: 'POST required' },
      { name: 'POST without Origin', status: 403, error: 'missing origin' },
      { name: 'POST with a blank Origin', headers: { Origin: '  ' }, status: 403, error: 'missing origin' },
      { name: 'POST from another site', headers: { Origin: 'http://evil.example' }, status: 403, error: 'invalid origin' },
      { name: 'POST with Origin null', headers: { Origin: 'null' }, status: 403, error: 'invalid origin' },
      // Another web server or page on this machine is another site.
      { name: 'POST from a page on localhost:3000', headers: { Origin: 'http://localhost:3000' }, status: 403, error: 'invalid origin' },
      { name: 'POST from a page on 127.0.0.1:9999', headers: { Origin: 'http://127.0.0.1:9999' }, status: 403, error: 'invalid origin' },
      { name: 'POST with a token one character off', headers: { 'X-WM-Quit-Auth': wrongToken }, status: 403, error: 'missing origin' },
      {
        name: 'POST with the token from a non-loopback peer',
        headers: { 'X-WM-Quit-Auth': token, Origin: 'http://127.0.0.1:8080' },
        from: PEER_ADDRESS,
        status: 403,
        error: 'local access only',
      },
      { name: 'GET from a non-loopback peer', method: 'GET', from: PEER_ADDRESS, status: 403, error: 'local access only' },
    ];
    for (const c of cases) {
      const res = await sb.request({ method: c.method ?? 'POST', path: '/api/quit', headers: c.headers, localAddress: c.from });
      assert.equal(res.status, c.status, c.name);
      assert.equal(res.headers['content-type'], 'application/json', c.name);
      assert.equal(res.text, JSON.stringify({ error: c.error, ok: false }) + '\n', c.name);
    }
    assert.equal(gate.exitStatus, null, 'a refused request must not end the process');
  });

  it('ends with status 0 on a POST carrying the quit token, whatever its Origin', async () => {
    const token = await sb.readFile('.quit_token');
    const res = await sb.request({ method: 'POST', path: '/api/quit', headers: { 'X-WM-Quit-Auth': token, Origin: 'http://evil.example' } });
    assert.equal(res.status, 200);
    assert.equal(res.text, '{"ok":true}\n');
    assert.deepEqual(await gate.waitForExit(3000), { code: 0, signal: null });
  });
});

describe('runtime log rotation', { timeout: 30_000 }, () => {
  function assertRotatedNow(name) {
    const m = ROTATED_NAME.exec(name);
    assert.ok(m, `${name} is not a rotated log name`);
    const [, y, mo, d, h, mi, s] = m.map(Number);
    assertRecent(new Date(y, mo - 1, d, h, mi, s), `time stamp of ${name}`);
  }

  it('keeps the previous log under a time-stamped name with secret lines blanked', () => {
    const lines = [
      '2026/01/02 03:04:05 Wickmere 5.1 ready: http://127.0.0.1:8080',
      '2026/01/02 03:04:06 http: TLS handshake error from 192.168.1.20:50000: EOF\r',
      '2026/01/02 03:04:07 request dump: aUtHoRiZaTiOn: Bearer x',
      '2026/01/02 03:04:08 line after the secret',
      '',
    ];
    const want = lines.map((l) => (l.includes('Bearer') ? REDACTED : l)).join('\n');
    return withSandbox({ files: { 'wickmere.log': lines.join('\n') } }, async (sb) => {
      await startOnce(sb);
      const rotated = await rotatedLogs(sb);
      assert.equal(rotated.length, 1, `rotated logs: ${rotated}`);
      assertRotatedNow(rotated[0]);
      assert.equal(await sb.readFile(rotated[0]), want);
      const current = await sb.readFile('wickmere.log');
      assert.ok(!current.includes('line after the secret'), 'the new log starts fresh');
      assert.match(current, new RegExp(`^${LOG_PREFIX}${READY_LINE.replace(/\./g, '\\.')}\n`));
    });
  });

  it('keeps only the five newest rotated logs, chosen by modification time', () => {
    const hour = 3600_000;
    const now = Date.now();
    // Names run against the age so that ordering by name would pick the wrong ones.
    const old = [
      ['wickmere.20200101_000000.log', 1],
      ['wickmere.20200102_000000.log', 2],
      ['wickmere.20200103_000000.log', 3],
      ['wickmere.made-by-hand.log', 4],
      ['wickmere.20200105_000000.log', 5],
      ['wickmere.20200106_000000.log', 6],
      ['wickmere.20200107_000000.log', 7],
    ];
    const unrelated = ['wickmere-notes.log', 'wickmere.log.bak', 'gate.20200101_000000.log'];
    return withSandbox({ files: { 'wickmere.log': 'previous run\n' } }, async (sb) => {
      for (const [name, ageHours] of old) await sb.writeFile(name, `${name}\n`, { mtime: new Date(now - ageHours * hour) });
      for (const name of unrelated) await sb.writeFile(name, 'not a rotated log\n', { mtime: new Date(now - 100 * hour) });
      await startOnce(sb);
      const present = await sb.listDir();
      const rotated = await rotatedLogs(sb);
      const fresh = rotated.filter((n) => !old.some(([o]) => o === n));
      assert.equal(fresh.length, 1, `new rotated logs: ${fresh}`);
      assertRotatedNow(fresh[0]);
      assert.deepEqual(rotated.sort(), [...fresh, ...old.slice(0, 4).map(([n]) => n)].sort());
      for (const name of unrelated) assert.ok(present.includes(name), `${name} must not be pruned`);
    });
  });

  it('leaves an empty log in place and starts writing into it', () =>
    withSandbox({ files: { 'wickmere.log': '' } }, async (sb) => {
      await startOnce(sb);
      assert.deepEqual(await rotatedLogs(sb), []);
      assert.ok((await sb.readFile('wickmere.log')).includes(READY_LINE));
    }));
});

describe('single instance', { timeout: 30_000 }, () => {
  it('a second copy in the same directory makes the first quit and takes over the console', () =>
    withSandbox({}, async (sb) => {
      const firstGate = await sb.startReady();
      const firstToken = await sb.readFile('.quit_token');

      const secondGate = await sb.start();
      assert.deepEqual(await firstGate.waitForExit(5000), { code: 0, signal: null });
      // The newcomer waits two seconds for the old copy to let go of the port.
      await secondGate.ready(10_000);
      assert.equal(secondGate.exitStatus, null);
      const res = await sb.request({ path: '/' });
      assert.equal(res.status, 302);

      const secondToken = await sb.readFile('.quit_token');
      assert.match(secondToken, /^[0-9a-f]{64}$/);
      assert.notEqual(secondToken, firstToken);
      // The file holds the running copy's token: it is accepted.
      const quit = await sb.request({ method: 'POST', path: '/api/quit', headers: { 'X-WM-Quit-Auth': secondToken } });
      assert.equal(quit.status, 200);
      assert.deepEqual(await secondGate.waitForExit(3000), { code: 0, signal: null });
    }));
});
