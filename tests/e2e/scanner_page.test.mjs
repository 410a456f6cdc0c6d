// The ushers' scanner page in a real headless Chromium whose camera shows a
// real signed ticket of the stand-in back office, against the real gate over
// HTTPS. The event lead's decisions are made on the dashboard page, as at the
// door. The tests run in order and follow two phones: one that scans with its
// camera and one without a camera that types codes or takes them from a ring
// scanner.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { CONSOLE_PORT, eventually, sleep } from './harness.mjs';
import { Door } from './door.mjs';
import { writeQRVideo } from './camera.mjs';
import { Phone } from './phone.mjs';

const GATES = ['Main Gate', 'North Gate'];
const HEX64 = /^[0-9a-f]{64}$/;

let d;
let browser;
let lead; // the dashboard page
let cam; // the phone with a camera
let manual; // the phone without one
let held; // the ticket in front of the camera
let northTickets; // valid at North Gate, for the phone without a camera
const polls = []; // when the dashboard asked for each of its snapshots

before(async () => {
  d = await Door.open({ attendees: 30, seed: 'scanner-page-e2e', gates: GATES });
  held = d.validTickets('Main Gate').at(-1);
  northTickets = d.validTickets('North Gate').filter((t) => t !== held).slice(-4);
  const camera = await writeQRVideo(path.join(d.sb.root, 'camera.y4m'), [held.payload]);
  browser = await d.sb.launchChromium(chromium, { camera });
  const ctx = await browser.newContext();
  lead = await ctx.newPage();
  lead.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/dashboard') polls.push(Date.now());
  });
  await lead.goto(`http://127.0.0.1:${CONSOLE_PORT}/dashboard`);
});

after(async () => {
  await cam?.close();
  await manual?.close();
  await browser?.close().catch(() => {});
  await d?.close();
});

/**
 * The event lead presses `action` on the scanner card named `name`. The card
 * comes with the dashboard's next poll (every 2.5 s); Playwright waits for it
 * itself. A card that never comes says what the gate and the page showed.
 */
async function decide(name, action) {
  const card = lead.getByRole('region', { name: 'Scanner devices', exact: true }).getByRole('listitem', { name, exact: true });
  try {
    await card.getByRole('button', { name: action, exact: true }).click({ timeout: 15_000 });
  } catch (err) {
    err.message += `\n${await dashboardPicture()}`;
    throw err;
  }
}

async function dashboardPicture() {
  const now = Date.now();
  const gate = await d.sb.request({ path: '/api/dashboard' }).then(
    (r) => (r.json().scanners ?? []).map((s) => `${s.name} (${s.status})`).join(', '),
    (err) => `no answer: ${err.message}`,
  );
  const page = await lead.locator('#scanners li').allInnerTexts().then((t) => t.map((x) => x.replace(/\s+/g, ' ')).join(' | '), (err) => err.message);
  const sync = await lead.locator('#syncDetail').textContent().catch((err) => err.message);
  const lastPolls = polls.slice(-8).map((t) => `${((t - now) / 1000).toFixed(1)} s`).join(', ');
  return `the gate lists: ${gate}\nthe page shows: ${page}\nits sync line: ${sync}\nits last snapshot requests: ${lastPolls}`;
}

async function waitForResult(phone, title, timeoutMs = 6000) {
  return eventually(async () => {
    const r = await phone.result();
    assert.equal(r?.title, title);
    return r;
  }, timeoutMs);
}

async function inLedger(code) {
  return (await d.ledgerCodes()).includes(code);
}

