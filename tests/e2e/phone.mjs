// An usher's phone in the browser tests: a browser context on the scanner
// page of the gate, driven as a person would (fields by label, buttons by
// their text), with what a test needs to watch: the scan requests it sends
// (start, end, signature header) and the notes its speaker plays.
import { SCANNER_PORT } from './harness.mjs';

export const SCANNER = `https://127.0.0.1:${SCANNER_PORT}`;

export class Phone {
  /**
   * `camera`: whether the page may use the browser's (fake) camera; `path`:
   * where the phone goes first, null to stay on a blank page; `origin`: the
   * gate's scanner address the phone uses.
   */
  static async open(browser, { camera = true, path = '/scanner', origin = SCANNER } = {}) {
    const p = new Phone();
    p.context = await browser.newContext({ baseURL: origin, ignoreHTTPSErrors: true, viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    if (camera) await p.context.grantPermissions(['camera'], { origin });
    // Every note the page starts on its speaker, with the time it started, and
    // every buzz it asks of the phone.
    await p.context.addInitScript(() => {
      window.__buzzes = [];
      navigator.vibrate = (pattern) => {
        window.__buzzes.push(pattern);
        return true;
      };
      window.__notes = [];
      const start = OscillatorNode.prototype.start;
      OscillatorNode.prototype.start = function (...args) {
        window.__notes.push({ frequency: this.frequency.value, type: this.type, at: Date.now() });
        return start.apply(this, args);
      };
      // When the page itself sent each scan, on the page's clock: the test's
      // own request events can lag behind a busy browser.
      window.__scanSent = [];
      const fetch0 = window.fetch;
      window.fetch = function (input, init) {
        if (String(input).endsWith('/api/scan')) window.__scanSent.push({ at: Date.now(), body: init?.body ?? null });
        return fetch0.apply(this, arguments);
      };
      // Every opening, closing and change of title of the result overlay, with its time.
      window.__overlay = [];
      document.addEventListener('DOMContentLoaded', () => {
        const o = document.getElementById('overlay');
        const title = document.getElementById('resultTitle');
        if (!o || !title) return;
        const note = () => window.__overlay.push({ at: Date.now(), shown: !o.hidden, title: title.textContent });
        new MutationObserver(note).observe(o, { attributes: true, attributeFilter: ['hidden'], subtree: true, childList: true, characterData: true });
      });
    });
    p.page = await p.context.newPage();
    p.scans = []; // {started, ended, signature, body, status, reply, settled}
    p.pending = new Map(); // request -> its entry in scans
    p.page.on('request', (r) => {
      if (new URL(r.url()).pathname !== '/api/scan') return;
      const entry = { started: Date.now(), ended: null, signature: r.headers()['x-wm-device-signature'] ?? null, body: r.postData() };
      p.scans.push(entry);
      p.pending.set(r, entry);
    });
    const finish = async (r, failed) => {
      const entry = p.pending.get(r);
      if (!entry) return;
      p.pending.delete(r);
      entry.ended = Date.now();
      const res = failed ? null : await r.response();
      entry.status = res?.status() ?? null;
      entry.reply = res ? await res.json().catch(() => null) : null;
      entry.settled = true;
    };
    p.page.on('requestfinished', (r) => finish(r, false));
    p.page.on('requestfailed', (r) => finish(r, true));
    if (path !== null) await p.page.goto(path);
    return p;
  }

  button(name) {
    return this.page.getByRole('button', { name, exact: true });
  }

  field(label) {
    return this.page.getByLabel(label, { exact: true });
  }

  heading() {
    return this.page.getByRole('heading', { level: 1 }).filter({ visible: true }).textContent();
  }

  /** The visible result overlay, or a locator that matches nothing. */
  overlay() {
    return this.page.getByRole('dialog', { name: 'Validation result' });
  }

  /** {title, name, meta, tone} of the result overlay as it shows now; null when hidden. */
  async result() {
    return this.page.evaluate(() => {
      const o = document.getElementById('overlay');
      if (o.hidden) return null;
      const t = (id) => document.getElementById(id).textContent;
      return { title: t('resultTitle'), name: t('resultName'), meta: t('resultMeta'), tone: document.getElementById('resultCard').dataset.tone };
    });
  }

  async register({ name, gate, pairingCode } = {}) {
    if (name !== undefined) await this.field('Scanner name / ID').fill(name);
    if (gate !== undefined) await this.field('Gate').selectOption({ label: gate });
    if (pairingCode !== undefined) await this.field('Pairing code').fill(pairingCode);
    await this.button('Request approval').click();
  }

  storage(key) {
    return this.page.evaluate((k) => localStorage.getItem(k), key);
  }

  notes() {
    return this.page.evaluate(() => window.__notes);
  }

  /** [{at, body}] for each scan the page sent, by the page's clock. */
  scansSent() {
    return this.page.evaluate(() => window.__scanSent);
  }

  /** [{at, shown, title}] for each change of the result overlay, in order. */
  overlayLog() {
    return this.page.evaluate(() => window.__overlay);
  }

  buzzes() {
    return this.page.evaluate(() => window.__buzzes);
  }

  /** Types `text` and Enter as a ring scanner does, with the focus wherever it is. */
  async scannerBurst(text) {
    await this.page.keyboard.type(text, { delay: 2 });
    await this.page.keyboard.press('Enter');
  }

  close() {
    return this.context.close().catch(() => {});
  }
}
