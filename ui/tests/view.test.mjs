// What a person sees, against the real program and its simulated
// installation: no page shows a stray "[object ...]" or "undefined"; the
// system switches are labelled checkboxes; the online anchors are listed to
// be placed and placed by a click and by dragging; the live map frames the
// installation and draws every tag and anchor where its local coordinates
// put it, with labels from the console's glyph ranges; a fence shows as an
// outline and lights up when a tag crosses it; a floor plan shows under the
// tags.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {Console, openBrowser, screenshot, colourNear, near, until, assertWebgl, planMapOne} from './harness.mjs';
import {PNG} from 'pngjs';

const TAG = [0xff, 0x2d, 0x55];
const ANCHOR = [0x2f, 0x80, 0xed];
const FENCE = [0x56, 0xcc, 0xf2];
const FLASH = [0xff, 0xd4, 0x00];
const PLAN = [0x3c, 0x8c, 0x50];
// The simulated anchors stand at the corners of a 20 x 10 m area.
const CORNERS = [[0, 0], [20, 0], [20, 10], [0, 10]];
const STACK = 'Open%20Sans%20Regular,Arial%20Unicode%20MS%20Regular';
let vek;
let b;
let anchors;  // the online simulated anchors {uid, name}
const glyphs = [];  // [url, bytes] of every glyph range the page loaded

before(async () => {
  vek = await new Console().start();
  b = await openBrowser({width: 1400, height: 900});
  b.page.on('response', async (r) => {
    if (!r.url().includes('/fonts/')) return;
    const body = await r.body().catch(() => Buffer.alloc(0));
    glyphs.push([r.url(), body.length]);
  });
  await until(async () => {
    const r = await vek.api('GET', '/devices?deviceType=4&online=true&pageSize=100');
    anchors = r.code === 0 ? r.data.records || [] : [];
    return anchors.length === 4;
  }, 60000, 'the four simulated anchors online');
});

after(async () => {
  if (b) await b.browser.close();
  if (vek) await vek.remove();
  if (b) assert.deepEqual(b.foreign, [], 'the page asked for a host that is not loopback');
});

// The map's own view of what it shows (see mapLayout in ui/src/pages):
// the page point of a local position and back, and what it draws.
const project = (page, id, [x, y]) => page.evaluate(([i, px, py]) => {
  const v = document.getElementById(i).vekView;
  return v ? v.project(px, py) : null;
}, [id, x, y]);
const localOf = (page, id, {x, y}) => page.evaluate(([i, px, py]) => document.getElementById(i).vekView.local(px, py),
  [id, x, y]);
// The tags and anchors of the live map with their page points.
const shown = (page) => page.evaluate(() => {
  const v = document.getElementById('live-map').vekView;
  if (!v || !v.tags) return null;
  const out = [];
  for (const t of v.tags()) if (t.local) out.push({key: t.uid, kind: 'tag', local: t.local, ...v.project(...t.local)});
  for (const a of v.anchors()) if (a.local) out.push({key: a.uid, kind: 'anchor', local: a.local, ...v.project(...a.local)});
  return out;
});
const fencesShown = (page) => page.evaluate(() => {
  const v = document.getElementById('live-map').vekView;
  return v && v.fences ? v.fences() : [];
});

// The visible text of the page holds no object or undefined value.
async function assertCleanText(page, where) {
  const text = await page.evaluate(() => document.body.innerText);
  assert.ok(!text.includes('[object '), `${where}: ${text}`);
  assert.ok(!/\bundefined\b/.test(text), `${where}: ${text}`);
  assert.ok(!/\bNaN\b/.test(text), `${where}: ${text}`);
}

