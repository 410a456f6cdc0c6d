// Harness for the black-box tests: runs the real wickmere-gate binary from a
// fresh temporary directory (its appDir) inside a network namespace of its own,
// so the fixed console and scanner ports never collide with another test or
// with anything on the machine.
//
// The namespace is held by a small "agent": this same file, started as
// `unshare -n node harness.mjs --agent`. The agent brings the loopback link up,
// starts gate processes as its children and makes HTTP, TLS and raw TCP
// requests from inside the namespace on the test's behalf, speaking JSON lines
// over its standard input and output. When the test process goes away the
// agent sees its input close and kills everything it started, so a crashed
// test leaves no gate behind.
//
// The stand-in back office runs in the same namespace (startBackoffice), and
// a browser joins it through the launcher of netnsExecutable(), so pages see
// the gate at its real console address and the gate reaches the stand-in.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';

const thisFile = fileURLToPath(import.meta.url);
export const repoRoot = path.resolve(path.dirname(thisFile), '..', '..');
export const gateBinary = process.env.WICKMERE_BIN || path.join(repoRoot, 'build', 'wickmere-gate');
export const simBinary =
  process.env.WICKMERE_SIM_BIN || path.join(repoRoot, 'build', 'tools', 'backoffice-sim', 'wickmere-backoffice-sim');
export const CHROMIUM = '/usr/bin/chromium';
// Without the background-networking flags Chromium keeps dialing out into the closed network.
const BROWSER_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const CONSOLE_PORT = 8080;
export const SCANNER_PORT = 8091;
// Where startBackoffice() puts the stand-in back office inside the namespace.
export const BACKOFFICE_PORT = 9090;
// A second address inside the namespace, for requests that must not come from loopback.
export const PEER_ADDRESS = '10.77.0.1';

// Log line prefix of the runtime log: local date and time, whole seconds.
export const LOG_PREFIX = String.raw`\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} `;
export const READY_LINE = 'Wickmere 5.1 ready: http://127.0.0.1:8080';

const DEFAULT_TIMEOUT_MS = 10_000;

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Retries `check` (which asserts) until it passes or the time is up; answers what it answers. */
export async function eventually(check, timeoutMs = 4000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
    }
    await sleep(100);
  }
}

// ---------------------------------------------------------------------------
// Test side

const liveSandboxes = new Set();
process.on('exit', () => {
  // Last resort for a test that forgot close(): no process or directory left behind.
  for (const sb of liveSandboxes) sb.closeSync();
});

/** A running copy of the binary. Output is kept whole and split into lines. */
export class GateProcess {
  constructor(sandbox, id) {
    this.sandbox = sandbox;
    this.id = id;
    this.output = { stdout: Buffer.alloc(0), stderr: Buffer.alloc(0) };
    this.exitStatus = null; // {code, signal} once ended
    this.waiters = new Set();
    this.exited = new Promise((resolve) => {
      this.resolveExit = resolve;
    });
  }

  onData(stream, chunk) {
    this.output[stream] = Buffer.concat([this.output[stream], chunk]);
    this.notify();
  }

  onExit(code, signal) {
    this.exitStatus = { code, signal };
    this.resolveExit(this.exitStatus);
    this.notify();
  }

  notify() {
    for (const w of this.waiters) w();
  }

  text(stream = 'stderr') {
    return this.output[stream].toString('utf8');
  }

  lines(stream = 'stderr') {
    return this.text(stream).split('\n').filter((l) => l !== '');
  }

