// Gathers what scripts/bench measured into results.json, a table in
// results.md and latency.svg (scan latency percentiles against the offered
// rate), drawn here by hand so the chart needs nothing beyond node.
//
//   node bench/report.mjs OUT_DIR
//
// Reads OUT_DIR/scan_load.txt, OUT_DIR/startup.txt and OUT_DIR/door.json.
import fs from 'node:fs';
import path from 'node:path';

const dir = process.argv[2];
const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');

/** The medians scan_load prints at its end. */
export function parseScanLoad(text) {
  const num = (re) => {
    const m = re.exec(text);
    return m ? Number(m[1]) : null;
  };
  const pingsPerSecond = num(/\/api\/ping\s+([\d.]+) req\/s/);
  const scansPerSecond = num(/\/api\/scan\s+([\d.]+) req\/s/);
  return {
    pingsPerSecond,
    scansPerSecond,
    scanP99Ms: num(/\/api\/scan\s+[\d.]+ req\/s\s+p50\s+[\d.]+ ms\s+p99\s+([\d.]+) ms/),
    // What one scan costs in pings: the ping rate the same clients reach over the scan rate.
    scanCostInPings: pingsPerSecond && scansPerSecond ? +(pingsPerSecond / scansPerSecond).toFixed(2) : null,
    directScansPerSecond: num(/direct handler, 1 thread, no sockets: ([\d.]+) scans\/s/),
  };
}

/** The median and the resident memory bench/startup prints. */
export function parseStartup(text) {
  const median = /chains verified: median ([\d.]+) s over (\d+) runs/.exec(text);
  const cold = /cold start-up, page cache dropped for the device's files: median ([\d.]+) s/.exec(text);
  const resident = [...text.matchAll(/resident (\d+) MiB/g)].map((m) => Number(m[1]));
  const size = /(\d+) tickets, \d+ admitted, (\d+) scan-log rows/.exec(text);
  return {
    medianSeconds: median ? Number(median[1]) : null,
    coldMedianSeconds: cold ? Number(cold[1]) : null,
    runs: median ? Number(median[2]) : null,
    residentMiB: resident.length ? resident[0] : null,
    tickets: size ? Number(size[1]) : 100000,
    scanLogRows: size ? Number(size[2]) : null,
  };
}

const ms = (v) => (v == null ? '–' : v < 10 ? v.toFixed(2) : v < 100 ? v.toFixed(1) : Math.round(v).toString());
const verdict = (ok) => (ok == null ? '–' : ok ? 'met' : '**not met**');

