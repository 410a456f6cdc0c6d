// Reads and writes the device's protected store (appDir/account_state.bin) from
// a black-box test, so a test can set a counter back between two starts or give
// a machine a credential, the way a copied or tampered laptop would look.
//
// The file is one blob: a version byte (1), a 12-byte nonce, the AES-256-GCM
// ciphertext of the store's compact JSON, and the 16-byte tag, with the text
// "Wickmere account state" bound as additional authenticated data. The key is
// the 32-byte file ~/.local/share/wickmere/protect.key of the user the device
// runs as, whose home comes from the password database as the device finds it
// (os.userInfo(), not $HOME). A missing or empty store reads as {}.
import { createCipheriv, createDecipheriv, randomBytes } from 'node:crypto';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

export const PROTECTED_STORE_FILE = 'account_state.bin';
const KEY_FILE = 'protect.key';
const DESCRIPTION = Buffer.from('Wickmere account state', 'utf8');
const BLOB_VERSION = 1;
const KEY_LEN = 32;
const NONCE_LEN = 12;
const TAG_LEN = 16;

/** The directory of the per-user key; `keyDir` overrides it (a test's own key). */
export function protectKeyDir({ keyDir } = {}) {
  return keyDir ?? path.join(os.userInfo().homedir, '.local', 'share', 'wickmere');
}

async function readKey(dir) {
  const key = await fsp.readFile(path.join(dir, KEY_FILE));
  if (key.length !== KEY_LEN) throw new Error(`protection key in ${dir} is damaged: ${key.length} bytes`);
  return key;
}

// Made the way the device makes it when the store is written before the device
// ever ran: a complete file linked into place without replacing, so a device
// starting at the same moment and this helper end up with the same key.
async function readOrCreateKey(dir) {
  try {
    return await readKey(dir);
  } catch (err) {
    if (err.code !== 'ENOENT') throw err;
  }
  await fsp.mkdir(dir, { recursive: true, mode: 0o700 });
  await fsp.chmod(dir, 0o700);
  const tmp = path.join(dir, `.${KEY_FILE}.${process.pid}.${randomBytes(6).toString('hex')}`);
  await fsp.writeFile(tmp, randomBytes(KEY_LEN), { mode: 0o600, flag: 'wx' });
  try {
    await fsp.link(tmp, path.join(dir, KEY_FILE));
  } catch (err) {
    if (err.code !== 'EEXIST') throw err;
  } finally {
    await fsp.unlink(tmp);
  }
  return readKey(dir);
}

/** The blob of `plain` under `key`; `nonce` is fresh unless given. */
export function sealProtected(plain, key, nonce = randomBytes(NONCE_LEN)) {
  const cipher = createCipheriv('aes-256-gcm', key, nonce, { authTagLength: TAG_LEN });
  cipher.setAAD(DESCRIPTION);
  const body = Buffer.concat([cipher.update(plain), cipher.final()]);
  return Buffer.concat([Buffer.from([BLOB_VERSION]), nonce, body, cipher.getAuthTag()]);
}

/** The plaintext of a blob; throws when it is not one or fails authentication. */
export function openProtected(blob, key) {
  if (blob.length < 1 + NONCE_LEN + TAG_LEN) throw new Error(`protected data is truncated (${blob.length} bytes)`);
  if (blob[0] !== BLOB_VERSION) throw new Error(`protected data has unknown version ${blob[0]}`);
  const nonce = blob.subarray(1, 1 + NONCE_LEN);
  const tag = blob.subarray(blob.length - TAG_LEN);
  const decipher = createDecipheriv('aes-256-gcm', key, nonce, { authTagLength: TAG_LEN });
  decipher.setAAD(DESCRIPTION);
  decipher.setAuthTag(tag);
  return Buffer.concat([decipher.update(blob.subarray(1 + NONCE_LEN, blob.length - TAG_LEN)), decipher.final()]);
}

/** The store's JSON object, {} when the file is missing or empty. */
export async function readProtectedState(appDir, opts = {}) {
  let blob;
  try {
    blob = await fsp.readFile(path.join(appDir, PROTECTED_STORE_FILE));
  } catch (err) {
    if (err.code === 'ENOENT') return {};
    throw err;
  }
  if (blob.length === 0) return {};
  const plain = openProtected(blob, await readKey(protectKeyDir(opts)));
  return plain.length === 0 ? {} : JSON.parse(plain.toString('utf8'));
}

/**
 * Replaces the store with `obj` (members as the device names them, e.g.
 * heartbeat_counter, activation_token), written whole through a rename like
 * every file of the device. Read, change and write back to keep the rest.
 */
export async function writeProtectedState(appDir, obj, opts = {}) {
  const key = await readOrCreateKey(protectKeyDir(opts));
  const file = path.join(appDir, PROTECTED_STORE_FILE);
  const tmp = `${file}.${process.pid}.tmp`;
  await fsp.writeFile(tmp, sealProtected(Buffer.from(JSON.stringify(obj), 'utf8'), key), { mode: 0o600 });
  await fsp.rename(tmp, file);
}