  /** Resolves with the first line of `stream` matching `re`; fails on time-out or exit without it. */
  waitForLine(re, { stream = 'stderr', timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const line = this.lines(stream).find((l) => re.test(l));
        if (line !== undefined) return done(null, line);
        if (this.exitStatus) {
          return done(new Error(`gate ${this.id} exited (${JSON.stringify(this.exitStatus)}) without a line matching ${re}\n${this.text(stream)}`));
        }
      };
      const timer = setTimeout(
        () => done(new Error(`timed out after ${timeoutMs} ms waiting for ${re} from gate ${this.id}\n${this.text(stream)}`)),
        timeoutMs,
      );
      const done = (err, line) => {
        clearTimeout(timer);
        this.waiters.delete(check);
        err ? reject(err) : resolve(line);
      };
      this.waiters.add(check);
      check();
    });
  }

  /** Resolves with {code, signal}. */
  waitForExit(timeoutMs = DEFAULT_TIMEOUT_MS) {
    return withTimeout(this.exited, timeoutMs, `exit of gate ${this.id}\n${this.text()}`);
  }

  /** Waits for the ready line and then for the console port to accept connections. */
  async ready(timeoutMs = DEFAULT_TIMEOUT_MS) {
    const started = Date.now();
    await this.waitForLine(new RegExp(escapeRegExp(READY_LINE)), { timeoutMs });
    // The console is bound before the ready line; the port check costs nothing.
    await this.sandbox.waitForPort(CONSOLE_PORT, Math.max(1000, timeoutMs - (Date.now() - started)));
    return this;
  }

  async kill(signal = 'SIGKILL') {
    if (this.exitStatus) return this.exitStatus;
    await this.sandbox.call({ op: 'kill', proc: this.id, signal });
    return this.waitForExit(5000);
  }
}

/**
 * A temporary appDir with a copy of the binary, and a network namespace held
 * by an agent. Make one with `Sandbox.create()`, always `close()` it.
 */
export class Sandbox {
  static async create({ files = {}, addresses = [], binary = gateBinary } = {}) {
    const sb = new Sandbox();
    liveSandboxes.add(sb);
    try {
      await sb.init(files, addresses, binary);
    } catch (err) {
      await sb.close();
      throw err;
    }
    return sb;
  }

  constructor() {
    this.nextId = 1;
    this.pending = new Map();
    this.gates = new Map();
    this.others = new Map(); // programs other than the gate (spawnProcess)
    this.agent = null;
    this.closed = false;
  }

