// Screenshots of the live map as a new user meets it (never run by the
// tests): the real program with its simulated installation in Debian's
// Chromium at 1400 x 900, written as PNG files into <out>:
//   live-default.png   the Default map after 12 s, as installed
//   live-anchors.png   the same with the anchors placed where they stand
//   live-plan.png      with a floor plan of the installation's area
//   anchors.png, settings.png   the anchors and settings pages
//   node ui/shots/live-map.mjs <vek-tool> <out>     (make ui-shots)
import fs from 'node:fs';
import path from 'node:path';

const [exeArg, outArg] = process.argv.slice(2);
if (!exeArg || !outArg) {
  console.error('usage: node ui/shots/live-map.mjs <vek-tool> <out folder>');
  process.exit(2);
}
process.env.VEK_TOOL = path.resolve(exeArg);
const {Console, openBrowser, until, planMapOne} = await import('../tests/harness.mjs');
const {PNG} = await import('pngjs');
const out = path.resolve(outArg);
fs.mkdirSync(out, {recursive: true});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A plan of the 20 x 10 m area: a light floor, walls every 5 m.
function plan(w, h) {
  const png = new PNG({width: w, height: h});
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const wall = x < 3 || y < 3 || x >= w - 3 || y >= h - 3 || (x % (w / 4) < 2 && y % (h / 2) > h / 8);
      png.data.set(wall ? [60, 60, 70, 255] : [222, 214, 196, 255], (y * w + x) * 4);
    }
  }
  return PNG.sync.write(png);
}

const vek = new Console();
let b;
try {
  await vek.start();
  b = await openBrowser({width: 1400, height: 900});
  const {page} = b;
  const shot = async (name) => {
    await page.screenshot({path: path.join(out, name)});
    console.log(path.join(out, name));
  };
  await page.goto(`${vek.url}#/live`);
  await sleep(12000);
  await shot('live-default.png');

  let anchors = [];
  await until(async () => {
    const r = await vek.api('GET', '/devices?deviceType=4&online=true&pageSize=100');
    anchors = r.code === 0 ? r.data.records || [] : [];
    return anchors.length >= 4;
  }, 60000, 'the anchors online');
  await page.goto(`${vek.url}#/anchors?map=1`);
  await page.waitForSelector('#unplaced li[data-uid]');
  await sleep(1000);
  await shot('anchors.png');
  const corners = [[0, 0], [20, 0], [20, 10], [0, 10]];
  const devices = {};
  anchors.slice(0, 4).forEach((a, i) => { devices[a.uid] = {coords: [...corners[i], 2.5]}; });
  await vek.api('PUT', '/map_devices/1/update_coordinate', {buildingId: 1, devices});
  await vek.api('POST', '/fences', {mapId: 1, name: 'Dock', enable: true, bounds: [[[12, 1], [18, 1], [18, 6], [12, 6]]]});
  await page.goto(`${vek.url}#/live?map=1`);
  await sleep(8000);
  await shot('live-anchors.png');

  await planMapOne(page, vek, plan(800, 400), 20, 10);
  await page.goto(`${vek.url}#/live?map=1`);
  await sleep(8000);
  await shot('live-plan.png');

  await page.goto(`${vek.url}#/settings`);
  await page.waitForSelector('#system');
  await shot('settings.png');
} finally {
  if (b) await b.browser.close();
  await vek.remove();
}
