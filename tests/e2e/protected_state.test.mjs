// The protected-store helper against a store the device itself wrote (its
// saveProtectedState under a fixed key, pinned below), and a round trip of
// its own under a key directory of the test's. The user's real key is never
// touched. No binary is needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import {
  PROTECTED_STORE_FILE,
  openProtected,
  readProtectedState,
  sealProtected,
  writeProtectedState,
} from './protected_state.mjs';

const DEVICE_KEY = Buffer.from('030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dc', 'hex');
const DEVICE_BLOB = Buffer.from(
  '01e0d58f8d4dc67479eeefee684939cff7b2beed7a06856accf8058c074fe97fd17acaba119ff96e58df172e17914dfd72c6ca9a6449' +
    '4a837ad8a68e4c557e4fbcd288af486e1edeb1f5b1b52e6ebc860fa40572ca0fa63c2595f3cbe11c6d826ece18513b1f2c4e246dfbd0f3' +
    '291ed6bfb808f35e9db3af6603f1ed29c444c22597b9f372ffa7bc6c63e1796f89d4b3',
  'hex',
);
const DEVICE_STATE = {
  activation_token: 'wmat_fixture',
  machine_hash: 'mh-fixture',
  machine_name: 'Gate Laptop',
  heartbeat_counter: 41,
};

async function withDirs(fn) {
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'wickmere-protected-'));
  try {
    const appDir = path.join(root, 'app');
    await fsp.mkdir(appDir);
    await fn({ appDir, keyDir: path.join(root, 'home', '.local', 'share', 'wickmere') });
  } finally {
    await fsp.rm(root, { recursive: true, force: true });
  }
}

test('a store written by the device opens, and sealing it again gives the same bytes', async () => {
  const plain = openProtected(DEVICE_BLOB, DEVICE_KEY);
  assert.deepEqual(JSON.parse(plain.toString('utf8')), DEVICE_STATE);
  // Same key, nonce and text: a blob of the helper's is byte for byte one of the device's.
  assert.deepEqual(sealProtected(plain, DEVICE_KEY, DEVICE_BLOB.subarray(1, 13)), DEVICE_BLOB);

  await withDirs(async ({ appDir, keyDir }) => {
    await fsp.mkdir(keyDir, { recursive: true });
    await fsp.writeFile(path.join(keyDir, 'protect.key'), DEVICE_KEY);
    await fsp.writeFile(path.join(appDir, PROTECTED_STORE_FILE), DEVICE_BLOB);
    assert.deepEqual(await readProtectedState(appDir, { keyDir }), DEVICE_STATE);
  });
});

test('altered stores are refused', () => {
  const flipped = Buffer.from(DEVICE_BLOB);
  flipped[20] ^= 1;
  assert.throws(() => openProtected(flipped, DEVICE_KEY));
  const otherKey = Buffer.from(DEVICE_KEY);
  otherKey[0] ^= 1;
  assert.throws(() => openProtected(DEVICE_BLOB, otherKey));
  assert.throws(() => openProtected(Buffer.concat([Buffer.from([2]), DEVICE_BLOB.subarray(1)]), DEVICE_KEY), /version 2/);
});

test('written state reads back; the key is made once, owner-only, and kept', async () => {
  await withDirs(async ({ appDir, keyDir }) => {
    assert.deepEqual(await readProtectedState(appDir, { keyDir }), {});
    await writeProtectedState(appDir, { ...DEVICE_STATE, heartbeat_counter: 3 }, { keyDir });
    const key = await fsp.readFile(path.join(keyDir, 'protect.key'));
    assert.equal(key.length, 32);
    assert.equal((await fsp.stat(keyDir)).mode & 0o777, 0o700);
    assert.equal((await fsp.stat(path.join(keyDir, 'protect.key'))).mode & 0o777, 0o600);
    assert.equal((await fsp.stat(path.join(appDir, PROTECTED_STORE_FILE))).mode & 0o777, 0o600);

    const state = await readProtectedState(appDir, { keyDir });
    assert.equal(state.heartbeat_counter, 3);
    await writeProtectedState(appDir, { ...state, activation_token: 'wmat_other' }, { keyDir });
    assert.deepEqual(await fsp.readFile(path.join(keyDir, 'protect.key')), key);
    assert.deepEqual(await readProtectedState(appDir, { keyDir }), { ...state, activation_token: 'wmat_other' });
    assert.deepEqual(await fsp.readdir(appDir), [PROTECTED_STORE_FILE]);
  });
});