test('no page shows an object or undefined value; the system switches are labelled checkboxes', async () => {
  const {page} = b;
  const pages = [
    ['live', '#live-map canvas'], ['devices', '#device-list tbody tr'], ['maps', '.building[data-id="1"]'],
    ['fences', '#fence-list'], ['anchors', '#unplaced li'],
    [`devices/${encodeURIComponent(anchors[0].uid)}`, '#commands'], ['settings', '#system input[name=autoStart]'],
  ];
  for (const [hash, ready] of pages) {
    await page.goto(`${vek.url}#/${hash}`);
    await page.waitForSelector(ready, {timeout: 30000});
    // The page's later answers (lists, progress) have arrived.
    await page.waitForLoadState('networkidle').catch(() => {});
    await assertCleanText(page, hash);
  }

  // On the settings page: each switch a checkbox inside its label, the
  // stored value shown, and a change stored through "/system".
  const labels = await page.locator('#system label.switch').evaluateAll((els) => els.map((l) => {
    const box = l.querySelector('input[type=checkbox]');
    return [box && box.name, l.textContent.trim()];
  }));
  assert.deepEqual(labels, [['debugMode', 'Debug mode'], ['autoStart', 'Start with the machine'],
    ['openDhcpServer', 'DHCP server for the devices'], ['needLogin', 'Login required']]);
  const before = (await vek.api('GET', '/system')).data;
  const box = page.locator('#system input[name=autoStart]');
  assert.equal(await box.isChecked(), !!before.autoStart);
  await page.locator('#system label.switch', {hasText: 'Start with the machine'}).click();
  await page.locator('#system button', {hasText: 'Save'}).click();
  await until(async () => (await page.textContent('#system .result')) === '0 OK', 15000, 'the switch saved');
  assert.equal((await vek.api('GET', '/system')).data.autoStart, !before.autoStart);
  await page.reload();
  await page.waitForSelector('#system input[name=autoStart]');
  assert.equal(await page.locator('#system input[name=autoStart]').isChecked(), !before.autoStart);
  assert.equal((await vek.api('PUT', '/system', {autoStart: !!before.autoStart})).code, 0);
});

test('the online anchors not yet placed are listed and placed by a click on the map and by dragging', async () => {
  const {page} = b;
  await page.goto(`${vek.url}#/anchors?map=1`);
  await page.waitForSelector('#anchor-map canvas');
  const listed = () => page.locator('#unplaced li[data-uid]').evaluateAll((els) => els.map((e) => e.dataset.uid).sort());
  await until(async () => (await listed()).length === 4, 20000, 'the four anchors listed');
  assert.deepEqual(await listed(), anchors.map((a) => a.uid).sort());
  // A name is shown as text, never as markup.
  const first = anchors[0].uid;
  assert.equal(await page.locator(`#unplaced li[data-uid="${first}"] .name`).textContent(), anchors[0].name || first);

  const box = await page.locator('#anchor-map').boundingBox();
  const at = {x: box.x + box.width * 0.3, y: box.y + box.height * 0.6};
  const want = await localOf(page, 'anchor-map', at);
  await page.locator(`#unplaced li[data-uid="${first}"] button.place`).click();
  await page.mouse.click(at.x, at.y);
  await until(async () => (await page.textContent('#anchor-result')) === '0 OK', 15000, 'the click placed it');
  await page.locator(`#anchor-map .anchor[title="${first}"]`).waitFor({timeout: 10000});
  await until(async () => !(await listed()).includes(first), 10000, 'the placed anchor off the list');
  const stored = async (uid) => {
    const r = await vek.api('GET', '/map_devices/1?buildingId=1');
    const d = r.data.devices.find((x) => x.uid === uid);
    return d && d.coordinate && d.coordinate.coords;
  };
  let c = await stored(first);
  assert.ok(Math.abs(c[0] - want[0]) < 0.3 && Math.abs(c[1] - want[1]) < 0.3, JSON.stringify([c, want]));
  assert.equal(c[2], 2.5, 'the height of the form');

  const second = anchors[1].uid;
  const target = page.locator('#anchor-map canvas');
  const cbox = await target.boundingBox();
  const to = {x: cbox.width * 0.7, y: cbox.height * 0.4};
  const want2 = await localOf(page, 'anchor-map', {x: cbox.x + to.x, y: cbox.y + to.y});
  await page.locator(`#unplaced li[data-uid="${second}"]`).dragTo(target, {targetPosition: to});
  await until(async () => (await stored(second)) !== undefined, 15000, 'the drop placed it');
  c = await stored(second);
  assert.ok(Math.abs(c[0] - want2[0]) < 0.3 && Math.abs(c[1] - want2[1]) < 0.3, JSON.stringify([c, want2]));
  await until(async () => (await listed()).length === 2, 10000, 'two anchors left to place');
  await assertCleanText(page, 'anchors');

  // The simulated anchors where the installation has them.
  const devices = {};
  anchors.forEach((a, i) => { devices[a.uid] = {coords: [...CORNERS[i], 2.5]}; });
  assert.equal((await vek.api('PUT', '/map_devices/1/update_coordinate', {buildingId: 1, devices})).code, 0);
});