// Scan latency percentiles against the offered rate, on a log scale of
// milliseconds, since the quiet rates sit near 1 ms and a saturated one near seconds.
export function latencySvg(rates, { title }) {
  const W = 660, H = 380, L = 84, R = 120, T = 40, B = 56;
  const series = [
    ['p50', '#2b6cb0'],
    ['p90', '#dd8a1e'],
    ['p99', '#c53030'],
  ];
  const pts = rates.filter((r) => r.scans.p50 != null);
  const all = pts.flatMap((r) => series.map(([k]) => r.scans[k])).filter((v) => v > 0);
  const lo = Math.pow(10, Math.floor(Math.log10(Math.min(0.5, ...all))));
  const hi = Math.pow(10, Math.ceil(Math.log10(Math.max(20, ...all))));
  const xs = pts.map((r) => r.offered);
  const xMax = Math.max(...xs) * 1.05;
  const x = (v) => L + ((W - L - R) * v) / xMax;
  const y = (v) => T + (H - T - B) * (1 - (Math.log10(Math.max(v, lo)) - Math.log10(lo)) / (Math.log10(hi) - Math.log10(lo)));
  const out = [];
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" font-family="sans-serif" font-size="12">`);
  out.push(`<rect width="${W}" height="${H}" fill="#fff"/>`);
  out.push(`<text x="${W / 2}" y="22" text-anchor="middle" font-size="14" font-weight="bold">${title}</text>`);
  for (let d = lo; d <= hi * 1.0001; d *= 10) {
    out.push(`<line x1="${L}" x2="${W - R}" y1="${y(d)}" y2="${y(d)}" stroke="#ddd"/>`);
    out.push(`<text x="${L - 6}" y="${y(d) + 4}" text-anchor="end">${d >= 1 ? d : d.toFixed(1)} ms</text>`);
  }
  // The target: p99 under 10 ms at 1,000 scans/s offered.
  out.push(`<line x1="${L}" x2="${W - R}" y1="${y(10)}" y2="${y(10)}" stroke="#c53030" stroke-dasharray="4 4" opacity="0.6"/>`);
  out.push(`<text x="${W - R + 4}" y="${y(10) + 4}" fill="#c53030">10 ms target</text>`);
  for (const v of xs) {
    out.push(`<line x1="${x(v)}" x2="${x(v)}" y1="${T}" y2="${H - B}" stroke="#eee"/>`);
    out.push(`<text x="${x(v)}" y="${H - B + 16}" text-anchor="middle">${v}</text>`);
  }
  out.push(`<text x="${(L + W - R) / 2}" y="${H - 16}" text-anchor="middle">offered scans per second</text>`);
  out.push(`<line x1="${L}" x2="${L}" y1="${T}" y2="${H - B}" stroke="#333"/><line x1="${L}" x2="${W - R}" y1="${H - B}" y2="${H - B}" stroke="#333"/>`);
  series.forEach(([k, color], i) => {
    const p = pts.map((r) => `${x(r.offered).toFixed(1)},${y(r.scans[k]).toFixed(1)}`);
    out.push(`<polyline points="${p.join(' ')}" fill="none" stroke="${color}" stroke-width="2"/>`);
    for (const r of pts) out.push(`<circle cx="${x(r.offered).toFixed(1)}" cy="${y(r.scans[k]).toFixed(1)}" r="3" fill="${color}"/>`);
    out.push(`<rect x="${W - R + 8}" y="${T + 10 + i * 18}" width="12" height="3" fill="${color}"/><text x="${W - R + 26}" y="${T + 15 + i * 18}">${k}</text>`);
  });
  out.push('</svg>');
  return out.join('\n') + '\n';
}

