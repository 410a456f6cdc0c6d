// The crash campaign: a prepared device at a busy door, four phones sending
// signed scans over HTTPS, killed with SIGKILL at random moments and started
// again, many times. After every restart local.db passes its integrity check,
// every scan answered "entry_granted" is in the ledger, the ledger and the scan
// log have no holes, and every scan whose reply was lost is counted at most
// once when it is sent again. At the end the device has never recorded an
// integrity incident.
//
// CI runs a short campaign; by hand, for the full one:
//   WICKMERE_CRASH_KILLS=200 node --test tests/e2e/crash_campaign.test.mjs
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Door, PHONE } from './door.mjs';
import { checkDisk, DoorTally, incidentState } from './door_ledger.mjs';
import { SCANNER_PORT, sleep } from './harness.mjs';

const KILLS = Number(process.env.WICKMERE_CRASH_KILLS || 12);
const SCANS_PER_ROUND = 25; // tickets set aside per kill, more than a round can use
const PHONES = [PHONE, 'phone-crash-2', 'phone-crash-3', 'phone-crash-4'];

let d;
before(async () => {
  d = await Door.open({ attendees: 40 + KILLS * SCANS_PER_ROUND, seed: 'crash-campaign' });
  for (const id of PHONES.slice(1)) await d.approvePhone(id);
  // Incidents stay in the store instead of leaving with an acknowledged sync.
  await d.bo.control('sync-answer', { ack_incidents: false });
});
after(() => d?.close());

test(`the door keeps its word through ${KILLS} kills`, { timeout: 120_000 + KILLS * 10_000 }, async (t) => {
  const tally = new DoorTally(d, d.validTickets());
  let ledger = new Set();
  const started = Date.now();
  for (let kill = 1; kill <= KILLS; kill++) {
    // Scan for a random moment, then kill the device in the middle of it.
    const killAt = sleep(30 + Math.floor(Math.random() * 400));
    const scanning = tally.scanUntil(PHONES, killAt.then(() => sleep(50)));
    await killAt;
    await d.gate.kill('SIGKILL');
    await scanning;

    d.gate = await d.sb.startReady();
    await d.sb.waitForPort(SCANNER_PORT);
    ledger = await checkDisk(d.sb.path('local.db'));
    const missing = [...tally.granted].filter((c) => !ledger.has(c));
    assert.deepEqual(missing, [], `after kill ${kill}: answered admissions missing from the ledger`);
    await tally.resendLost(ledger, PHONES[kill % PHONES.length]);
    assert.deepEqual(tally.doubles, [], 'a ticket answered "entry_granted" twice');
  }

  ledger = await checkDisk(d.sb.path('local.db'));
  const counted = new Set([...tally.granted, ...tally.countedUnanswered]);
  assert.deepEqual([...counted].sort(), [...ledger].sort(), 'the ledger holds exactly the admissions answered or resent');
  const incidents = await incidentState(d.sb.appDir);
  assert.equal(incidents.seq, 0, `incidents recorded: ${incidents.kinds.join(', ')}`);
  const figures = {
    kills: KILLS,
    answers: tally.answers,
    admissions_answered: tally.granted.size,
    lost_replies_counted_once: tally.countedUnanswered.size,
    ledger_rows: ledger.size,
    lost: [...tally.granted].filter((c) => !ledger.has(c)).length,
    double: tally.doubles.length,
    incidents: incidents.seq,
    seconds: Math.round((Date.now() - started) / 1000),
  };
  t.diagnostic(JSON.stringify(figures));
  if (process.env.WICKMERE_CRASH_KILLS) console.log('crash campaign:', figures);
});