// Screenshots until every point of `want()` has its colour within `r` px:
// the points are read before and after each screenshot, and a point counts
// when the colour is near it at either time (tags walk at about 1 m/s).
async function drawnAt(page, want, r, what) {
  let last = '';
  await until(async () => {
    const before = await want();
    const shot = await screenshot(page);
    const after = await want();
    if (!before || !after || before.length === 0) return false;
    const missing = before.filter((p, i) => {
      const q = after.find((x) => x.key === p.key) || p;
      return !(colourNear(shot, p.x, p.y, p.colour, r) || colourNear(shot, q.x, q.y, p.colour, r));
    });
    last = JSON.stringify(missing);
    return missing.length === 0;
  }, 30000, `${what} drawn at their places (missing ${last})`).catch((e) => { throw new Error(`${e.message} ${last}`); });
}

test('the live map frames the installation and draws every tag and anchor at its local coordinates', async () => {
  const {page} = b;
  glyphs.length = 0;
  await page.goto(`${vek.url}#/live?map=1`);
  await assertWebgl(page);
  await page.waitForSelector('#live-map canvas');
  const points = () => shown(page);
  await until(async () => {
    const p = await points();
    return p && p.filter((x) => x.kind === 'tag').length === 3 && p.filter((x) => x.kind === 'anchor').length === 4;
  }, 60000, 'three tags and four anchors on the page');

  // Every one inside the canvas, away from its edges.
  const box = await page.locator('#live-map canvas').boundingBox();
  for (const p of await points()) {
    assert.ok(p.x > box.x + 10 && p.x < box.x + box.width - 10 && p.y > box.y + 10 && p.y < box.y + box.height - 10,
      `${p.kind} ${p.key} at ${p.x},${p.y} outside ${JSON.stringify(box)}`);
  }
  // The view is framed on them: the installation's 20 m span more than a
  // third of the canvas width.
  const o = await project(page, 'live-map', [0, 0]);
  const e = await project(page, 'live-map', [20, 0]);
  assert.ok(Math.abs(e.x - o.x) > box.width / 3, JSON.stringify([o, e, box]));
  // North up, x to the right: (20, 0) right of (0, 0), (0, 10) above it.
  const n = await project(page, 'live-map', [0, 10]);
  assert.ok(e.x > o.x && n.y < o.y, JSON.stringify([o, e, n]));
  // The scale bar agrees with the projection: its width in pixels stands for
  // the metres it reads.
  const scale = await page.locator('.maplibregl-ctrl-scale').evaluate((el) => ({text: el.textContent, w: el.offsetWidth}));
  const metres = Number(/^([\d.]+)\s*m$/.exec(scale.text)[1]);
  const pxPerM = Math.hypot(e.x - o.x, e.y - o.y) / 20;
  assert.ok(Math.abs(scale.w / metres - pxPerM) < 0.1 * pxPerM, JSON.stringify([scale, pxPerM]));

  const coloured = async () => (await points()).map((p) => ({...p, colour: p.kind === 'tag' ? TAG : ANCHOR}));
  await drawnAt(page, coloured, 10, 'the tags and anchors');

  // Not one colour: the grid, the tags, the anchors and their labels.
  const shot = await screenshot(page);
  const colours = new Set();
  for (let y = box.y + 2; y < box.y + box.height - 2; y += 7) {
    for (let x = box.x + 2; x < box.x + box.width - 2; x += 7) colours.add(shot.pixel(x, y).join(','));
  }
  assert.ok(colours.size > 20, `${colours.size} colours`);
  // The labels' glyphs came from a range that holds glyphs, and the names
  // are drawn: light text below each anchor.
  await until(() => glyphs.some(([u, n]) => u.includes(`/fonts/${STACK}/0-255.pbf`) && n > 10000), 10000,
    'the Latin range loaded');
  assert.ok(glyphs.every(([, n]) => n > 0), JSON.stringify(glyphs));
  let labelled = 0;
  for (const p of (await points()).filter((x) => x.kind === 'anchor')) {
    let light = 0;
    for (let dy = 12; dy < 30; dy++) {
      for (let dx = -30; dx <= 30; dx++) {
        if (shot.pixel(p.x + dx, p.y + dy).every((v) => v > 170)) light++;
      }
    }
    if (light > 5) labelled++;
  }
  assert.ok(labelled >= 2, `${labelled} anchors labelled`);
  await assertCleanText(page, 'live');

  // A click on a tag's dot opens its popup (tried again when the tag moved
  // between reading its place and the click).
  await until(async () => {
    const t = (await points()).find((x) => x.kind === 'tag');
    await page.mouse.click(t.x, t.y);
    const text = await page.locator('.tag-popup').textContent({timeout: 2000}).catch(() => '');
    return text.includes(`uid ${t.key}`);
  }, 20000, 'the popup of the clicked tag');
});

