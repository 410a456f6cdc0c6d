// The event lead's dashboard in a real headless Chromium, against the real
// gate, the stand-in back office and phones that register and scan signed
// tickets over HTTPS. The page is driven as a person would: buttons, fields
// and dialogs are found by their role and label.
//
// One door and one browser serve the whole file, and the tests run in order,
// following one operation from its preparation through scans, decisions, an
// end that waits for the back office, a second operation, a device that stops
// answering, and finally a lock. Each test leaves the door as the next one
// expects it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import { chromium } from 'playwright-core';

import { CONSOLE_PORT, eventually as retry } from './harness.mjs';
import { Door } from './door.mjs';

const CONSOLE = `http://127.0.0.1:${CONSOLE_PORT}`;
const LAN_ADDRESS = '10.0.0.5';
const SCANNER_LINK = `https://${LAN_ADDRESS}:8091/scanner`;
const GATES = ['Main Gate', 'North Gate'];
// The page polls every 2.5 s; what changed at the door must show within one
// poll, with room for the request and the drawing.
const ONE_POLL_MS = 4000;
const HOSTILE_NAME = '<img src=x onerror=alert(1)>';
const REFRESH_FAILED = 'Dashboard refresh failed. The door keeps running locally.';
const BACKGROUND = { dark: 'rgb(19, 16, 12)', light: 'rgb(242, 237, 228)' };

let d;
let browser;
let context;
let page;
const dialogsSeen = []; // alert() and friends: none may ever open

before(async () => {
  d = await Door.open({ attendees: 40, seed: 'dashboard-e2e', gates: GATES, addresses: [`${LAN_ADDRESS}/24`] });
  browser = await d.sb.launchChromium(chromium);
  context = await browser.newContext({ acceptDownloads: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: CONSOLE });
  // What the page looks like when the parser reaches the body, before any of
  // the body's scripts has run: the theme must already be there.
  await context.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (!document.body) return;
      observer.disconnect();
      window.__atBody = {
        theme: document.documentElement.getAttribute('data-theme'),
        background: getComputedStyle(document.documentElement).backgroundColor,
      };
    }).observe(document, { childList: true, subtree: true });
  });
  page = await context.newPage();
  page.on('dialog', (dialog) => {
    dialogsSeen.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  await page.goto(`${CONSOLE}/dashboard`);
});

after(async () => {
  await context?.close().catch(() => {});
  await browser?.close().catch(() => {});
  await d?.close();
});

/** Retries `check` until it passes, by default within one poll. */
const eventually = (check, timeoutMs = ONE_POLL_MS) => retry(check, timeoutMs);

async function snapshot() {
  const r = await d.sb.request({ path: '/api/dashboard' });
  assert.equal(r.status, 200, r.text);
  return r.json();
}

async function scannerStatus(id) {
  const r = await d.sb.request({ path: '/api/scanners' });
  return r.json().find((s) => s.device_id === id)?.status;
}

const region = (name) => page.getByRole('region', { name, exact: true });
const button = (name, within = page) => within.getByRole('button', { name, exact: true });
const figure = (name) => page.getByRole('article', { name, exact: true }).locator('.value').textContent();
const text = (id) => page.locator(`#${id}`).textContent();
const pathOf = (r) => new URL(r.url()).pathname;

/** The header's two lifecycle buttons: [disabled, hover text] of each. */
async function lifecycleButtons() {
  const out = {};
  for (const name of ['Refresh Operation', 'End Operation']) {
    out[name] = [await button(name).isDisabled(), await button(name).getAttribute('title')];
  }
  return out;
}

/** Decodes the QR code drawn in an image, with the decoder the console serves. */
async function decodeQR(img) {
  if (!(await page.evaluate(() => typeof window.jsQR === 'function'))) await page.addScriptTag({ url: '/web/jsQR.js' });
  return img.evaluate((el) => {
    const canvas = document.createElement('canvas');
    canvas.width = el.naturalWidth;
    canvas.height = el.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(el, 0, 0);
    const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height);
    return window.jsQR(pixels.data, canvas.width, canvas.height)?.data ?? null;
  });
}

