// A camera for the browser tests: a Y4M video that Chromium plays on a loop
// as its only camera, showing QR codes drawn with the same generator the
// dashboard uses, each for a while, on a light background as a printed
// ticket would be.
import fsp from 'node:fs/promises';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const qrcode = require('qrcode-generator');

const WIDTH = 640;
const HEIGHT = 480;
const FPS = 5;

/** The luma plane of one frame: `text` as a QR code in the middle, or a blank page. */
function qrFrame(text) {
  const y = Buffer.alloc(WIDTH * HEIGHT, 235);
  if (text === null) return y;
  const qr = qrcode(0, 'L');
  qr.addData(text);
  qr.make();
  const n = qr.getModuleCount();
  const quiet = 4;
  const cell = Math.floor((Math.min(WIDTH, HEIGHT) * 0.92) / (n + 2 * quiet));
  if (cell < 2) throw new Error(`QR of ${text.length} characters too dense for a ${WIDTH}x${HEIGHT} frame`);
  const left = Math.floor((WIDTH - n * cell) / 2);
  const top = Math.floor((HEIGHT - n * cell) / 2);
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (!qr.isDark(r, c)) continue;
      for (let dy = 0; dy < cell; dy++) y.fill(16, (top + r * cell + dy) * WIDTH + left + c * cell, (top + r * cell + dy) * WIDTH + left + (c + 1) * cell);
    }
  }
  return y;
}

/**
 * Writes `file`: each of `texts` (null for a page without a code) shown for
 * `secondsEach`, in order, then the video loops.
 */
export async function writeQRVideo(file, texts, { secondsEach = 2 } = {}) {
  const chroma = Buffer.alloc((WIDTH / 2) * (HEIGHT / 2) * 2, 128);
  const parts = [Buffer.from(`YUV4MPEG2 W${WIDTH} H${HEIGHT} F${FPS}:1 Ip A1:1 C420jpeg\n`)];
  for (const text of texts) {
    const luma = qrFrame(text);
    for (let i = 0; i < Math.max(1, Math.round(secondsEach * FPS)); i++) parts.push(Buffer.from('FRAME\n'), luma, chroma);
  }
  await fsp.writeFile(file, Buffer.concat(parts));
  return file;
}
