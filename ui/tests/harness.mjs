// Test support for the browser tests: starts the real program on free
// loopback ports with its own data folder (the bundled simulated companions
// come with it), and Debian's Chromium through playwright-core. Every request
// of the page to a host that is not loopback is aborted and fails the test.
// Both children are ended through their own handles.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';
import {PNG} from 'pngjs';

const EXE = process.env.VEK_TOOL;
export const START_TIMEOUT_MS = 180000;
let installs = 0;

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `f` until it returns a truthy value; throws `what` after `ms`.
export async function until(f, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(100);
  }
}

// One copy of the program under a name of its own (the single-instance
// check of a copy sees no other program) with its data folder.
export class Console {
  constructor() {
    if (!EXE) throw new Error('VEK_TOOL names no program (the test command sets it)');
    this.name = `vek-ui-${process.pid}-${++installs}x`;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `${this.name}-`));
    this.exe = path.join(this.dir, this.name);
    try { fs.linkSync(EXE, this.exe); } catch { fs.copyFileSync(EXE, this.exe); fs.chmodSync(this.exe, 0o755); }
    this.data = path.join(this.dir, 'data');
    this.child = null;
    this.runs = 0;
  }

  async start() {
    this.port ??= await freePort();
    this.mqPort ??= await freePort();
    const env = {...process.env};
    for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'INVOCATION_ID', 'LSAN_OPTIONS']) delete env[k];
    env.VEK_INSTANCE_PREFIX = this.name;
    env.VEK_AUTOSTART_UNIT_DIR = path.join(this.dir, 'units');
    env.VEK_SYSTEMCTL = '/bin/true';
    const out = fs.openSync(path.join(this.dir, `${++this.runs}.out`), 'w');
    this.child = spawn(this.exe, [`--data.path=${this.data}`, `--web.port=${this.port}`,
      `--mq.addr=127.0.0.1:${this.mqPort}`], {env, stdio: ['ignore', out, out]});
    fs.closeSync(out);
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({code, signal})));
    await until(async () => {
      if (this.child.exitCode !== null) throw new Error(`the program ended at start:\n${this.output()}`);
      const r = await this.api('GET', '/system').catch(() => null);
      return r && r.code === 0;
    }, START_TIMEOUT_MS, 'the program serving');
    return this;
  }

  get url() { return `http://127.0.0.1:${this.port}/`; }

  output() {
    return fs.readdirSync(this.dir).filter((f) => f.endsWith('.out'))
      .map((f) => fs.readFileSync(path.join(this.dir, f), 'utf8').slice(-4000)).join('\n');
  }

  async api(method, route, body, token) {
    const headers = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (token) headers.Authorization = `Bearer ${token}`;
    const r = await fetch(`http://127.0.0.1:${this.port}/api/v1${route}`, {method, headers,
      body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(20000)});
    return r.json();
  }

  // Ends the program (it ends its companions); kills it after a while.
  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill('SIGTERM');
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), 90000); });
    const done = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (!done) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
    this.child = null;
  }

  async remove() {
    await this.stop();
    // A safety net only: companions end with the program, but one killed
    // outright leaves them; they are this program's children.
    const bin = path.join(this.data, 'bin') + path.sep;
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
      let exe = '';
      try { exe = fs.readlinkSync(`/proc/${pid}/exe`); } catch { continue; }
      if (exe.startsWith(bin)) process.kill(Number(pid), 'SIGKILL');
    }
    fs.rmSync(this.dir, {recursive: true, force: true});
  }
}

// The sandbox cannot start as root: it is left out then only.
export const CHROMIUM_ARGS = [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
  '--disable-quic'];

// Debian's Chromium, found on PATH.
export function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir || '.', name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch { /* not here */ }
    }
  }
  throw new Error('no chromium on PATH (scripts/install-deps installs Debian\'s)');
}

// A fresh browser and page; `foreign` collects every aborted request to a
// host that is not loopback, `errors` the page's uncaught errors.
export async function openBrowser({width = 1280, height = 800} = {}) {
  const browser = await chromium.launch({executablePath: chromiumPath(), args: CHROMIUM_ARGS});
  const context = await browser.newContext({viewport: {width, height}});
  const foreign = [];
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname) || u.protocol === 'data:' || u.protocol === 'blob:') {
      return route.continue();
    }
    foreign.push(u.href);
    return route.abort();
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return {browser, context, page, foreign, errors};
}

// The screenshot of the page, decoded: pixel(x, y) gives [r, g, b].
export async function screenshot(page) {
  const png = PNG.sync.read(await page.screenshot());
  const scale = png.width / page.viewportSize().width;
  return {
    png,
    pixel(x, y) {
      const i = (Math.round(y * scale) * png.width + Math.round(x * scale)) * 4;
      return [png.data[i], png.data[i + 1], png.data[i + 2]];
    },
  };
}

export function near(rgb, want, tolerance = 40) {
  return rgb.every((v, i) => Math.abs(v - want[i]) <= tolerance);
}

// True when a pixel within `r` px of (x, y) has the colour `want`.
export function colourNear(shot, x, y, want, r = 4) {
  for (let dy = -r; dy <= r; dy++) {
    for (let dx = -r; dx <= r; dx++) {
      if (near(shot.pixel(x + dx, y + dy), want)) return true;
    }
  }
  return false;
}

// A solid-colour PNG of w by h pixels.
export function solidPng(w, h, [r, g, b]) {
  const png = new PNG({width: w, height: h});
  for (let i = 0; i < w * h; i++) png.data.set([r, g, b, 255], i * 4);
  return PNG.sync.write(png);
}

// The map of the page has drawn with WebGL; fails with a clear message when
// the browser offers none.
export async function assertWebgl(page) {
  const ok = await page.evaluate(() => {
    const c = document.createElement('canvas');
    return !!(c.getContext('webgl2') || c.getContext('webgl'));
  });
  if (!ok) throw new Error('headless Chromium offers no WebGL here: the map cannot be drawn');
}

// Gives map 1 the floor plan `png` of w x h metres (its bottom-left corner at
// the local origin) through the maps page, and waits until it is stored.
export async function planMapOne(page, vek, png, w, h) {
  await page.goto(`${vek.url}#/maps`);
  await page.locator('.building[data-id="1"] ul.maps li[data-id="1"] button:text("Change")').click();
  const form = page.locator('.building[data-id="1"] form.map-form');
  await form.locator('input[name=file]').setInputFiles({name: 'hall.png', mimeType: 'image/png', buffer: png});
  await form.locator('input[name=width]').fill(String(w));
  await form.locator('input[name=height]').fill(String(h));
  await form.locator('button[type=submit]').click();
  await until(async () => (await vek.api('GET', '/maps/1')).data.sources.length === 1, 30000, 'the plan stored');
}
