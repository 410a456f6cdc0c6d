// Faults a venue's network and a back office really produce, with the real
// binary: a connection that dies after the back office read a sync (the
// answer is lost, the request must not go out again), and a bundle that
// cannot be applied (the running operation must stay exactly as it was).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Door } from './door.mjs';

const PROXY_PORT = 9191;
const proxyScript = path.join(path.dirname(fileURLToPath(import.meta.url)), 'cutting_proxy.mjs');

describe('back-office faults', { timeout: 120_000 }, () => {
  it('sends each heartbeat counter once when a connection dies after the sync was read, and is not locked', async () => {
    let proxy;
    const d = await Door.open({
      seed: 'cut-e2e',
      via: async (sb, bo) => {
        proxy = await sb.spawnProcess(process.execPath, [proxyScript, String(PROXY_PORT), String(bo.port)]);
        await proxy.waitForLine(/^cutting proxy on/);
        return `http://127.0.0.1:${PROXY_PORT}`;
      },
    });
    try {
      const [code] = await d.admit(1);
      // One refused sync keeps the loop busy (a pass every 3 s), so the next
      // sync goes out on the kept-alive connection of the pass before: that
      // is the one cut after the back office took it.
      await d.bo.control('fail', { count: 1, status: 503, paths: ['/api/client/sync'] });
      const armed = await d.sb.request({ method: 'POST', port: PROXY_PORT, path: '/__proxy/cut', headers: { 'Content-Type': 'application/json' }, body: { count: 1 } });
      assert.equal(armed.status, 200, armed.text);
      await d.post('/api/sync/retry-now');
      await d.until('the scan at the back office', async () => (await d.acceptedCodes()).includes(code), 20_000);

      const syncs = proxy.lines('stdout').filter((l) => l.startsWith('sync '));
      assert.ok(syncs.some((l) => / cut reused$/.test(l)), `a sync was cut:\n${syncs.join('\n')}`);
      const counters = syncs.map((l) => l.split(' ')[1]);
      assert.equal(new Set(counters).size, counters.length, `every heartbeat_counter once:\n${syncs.join('\n')}`);
      const s = await d.status();
      assert.notEqual(s.operation.operation_state, 'locked', JSON.stringify(s.operation));
      assert.deepEqual(await d.acceptedCodes(), await d.ledgerCodes());
    } finally {
      await d.close();
    }
  });
});