  async init(files, addresses, binary) {
    await fsp.access(binary, fs.constants.X_OK).catch(() => {
      throw new Error(`gate binary not found or not executable: ${binary} (set WICKMERE_BIN)`);
    });
    this.root = await fsp.mkdtemp(path.join(os.tmpdir(), 'wickmere-e2e-'));
    this.appDir = path.join(this.root, 'app');
    this.fakeBinDir = path.join(this.root, 'fakebin');
    this.browserLog = path.join(this.root, 'xdg-open.log');
    await fsp.mkdir(this.appDir);
    await fsp.mkdir(this.fakeBinDir);
    this.binary = path.join(this.appDir, 'wickmere-gate');
    await fsp.copyFile(binary, this.binary);
    await fsp.chmod(this.binary, 0o755);
    // Stands in for the desktop's browser opener: records the call and succeeds.
    await fsp.writeFile(
      path.join(this.fakeBinDir, 'xdg-open'),
      `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.browserLog}'\nexit 0\n`,
      { mode: 0o755 },
    );
    for (const [name, content] of Object.entries(files)) await this.writeFile(name, content);

    this.agent = spawn('unshare', ['-n', process.execPath, thisFile, '--agent'], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.agentStderr = '';
    this.agent.stderr.on('data', (d) => {
      this.agentStderr += d;
    });
    this.agentExited = new Promise((resolve) => this.agent.on('close', resolve));
    this.agent.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error(`netns agent ended\n${this.agentStderr}`));
      this.pending.clear();
    });
    this.agent.on('error', () => {});
    this.agent.stdin.on('error', () => {});
    readline.createInterface({ input: this.agent.stdout }).on('line', (line) => this.onAgentMessage(line));
    ({ pid: this.agentPid } = await this.call({ op: 'hello' }, 5000));
    for (const cidr of addresses) await this.addAddress(cidr);
  }

  onAgentMessage(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg.event) {
      const gate = this.gates.get(msg.proc) ?? this.others.get(msg.proc);
      if (!gate) return;
      if (msg.event === 'data') gate.onData(msg.stream, Buffer.from(msg.data, 'base64'));
      else if (msg.event === 'exit') gate.onExit(msg.code, msg.signal);
      return;
    }
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    msg.ok ? p.resolve(msg.result) : p.reject(new Error(msg.error));
  }

  /** Sends one command to the agent and waits for its answer. */
  call(cmd, timeoutMs = DEFAULT_TIMEOUT_MS) {
    if (!this.agent || this.agent.exitCode !== null || this.agent.signalCode !== null) {
      return Promise.reject(new Error('netns agent is not running'));
    }
    const id = this.nextId++;
    const answer = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.agent.stdin.write(JSON.stringify({ ...cmd, id }) + '\n');
    return withTimeout(answer, timeoutMs, `agent ${cmd.op}`).finally(() => this.pending.delete(id));
  }

  path(name) {
    return path.join(this.appDir, name);
  }

  async writeFile(name, content, { mode = 0o600, mtime } = {}) {
    const p = this.path(name);
    await fsp.writeFile(p, typeof content === 'string' || Buffer.isBuffer(content) ? content : JSON.stringify(content, null, 2), { mode });
    if (mtime) await fsp.utimes(p, mtime, mtime);
  }

  async readFile(name, encoding = 'utf8') {
    return fsp.readFile(this.path(name), encoding);
  }

  async readJSON(name) {
    return JSON.parse(await this.readFile(name));
  }

  async exists(name) {
    return fsp.access(this.path(name)).then(() => true, () => false);
  }

  async listDir() {
    return (await fsp.readdir(this.appDir)).sort();
  }

  /** Starts a copy of the binary in this namespace and appDir (a second one takes over from the first). */
  async start({ env = {} } = {}) {
    const id = `g${this.gates.size + 1}`;
    const gate = new GateProcess(this, id);
    this.gates.set(id, gate);
    const { pid } = await this.call({
      op: 'spawn',
      proc: id,
      file: this.binary,
      cwd: this.root,
      env: {
        PATH: `${this.fakeBinDir}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin`,
        HOME: process.env.HOME || '/root',
        LANG: 'C.UTF-8',
        TZ: process.env.TZ,
        ...env,
      },
    });
    gate.pid = pid;
    return gate;
  }

  /** Starts a copy and waits until its console answers. */
  async startReady(opts = {}, timeoutMs = DEFAULT_TIMEOUT_MS) {
    const gate = await this.start(opts);
    return gate.ready(timeoutMs);
  }

  /**
   * Starts another program (not a copy of the gate) inside the namespace, with
   * arguments. Its output is collected as a gate's is (waitForLine, text,
   * kill), and it ends with the namespace.
   */
  async spawnProcess(file, args = [], { env = {}, cwd = this.root } = {}) {
    const id = `p${this.others.size + 1}`;
    const proc = new GateProcess(this, id);
    this.others.set(id, proc);
    const { pid } = await this.call({
      op: 'spawn',
      proc: id,
      file,
      args,
      cwd,
      env: { PATH: process.env.PATH, HOME: process.env.HOME || '/root', LANG: 'C.UTF-8', TZ: process.env.TZ, ...env },
    });
    proc.pid = pid;
    return proc;
  }

  /**
   * Starts the stand-in back office inside the namespace on loopback and waits
   * for its Operation Key. Point the gate at `baseURL` through config.json.
   */
  async startBackoffice({ port = BACKOFFICE_PORT, args = [], binary = simBinary, timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    await fsp.access(binary, fs.constants.X_OK).catch(() => {
      throw new Error(`back-office stand-in not found or not executable: ${binary} (set WICKMERE_SIM_BIN)`);
    });
    const proc = await this.spawnProcess(binary, ['--port', String(port), '--bind', '127.0.0.1', ...args]);
    const line = await proc.waitForLine(/^Operation Key: /, { stream: 'stdout', timeoutMs });
    return new Backoffice(this, proc, port, line.slice('Operation Key: '.length).trim());
  }

  /**
   * Debian's Chromium, headless, inside this namespace, with the flags this
   * machine's closed network needs. `chromium` is playwright-core's.
   * `camera` is a Y4M file the browser shows as its only camera, on a loop.
   */
  async launchChromium(chromium, { camera } = {}) {
    const args = [...BROWSER_ARGS];
    if (camera) args.push('--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${camera}`);
    return chromium.launch({ executablePath: await this.netnsExecutable(), headless: true, args });
  }

  /**
   * An executable that runs `file` inside this namespace, for programs that
   * other code starts, such as the browser Playwright launches
   * (`executablePath`): there the console's 127.0.0.1:8080 is the gate's.
   * Removed with the sandbox, so close such programs first.
   */
  async netnsExecutable(file = CHROMIUM) {
    const wrapper = path.join(this.root, `netns-${path.basename(file)}`);
    await fsp.writeFile(wrapper, `#!/bin/sh\nexec nsenter --net=/proc/${this.agentPid}/ns/net -- '${file}' "$@"\n`, { mode: 0o755 });
    return wrapper;
  }

  /**
   * One HTTP(S) request from inside the namespace, on a connection of its own.
   * Answers {status, headers (lower-case names), rawHeaders, body: Buffer, text, json()}.
   */
  async request({
    method = 'GET',
    path: reqPath = '/',
    host = '127.0.0.1',
    port = CONSOLE_PORT,
    headers = {},
    body,
    localAddress,
    tls: useTLS = false,
    servername,
    timeoutMs = 5000,
  } = {}) {
    const r = await this.call(
      {
        op: 'http',
        method,
        path: reqPath,
        host,
        port,
        headers,
        body: body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body)).toString('base64'),
        localAddress,
        tls: useTLS,
        servername,
        timeoutMs,
      },
      timeoutMs + 2000,
    );
    const buf = Buffer.from(r.body, 'base64');
    return {
      status: r.status,
      headers: r.headers,
      rawHeaders: r.rawHeaders,
      body: buf,
      text: buf.toString('utf8'),
      json: () => JSON.parse(buf.toString('utf8')),
      peerCertificate: r.peerCertificate,
    };
  }

  /**
   * Raw bytes over TCP (or TLS) from inside the namespace: writes `data`, then
   * collects what comes back until the peer closes, `idleMs` passes without
   * data, or `timeoutMs` ends. Answers {data: Buffer, closed, error, peerCertificate, alpnProtocol}
   * and, for TLS, `secured` (the handshake completed) and `protocol` ("TLSv1.3"...);
   * `elapsedMs` runs from the connection (or handshake) to the end.
   * `writes` ([{atMs, data}], times counted from the connection) replaces the
   * one immediate write of `data` by timed pieces; `minVersion`, `maxVersion`
   * and `ciphers` limit the TLS client as in tls.connect.
   */
  async raw({ host = '127.0.0.1', port, data = '', writes, localAddress, tls: useTLS = false, servername, endAfterWrite = false, idleMs = 1000, timeoutMs = 5000, minVersion, maxVersion, ciphers } = {}) {
    const r = await this.call(
      {
        op: 'raw',
        host,
        port,
        data: Buffer.from(data).toString('base64'),
        localAddress,
        tls: useTLS,
        servername,
        endAfterWrite,
        idleMs,
        timeoutMs,
        writes: writes?.map((w) => ({ atMs: w.atMs, data: Buffer.from(w.data).toString('base64') })),
        minVersion,
        maxVersion,
        ciphers,
      },
      timeoutMs + 2000,
    );
    return { ...r, data: Buffer.from(r.data, 'base64') };
  }

  /**
   * Requests one after another over a single kept-alive connection (a
   * keep-alive agent limited to one socket). Each answer is as from request(),
   * plus `reusedSocket` and the connection's `localPort`, so a test can tell
   * that the server kept the connection open between them.
   */
  async requestSeries(requests, { host = '127.0.0.1', port = CONSOLE_PORT, tls: useTLS = false, servername, timeoutMs = 5000 } = {}) {
    const list = requests.map(({ method = 'GET', path: reqPath = '/', headers = {}, body }) => ({
      method,
      path: reqPath,
      headers,
      body: body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body)).toString('base64'),
    }));
    const answers = await this.call({ op: 'httpSeries', requests: list, host, port, tls: useTLS, servername, timeoutMs }, timeoutMs * list.length + 2000);
    return answers.map((r) => {
      const buf = Buffer.from(r.body, 'base64');
      return { ...r, body: buf, text: buf.toString('utf8'), json: () => JSON.parse(buf.toString('utf8')) };
    });
  }

  /** Makes something inside the namespace listen on host:port (accepting and holding connections) until the sandbox closes. */
  listen(port, host = '127.0.0.1') {
    return this.call({ op: 'listen', host, port });
  }

  /** Runs a program inside the namespace; answers {code, stdout, stderr}. */
  exec(file, args = [], timeoutMs = 5000) {
    return this.call({ op: 'exec', file, args, timeoutMs }, timeoutMs + 2000);
  }

  /** Adds an address to the namespace's loopback link, e.g. "10.77.0.1/32". */
  async addAddress(cidr) {
    // An IPv6 address is tentative until duplicate detection ends, and a bind
    // to it meanwhile fails with EADDRNOTAVAIL; nothing else is on this link.
    const r = await this.exec('ip', ['addr', 'add', cidr, 'dev', 'lo', ...(cidr.includes(':') ? ['nodad'] : [])]);
    if (r.code !== 0) throw new Error(`ip addr add ${cidr}: ${r.stderr}`);
  }

  /** Waits until something in the namespace accepts connections on the port. */
  waitForPort(port, timeoutMs = DEFAULT_TIMEOUT_MS, host = '127.0.0.1') {
    return this.call({ op: 'waitPort', host, port, timeoutMs }, timeoutMs + 2000);
  }

  /** Kills every gate, ends the namespace and removes the directory. Safe to call twice. */
  async close() {
    if (this.closed) return;
    this.closed = true;
    liveSandboxes.delete(this);
    if (this.agent && this.agent.exitCode === null && this.agent.signalCode === null) {
      // Closing its input makes the agent kill its children and leave.
      this.agent.stdin.end();
      try {
        await withTimeout(this.agentExited, 5000, 'agent exit');
      } catch {
        this.agent.kill('SIGKILL');
        await withTimeout(this.agentExited, 2000, 'agent kill').catch(() => {});
      }
    }
    if (this.root) await fsp.rm(this.root, { recursive: true, force: true });
  }

  closeSync() {
    if (this.closed) return;
    this.closed = true;
    try {
      this.agent?.kill('SIGKILL');
    } catch {}
    // Without the agent the gates would live on: kill them by the pids it reported.
    for (const gate of [...this.gates.values(), ...this.others.values()]) {
      if (gate.pid && !gate.exitStatus) {
        try {
          process.kill(gate.pid, 'SIGKILL');
        } catch {}
      }
    }
    if (this.root) fs.rmSync(this.root, { recursive: true, force: true });
  }
}