test('a fence drawn by the test shows as an outline and lights up when a tag crosses it', async () => {
  const {page} = b;
  // A line through the middle of where the first tag walks: it crosses it.
  await page.goto(`${vek.url}#/live?map=1`);
  await page.waitForSelector('#live-map canvas');
  const xs = [];
  await until(async () => {
    const t = ((await shown(page)) || []).find((x) => x.kind === 'tag');
    if (t) xs.push(t.local[0]);
    return xs.length > 30 && Math.max(...xs) - Math.min(...xs) > 1;
  }, 60000, 'the first tag walking');
  const mid = (Math.max(...xs) + Math.min(...xs)) / 2;
  const ring = [[mid, -1], [25, -1], [25, 11], [mid, 11]];
  const made = await vek.api('POST', '/fences', {mapId: 1, name: 'East', enable: true, bounds: [ring]});
  assert.equal(made.code, 0, JSON.stringify(made));

  await page.reload();
  await page.waitForSelector('#live-map canvas');
  await until(async () => (await fencesShown(page)).length === 1, 20000,
    'the fence on the page');
  // The outline at the middle of its west edge and its south edge; inside
  // it no fill.
  const edge = async () => {
    const w = await project(page, 'live-map', [mid, 5]);
    const s = await project(page, 'live-map', [(mid + 25) / 2, -1]);
    return [w, s];
  };
  await until(async () => {
    const shot = await screenshot(page);
    return (await edge()).every((p) => colourNear(shot, p.x, p.y, FENCE, 3) || colourNear(shot, p.x, p.y, FLASH, 3));
  }, 20000, 'the outline drawn');
  const inner = await project(page, 'live-map', [mid + 3, 10.5]);
  const shot = await screenshot(page);
  assert.ok(!colourNear(shot, inner.x, inner.y, FENCE, 0), 'no fill inside the fence');
  // A tag crossing the outline lights it up for a moment.
  await until(async () => (await fencesShown(page)).some((f) => f.flash), 90000,
    'the fence lit up');
});

// A plan of w x h pixels: one colour with a darker frame.
function planPng(w, h) {
  const png = new PNG({width: w, height: h});
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const frame = x < 4 || y < 4 || x >= w - 4 || y >= h - 4;
      png.data.set(frame ? [20, 40, 25, 255] : [...PLAN, 255], (y * w + x) * 4);
    }
  }
  return PNG.sync.write(png);
}

test('with a floor plan the plan shows under the tags', async () => {
  const {page} = b;
  // The plan of the installation's 20 x 10 m area on the Default map.
  await planMapOne(page, vek, planPng(400, 200), 20, 10);

  await page.goto(`${vek.url}#/live?map=1`);
  await page.waitForSelector('#live-map canvas');
  const tags = async () => ((await shown(page)) || []).filter((p) => p.kind === 'tag');
  await until(async () => ((await tags()) || []).length === 3, 30000, 'the three tags on the plan');
  await drawnAt(page, async () => ((await tags()) || []).map((p) => ({...p, colour: TAG})), 10, 'the tags');
  // Around each tag, the plan.
  await until(async () => {
    const shot = await screenshot(page);
    const ps = await tags();
    return ps.every((p) => [[-24, 0], [24, 0], [0, -24]].some(([dx, dy]) => near(shot.pixel(p.x + dx, p.y + dy), PLAN)));
  }, 20000, 'the plan around the tags');
  await assertCleanText(page, 'live with a plan');
});

test('the pages raise no script error', () => {
  assert.deepEqual(b.errors, []);
});
