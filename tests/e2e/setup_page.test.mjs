// The setup page in a real headless Chromium, against the real gate and the
// stand-in back office. All three run inside one network namespace: the
// browser is started there through the sandbox's launcher, so the page's
// origin is the console's own http://127.0.0.1:8080 and its POSTs pass the
// local-POST guard as they do on the laptop. One browser and one stand-in
// serve every test; each test gets a gate started from an empty directory and
// a browser context of its own (its own local storage).
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import { chromium } from 'playwright-core';

import { CONSOLE_PORT, Sandbox } from './harness.mjs';

const CONSOLE = `http://127.0.0.1:${CONSOLE_PORT}`;
const WRONG_KEY_TEXT = 'Operation Key not recognised. Check the key and try again.';
const TEST_TIMEOUT = 60_000;

let sb;
let backoffice;
let browser;
let gate;
let context;

before(async () => {
  sb = await Sandbox.create();
  backoffice = await sb.startBackoffice();
  browser = await sb.launchChromium(chromium);
});

after(async () => {
  await context?.close().catch(() => {});
  await browser?.close().catch(() => {});
  await sb?.close();
});

// A first start: nothing in the gate's directory but the binary and a
// config.json pointing at the stand-in, which forgets its failure rules.
beforeEach(async () => {
  await context?.close().catch(() => {});
  if (gate) await gate.kill();
  for (const name of await sb.listDir()) {
    if (name !== 'wickmere-gate') await fsp.rm(sb.path(name), { recursive: true, force: true });
  }
  await sb.writeFile('config.json', { cloud_base_url: backoffice.baseURL });
  await backoffice.control('reset');
  gate = await sb.startReady();
  context = await browser.newContext();
});

// Opens /setup and waits for the first status poll to have drawn the card.
async function openSetup() {
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r));
  await page.goto(`${CONSOLE}/setup`);
  await page.waitForFunction(() => document.getElementById('readyTitle').textContent !== 'Loading Gate Device status...');
  return { page, requests };
}

const textOf = (page, id) => page.locator(`#${id}`).textContent();
const visible = (page, id) => page.locator(`#${id}`).isVisible();
const operationCalls = (requests) => requests.filter((r) => new URL(r.url()).pathname.startsWith('/api/operation/'));

async function gateStatus() {
  const r = await sb.request({ path: '/api/status' });
  assert.equal(r.status, 200);
  return r.json();
}

