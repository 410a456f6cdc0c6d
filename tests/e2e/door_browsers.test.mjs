// The whole door in browsers, as an event runs it: the event lead activates
// and prepares the gate from the stand-in back office on the setup page, two
// ushers' phones (each its own browser, whose camera shows that usher's
// tickets) ask for access over the LAN and are accepted on the dashboard, the
// cameras admit, the dashboard follows, the lead revokes a ticket that is
// then refused at the door, and ending the operation stops admissions.
//
// With WICKMERE_SCREENSHOTS=DIR the test also saves the screenshots of the
// README there (scripts/screenshots).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

import { CONSOLE_PORT, SCANNER_PORT, Sandbox, eventually } from './harness.mjs';
import { writeQRVideo } from './camera.mjs';
import { Phone } from './phone.mjs';

const CONSOLE = `http://127.0.0.1:${CONSOLE_PORT}`;
const LAN_ADDRESS = '10.0.0.5';
const GATES = ['Main Gate', 'North Gate'];
const ONE_POLL_MS = 4000; // the dashboard polls every 2.5 s
const SHOTS = process.env.WICKMERE_SCREENSHOTS || '';
const run = promisify(execFile);

let sb;
let bo;
const browsers = [];
let lead;
const phones = [];

before(async () => {
  sb = await Sandbox.create({ addresses: [`${LAN_ADDRESS}/24`] });
  bo = await sb.startBackoffice({ args: ['--attendees', '40', '--seed', 'door-in-browsers', '--gates', GATES.join(',')] });
  await sb.writeFile('config.json', { cloud_base_url: bo.baseURL });
  await sb.startReady();
  await sb.waitForPort(SCANNER_PORT);
});

after(async () => {
  for (const p of phones) await p.close();
  for (const b of browsers) await b.close().catch(() => {});
  await sb?.close();
});

async function launch(camera) {
  const b = await sb.launchChromium(chromium, camera ? { camera } : {});
  browsers.push(b);
  return b;
}

async function ledgerCodes() {
  const { stdout } = await run('sqlite3', [sb.path('local.db'), 'SELECT ticket_code FROM usage_ledger ORDER BY ticket_code']);
  return stdout.split('\n').filter(Boolean);
}

const leadButton = (name, within = lead) => within.getByRole('button', { name, exact: true });
const region = (name) => lead.getByRole('region', { name, exact: true });
const figure = (name) => lead.getByRole('article', { name, exact: true }).locator('.value').textContent();

/** Codes this phone's scans were answered with `result` for. */
const answered = (phone, result) => phone.scans.filter((s) => s.reply?.result === result).map((s) => s.reply.code);

