// The device's application directory on a disk that loses what was never
// synced (tests/powercut/unsynced_fs.py, a FUSE filesystem), driven from a
// test: stop the disk now or at a chosen operation, then "power up again" on
// what survived. Every power-up is a new mount of the surviving tree, so no
// cached page of the lost state can leak into the next run.
import { spawn, execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';

import { repoRoot, sleep } from './harness.mjs';

const run = promisify(execFile);
const FS_PROGRAM = path.join(repoRoot, 'tests', 'powercut', 'unsynced_fs.py');
const PYTHON = '/usr/bin/python3'; // Debian's, where python3-fusepy is installed

const liveDisks = new Set();
process.on('exit', () => {
  // A test that died without stop(): no mount left behind over its directory.
  for (const disk of liveDisks) {
    try {
      execFileSync('umount', ['-l', disk.mnt], { stdio: 'ignore' });
    } catch {}
    disk.proc?.kill('SIGKILL');
  }
});

function mounted(dir) {
  return fs.readFileSync('/proc/self/mounts', 'utf8').split('\n').some((l) => l.split(' ')[1] === dir);
}

/** Why a losing disk cannot be mounted here, or null when it can. */
export async function losingDiskRefused(scratch) {
  try {
    fs.accessSync('/dev/fuse', fs.constants.R_OK | fs.constants.W_OK);
  } catch (err) {
    return `/dev/fuse refused: ${err.code}`;
  }
  try {
    await run(PYTHON, ['-c', 'import fusepy']);
  } catch {
    return 'python3-fusepy is not installed (scripts/bootstrap installs it)';
  }
  const image = path.join(scratch, 'probe-image');
  const mnt = path.join(scratch, 'probe-mnt');
  await fsp.mkdir(image, { recursive: true });
  await fsp.mkdir(mnt, { recursive: true });
  const disk = new LosingDisk(mnt, scratch, 'probe');
  try {
    await disk.start(image);
    return null;
  } catch (err) {
    return `mounting a FUSE filesystem was refused: ${err.message.split('\n').slice(0, 3).join(' ')}`;
  } finally {
    await disk.stop();
    await fsp.rm(image, { recursive: true, force: true });
    await fsp.rm(mnt, { recursive: true, force: true });
  }
}

export class LosingDisk {
  /** Mounts over `mnt`, seeded with what `mnt` holds now; its working files go to `workDir`. */
  static async over(mnt, workDir, seed) {
    const disk = new LosingDisk(mnt, workDir, seed);
    const image = path.join(workDir, 'image-0');
    await fsp.cp(mnt, image, { recursive: true, preserveTimestamps: true });
    await disk.start(image);
    return disk;
  }

  constructor(mnt, workDir, seed) {
    this.mnt = mnt;
    this.workDir = workDir;
    this.seed = seed;
    this.powerUps = 0;
    this.sock = path.join(workDir, `disk-${seed}.sock`);
  }

  async start(image) {
    this.image = image;
    this.log = '';
    this.proc = spawn(PYTHON, ['-u', FS_PROGRAM, '--image', image, '--mount', this.mnt, '--control', this.sock, '--seed', `${this.seed}-${this.powerUps}`], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.proc.stdout.on('data', (d) => (this.log += d));
    this.proc.stderr.on('data', (d) => (this.log += d));
    this.exited = new Promise((resolve) => this.proc.on('close', resolve));
    liveDisks.add(this);
    const end = Date.now() + 10_000;
    while (!mounted(this.mnt) || !fs.existsSync(this.sock)) {
      if (this.proc.exitCode !== null || Date.now() > end) throw new Error(`the losing disk did not mount at ${this.mnt}\n${this.log}`);
      await sleep(20);
    }
    this.conn = net.connect(this.sock);
    await new Promise((resolve, reject) => this.conn.once('connect', resolve).once('error', reject));
    this.replies = [];
    this.waiting = [];
    readline.createInterface({ input: this.conn }).on('line', (l) => {
      const w = this.waiting.shift();
      if (w) w(JSON.parse(l));
    });
  }

  async call(msg) {
    const reply = new Promise((resolve) => this.waiting.push(resolve));
    this.conn.write(JSON.stringify(msg) + '\n');
    const r = await reply;
    if (!r.ok) throw new Error(`losing disk: ${msg.op}: ${r.error}`);
    return r.result;
  }

  /** Makes everything written so far durable, as a clean shutdown would. */
  syncAll() {
    return this.call({ op: 'sync-all' });
  }

  /** The disk stops now: every later change fails. */
  cut() {
    return this.call({ op: 'cut' });
  }

  /** The disk stops at the operation the steps describe (see the filesystem's own description). */
  arm(steps, when = 'after') {
    return this.call({ op: 'arm', steps, when });
  }

  disarm() {
    return this.call({ op: 'disarm' });
  }

  async stoppedAt() {
    return (await this.call({ op: 'status' })).stopped;
  }

  /**
   * After a cut, with everything that used the disk gone: unmounts, and mounts
   * again what survived. Answers where the disk stopped and what was kept.
   */
  async powerUp() {
    const next = path.join(this.workDir, `image-${++this.powerUps}`);
    const result = await this.call({ op: 'apply', out: next });
    await this.stop();
    await fsp.rm(this.image, { recursive: true, force: true });
    await this.start(next);
    return result;
  }

  async stop() {
    this.conn?.destroy();
    this.conn = null;
    if (!this.proc) return;
    if (mounted(this.mnt)) await run('umount', ['-l', this.mnt]).catch(() => {});
    if (this.proc.exitCode === null) {
      const gone = await Promise.race([this.exited.then(() => true), sleep(5000).then(() => false)]);
      if (!gone) {
        this.proc.kill('SIGKILL');
        await this.exited;
      }
    }
    this.proc = null;
    liveDisks.delete(this);
    await fsp.rm(this.sock, { force: true });
  }
}