if (dir) {
  const saturation = parseScanLoad(read('scan_load.txt'));
  const startup = parseStartup(read('startup.txt'));
  const door = JSON.parse(read('door.json'));
  const at1000 = door.load.rates.find((r) => r.offered === 1000);
  // A paced client that sends late understates the latency it reports.
  const clientLimited = door.load.rates.filter((r) => (r.scans.sendLag.p99 ?? 0) > 5).map((r) => r.offered);
  const results = {
    measuredAt: new Date().toISOString(),
    commit: process.env.WICKMERE_BENCH_COMMIT ?? '',
    machine: { cpus: process.env.WICKMERE_BENCH_CPUS ?? '', loadBefore: process.env.WICKMERE_BENCH_LOAD ?? '' },
    saturation,
    latency: door.load,
    clientLimitedRates: clientLimited,
    prepare: door.prepare,
    memory: { ...door.memory, restart: door.restart?.memory, startupInProcessMiB: startup.residentMiB },
    restart: door.restart,
    startup,
    sync: { pending: door.syncPending, lastError: door.syncLastError },
  };
  const rss = door.memory.afterLoad?.rssMiB;
  const rest = door.memory.afterLoadAtRest?.rssMiB;
  const peak = Math.max(rss ?? 0, door.memory.afterLoadPeak?.rssMiB ?? 0);
  const targets = [
    ['Saturation, 32 HTTPS clients (in-process)', `${Math.round(saturation.scansPerSecond)} scans/s, ${Math.round(saturation.pingsPerSecond)} pings/s: a scan costs ${saturation.scanCostInPings} pings`, '≥ 6,000 scans/s, a scan ≤ 4 pings', verdict(saturation.scansPerSecond >= 6000 && saturation.scanCostInPings <= 4)],
    ['Scan p99 at 1,000/s offered, 50 phones beating, dashboard, 100k tickets (real binary)', at1000 ? `${ms(at1000.scans.p99)} ms (p50 ${ms(at1000.scans.p50)}, ${at1000.scans.failed} failed)` : '–', '< 10 ms', verdict(at1000 ? at1000.scans.p99 < 10 && at1000.scans.failed === 0 : null)],
    ['Scan p99 against the disk canary\'s sync p99 in the same phase (real binary)', door.load.rates.filter((r) => r.canary).map((r) => `${r.offered}/s: ${ms(r.scans.p99)} against ${ms(r.canary.p99)} ms (${r.canary.stalls} canary stalls)`).join('; ') || '–', '≤ canary p99 + 5 ms; < 10 ms where the canary has no stall over 20 ms', verdict(door.load.rates.some((r) => r.canary) ? door.load.rates.filter((r) => r.canary && r.offered <= 1000).every((r) => r.scans.p99 <= r.canary.p99 + 5 && (r.canary.stalls > 0 || r.scans.p99 < 10)) : null)],
    ['Prepare 100k attendees from the stand-in', `${(door.prepare.medianMs / 1000).toFixed(2)} s (median of ${door.prepare.runs.length})`, '≤ 2 s', verdict(door.prepare.medianMs < 2000)],
    ['Resident memory, 100k tickets, after the load (real binary)', rest != null ? `${rest} MiB between sync passes (the lowest of 15 readings after the load, ${door.memory.afterLoad.threads} threads); ${peak} MiB during one (the highest)` : '–', '< 150 MB', verdict(rest != null ? rest * 1.048576 < 150 : null)],
    ['Peaks of resident memory, 100k tickets (real binary, the kernel\'s high-water mark)', `${door.prepare.medianPeakMiB ?? '–'} MiB while preparing, ${door.memory.doorPeakMiB ?? '–'} MiB at the door (phones, load, sync passes)`, '≤ 150 MB', verdict(door.prepare.medianPeakMiB != null && door.memory.doorPeakMiB != null ? Math.max(door.prepare.medianPeakMiB, door.memory.doorPeakMiB) * 1.048576 <= 150 : null)],
    ['Resident memory, 100k tickets + 1M scan-log rows, after start-up (in-process)', `${startup.residentMiB} MiB`, '< 150 MB', verdict(startup.residentMiB != null ? startup.residentMiB * 1.048576 < 150 : null)],
    ['Start-up to ready, 100k tickets + 1M scan-log rows, chains verified', `${startup.medianSeconds} s warm, ${startup.coldMedianSeconds ?? '–'} s with the page cache dropped for the device's files (medians of ${startup.runs})`, '≤ 2 s cold', verdict(startup.coldMedianSeconds != null ? startup.coldMedianSeconds <= 2 : null)],
  ];
  const md = [];
  md.push(`# Benchmark results`, '', `Measured ${results.measuredAt}${results.commit ? ` at ${results.commit}` : ''}; ${results.machine.cpus} CPUs, load average before the run ${results.machine.loadBefore}.`, '');
  md.push('| Figure | Measured | Target | |', '|---|---|---|---|');
  for (const t of targets) md.push(`| ${t.join(' | ')} |`);
  md.push('', `Scan latency against the real binary (${door.attendees} tickets, ${door.load.scanningPhones} scanning phones, ${door.load.heartbeatPhones} phones beating every 2 s, the dashboard every 2.5 s, ${door.load.phaseSeconds} s per rate after ${door.load.warmupSeconds ?? 0} s of warm-up at that rate; load client in a process of its own):`, '');
  md.push('The canary columns are the disk\'s own in the same seconds: a process of the benchmark appending 4 KiB to a file of its own beside `local.db` and syncing it (`fdatasync`) every few milliseconds. A door p99 near the canary\'s is the disk\'s tail; the difference is what the door adds. A sync\'s p99 counts a long stall once among thousands of quick syncs, while every scan arriving during it waits; the time-weighted wait is what a write arriving at a random instant would wait for the canary\'s sync under way, the figure to set beside a scan p99 when the disk stalls.', '');
  md.push('| Offered scans/s | Done/s | scan p50 ms | p90 ms | p99 ms | max ms | canary sync p50 ms | p99 ms | max ms | canary wait p99 ms (time-weighted) | canary stalls > 20 ms (ms in them) | failed | warm-up p99 ms | client send lag p99 ms | client loop stall max ms | client CPU % | device RSS MiB |', '|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
  const c = (r) => r.canary ?? {};
  if (door.canaryAlone) md.push(`| canary alone, door idle | – | – | – | – | – | ${ms(door.canaryAlone.p50)} | ${ms(door.canaryAlone.p99)} | ${ms(door.canaryAlone.max)} | ${ms(door.canaryAlone.waitP99)} | ${door.canaryAlone.stalls} (${door.canaryAlone.stalledMs ?? '–'}) | | | | | | |`);
  for (const r of door.load.rates) {
    md.push(`| ${r.offered} | ${r.scans.donePerSecond} | ${ms(r.scans.p50)} | ${ms(r.scans.p90)} | ${ms(r.scans.p99)} | ${ms(r.scans.max)} | ${ms(c(r).p50)} | ${ms(c(r).p99)} | ${ms(c(r).max)} | ${ms(c(r).waitP99)} | ${c(r).stalls ?? '–'} (${c(r).stalledMs ?? '–'}) | ${r.scans.failed} | ${ms(r.scans.warmup?.p99)} | ${ms(r.scans.sendLag.p99)} | ${r.client.loopDelayMaxMs ?? '–'} | ${r.client.cpuPercent} | ${r.memoryAfter.rssMiB} |`);
  }
  md.push('');
  if (clientLimited.length) {
    md.push(`At ${clientLimited.join(', ')} scans/s the node load client sent scans late (its own send lag, p99 over 5 ms): it shares ${results.machine.cpus} CPUs with the device, and the latencies there leave out the time the scans waited in the client.`, '');
  }
  md.push(`Memory of the real binary (MiB resident): after prepare ${door.memory.afterPrepare?.rssMiB}, with the phones registered ${door.memory.beforeLoad?.rssMiB}, after ${door.memory.afterLoad?.loadSeconds} s of load ${rss} (in the 15 s after it: ${rest} between sync passes, ${door.memory.afterLoadPeak?.rssMiB} at most), restarted on the same files ${door.restart?.memory?.rssMiB} (ready in ${door.restart?.readyMs} ms, tickets|scan-log rows ${door.restart?.rows}).`);
  if (door.syncLastError || door.syncPending) md.push('', `Sync during the run: ${door.syncPending} envelope(s) pending, last error "${door.syncLastError}".`);
  if (Object.keys(door.env ?? {}).length) md.push('', `Gate environment: ${JSON.stringify(door.env)}.`);
  const sweep = [door, ...fs.readdirSync(dir).filter((f) => /^door-\d+\.json$/.test(f)).map((f) => JSON.parse(read(f)))].sort((a, b) => a.attendees - b.attendees);
  if (sweep.length > 1) {
    results.sweep = sweep.map((d) => ({ attendees: d.attendees, prepare: d.prepare, memory: d.memory, restart: d.restart, rates: d.load.rates.map((r) => ({ offered: r.offered, scans: { p50: r.scans.p50, p99: r.scans.p99, max: r.scans.max, failed: r.scans.failed }, canary: r.canary })) }));
    md.push('', 'The door at several rosters (real binary; prepare: median of the runs, peak is the process\'s high-water mark of resident memory; at rest: the lowest of 15 readings after the load; door peak: the high-water mark from after prepare to the end of the 15 s, sync passes included; start-up: the same files started again, then once more with the page cache dropped for the device\'s files):', '');
    const at = (d, rate) => d.load.rates.find((r) => r.offered === rate);
    const lat = (r) => (r ? `${ms(r.scans.p50)} / ${ms(r.scans.p99)} (canary p99 ${ms(r.canary?.p99)})` : '–');
    md.push('| Attendees | prepare s | prepare peak MiB | scan p50 / p99 ms at 250/s | at 1,000/s | RSS at rest MiB | door peak MiB | start-up warm / cold ms |', '|---|---|---|---|---|---|---|---|');
    for (const d of sweep) {
      md.push(`| ${d.attendees.toLocaleString('en')} | ${(d.prepare.medianMs / 1000).toFixed(2)} | ${d.prepare.medianPeakMiB ?? '–'} | ${lat(at(d, 250))} | ${lat(at(d, 1000))} | ${d.memory.afterLoadAtRest?.rssMiB ?? '–'} | ${d.memory.doorPeakMiB ?? '–'} | ${d.restart?.readyMs ?? '–'} / ${d.restart?.coldReadyMs ?? '–'} |`);
    }
  }
  md.push('', '![scan latency against the offered rate](latency.svg)', '');
  fs.writeFileSync(path.join(dir, 'results.json'), JSON.stringify(results, null, 2) + '\n');
  fs.writeFileSync(path.join(dir, 'results.md'), md.join('\n'));
  fs.writeFileSync(path.join(dir, 'latency.svg'), latencySvg(door.load.rates, { title: `Scan latency, real binary, ${door.attendees.toLocaleString('en')} tickets` }));
  console.log(md.join('\n'));
}