/** The stand-in back office started by Sandbox.startBackoffice(), and its control API. */
export class Backoffice {
  constructor(sandbox, proc, port, operationKey) {
    this.sandbox = sandbox;
    this.proc = proc;
    this.port = port;
    this.operationKey = operationKey;
    this.baseURL = `http://127.0.0.1:${port}`;
  }

  /** POST /__control/<name> with `body`; answers the control state. */
  async control(name, body = {}) {
    const r = await this.sandbox.request({ method: 'POST', port: this.port, path: `/__control/${name}`, headers: { 'Content-Type': 'application/json' }, body });
    if (r.status !== 200) throw new Error(`control ${name}: ${r.status} ${r.text}`);
    return r.json();
  }

  /** GET /__control/state: what the stand-in has received so far. */
  async state() {
    const r = await this.sandbox.request({ port: this.port, path: '/__control/state' });
    if (r.status !== 200) throw new Error(`control state: ${r.status} ${r.text}`);
    return r.json();
  }
}

/** Runs `fn(sandbox)` with a fresh sandbox and always closes it. */
export async function withSandbox(opts, fn) {
  const sb = await Sandbox.create(opts);
  try {
    return await fn(sb);
  } finally {
    await sb.close();
  }
}

export function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** A regular expression matching one runtime-log line whose message is exactly `message`. */
export function logLineRe(message) {
  return new RegExp(`^${LOG_PREFIX}${escapeRegExp(message)}$`);
}