describe('dashboard page', { timeout: 120_000 }, () => {
  let operation;
  let unused; // valid tickets open at Main Gate, not scanned yet

  it('shows the prepared operation, and the chosen theme from the first paint on', async () => {
    operation = (await d.bo.state()).operation;
    unused = d.validTickets('Main Gate');
    const snap = await snapshot();
    await eventually(async () => assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), operation.name));
    assert.equal(await page.title(), 'Wickmere Dashboard');
    assert.equal(await text('eventDate'), `Event date ${operation.operation_date}`);
    assert.equal(await text('operationPill'), 'Prepared');
    assert.equal(await text('accountPill'), snap.account.email);
    assert.equal(await region('Operation prepared. Ready for live entry.').isVisible(), true);
    assert.equal(await page.locator('#accountBanner').isVisible(), false);
    assert.deepEqual(await lifecycleButtons(), {
      'Refresh Operation': [true, 'This Gate Device already has an operation. End it before preparing another.'],
      'End Operation': [false, 'Freeze the door and sync the final results to your Wickmere account.'],
    });
    assert.equal(await text('trustCode'), snap.cert_fingerprint);
    assert.equal(snap.cert_fingerprint.length, 95);
    // Nothing scanned yet.
    assert.equal(await text('paceLine'), 'Waiting for the first admit.');
    assert.equal(await page.locator('#sparkline.empty').count(), 1);
    assert.equal(await region('Recent arrivals').getByRole('listitem').count(), 0);
    assert.equal(await text('arrivalsEmpty'), 'No arrivals yet. The first scan will appear here the moment it happens.');

    const look = () =>
      page.evaluate(() => ({
        theme: document.documentElement.getAttribute('data-theme'),
        stored: localStorage.getItem('wickmere-theme'),
        background: getComputedStyle(document.documentElement).backgroundColor,
        atBody: window.__atBody,
      }));
    const first = await look();
    assert.deepEqual(first, { theme: 'dark', stored: null, background: BACKGROUND.dark, atBody: { theme: 'dark', background: BACKGROUND.dark } });

    for (const [label, theme, nextLabel] of [
      ['Light mode', 'light', 'Dark mode'],
      ['Dark mode', 'dark', 'Light mode'],
    ]) {
      await button(label).click();
      assert.equal(await button(nextLabel).isVisible(), true, theme);
      const now = await look();
      assert.deepEqual([now.theme, now.stored, now.background], [theme, theme, BACKGROUND[theme]], theme);

      await page.reload();
      assert.deepEqual(await look(), { theme, stored: theme, background: BACKGROUND[theme], atBody: { theme, background: BACKGROUND[theme] } }, theme);
      assert.equal(await button(nextLabel).isVisible(), true, theme);
    }
  });

  it('offers each scanner the decisions its status allows, acts on them, and shows a hostile name as text', async () => {
    const scanners = region('Scanner devices');
    const card = (name) => scanners.getByRole('listitem', { name, exact: true });
    const offered = (name) => card(name).getByRole('button').allTextContents();

    assert.equal((await d.register('phone-hostile', { name: HOSTILE_NAME })).status, 200);
    await eventually(async () => assert.deepEqual(await offered(HOSTILE_NAME), ['Accept', 'Decline', 'Block']));
    assert.equal(await scanners.locator('img').count(), 0);
    assert.deepEqual(await offered('Door 1'), ['Decline', 'Block']);

    // Pending, then through every decision; the card follows without a reload.
    for (const [action, status, next] of [
      ['Accept', 'approved', ['Decline', 'Block']],
      ['Decline', 'declined', ['Accept', 'Block']],
      ['Block', 'blocked', ['Accept', 'Decline', 'Unblock']],
    ]) {
      await button(action, card(HOSTILE_NAME)).click();
      await eventually(async () => assert.deepEqual(await offered(HOSTILE_NAME), next), 2000);
      assert.equal(await card(HOSTILE_NAME).locator('.chip').textContent(), status);
      assert.equal(await scannerStatus('phone-hostile'), status, action);
    }
    await button('Unblock', card(HOSTILE_NAME)).click();
    await eventually(async () => assert.equal(await card(HOSTILE_NAME).count(), 0), 2000);
    assert.equal(await scannerStatus('phone-hostile'), undefined);
    assert.deepEqual(dialogsSeen, []);
  });

  it('follows real scans within one poll: figures, arrivals newest first with their chips, gates', async () => {
    const northOnly = d.tickets.find((t) => t.status === 'valid' && t.allowed_gates?.length === 1 && t.allowed_gates[0] === 'North Gate');
    const voided = d.tickets.find((t) => t.status === 'voided');
    assert.ok(northOnly && voided, 'the seeded roster has a North Gate ticket and a voided one');
    const [a, b] = unused.splice(0, 2);
    const scans = [
      { ticket: a, result: 'entry_granted', chip: 'Admitted', label: a.attendee },
      { ticket: b, result: 'entry_granted', chip: 'Admitted', label: b.attendee },
      { ticket: a, result: 'already_used', chip: 'Already admitted', label: a.attendee },
      { ticket: b, mode: 'exit', result: 'exit_recorded', chip: 'Exit', label: b.attendee },
      { ticket: northOnly, result: 'wrong_gate', chip: 'Scanner access mismatch', label: northOnly.attendee },
      { ticket: voided, result: 'ticket_blocked', chip: 'Ticket blocked', label: voided.attendee },
      // Nothing known about it: the label falls back to the code's last four characters.
      { ticket: 'not-a-ticket', result: 'invalid_ticket', chip: 'Invalid ticket', label: 'Admission ending CKET' },
    ];
    for (const s of scans) {
      const r = await d.scan(s.ticket, { mode: s.mode });
      assert.equal(r.json().result, s.result, r.text);
    }

    const rows = region('Recent arrivals').getByRole('listitem');
    await eventually(async () => assert.equal(await figure('Admitted'), '2'));
    await eventually(async () => assert.equal(await rows.count(), scans.length), 1000);
    assert.equal(await figure('Inside now'), '1');
    assert.equal(await figure('Pace / min'), '2');
    assert.equal(await text('paceLine'), 'Admits in the last minute.');
    assert.equal(await page.locator('#sparkline.empty').count(), 0);
    assert.equal(await text('liveLine'), '1 approved overall');

    const newestFirst = [...scans].reverse();
    for (let i = 0; i < newestFirst.length; i++) {
      const row = rows.nth(i);
      const s = newestFirst[i];
      assert.equal(await row.locator('.chip').textContent(), s.chip, s.result);
      assert.equal(await row.locator('.row-title').textContent(), s.label, s.result);
      const code = typeof s.ticket === 'string' ? s.ticket.toUpperCase() : s.ticket.ticket_code;
      assert.match(await row.locator('.row-meta').textContent(), new RegExp(`^${code} · Main Gate · \\d`), s.result);
    }

    const gates = await region('Gates').getByRole('listitem').evaluateAll((items) => items.map((li) => li.innerText.split('\n').filter(Boolean)));
    assert.deepEqual(gates, [
      ['Main Gate', '1 inside · 2 admitted', '2'],
      ['North Gate', '0 inside · 0 admitted', '0'],
    ]);
  });

  it('issues a pairing code with a QR code of the scanner link that carries it, and the phone pairs with it', async () => {
    const gateField = page.getByLabel('Gate for the new scanner');
    assert.deepEqual(await gateField.locator('option').allTextContents(), ['Any gate', ...GATES]);

    for (const [choice, gate] of [
      ['Any gate', ''],
      ['North Gate', 'North Gate'],
    ]) {
      await gateField.selectOption({ label: choice });
      const issued = page.waitForResponse((r) => pathOf(r) === '/api/scanners/pairing/new');
      await button('Issue code').click();
      const response = await issued;
      assert.deepEqual(response.request().postDataJSON(), { gate }, choice);
      const reply = await response.json();
      assert.match(reply.code, /^[A-Z2-9]{4}-[A-Z2-9]{4}$/);

      const link = `${SCANNER_LINK}?pair=${reply.code}&gate=${encodeURIComponent(gate)}`;
      await eventually(async () => assert.equal(await text('pairCode'), reply.code), 2000);
      assert.equal(await text('pairLine'), `Gate ${choice} · expires in 10 min · single use`);
      assert.equal(await text('pairLink'), link);
      const qr = page.getByRole('img', { name: `QR code of the scanner link with pairing code ${reply.code}` });
      assert.equal(await decodeQR(qr), link, choice);

      const phone = `phone-paired-${gate || 'any'}`;
      const r = await d.register(phone, { name: `Paired ${choice}`, gate: gate || 'Main Gate', pairingCode: reply.code });
      assert.equal(r.status, 200, r.text);
      assert.equal(r.json().status, 'pending');
      // The choice stays through the polls that follow.
      await page.waitForResponse((r2) => pathOf(r2) === '/api/dashboard');
      assert.equal(await gateField.inputValue(), gate);
    }

    const links = region('Scanner link');
    assert.deepEqual(await links.getByRole('listitem').allTextContents(), [`${SCANNER_LINK}Copy`]);
    assert.equal(await decodeQR(links.getByRole('img', { name: `QR code of ${SCANNER_LINK}` })), SCANNER_LINK);
    await button('Copy', links).click();
    await eventually(async () => assert.equal(await links.getByRole('button').textContent(), 'Copied'), 1000);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), SCANNER_LINK);
    await eventually(async () => assert.equal(await links.getByRole('button').textContent(), 'Copy'), 2500);
  });

  it('searches tickets, and blocks and restores one at the door', async () => {
    const control = region('Ticket control');
    const field = page.getByLabel('Find a ticket');
    const note = control.getByRole('status');
    const lookups = [];
    const onRequest = (r) => pathOf(r) === '/api/lookup' && lookups.push(r.url());
    page.on('request', onRequest);

    await field.fill('   ');
    await button('Search', control).click();
    assert.equal(await note.textContent(), 'Type a ticket code or ticket type to search.');
    assert.deepEqual(lookups, []);

    await field.fill('no such ticket');
    await field.press('Enter');
    await eventually(async () => assert.equal(await note.textContent(), 'No admission matched that search.'), 2000);
    assert.deepEqual(lookups, [`${CONSOLE}/api/lookup?q=no%20such%20ticket`]);
    page.off('request', onRequest);

    const t = unused.shift();
    const gates = (t.allowed_gates?.length ? t.allowed_gates : GATES).join(', ');
    await field.fill(t.ticket_code.toLowerCase());
    await button('Search', control).click();
    const row = control.getByRole('listitem', { name: t.attendee, exact: true });
    await eventually(async () => assert.equal(await row.locator('.row-meta').textContent(), `${t.ticket_code} · unused · gates ${gates}`), 2000);

    // Each row offers only the action that changes its ticket.
    const offered = () => row.getByRole('button').allTextContents();
    assert.deepEqual(await offered(), ['Block']);
    for (const [action, status, result, then] of [
      ['Block', 'blocked', 'ticket_blocked', ['Restore']],
      ['Restore', 'unused', 'entry_granted', ['Block']],
    ]) {
      await button(action, row).click();
      await eventually(async () => assert.equal(await row.locator('.row-meta').textContent(), `${t.ticket_code} · ${status} · gates ${gates}`), 2000);
      assert.deepEqual(await offered(), then, action);
      assert.equal((await d.scan(t)).json().result, result, action);
    }
  });

  it('downloads the scan log as CSV and stays on the dashboard', async () => {
    const downloaded = page.waitForEvent('download');
    await button('Export scans').click();
    const download = await downloaded;
    assert.equal(download.suggestedFilename(), `${operation.id}_scan_log.csv`);
    const csv = await fsp.readFile(await download.path(), 'utf8');
    const lines = csv.split('\n');
    assert.equal(lines[0], 'time,code,attendee,gate,device,result,counted_usage');
    assert.equal(lines.at(-1), '');
    assert.equal(lines.length - 2, (await snapshot()).total_scans);
    assert.equal(page.url(), `${CONSOLE}/dashboard`);
  });

  it('ends while the back office fails: pending sync, a retry, then closed once it answers', async () => {
    const endDialog = page.getByRole('dialog', { name: 'End this operation?' });
    const ends = [];
    const onRequest = (r) => pathOf(r) === '/api/operation/end' && ends.push(r);
    page.on('request', onRequest);
    for (const [how, close] of [
      ['Cancel', () => button('Cancel', endDialog).click()],
      ['backdrop', () => page.mouse.click(4, 300)],
      ['Escape', () => page.keyboard.press('Escape')],
    ]) {
      await button('End Operation').click();
      assert.equal(await endDialog.isVisible(), true, how);
      await close();
      await endDialog.waitFor({ state: 'hidden' });
    }
    assert.deepEqual(ends, []);

    // The report waits long enough to watch the dialog while it is in flight.
    await d.bo.control('fail', { count: 1, status: 503, delay_ms: 1500, paths: ['/api/client/operation/end'] });
    await d.bo.control('fail', { count: 100000, status: 503 });
    await button('End Operation').click();
    await button('End operation', endDialog).click();
    assert.equal(await endDialog.getByRole('status').textContent(), 'Sending final admissions and closing the operation...');
    assert.deepEqual([await button('Cancel', endDialog).isDisabled(), await button('End operation', endDialog).isDisabled()], [true, true]);
    await page.keyboard.press('Escape');
    await page.mouse.click(4, 300);
    assert.equal(await endDialog.isVisible(), true, 'no closing while the request is in flight');

    await button('Close', endDialog).waitFor({ timeout: 15_000 });
    assert.deepEqual(ends.map((r) => r.postDataJSON()), [{ reason: 'operator_end' }]);
    assert.equal(
      await endDialog.getByRole('status').textContent(),
      'Operation ended. A small amount of history is still uploading in the background. It will finish on its own.',
    );
    assert.equal(await button('Cancel', endDialog).isVisible(), false);
    await button('Close', endDialog).click();
    await endDialog.waitFor({ state: 'hidden' });
    page.off('request', onRequest);

    await eventually(async () => assert.equal(await text('operationPill'), 'Pending sync'));
    assert.equal(await region('Operation ended. Pending sync').isVisible(), true);
    assert.deepEqual(await lifecycleButtons(), {
      'Refresh Operation': [true, 'Finish or resolve the current operation before preparing another.'],
      'End Operation': [true, 'No active operation to end.'],
    });

    const retried = page.waitForResponse((r) => pathOf(r) === '/api/sync/retry-now');
    const clickedAt = Date.now();
    await button('Retry sync now').click();
    assert.equal(await button('Retrying…').isDisabled(), true);
    assert.equal((await retried).request().method(), 'POST');
    await button('Retry sync now').waitFor();
    assert.ok(Date.now() - clickedAt >= 550, 'the button waits 600 ms after the retry is accepted');
    assert.equal(await button('Retry sync now').isEnabled(), true);

    await d.bo.control('reset');
    await eventually(async () => assert.equal(await text('operationPill'), 'Closed'), 10_000);
    assert.equal(await region('Operation closed').isVisible(), true);
    assert.equal(await button('Retry sync now').isVisible(), false);
    assert.deepEqual(await lifecycleButtons(), {
      'Refresh Operation': [false, 'Pull the operation assigned to this Gate Device from your Wickmere account.'],
      'End Operation': [true, 'No active operation to end.'],
    });
  });

  it('refreshes the operation: a refusal keeps the dialog open, then the next operation goes live', async () => {
    const refreshDialog = page.getByRole('dialog', { name: 'Refresh Operation' });
    await d.bo.control('fail', { count: 100, status: 503, error: 'operation service unavailable', paths: ['/api/client/operation/fetch'] });
    await d.bo.control('operation', { lifecycle_state: 'active' });

    await button('Refresh Operation').click();
    let prepared = page.waitForResponse((r) => pathOf(r) === '/api/operation/prepare');
    await button('Refresh now', refreshDialog).click();
    const refusal = await (await prepared).json();
    assert.match(refusal.error, /operation service unavailable/);
    await eventually(async () => assert.equal(await refreshDialog.getByRole('status').textContent(), refusal.error), 2000);
    assert.deepEqual([await button('Cancel', refreshDialog).isEnabled(), await button('Refresh now', refreshDialog).isEnabled()], [true, true]);

    await d.bo.control('reset');
    prepared = page.waitForResponse((r) => pathOf(r) === '/api/operation/prepare');
    await button('Refresh now', refreshDialog).click();
    assert.equal((await prepared).status(), 200);
    await button('Done', refreshDialog).waitFor();
    assert.equal(await refreshDialog.getByRole('status').textContent(), 'Ready for Offline Use. The door can start scanning.');
    assert.equal(await button('Cancel', refreshDialog).isVisible(), false);
    await button('Done', refreshDialog).click();
    await refreshDialog.waitFor({ state: 'hidden' });

    await eventually(async () => assert.equal(await text('operationPill'), 'Live'));
    assert.equal(await page.locator('#operationBanner').isVisible(), false);
    assert.equal(await figure('Admitted'), '0');
    assert.equal(await region('Recent arrivals').getByRole('listitem').count(), 0);
    assert.deepEqual(await lifecycleButtons(), {
      'Refresh Operation': [true, 'This Gate Device already has an operation. End it before preparing another.'],
      'End Operation': [false, 'Freeze the door and sync the final results to your Wickmere account.'],
    });
  });

  it('ends an operation that the back office closes at once', async () => {
    const endDialog = page.getByRole('dialog', { name: 'End this operation?' });
    await button('End Operation').click();
    await button('End operation', endDialog).click();
    await button('Close', endDialog).waitFor({ timeout: 15_000 });
    assert.equal(await endDialog.getByRole('status').textContent(), 'Operation closed. Final admissions committed to your Wickmere account.');
    await button('Close', endDialog).click();
    await eventually(async () => assert.equal(await text('operationPill'), 'Closed'), 2000);
    assert.equal(await region('Operation closed').isVisible(), true);
  });

  it('keeps the last picture and says so while the device does not answer, and recovers when it is back', async () => {
    await d.gate.kill();
    await eventually(async () => assert.equal(await text('syncDetail'), REFRESH_FAILED));
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), operation.name);
    assert.equal(await text('operationPill'), 'Closed');

    // A refresh that cannot reach the device at all.
    const refreshDialog = page.getByRole('dialog', { name: 'Refresh Operation' });
    await button('Refresh Operation').click();
    await button('Refresh now', refreshDialog).click();
    await eventually(
      async () => assert.equal(await refreshDialog.getByRole('status').textContent(), 'Could not reach Wickmere. Connect to the internet and try again.'),
      2000,
    );
    assert.equal(await button('Refresh now', refreshDialog).isEnabled(), true);
    await button('Cancel', refreshDialog).click();

    d.gate = await d.sb.startReady();
    await eventually(async () => assert.notEqual(await text('syncDetail'), REFRESH_FAILED));
    assert.equal(await text('operationPill'), 'Closed');
  });

  it('shows a lock reported at the end with the way to recovery', async () => {
    await d.bo.control('operation', { lifecycle_state: 'prepared' });
    const refreshDialog = page.getByRole('dialog', { name: 'Refresh Operation' });
    await button('Refresh Operation').click();
    await button('Refresh now', refreshDialog).click();
    await button('Done', refreshDialog).click();
    await eventually(async () => assert.equal(await text('operationPill'), 'Prepared'), 2000);

    await d.bo.control('lock', { locked: true });
    const endDialog = page.getByRole('dialog', { name: 'End this operation?' });
    await button('End Operation').click();
    await button('End operation', endDialog).click();
    await button('Close', endDialog).waitFor({ timeout: 15_000 });
    assert.equal(
      await endDialog.getByRole('status').textContent(),
      'This Gate Device is locked until recovery is completed. Use another approved Gate Device or contact support.',
    );
    await button('Close', endDialog).click();

    await eventually(async () => assert.equal(await text('operationPill'), 'Locked'), 2000);
    const banner = region('This Gate Device is locked until recovery is completed');
    assert.equal(await banner.getByRole('link', { name: 'support@wickmere.example' }).getAttribute('href'), 'mailto:support@wickmere.example');
    assert.deepEqual(await lifecycleButtons(), {
      'Refresh Operation': [true, 'Finish or resolve the current operation before preparing another.'],
      'End Operation': [true, 'No active operation to end.'],
    });
    assert.deepEqual(dialogsSeen, []);
  });
});
