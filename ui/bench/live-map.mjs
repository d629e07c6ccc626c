// Live-map load benchmark (never run by the tests): the real program with
// its bundled companions simulating a large installation (a sim.json in both
// companions' data folders: N tags at R Hz), and Debian's Chromium showing
// its live map fed by the console's own websocket. Once every tag is on the
// page it records the time between animation frames for S seconds and
// prints their p50 and p99, the page's JavaScript heap and the resident
// memory of the page's renderer and of the GPU process, with the machine's
// load average over the measurement (Chromium's software WebGL shares the
// cores with everything else, so the frame time depends on it).
//   node ui/bench/live-map.mjs <vek-tool> [tags] [hz] [seconds]
// e.g. node ui/bench/live-map.mjs build/release/vek-tool 10000 1 30
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [exeArg, tagsArg = '10000', hzArg = '1', secondsArg = '30'] = process.argv.slice(2);
if (!exeArg) {
  console.error('usage: node ui/bench/live-map.mjs <vek-tool> [tags] [hz] [seconds]');
  process.exit(2);
}
process.env.VEK_TOOL = path.resolve(exeArg);
const {Console, openBrowser, until} = await import('../tests/harness.mjs');
const TAGS = Number(tagsArg);
const HZ = Number(hzArg);
const SECONDS = Number(secondsArg);

// Resident kilobytes of a process, from /proc.
function rssKb(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The descendants of `rootPid` with their Chromium process types.
function browserProcesses(rootPid) {
  const kids = new Map();
  for (const p of fs.readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const ppid = Number(fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(p));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (pid) => {
    for (const k of kids.get(pid) || []) {
      let cmd = '';
      try { cmd = fs.readFileSync(`/proc/${k}/cmdline`, 'utf8'); } catch { continue; }
      const type = /--type=([a-z-]+)/.exec(cmd);
      out.push({pid: k, type: type ? type[1] : 'browser', rss: rssKb(k)});
      walk(k);
    }
  };
  walk(rootPid);
  return out;
}

const pct = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

const vek = new Console();
const sim = JSON.stringify({tags: TAGS, rate: HZ});
for (const dir of ['gateway', 'location']) {
  fs.mkdirSync(path.join(vek.data, dir), {recursive: true});
  fs.writeFileSync(path.join(vek.data, dir, 'sim.json'), sim);
}
let b;
try {
  await vek.start();
  b = await openBrowser({width: 1400, height: 900});
  const started = Date.now();
  await b.page.goto(`${vek.url}#/live?map=1`);
  await b.page.waitForSelector('#live-map canvas');
  // The console registers each simulated tag on its first position: a
  // sanitizer build takes minutes for thousands. The measurement starts
  // when every tag is there or no new one came for a minute.
  let reported = 0;
  let count = 0;
  let grew = Date.now();
  await until(async () => {
    const n = await b.page.evaluate(() => {
      const v = document.getElementById('live-map').vekView;
      return v && v.tags ? v.tags().length : 0;
    });
    if (n > count) { count = n; grew = Date.now(); }
    if (Date.now() - reported > 30000) {
      reported = Date.now();
      console.log(`${((reported - started) / 1000).toFixed(0)} s: ${n} tags on the page`);
    }
    return n >= TAGS || Date.now() - grew > 60000;
  }, 1800000, `all ${TAGS} tags on the page`);
  console.log(`${count} of ${TAGS} tags on the page ${((Date.now() - started) / 1000).toFixed(1)} s after it opened`);

  const loadBefore = os.loadavg()[0];
  const intervals = await b.page.evaluate((ms) => new Promise((resolve) => {
    const out = [];
    let last = performance.now();
    const end = last + ms;
    const tick = (t) => {
      out.push(t - last);
      last = t;
      if (t < end) requestAnimationFrame(tick);
      else resolve(out);
    };
    requestAnimationFrame(tick);
  }), SECONDS * 1000);
  const sorted = [...intervals].sort((x, y) => x - y);
  const cdp = await b.context.newCDPSession(b.page);
  await cdp.send('Performance.enable');
  const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const shownText = await b.page.textContent('#tag-count');
  const procs = browserProcesses(process.pid);
  const renderer = procs.filter((p) => p.type === 'renderer').sort((x, y) => y.rss - x.rss)[0];
  const gpu = procs.find((p) => p.type === 'gpu-process');
  const mb = (kb) => (kb / 1024).toFixed(0);
  const cores = os.cpus().length;

  console.log(`tags ${TAGS} at ${HZ} Hz from the console's websocket, page shows "${shownText}"`);
  console.log(`frames ${intervals.length} in ${SECONDS} s: frame time p50 ${pct(sorted, 0.5).toFixed(1)} ms, ` +
    `p99 ${pct(sorted, 0.99).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`);
  console.log(`page memory: JS heap ${(metrics.JSHeapUsedSize / 1048576).toFixed(0)} MB used of ` +
    `${(metrics.JSHeapTotalSize / 1048576).toFixed(0)} MB; renderer RSS ${renderer ? mb(renderer.rss) : '?'} MB, ` +
    `GPU process RSS ${gpu ? mb(gpu.rss) : '?'} MB`);
  console.log(`machine load average ${loadBefore.toFixed(1)} before, ${os.loadavg()[0].toFixed(1)} after ` +
    `(${cores} cores)`);
} finally {
  if (b) await b.browser.close();
  await vek.remove();
}
