// A page on another site that lays the dashboard in a frame under the lead's
// pointer: the frame must stay empty, and a click where the dashboard's
// "Accept" would be must approve nobody.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

import { CONSOLE_PORT, eventually } from './harness.mjs';
import { Door } from './door.mjs';

const CONSOLE = `http://127.0.0.1:${CONSOLE_PORT}`;
const ATTACKER_HOST = '127.0.0.77';
const ATTACKER_PORT = 8000;
const ATTACKER = `http://${ATTACKER_HOST}:${ATTACKER_PORT}`;
const VIEWPORT = { width: 1280, height: 900 };

let d;
let browser;
let context;

before(async () => {
  d = await Door.open({ attendees: 12, seed: 'framing' });
  browser = await d.sb.launchChromium(chromium);
  context = await browser.newContext({ viewport: VIEWPORT });
  // The other site: another origin on this machine, served from inside the namespace.
  const page = `<!doctype html><title>Win a prize</title><style>body{margin:0}iframe{border:0;position:absolute;top:0;left:0;width:${VIEWPORT.width}px;height:4000px;opacity:0.01}</style>` +
    `<p>Click to win</p><iframe title="dashboard" src="${CONSOLE}/dashboard"></iframe>`;
  const server = `require('http').createServer((q, r) => { r.setHeader('Content-Type', 'text/html'); r.end(${JSON.stringify(page)}); })` +
    `.listen(${ATTACKER_PORT}, '${ATTACKER_HOST}', () => console.log('listening'));`;
  const proc = await d.sb.spawnProcess(process.execPath, ['-e', server]);
  await proc.waitForLine(/^listening/, { stream: 'stdout', timeoutMs: 5000 });
});

after(async () => {
  await context?.close().catch(() => {});
  await browser?.close().catch(() => {});
  await d?.close();
});

async function scannerStatus(id) {
  const r = await d.sb.request({ path: '/api/scanners' });
  return r.json().find((s) => s.device_id === id)?.status;
}

describe('the console in another site\'s frame', { timeout: 60_000 }, () => {
  it('shows nothing, and a click in the frame approves no phone', async () => {
    assert.equal((await d.register('phone-attacker', { name: 'Attacker' })).status, 200);

    // Where the pending phone's Accept sits on the dashboard, opened as itself.
    const own = await context.newPage();
    await own.goto(`${CONSOLE}/dashboard`);
    const card = own.getByRole('region', { name: 'Scanner devices' }).getByRole('listitem', { name: 'Attacker', exact: true });
    const accept = card.getByRole('button', { name: 'Accept', exact: true });
    await eventually(async () => assert.equal(await accept.isVisible(), true), 5000);
    await accept.scrollIntoViewIfNeeded();
    const box = await accept.boundingBox();
    const scrollY = await own.evaluate(() => window.scrollY);
    await own.close();

    const page = await context.newPage();
    const answers = [];
    page.on('response', (r) => {
      if (r.url().startsWith(CONSOLE)) answers.push(r);
    });
    await page.goto(`${ATTACKER}/`);
    await eventually(() => assert.ok(answers.some((r) => r.url() === `${CONSOLE}/dashboard`)), 5000);
    const framed = answers.find((r) => r.url() === `${CONSOLE}/dashboard`);
    assert.equal(framed.headers()['x-frame-options'], 'DENY');
    assert.match(framed.headers()['content-security-policy'], /frame-ancestors 'none'/);

    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame, 'the frame element is there');
    // A refused frame holds an error page of the browser's, never the console's document.
    assert.ok(!frame.url().startsWith(CONSOLE), frame.url());
    assert.equal(await page.frameLocator('iframe').getByRole('button', { name: 'Accept' }).count(), 0);

    // Time for a framed dashboard to draw its first poll, had it loaded.
    await new Promise((r) => setTimeout(r, 3000));
    // The other site scrolls itself, and its frame with it, to where Accept would be.
    await page.evaluate((y) => window.scrollTo(0, y), scrollY);
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await scannerStatus('phone-attacker'), 'pending');
    // No console request but the refused page itself came from the frame.
    assert.deepEqual(answers.map((r) => new URL(r.url()).pathname).filter((p) => p.startsWith('/api/')), []);
  });
});