describe('setup page', () => {
  it('activates the key and prepares the operation in one click, then opens the dashboard', { timeout: TEST_TIMEOUT }, async () => {
    const { page, requests } = await openSetup();
    assert.equal(await textOf(page, 'readyTitle'), 'Activate the operation');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'operationKey');
    assert.notEqual(await page.locator('#operationKey').getAttribute('placeholder'), '');

    await page.fill('#operationKey', `  ${backoffice.operationKey}  `);
    await page.click('#activateButton');
    await page.waitForURL(`${CONSOLE}/dashboard`);

    const calls = operationCalls(requests);
    assert.deepEqual(
      calls.map((r) => [r.method(), new URL(r.url()).pathname]),
      [
        ['POST', '/api/operation/activate-key'],
        ['POST', '/api/operation/prepare'],
      ],
    );
    assert.deepEqual(calls[0].postDataJSON(), { activation_key: backoffice.operationKey });
    assert.match(calls[0].headers()['content-type'], /^application\/json/);
    // Self-contained: nothing but the console's own origin was asked for.
    for (const r of requests) assert.ok(r.url().startsWith(`${CONSOLE}/`), r.url());

    const status = await gateStatus();
    assert.equal(status.setup_mode, false);
    assert.equal(status.account.activated, true);
    // Out of setup mode the page itself sends the browser on to the dashboard.
    await page.goto(`${CONSOLE}/setup`);
    assert.equal(page.url(), `${CONSOLE}/dashboard`);
  });

  it('shows a refused key with the error text as it came, and keeps the key in the field', { timeout: TEST_TIMEOUT }, async () => {
    const markup = `<img src=x onerror="window.__injected=1"><b>Key</b> & "revoked"`;
    const cases = [
      { name: 'wrong key', key: 'WMOK-0000-0000-0000-0000', rule: null, expected: WRONG_KEY_TEXT },
      {
        name: 'error text with markup',
        key: backoffice.operationKey,
        rule: { count: 1, status: 409, error: markup, paths: ['/api/client/activate-operation'] },
        expected: markup,
      },
    ];
    for (const c of cases) {
      if (c.rule) await backoffice.control('fail', c.rule);
      const { page } = await openSetup();
      await page.fill('#operationKey', c.key);
      await page.click('#activateButton');
      await page.waitForFunction(() => document.getElementById('activateStatus').classList.contains('tone-err'));

      assert.equal(await textOf(page, 'activateStatus'), c.expected, c.name);
      assert.equal(await page.locator('#activateStatus img, #activateStatus b').count(), 0, c.name);
      assert.equal(await page.evaluate(() => window.__injected), undefined, c.name);
      assert.equal(await page.inputValue('#operationKey'), c.key, c.name);
      assert.equal(await page.isEnabled('#activateButton'), true, c.name);
      assert.equal(await visible(page, 'activateView'), true, c.name);
      assert.equal((await gateStatus()).account.activated, false, c.name);
      await page.close();
    }
  });

  it('asks for a key on Enter in an empty field and sends nothing', { timeout: TEST_TIMEOUT }, async () => {
    for (const typed of ['', '   ']) {
      const { page, requests } = await openSetup();
      await page.fill('#operationKey', typed);
      await page.press('#operationKey', 'Enter');
      assert.equal(await textOf(page, 'activateStatus'), 'Operation Key is required.', JSON.stringify(typed));
      assert.deepEqual(operationCalls(requests), [], JSON.stringify(typed));
      await page.close();
    }
    assert.deepEqual((await backoffice.state()).activations, []);
  });

  it('offers to retry when preparation fails, and the retry opens the dashboard once the back office answers', { timeout: TEST_TIMEOUT }, async () => {
    await backoffice.control('fail', { count: 100, status: 503, error: 'operation service unavailable', paths: ['/api/client/operation/fetch'] });
    const { page } = await openSetup();
    const activated = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/operation/activate-key');
    const prepared = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/operation/prepare');
    await page.fill('#operationKey', backoffice.operationKey);
    await page.press('#operationKey', 'Enter');
    const operationName = (await (await activated).json()).operation.name;
    assert.ok(operationName);
    const reply = await (await prepared).json();
    assert.equal(reply.ok, false);
    assert.match(reply.error, /operation service unavailable/);

    await page.locator('#retryView').waitFor({ state: 'visible' });
    const retryText = `Activation succeeded, but this Gate Device could not finish preparing the operation: ${reply.error}. Connect to the internet and retry.`;
    assert.equal(await textOf(page, 'retryMessage'), retryText);
    assert.equal(
      await textOf(page, 'retryStatus'),
      `Activated for "${operationName}". Could not finish preparing the operation. Connect to the internet and retry preparation.`,
    );
    assert.equal(await page.inputValue('#operationKey'), '');

    // The next poll finds the machine activated but still in setup mode: the
    // retry view and its reason stay.
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/status');
    await page.waitForTimeout(200); // let the page handle the reply
    assert.equal(await textOf(page, 'readyTitle'), 'Finish preparing this Gate Device');
    assert.equal(await visible(page, 'retryButton'), true);
    assert.equal(await textOf(page, 'retryMessage'), retryText);

    // Still failing: the reason is shown and the button comes back.
    const again = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/operation/prepare');
    await page.click('#retryButton');
    const againReply = await (await again).json();
    await page.waitForFunction(() => document.getElementById('retryStatus').classList.contains('tone-err'));
    assert.equal(await textOf(page, 'retryStatus'), againReply.message || againReply.error);
    assert.equal(await page.isEnabled('#retryButton'), true);

    await backoffice.control('reset');
    await page.click('#retryButton');
    await page.waitForURL(`${CONSOLE}/dashboard`);
    assert.equal((await gateStatus()).setup_mode, false);
  });

  it('shows the locked card without a retry button when the back office locks the machine', { timeout: TEST_TIMEOUT }, async () => {
    await backoffice.control('lock', { locked: true, message: 'This machine is locked for review.' });
    const { page } = await openSetup();
    await page.fill('#operationKey', backoffice.operationKey);
    await page.click('#activateButton');
    await page.waitForFunction(() => document.getElementById('readyTitle').textContent === 'This Gate Device is locked', null, {
      timeout: 15_000,
    });
    for (const p of [page, (await openSetup()).page]) {
      assert.equal(await textOf(p, 'readySubtitle'), 'Recovery is needed. Contact Wickmere support.');
      assert.equal(await visible(p, 'retryView'), true);
      assert.equal(await visible(p, 'retryButton'), false);
      assert.match(await textOf(p, 'retryMessage'), /^This Gate Device is locked until recovery is completed\. Contact \S+/);
    }
  });

  it('keeps the chosen theme across a reload', { timeout: TEST_TIMEOUT }, async () => {
    const { page } = await openSetup();
    const look = () =>
      page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        label: document.getElementById('themeToggle').textContent,
        stored: localStorage.getItem('wickmere-theme'),
        background: getComputedStyle(document.body).backgroundColor,
      }));
    const dark = await look();
    assert.deepEqual([dark.theme, dark.label, dark.stored], ['dark', 'Light mode', null]);

    await page.click('#themeToggle');
    const light = await look();
    assert.deepEqual([light.theme, light.label, light.stored], ['light', 'Dark mode', 'light']);
    assert.notEqual(light.background, dark.background);

    await page.reload();
    assert.deepEqual(await look(), light);
  });
});