// ---------------------------------------------------------------------------
// Agent side (runs inside the namespace)

async function runAgent() {
  const children = new Map();
  const send = (msg) => process.stdout.write(JSON.stringify(msg) + '\n');

  const run = (file, args, timeoutMs) =>
    new Promise((resolve) => {
      execFile(file, args, { timeout: timeoutMs }, (err, stdout, stderr) => {
        resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr: stderr || (err ? err.message : '') });
      });
    });

  const killAll = () => {
    for (const child of children.values()) {
      try {
        child.kill('SIGKILL');
      } catch {}
    }
  };

  const ops = {
    async hello() {
      const r = await run('ip', ['link', 'set', 'lo', 'up'], 5000);
      if (r.code !== 0) throw new Error(`ip link set lo up: ${r.stderr}`);
      return { pid: process.pid };
    },

    async spawn({ proc, file, args = [], cwd, env }) {
      const child = spawn(file, args, { cwd, env: Object.fromEntries(Object.entries(env).filter(([, v]) => v !== undefined)), stdio: ['ignore', 'pipe', 'pipe'] });
      children.set(proc, child);
      for (const stream of ['stdout', 'stderr']) {
        child[stream].on('data', (d) => send({ event: 'data', proc, stream, data: d.toString('base64') }));
      }
      // 'close' comes after both streams have ended, so no output follows the exit event.
      child.on('close', (code, signal) => {
        children.delete(proc);
        send({ event: 'exit', proc, code, signal });
      });
      await new Promise((resolve, reject) => {
        child.once('spawn', resolve);
        child.once('error', reject);
      });
      return { pid: child.pid };
    },

    async kill({ proc, signal }) {
      const child = children.get(proc);
      if (child) child.kill(signal || 'SIGKILL');
      return {};
    },

    exec({ file, args, timeoutMs }) {
      return run(file, args, timeoutMs);
    },

    async waitPort({ host, port, timeoutMs }) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const ok = await new Promise((resolve) => {
          const s = net.connect({ host, port });
          s.once('connect', () => {
            s.destroy();
            resolve(true);
          });
          s.once('error', () => resolve(false));
        });
        if (ok) return {};
        if (Date.now() > deadline) throw new Error(`nothing listens on ${host}:${port} after ${timeoutMs} ms`);
        await sleep(25);
      }
    },

    http({ method, path: reqPath, host, port, headers, body, localAddress, tls: useTLS, servername, timeoutMs }) {
      return new Promise((resolve, reject) => {
        const mod = useTLS ? https : http;
        const req = mod.request({
          host,
          port,
          method,
          path: reqPath,
          headers,
          localAddress,
          agent: false,
          rejectUnauthorized: false,
          servername,
        });
        const timer = setTimeout(() => req.destroy(new Error(`request timed out after ${timeoutMs} ms`)), timeoutMs);
        req.on('error', (err) => {
          clearTimeout(timer);
          reject(err);
        });
        req.on('response', (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('error', (err) => {
            clearTimeout(timer);
            reject(err);
          });
          res.on('end', () => {
            clearTimeout(timer);
            const cert = useTLS ? res.socket.getPeerCertificate?.() : undefined;
            resolve({
              status: res.statusCode,
              headers: res.headers,
              rawHeaders: res.rawHeaders,
              body: Buffer.concat(chunks).toString('base64'),
              peerCertificate: cert && cert.fingerprint256 ? { fingerprint256: cert.fingerprint256, subject: cert.subject, subjectaltname: cert.subjectaltname, raw: cert.raw.toString('base64') } : undefined,
            });
          });
        });
        if (body !== undefined) req.write(Buffer.from(body, 'base64'));
        req.end();
      });
    },

    async httpSeries({ requests, host, port, tls: useTLS, servername, timeoutMs }) {
      const mod = useTLS ? https : http;
      const agent = new mod.Agent({ keepAlive: true, maxSockets: 1, rejectUnauthorized: false, servername });
      const answers = [];
      try {
        for (const { method, path: reqPath, headers, body } of requests) {
          answers.push(
            await new Promise((resolve, reject) => {
              const req = mod.request({ host, port, method, path: reqPath, headers, agent });
              const timer = setTimeout(() => req.destroy(new Error(`request timed out after ${timeoutMs} ms`)), timeoutMs);
              req.on('error', (err) => {
                clearTimeout(timer);
                reject(err);
              });
              req.on('response', (res) => {
                const chunks = [];
                // The agent takes the socket back once the body has ended.
                const localPort = res.socket.localPort;
                res.on('data', (c) => chunks.push(c));
                res.on('end', () => {
                  clearTimeout(timer);
                  resolve({
                    status: res.statusCode,
                    headers: res.headers,
                    rawHeaders: res.rawHeaders,
                    body: Buffer.concat(chunks).toString('base64'),
                    reusedSocket: req.reusedSocket,
                    localPort,
                  });
                });
              });
              if (body !== undefined) req.write(Buffer.from(body, 'base64'));
              req.end();
            }),
          );
        }
      } finally {
        agent.destroy();
      }
      return answers;
    },

    listen({ host, port }) {
      return new Promise((resolve, reject) => {
        const held = [];
        const server = net.createServer((s) => held.push(s));
        server.once('error', reject);
        server.listen({ host, port, exclusive: true }, () => resolve({}));
      });
    },

    raw({ host, port, data, writes, localAddress, tls: useTLS, servername, endAfterWrite, idleMs, timeoutMs, minVersion, maxVersion, ciphers }) {
      return new Promise((resolve) => {
        const chunks = [];
        let error;
        let closed = false;
        let finished = false;
        let secured = false;
        let protocol;
        let peerCert;
        let connectedAt;
        const sock = useTLS
          ? tls.connect({ host, port, localAddress, servername, rejectUnauthorized: false, minVersion, maxVersion, ciphers })
          : net.connect({ host, port, localAddress });
        const finish = () => {
          if (finished) return;
          finished = true;
          clearTimeout(overall);
          clearTimeout(idle);
          // Once the server has closed, the socket no longer knows its peer: prefer what the handshake saw.
          const cert = peerCert ?? (useTLS && sock.getPeerCertificate ? sock.getPeerCertificate() : undefined);
          resolve({
            data: Buffer.concat(chunks).toString('base64'),
            closed,
            error,
            secured: useTLS ? secured : undefined,
            protocol,
            elapsedMs: connectedAt === undefined ? undefined : Date.now() - connectedAt,
            alpnProtocol: useTLS ? sock.alpnProtocol : undefined,
            peerCertificate: cert && cert.fingerprint256 ? { fingerprint256: cert.fingerprint256, subject: cert.subject, subjectaltname: cert.subjectaltname, raw: cert.raw.toString('base64') } : undefined,
          });
          sock.destroy();
        };
        const overall = setTimeout(finish, timeoutMs);
        let idle = setTimeout(finish, idleMs + timeoutMs); // armed for real once connected
        const rearm = () => {
          clearTimeout(idle);
          idle = setTimeout(finish, idleMs);
        };
        sock.once(useTLS ? 'secureConnect' : 'connect', () => {
          connectedAt = Date.now();
          secured = useTLS;
          if (useTLS) {
            protocol = sock.getProtocol();
            peerCert = sock.getPeerCertificate();
          }
          const plan = writes ?? [{ atMs: 0, data }];
          // Until the last piece is out only the overall limit applies.
          clearTimeout(idle);
          plan.forEach((w, i) => {
            setTimeout(() => {
              if (finished) return;
              const buf = Buffer.from(w.data, 'base64');
              if (buf.length) sock.write(buf);
              if (i === plan.length - 1) {
                if (endAfterWrite) sock.end();
                rearm();
              }
            }, w.atMs);
          });
        });
        sock.on('data', (c) => {
          chunks.push(c);
          rearm();
        });
        sock.on('error', (err) => {
          error = err.message;
        });
        sock.on('close', () => {
          closed = true;
          finish();
        });
      });
    },
  };

  const shutdown = () => {
    killAll();
    // Let the exit events go out before leaving.
    setTimeout(() => process.exit(0), 50);
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);

  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch {
      return;
    }
    try {
      const op = ops[cmd.op];
      if (!op) throw new Error(`unknown op ${cmd.op}`);
      send({ id: cmd.id, ok: true, result: await op(cmd) });
    } catch (err) {
      send({ id: cmd.id, ok: false, error: err?.message || String(err) });
    }
  });
  rl.on('close', shutdown);
}

if (process.argv[1] === thisFile && process.argv[2] === '--agent') {
  runAgent();
}
