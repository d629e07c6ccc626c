// Live-map load benchmark (never run by the tests): a loopback stub serves
// the built interface with one map and feeds 500 tags at 5 Hz for 10 s over
// its websocket; headless Chromium (software WebGL) shows the live map.
// Prints the animation frames per second (the tags are redrawn in every
// frame that follows a position) and the stub's unsent websocket
// bytes over time (a growing backlog means the page cannot keep up).
//   node ui/bench/live-map.mjs <built public folder> [tags] [hz] [seconds]
// e.g. node ui/bench/live-map.mjs build/asan/generated/ui/resource/public
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {openBrowser} from '../tests/harness.mjs';

const [rootArg, tagsArg = '500', hzArg = '5', secondsArg = '10'] = process.argv.slice(2);
if (!rootArg) {
  console.error('usage: node ui/bench/live-map.mjs <built public folder> [tags] [hz] [seconds]');
  process.exit(2);
}
const root = path.resolve(rootArg);
const TAGS = Number(tagsArg);
const HZ = Number(hzArg);
const SECONDS = Number(secondsArg);

// The Default map's transforms: 100 m by 100 m around (-60, 51.3283).
const meta = {
  local: [[69427.87277146395, 0, 4165672.3662878373], [0, 111132.95277843003, -5704265.540088412]],
  lngLat: [[1.4403437122325372e-05, 0, -60.00000000073544], [0, 8.998231172759428e-06, 51.328300000629156]],
  bounds: [-60.00072, 51.32785, -59.99928, 51.32875],
};
const style = {version: 8, name: 'Bench', id: '1', glyphs: '/fonts/{fontstack}/{range}.pbf', bearing: 0,
  metadata: meta, sources: {}, layers: [{id: 'bg', type: 'background', paint: {'background-color': '#000'}}]};
const envelope = (data) => JSON.stringify({code: 0, message: 'OK', data});
const TYPES = {'.html': 'text/html', '.js': 'application/javascript', '.mjs': 'application/javascript',
  '.css': 'text/css', '.png': 'image/png', '.pbf': 'application/x-protobuf'};

const server = http.createServer((rq, rs) => {
  const url = new URL(rq.url, 'http://x');
  const p = url.pathname;
  if (p === '/api/v1/system') return rs.end(envelope({needLogin: false, name: 'bench'}));
  if (p === '/api/v1/buildings') {
    return rs.end(envelope({records: [{id: 1, name: 'B', maps: [{id: 1, name: 'Bench', url: '/api/v1/maps/1/style.json'}]}], total: 1}));
  }
  if (p === '/api/v1/maps/1/style.json') return rs.end(JSON.stringify(style));
  const file = path.join(root, decodeURIComponent(p === '/' ? '/index.html' : p));
  if (!file.startsWith(path.resolve(root)) || !fs.existsSync(file)) { rs.statusCode = 404; return rs.end(); }
  rs.setHeader('Content-Type', TYPES[path.extname(file)] || 'application/octet-stream');
  fs.createReadStream(file).pipe(rs);
});

// A minimal websocket server: the handshake and unmasked text frames out.
const sockets = new Set();
server.on('upgrade', (rq, socket) => {
  const accept = crypto.createHash('sha1')
    .update(rq.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
  socket.on('error', () => sockets.delete(socket));
});
function frame(text) {
  const body = Buffer.from(text);
  const head = body.length < 126 ? Buffer.from([0x81, body.length])
    : Buffer.from([0x81, 126, body.length >> 8, body.length & 255]);
  return Buffer.concat([head, body]);
}

await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}/`;
const b = await openBrowser();
await b.page.goto(`${base}#/live`);
await b.page.waitForSelector('#live-map canvas');
await b.page.evaluate(() => {
  window.benchFrames = 0;
  const tick = () => { window.benchFrames++; requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
});

const start = Date.now();
let sent = 0;
const backlog = [];
const samples = [];
let lastFrames = 0;
const feed = setInterval(() => {
  const t = (Date.now() - start) / 1000;
  for (let i = 0; i < TAGS; i++) {
    const a = (i / TAGS) * 2 * Math.PI + t * 0.2;
    const r = 5 + (i % 40);
    const f = frame(JSON.stringify({name: 'Pos', uid: `t${i}`, deviceName: `T${i}`,
      data: {mapId: 1, pos: [r * Math.cos(a), r * Math.sin(a), 1.2], time: Date.now()}}));
    for (const s of sockets) s.write(f);
    sent++;
  }
}, 1000 / HZ);
const sample = setInterval(async () => {
  const frames = await b.page.evaluate(() => window.benchFrames);
  samples.push(frames - lastFrames);
  lastFrames = frames;
  backlog.push([...sockets].reduce((n, s) => n + s.writableLength, 0));
}, 1000);
await new Promise((r) => setTimeout(r, SECONDS * 1000));
clearInterval(feed);
clearInterval(sample);
const shown = await b.page.textContent('#tag-count');
await b.browser.close();
for (const s of sockets) s.destroy();
server.close();

const fps = samples.slice(1);
console.log(`tags ${TAGS} at ${HZ} Hz for ${SECONDS} s: ${sent} frames sent, page shows "${shown}"`);
console.log(`rendered frames per second: ${fps.join(' ')} (mean ${(fps.reduce((a, v) => a + v, 0) / Math.max(1, fps.length)).toFixed(1)})`);
console.log(`unsent websocket bytes each second: ${backlog.join(' ')}`);