describe('the door in browsers', { timeout: 240_000 }, () => {
  it('runs an operation from its preparation to its end with two phones scanning by camera', async () => {
    const tickets = (await sb.request({ port: bo.port, path: '/tickets.json' })).json().tickets;
    const valid = (gate) => tickets.filter((t) => t.status === 'valid' && (!t.allowed_gates?.length || t.allowed_gates.includes(gate)));
    const [a1, a2] = valid('Main Gate');
    const [b1, b2, b3] = valid('North Gate').filter((t) => t !== a1 && t !== a2);
    const cameras = [
      await writeQRVideo(path.join(sb.root, 'camera-main.y4m'), [a1.payload, a2.payload]),
      await writeQRVideo(path.join(sb.root, 'camera-north.y4m'), [b1.payload, b2.payload]),
    ];

    // Before the lead has prepared anything, a phone is told to wait.
    const [mainBrowser, northBrowser] = [await launch(cameras[0]), await launch(cameras[1])];
    const main = await Phone.open(mainBrowser);
    phones.push(main);
    await eventually(async () => assert.equal(await main.heading(), 'Event not ready'));

    // The lead activates and prepares on the setup page.
    lead = await (await (await launch(null)).newContext({ viewport: { width: 1280, height: 900 } })).newPage();
    await lead.goto(`${CONSOLE}/setup`);
    await lead.getByLabel('Operation Key', { exact: true }).fill(bo.operationKey);
    await leadButton('Activate Operation').click();
    await lead.waitForURL(`${CONSOLE}/dashboard`, { timeout: 30_000 });
    const operation = (await bo.state()).operation;
    await eventually(async () => assert.equal(await lead.getByRole('heading', { level: 1 }).textContent(), operation.name));

    // One usher opens the link the dashboard shows for the LAN, the other the loopback one.
    const lanLink = `https://${LAN_ADDRESS}:${SCANNER_PORT}/scanner`;
    await eventually(async () => assert.ok((await region('Scanner link').getByRole('listitem').allTextContents()).some((t) => t.includes(lanLink))));
    await main.page.reload();
    const north = await Phone.open(northBrowser, { origin: `https://${LAN_ADDRESS}:${SCANNER_PORT}` });
    phones.push(north);
    await main.register({ name: 'Main door - Ann', gate: 'Main Gate' });
    await north.register({ name: 'North door - Ben', gate: 'North Gate' });
    for (const [phone, name] of [[main, 'Main door - Ann'], [north, 'North door - Ben']]) {
      await eventually(async () => assert.equal(await phone.heading(), 'Waiting for approval'));
      const card = region('Scanner devices').getByRole('listitem', { name, exact: true });
      // The card comes with one of the dashboard's polls (every 2.5 s); Playwright waits for it.
      await leadButton('Accept', card).click({ timeout: 15_000 });
    }

    // The cameras admit their tickets, and the dashboard follows within one poll.
    await eventually(async () => {
      assert.deepEqual(answered(main, 'entry_granted').sort(), [a1.ticket_code, a2.ticket_code].sort());
      assert.deepEqual(answered(north, 'entry_granted').sort(), [b1.ticket_code, b2.ticket_code].sort());
    }, 20_000);
    for (const phone of [main, north]) assert.ok(phone.scans.every((s) => s.signature), 'every scan signed');
    await eventually(async () => {
      assert.equal(await figure('Admitted'), '4');
      assert.equal(await figure('Inside now'), '4');
      const arrivals = await region('Recent arrivals').getByRole('listitem').locator('.row-title').allTextContents();
      for (const t of [a1, a2, b1, b2]) assert.ok(arrivals.includes(t.attendee), `${t.attendee} among the arrivals`);
      const gates = await region('Gates').getByRole('listitem').evaluateAll((items) => items.map((li) => li.innerText.split('\n').filter(Boolean)));
      assert.deepEqual(gates, [
        ['Main Gate', '2 inside · 2 admitted', '2'],
        ['North Gate', '2 inside · 2 admitted', '2'],
      ]);
    }, ONE_POLL_MS);
    if (SHOTS) await lead.screenshot({ path: path.join(SHOTS, 'dashboard.png'), fullPage: true });
    if (SHOTS) {
      await eventually(async () => assert.equal((await main.result())?.title, 'Already used'), 6000);
      await main.page.screenshot({ path: path.join(SHOTS, 'scanner.png') });
    }

    // The lead revokes a ticket; the next scan of it at the door is refused.
    const control = region('Ticket control');
    await lead.getByLabel('Find a ticket', { exact: true }).fill(a1.ticket_code);
    await leadButton('Search', control).click();
    const row = control.getByRole('listitem', { name: a1.attendee, exact: true });
    await leadButton('Block', row).click();
    await eventually(async () => assert.equal((await main.result())?.title, 'Admission revoked'), 10_000);
    await eventually(() => assert.ok(answered(main, 'ticket_blocked').includes(a1.ticket_code)), 3000);

    // The lead ends the operation: no phone admits anyone any more.
    await leadButton('End Operation').click();
    const endDialog = lead.getByRole('dialog', { name: 'End this operation?' });
    await leadButton('End operation', endDialog).click();
    await leadButton('Close', endDialog).click({ timeout: 15_000 });
    const admittedAtEnd = await ledgerCodes();
    const scansAtEnd = north.scans.length;
    await north.scannerBurst(b3.payload);
    await eventually(() => assert.ok(north.scans.slice(scansAtEnd).some((s) => s.body.includes(b3.payload) && s.settled)), 6000);
    const refused = north.scans.slice(scansAtEnd).find((s) => s.body.includes(b3.payload));
    assert.equal(refused.status, 409);
    await eventually(async () => assert.equal((await north.result())?.title, 'Validation error'), 3000);
    assert.match(await north.page.locator('#resultDetail').textContent(), /^operation (ended|closed)/);
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(await ledgerCodes(), admittedAtEnd);
    assert.deepEqual(admittedAtEnd, [a1, a2, b1, b2].map((t) => t.ticket_code).sort());
    for (const phone of [main, north]) {
      const late = phone.scans.filter((s) => s.started > refused.started);
      assert.ok(late.every((s) => s.reply?.result !== 'entry_granted'), 'nothing admitted after the end');
    }
  });
});