describe('scanner page', { timeout: 180_000 }, () => {
  let operationKeyOfCam;

  it('registers, waits for the lead, receives its key, and the camera alone admits the ticket', async () => {
    cam = await Phone.open(browser);
    const p = cam.page;
    assert.equal(await p.title(), 'Wickmere Scanner');
    assert.equal(await cam.heading(), 'Request access for this phone');
    const id = await cam.storage('wm_device_id');
    assert.match(id, /^dev_[0-9a-z]{1,10}[0-9a-z]{1,8}$/);
    assert.equal(await cam.field('Pairing code').isVisible(), false);
    assert.equal(await cam.field('Scanner trust code').textContent(), (await d.sb.request({ path: '/api/dashboard' })).json().cert_fingerprint);
    assert.deepEqual(await cam.field('Gate').locator('option').allTextContents(), GATES);

    await cam.register({ name: '   ' });
    assert.equal(await p.getByRole('alert').textContent(), 'Scanner name and gate are required.');
    assert.deepEqual(cam.scans, []);

    await cam.register({ name: 'Camera phone', gate: 'Main Gate' });
    await eventually(async () => assert.equal(await cam.heading(), 'Waiting for approval'));
    assert.equal(await p.locator('#statusTag').textContent(), 'Pending');
    assert.equal(await p.locator('#statusMeta').textContent(), 'Camera phone - Main Gate - checking every 2 seconds');
    assert.equal(await cam.storage('wm_device_key'), null);
    // The device id is made once and kept.
    await p.reload();
    assert.equal(await cam.storage('wm_device_id'), id);
    assert.equal(await cam.field('Scanner name / ID').inputValue(), 'Camera phone');
    await cam.register();
    await eventually(async () => assert.equal(await cam.heading(), 'Waiting for approval'));

    await decide('Camera phone', 'Accept');
    await eventually(async () => assert.equal(await cam.heading(), 'Camera phone - Main Gate'), 6000);
    operationKeyOfCam = await cam.storage('wm_device_key');
    assert.match(operationKeyOfCam, HEX64);

    const r = await waitForResult(cam, 'Entry granted');
    assert.deepEqual(r, { title: 'Entry granted', name: held.attendee, meta: 'Gate Main Gate - device count 1 - counted as usage', tone: 'ok' });
    assert.match(cam.scans[0].signature, /^ts=\d{13};sig=[0-9a-f]{64}$/);
    assert.deepEqual(JSON.parse(cam.scans[0].body), { device_id: id, code: held.payload, mode: 'entry' });
    assert.equal(await inLedger(held.ticket_code), true);
    assert.equal(await p.locator('#deviceCount').textContent(), '1');
    assert.ok((await cam.notes()).length > 0, 'the ok tone played');
  });

  it('keeps the answer up for its 2.2 s with the camera quiet under it; the ticket held on goes out again only after it closes', async () => {
    // The first answer, from its opening to its closing, with the same title throughout.
    await eventually(async () => assert.ok((await cam.overlayLog()).some((e) => !e.shown)), 4000);
    const first = await cam.overlayLog();
    const opened = first.find((e) => e.shown);
    const closed = first.find((e) => !e.shown && e.at > opened.at);
    assert.equal(opened.title, 'Entry granted');
    assert.ok(closed.at - opened.at >= 2100, `"Entry granted" showed for ${closed.at - opened.at} ms`);
    assert.deepEqual(first.filter((e) => e.at < closed.at).map((e) => e.title).filter((t) => t !== 'Entry granted'), []);

    // Held 6 s longer: one request per overlay, never one while it shows.
    await waitForResult(cam, 'Already used');
    const from = Date.now();
    await sleep(6000);
    const held6s = cam.scans.filter((s) => s.started >= from && s.started < from + 6000);
    assert.ok(held6s.length >= 2 && held6s.length <= 3, `${held6s.length} requests while the ticket was held 6 s`);
    const log = await cam.overlayLog();
    const shownAt = (t) => log.filter((e) => e.at <= t).at(-1)?.shown ?? false;
    for (const s of await cam.scansSent()) assert.equal(shownAt(s.at), false, `a scan went out ${s.at - from} ms in, under the overlay`);

    const done = cam.scans.filter((s) => s.ended !== null);
    for (let i = 1; i < done.length; i++) {
      assert.ok(done[i].started >= done[i - 1].ended, `request ${i} started before the one before it ended`);
      assert.ok(done[i].started - done[i - 1].started >= 500, `request ${i} came ${done[i].started - done[i - 1].started} ms after the one before`);
    }
    assert.equal((await d.ledgerCodes()).filter((c) => c === held.ticket_code).length, 1);
  });

  it('sends a ring-scanned code while the overlay covers the camera', async () => {
    // Neither the held ticket, nor the typed one, nor one the other phone will scan.
    const rung = d.validTickets('Main Gate').slice(0, -2).filter((t) => !northTickets.includes(t)).at(-1);
    // Rung the moment a fresh "Already used" opens, with the whole 2.2 s ahead.
    const seen = (await cam.overlayLog()).length;
    await eventually(async () => assert.ok((await cam.overlayLog()).slice(seen).some((e) => e.shown && e.title === 'Already used')), 6000);
    await sleep(300);
    await cam.scannerBurst(rung.payload);
    const r = await waitForResult(cam, 'Entry granted', 3000);
    assert.equal(r.name, rung.attendee);
    const sent = (await cam.scansSent()).find((s) => JSON.parse(s.body).code === rung.payload);
    const before = (await cam.overlayLog()).filter((e) => e.at <= sent.at).at(-1);
    assert.deepEqual([before.shown, before.title], [true, 'Already used'], 'it went out while "Already used" showed');
    assert.equal(await inLedger(rung.ticket_code), true);
  });

  it('records an exit in "Exit" mode', async () => {
    await cam.field('Scan mode').selectOption({ label: 'Exit' });
    const r = await waitForResult(cam, 'Exit recorded');
    assert.equal(r.tone, 'ok');
    assert.equal(JSON.parse(cam.scans.at(-1).body).mode, 'exit');
    await cam.field('Scan mode').selectOption({ label: 'Entry' });
  });

  it('sends a typed code in its turn while the camera keeps scanning, never dropping it', async () => {
    const typed = d.validTickets('Main Gate').at(-2);
    for (let i = 0; i < 3; i++) {
      // Enter the moment a camera scan has gone out: the typed code must wait, not vanish.
      const seen = cam.scans.length;
      await eventually(() => assert.ok(cam.scans.length > seen), 6000);
      await cam.field('Ticket code').fill(i === 0 ? typed.payload : `NOT-A-TICKET-${i}`);
      await cam.field('Ticket code').press('Enter');
      await eventually(() => assert.ok(cam.scans.some((s) => s.settled && JSON.parse(s.body).code === (i === 0 ? typed.payload : `NOT-A-TICKET-${i}`))), 3000);
    }
    assert.equal(await inLedger(typed.ticket_code), true);
  });

  it('after a reload asks for access anew; an approved phone needs a code, and the ?pair= link fills it in', async () => {
    await cam.page.reload();
    assert.equal(await cam.heading(), 'Request access for this phone');
    const scansAtReload = cam.scans.length;
    assert.equal(await cam.storage('wm_device_key'), operationKeyOfCam, 'the key survives a reload');
    await cam.register();
    await eventually(async () => assert.match(await cam.page.getByRole('alert').textContent(), /already approved/));
    assert.equal(await cam.field('Pairing code').isVisible(), true);
    assert.equal(cam.scans.length, scansAtReload, 'no scan from the registration screen');

    const issued = (await d.post('/api/scanners/pairing/new', { gate: 'North Gate' })).json();
    assert.equal(issued.ok, true);
    await cam.page.goto(`/scanner?pair=${encodeURIComponent(issued.code)}&gate=${encodeURIComponent('North Gate')}`);
    assert.equal(await cam.field('Pairing code').isVisible(), true);
    assert.equal(await cam.field('Pairing code').inputValue(), issued.code);
    assert.equal(await cam.field('Gate').inputValue(), 'North Gate');
    await cam.register();
    await eventually(async () => assert.equal(await cam.heading(), 'Waiting for approval'));
    assert.equal(await cam.storage('wm_scanner_gate'), 'North Gate');
    // A status other than "approved" takes the key away.
    await eventually(async () => assert.equal(await cam.storage('wm_device_key'), null), 5000);
  });

  it('"declined" stops the camera and removes the stored key', async () => {
    await decide('Camera phone', 'Accept');
    await eventually(async () => assert.match((await cam.storage('wm_device_key')) ?? '', HEX64), 6000);
    assert.equal(await cam.heading(), 'Camera phone - North Gate');
    // The held ticket is for Main Gate only or any gate; either way the camera scans it.
    await eventually(() => assert.ok(cam.scans.at(-1)?.signature), 5000);

    await decide('Camera phone', 'Decline');
    await eventually(async () => assert.equal(await cam.heading(), 'Declined'), 6000);
    assert.equal(await cam.page.locator('#statusTag').textContent(), 'Declined');
    assert.equal(await cam.storage('wm_device_key'), null);
    await eventually(() => assert.ok(cam.scans.every((s) => s.ended !== null)), 3000);
    const scans = cam.scans.length;
    await new Promise((r) => setTimeout(r, 1200));
    assert.equal(cam.scans.length, scans, 'the camera stopped with the approval');
  });

  it('without a camera says so; a scan before the key arrives goes out unsigned and shows nothing', async () => {
    manual = await Phone.open(browser, { camera: false });
    const p = manual.page;
    // Until the test lets them through, the phone hears the test's answers to
    // its heartbeats: the real ones would hand over the key with the approval.
    const heard = { ok: true, status: 'pending', name: 'Hand phone', gate: 'North Gate', scan_count: 0 };
    let keyWithheld = true;
    await manual.context.route('**/api/heartbeat', (route) => (keyWithheld ? route.fulfill({ json: heard }) : route.continue()));
    // Issuing a code made the event one that requires pairing: the field shows from the start.
    assert.equal(await manual.field('Pairing code').isVisible(), true);
    const { code } = (await d.post('/api/scanners/pairing/new', { gate: 'North Gate' })).json();
    await manual.register({ name: 'Hand phone', gate: 'North Gate', pairingCode: code });
    await eventually(async () => assert.equal(await manual.heading(), 'Waiting for approval'));
    await decide('Hand phone', 'Accept');
    heard.status = 'approved';
    await eventually(async () => assert.equal(await manual.heading(), 'Hand phone - North Gate'));
    await eventually(async () => assert.equal(await p.locator('#cameraNote').textContent(), 'Camera unavailable. Use manual code entry below.'));
    assert.equal(await manual.storage('wm_device_key'), null);

    const [first] = northTickets;
    await manual.field('Ticket code').fill(first.payload);
    await manual.button('Validate').click();
    await eventually(() => assert.equal(manual.scans[0]?.status, 401));
    assert.equal(manual.scans[0].signature, null);
    assert.equal(await manual.field('Ticket code').inputValue(), '');
    await eventually(async () => assert.equal(await p.locator('#cameraNote').textContent(), 'Scan mode: entry. Gate North Gate.'));
    assert.equal(await manual.result(), null);
    assert.equal(await inLedger(first.ticket_code), false);

    // The key comes with the next real heartbeat.
    keyWithheld = false;
    await eventually(async () => assert.match((await manual.storage('wm_device_key')) ?? '', HEX64), 6000);
    await manual.field('Ticket code').fill(first.payload);
    await manual.field('Ticket code').press('Enter');
    const r = await waitForResult(manual, 'Entry granted');
    assert.equal(r.name, first.attendee);
    assert.match(manual.scans.at(-1).signature, /^ts=\d+;sig=[0-9a-f]{64}$/);
  });

  it('admits a ticket typed by a ring scanner wherever the focus is', async () => {
    const [, second, third] = northTickets;
    await manual.button('Dismiss').click();
    await manual.field('Scan mode').focus();
    await new Promise((r) => setTimeout(r, 500));
    await manual.scannerBurst(second.payload);
    assert.equal((await waitForResult(manual, 'Entry granted')).name, second.attendee);
    assert.equal(await manual.field('Scan mode').inputValue(), 'entry', 'the burst did not change the mode');

    await manual.page.getByRole('heading', { name: 'Manual fallback' }).click();
    await new Promise((r) => setTimeout(r, 500));
    await manual.scannerBurst(third.payload);
    assert.equal((await waitForResult(manual, 'Entry granted')).name, third.attendee);
    assert.equal(await inLedger(third.ticket_code), true);
  });

  it('shows each answer with its title, tone, name line and meta line', async () => {
    // Answers the gate would never give (unknown results, odd tickets) are
    // played to the page for this test only.
    let next;
    await manual.context.route('**/api/scan', (route) => (typeof next === 'function' ? next(route) : route.fulfill({ json: next })));
    const cases = [
      [{ result: 'entry_granted', attendee: '  Ada Lovelace ', ticket_type: 'VIP', code: 'TKT-1', gate: 'North Gate', scan_count: 7, counted_this_scan: true },
        'Entry granted', 'ok', 'Ada Lovelace', 'Gate North Gate - device count 7 - counted as usage'],
      [{ result: 'already_used', attendee: '', ticket_type: 'VIP', code: 'tkt-77-8f3a', gate: 'North Gate', scan_count: 7 },
        'Already used', 'warn', 'VIP - ending 8F3A', 'Gate North Gate - device count 7'],
      [{ result: 'reentry_granted', ticket_type: 'Staff' }, 'Re-entry granted', 'ok', 'Staff', 'Gate North Gate - device count 0'],
      [{ result: 'reentry_not_allowed', code: 'abc9z' }, 'Re-entry denied', 'warn', 'Admission ending BC9Z', 'Gate North Gate - device count 0'],
      [{ result: 'already_exited' }, 'Already exited', 'warn', 'Admission', 'Gate North Gate - device count 0'],
      [{ result: 'not_inside' }, 'Not inside', 'warn', 'Admission', 'Gate North Gate - device count 0'],
      [{ result: 'wrong_gate', gate: 'Main Gate' }, 'Not accepted at this scanner', 'warn', 'Admission', 'Gate Main Gate - device count 0'],
      [{ result: 'wrong_event' }, 'Wrong event', 'bad', 'Admission', 'Gate North Gate - device count 0'],
      [{ result: 'invalid_ticket' }, 'Admission not recognised', 'bad', 'Admission', 'Gate North Gate - device count 0'],
      [{ result: 'ticket_blocked', attendee: '<b>Bo</b>' }, 'Admission revoked', 'bad', '<b>Bo</b>', 'Gate North Gate - device count 0'],
      [{ result: 'teleported' }, 'Validation error', 'bad', 'Admission', 'Gate North Gate - device count 0'],
      [{ ok: false, error: 'invalid scan payload' }, 'Validation error', 'bad', 'Admission', 'Gate North Gate - device count 0'],
      // No answer a page can read: shown as not recognised, and the usher scans again.
      [(route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>Bad gateway</h1>' }),
        'Admission not recognised', 'bad', 'Admission', 'Gate North Gate - device count 0'],
      [(route) => route.abort('connectionreset'), 'Admission not recognised', 'bad', 'Admission', 'Gate North Gate - device count 0'],
    ];
    const sounds = { ok: new Set(), warn: new Set(), bad: new Set() };
    const buzzes = { ok: new Set(), warn: new Set(), bad: new Set() };
    const validate = async (reply) => {
      next = reply;
      await manual.button('Dismiss').click({ timeout: 1000 }).catch(() => {});
      await new Promise((r) => setTimeout(r, 550));
      const heardBefore = (await manual.notes()).length;
      manual.buzzedBefore = (await manual.buzzes()).length;
      await manual.field('Ticket code').fill('any-code');
      await manual.button('Validate').click();
      return heardBefore;
    };
    for (const [reply, title, tone, name, meta] of cases) {
      const heardBefore = await validate(reply);
      await eventually(async () => assert.deepEqual(await manual.result(), { title, tone, name, meta }), 3000);
      const notes = (await manual.notes()).slice(heardBefore);
      assert.ok(notes.length > 0, `${title}: no sound`);
      sounds[tone].add(JSON.stringify(notes.map((n) => [n.frequency, n.type])));
      buzzes[tone].add(JSON.stringify((await manual.buzzes()).slice(manual.buzzedBefore)));
    }
    assert.equal(await manual.page.locator('#resultCard b').count(), 0, 'text from the device stays text');
    // One sound per kind of result, and three kinds an usher tells apart by ear.
    assert.deepEqual([sounds.ok.size, sounds.warn.size, sounds.bad.size], [1, 1, 1]);
    assert.equal(new Set([...sounds.ok, ...sounds.warn, ...sounds.bad]).size, 3);
    assert.deepEqual(
      Object.fromEntries(Object.entries(buzzes).map(([tone, set]) => [tone, [...set]])),
      { ok: ['[[80,40,80]]'], warn: ['[[120,60,120]]'], bad: ['[[200,80,200]]'] },
    );

    // Muted, kept across a reload.
    await manual.button('Dismiss').click({ timeout: 1000 }).catch(() => {});
    await manual.button('Mute sounds').click();
    assert.equal(await manual.storage('wm_sound_muted'), '1');
    assert.equal(await manual.button('Turn sounds on').getAttribute('aria-pressed'), 'true');
    const heardBefore = await validate(cases[0][0]);
    await waitForResult(manual, 'Entry granted');
    assert.equal((await manual.notes()).length, heardBefore, 'no sound while muted');
    await manual.context.unroute('**/api/scan');

    // The overlay closes by itself.
    await eventually(async () => assert.equal(await manual.result(), null), 3500);
  });

  it('says when the gate stops answering heartbeats, and recovers', async () => {
    const before = await manual.page.locator('#cameraNote').textContent();
    await manual.context.route('**/api/heartbeat', (route) => route.abort('connectionrefused'));
    await eventually(async () => assert.equal(await manual.page.locator('#cameraNote').textContent(), 'Reconnecting to Wickmere...'), 5000);
    await manual.context.unroute('**/api/heartbeat');
    await eventually(async () => assert.equal(await manual.heading(), 'Hand phone - North Gate'), 5000);
    // The next heartbeat puts the note back, with no scan needed.
    await eventually(async () => assert.equal(await manual.page.locator('#cameraNote').textContent(), before), 5000);
  });

  it('shows "Connection unavailable" when the runtime cannot be read', async () => {
    const phone = await Phone.open(browser, { camera: false, path: null });
    await phone.context.route('**/api/runtime', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: 'not json' }));
    await phone.page.goto('/scanner');
    await eventually(async () => assert.equal(await phone.heading(), 'Connection unavailable'));
    assert.equal(await phone.page.locator('#statusText').textContent(), 'This scanner cannot reach the Wickmere Client runtime.');
    assert.equal(await phone.page.locator('#statusMeta').textContent(), 'Check that the Gate Device is online on the same Wi-Fi.');
    assert.equal(await phone.page.locator('#statusScreen').getAttribute('data-kind'), 'declined');
    await phone.close();
  });
});
