// One scan entry's MAC worked out here with node's own crypto and the label
// texts typed in by hand, and pinned. The device and the stand-in back office
// are held to the same hex in tests/unit/backoffice_sim_test.cpp, so three
// separate codes have to agree before a synced scan is accepted; a change to
// a label, to the trimming or to the field order breaks one of the three.
// No binary is needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';

const EVENT_LOG_KEY_LABEL = 'wickmere.elog.v1|';
const MACHINE_LABEL = 'machine1|';

// The operation's log key and the machine hash arrive with blanks around them;
// both are trimmed before they go into the key.
const operationLogKey = '  7d3f0a9c5e21b8467f0c2d9e1a3b5c7d9e0f1a2b3c4d5e6f708192a3b4c5d6e7\n';
const machineHash = ' 4b9e2d71c0a85f36e1c4d7a29b083f5e6a1d2c3b ';
const entry = {
  time: '2026-12-15T18:04:05.123456789+01:00',
  code: 'TK-7QXR-M4PZ',
  attendee: 'Zoë Ångström',
  ticket_type: 'VIP', // not covered by the MAC
  gate: 'North Gate',
  device: 'dev_5c1e9a',
  result: 'entry_granted',
};

const PINNED_KEY = 'b1c140ef1dc40034897d3080886d2ad63aed1accdf6ff342bfe33807d1cf169d';
const PINNED_MAC = '39dfeb0ccb83512698f1c0640158f39a46e2bec210ebcad0f34d091478a3377f';

function eventLogKey(logKey, hash) {
  return createHmac('sha256', Buffer.from(EVENT_LOG_KEY_LABEL + logKey.trim(), 'utf8'))
    .update(Buffer.from(MACHINE_LABEL + hash.trim(), 'utf8'))
    .digest();
}

function entryMAC(key, e) {
  const text = [e.time, e.code, e.attendee, e.gate, e.device, e.result].join('|');
  return createHmac('sha256', key).update(Buffer.from(text, 'utf8')).digest('hex');
}

test('the event-level log key and the entry MAC of a fixed entry', () => {
  const key = eventLogKey(operationLogKey, machineHash);
  assert.equal(key.toString('hex'), PINNED_KEY);
  assert.equal(entryMAC(key, entry), PINNED_MAC);
  // The attendee goes in as UTF-8 bytes, not as Latin-1 or escaped text.
  assert.notEqual(entryMAC(key, { ...entry, attendee: 'Zoe Angstrom' }), PINNED_MAC);
  assert.equal(entryMAC(key, { ...entry, ticket_type: 'Staff' }), PINNED_MAC);
});
