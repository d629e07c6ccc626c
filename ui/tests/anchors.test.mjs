// The anchors page against the real program and its simulated installation:
// links added on the page, coloured by the measured range error once applied,
// and removed; the backup taken after an apply listed, renamed, restored and
// deleted; the coordinate file exported and imported (a bad file refused);
// a device placed and removed; and a self-calibration followed to its end.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {Console, openBrowser, screenshot, colourNear, until} from './harness.mjs';

const GREEN = [0x27, 0xae, 0x60];
let vek;
let b;
let anchors;  // uids of the online simulated anchors

before(async () => {
  vek = await new Console().start();
  b = await openBrowser();
  b.page.on('dialog', (d) => d.accept());
  await until(async () => {
    const r = await vek.api('GET', '/devices?deviceType=4&online=true&pageSize=100');
    anchors = r.code === 0 ? (r.data.records || []).map((d) => d.uid).sort() : [];
    return anchors.length >= 3;
  }, 60000, 'the simulated anchors online');
  // Apply writes the maps to the gateway service, which the console knows
  // only from its heartbeat (every 5 s; the first can go out before the
  // console has subscribed).
  await until(async () => {
    const r = await vek.api('GET', '/devices?deviceType=6&online=true&pageSize=10');
    return r.code === 0 && r.data.total === 1;
  }, 30000, 'the gateway service online');
});

after(async () => {
  if (b) await b.browser.close();
  if (vek) await vek.remove();
  if (b) assert.deepEqual(b.foreign, [], 'the page asked for a host that is not loopback');
});

const result = (sel) => b.page.textContent(sel);
const waitResult = (sel, want, ms = 15000) =>
  until(async () => (await result(sel)) === want, ms, `${sel} reading ${want}`).catch(async (e) => {
    throw new Error(`${e.message}; it reads ${JSON.stringify(await result(sel))}`);
  });

async function place(devices) {
  const r = await vek.api('PUT', '/map_devices/1/update_coordinate', {buildingId: 1, devices});
  assert.equal(r.code, 0, JSON.stringify(r));
}

async function coordsOf(uid) {
  const r = await vek.api('GET', '/map_devices/1?buildingId=1');
  const d = r.data.devices.find((x) => x.uid === uid);
  return d && d.coordinate && d.coordinate.coords;
}

// The screen centre of an element (markers are drawn again by a refresh).
const centre = (sel) => until(async () => {
  const box = await b.page.locator(sel).boundingBox({timeout: 1000}).catch(() => null);
  return box && {x: box.x + box.width / 2, y: box.y + box.height / 2};
}, 10000, `${sel} on the page`);

test('a link added on the page is drawn in the colour of its range error once applied, and removed', async () => {
  const {page} = b;
  const [one, two] = anchors;
  await place({[one]: {coords: [-15, 0, 2.5]}, [two]: {coords: [15, 0, 2.5]}});
  await page.goto(`${vek.url}#/anchors?map=1`);
  await page.locator(`#anchor-map .anchor[title="${one}"]`).waitFor({timeout: 20000});
  await page.fill('input[name=uid]', one);
  await page.fill('input[name=other]', two);
  await page.click('#link');
  await waitResult('#anchor-result', '0 OK');
  await page.locator('#links tbody tr').first().waitFor();
  assert.equal(await page.locator('#links tbody tr').count(), 1);

  // Applied, the simulated anchors stand where they are placed: the ranges
  // they report next match the placed distance, and the line turns green.
  await page.click('#apply');
  await waitResult('#anchor-result', '0 OK', 30000);
  await until(async () => {
    await page.click('#anchor-map ~ aside button.refresh');
    const text = await page.textContent('#links tbody tr td:nth-child(2)').catch(() => '');
    return /^-?\d/.test(text) && Math.abs(Number(text)) < 0.3;
  }, 90000, 'a measured range error below 0.3 m');
  const a = await centre(`#anchor-map .anchor[title="${one}"]`);
  const c = await centre(`#anchor-map .anchor[title="${two}"]`);
  await until(async () => colourNear(await screenshot(page), (a.x + c.x) / 2, (a.y + c.y) / 2, GREEN), 10000,
    'the green line between the anchors');

  await page.click('#links tbody tr button:text("Remove")');
  await waitResult('#anchor-result', '0 OK');
  await until(async () => (await page.locator('#links tbody tr').count()) === 0, 10000, 'the link gone from the list');
  const r = await vek.api('GET', '/map_devices/1?buildingId=1');
  assert.deepEqual(r.data.links || [], []);
});

test('the backup taken after an apply is listed, renamed, restored and deleted', async () => {
  const {page} = b;
  const [one] = anchors;
  await page.goto(`${vek.url}#/anchors?map=1`);
  // The backup follows the apply of the test before by about ten seconds.
  await until(async () => {
    await page.click('button.refresh-backups');
    return (await page.locator('#anchor-map ~ aside tr[data-id]').count()) > 0;
  }, 40000, 'a backup listed');
  const row = page.locator('#anchor-map ~ aside tr[data-id]').first();
  const id = Number(await row.getAttribute('data-id'));

  await row.locator('input[name=name]').fill('Before the move');
  await row.locator('input[name=name]').press('Enter');
  await waitResult('#anchor-result', '0 OK');
  let r = await vek.api('GET', '/map_devices/1/backups?buildingId=1');
  assert.equal(r.data.records.find((x) => x.id === id).name, 'Before the move', JSON.stringify(r.data));

  await place({[one]: {coords: [5, 5, 1]}});
  await row.locator('button.restore').click();
  await waitResult('#anchor-result', '0 OK');
  assert.deepEqual(await coordsOf(one), [-15, 0, 2.5]);
  // The page shows the anchor back at its place: left of the map's centre.
  const mapBox = await page.locator('#anchor-map').boundingBox();
  await until(async () => {
    const p = await centre(`#anchor-map .anchor[title="${one}"]`);
    return p && p.x < mapBox.x + mapBox.width / 2 - 50;
  }, 10000, 'the restored anchor drawn at its place');

  await page.locator(`#anchor-map ~ aside tr[data-id="${id}"] button.delete`).click();
  await waitResult('#anchor-result', '0 OK');
  await until(async () => (await page.locator(`#anchor-map ~ aside tr[data-id="${id}"]`).count()) === 0, 10000,
    'the backup gone from the list');
  r = await vek.api('GET', '/map_devices/1/backups?buildingId=1');
  assert.ok(!(r.data.records || []).some((x) => x.id === id), JSON.stringify(r.data));
});

test('the coordinates are exported as a CSV file and imported back; a bad file changes nothing', async () => {
  const {page} = b;
  const [one] = anchors;
  await page.goto(`${vek.url}#/anchors?map=1`);
  await page.locator(`#anchor-map .anchor[title="${one}"]`).waitFor({timeout: 20000});
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-coordinates')]);
  assert.match(download.suggestedFilename(), /^Default-pos-\d{2}(-\d{2}){5}\.csv$/);
  const text = fs.readFileSync(await download.path(), 'utf8');
  const lines = text.trim().split('\n');
  assert.equal(lines[0], 'uid,x,y,z,csr,name,decimalUid');
  const mine = lines.find((l) => l.startsWith(`${one.toUpperCase()},`));
  assert.ok(mine, text);
  assert.deepEqual(mine.split(',').slice(1, 5), ['-15', '0', '2.5', '']);

  // The exported file, one anchor moved, goes back in unchanged otherwise.
  const moved = lines.map((l) => (l === mine ? l.replace(/^([^,]+),-15,0,2.5,/, '$1,6,-2,2.5,') : l)).join('\n');
  await page.setInputFiles('input[name=coordinates]', {name: 'moved.csv', mimeType: 'text/csv',
    buffer: Buffer.from(`${moved}\n`)});
  await page.click('#import-coordinates');
  await waitResult('#coordinates-result', '0 OK');
  assert.deepEqual(await coordsOf(one), [6, -2, 2.5]);

  await page.setInputFiles('input[name=coordinates]', {name: 'bad.csv', mimeType: 'text/csv',
    buffer: Buffer.from(`uid,x,y,z\nnot-a-uid,1,2,3\n`)});
  await page.click('#import-coordinates');
  await waitResult('#coordinates-result', '53 uid format error');
  assert.equal(await page.getAttribute('#coordinates-result', 'class'), 'result error');
  assert.deepEqual(await coordsOf(one), [6, -2, 2.5]);
});

test('a device placed at the map centre from the page is drawn there and removed again', async () => {
  const {page} = b;
  const uid = anchors[2];
  await page.goto(`${vek.url}#/anchors?map=1`);
  await page.waitForSelector('#anchor-map canvas');
  await page.fill('input[name=uid]', uid);
  await page.click('#place');
  await waitResult('#anchor-result', '0 OK');
  const mapBox = await page.locator('#anchor-map').boundingBox();
  const p = await centre(`#anchor-map .anchor[title="${uid}"]`);
  assert.ok(Math.abs(p.x - (mapBox.x + mapBox.width / 2)) < 3 && Math.abs(p.y - (mapBox.y + mapBox.height / 2)) < 3,
    JSON.stringify(p));
  // The view is framed on the anchors placed before: the centre's local
  // position is where the device went.
  const c = await coordsOf(uid);
  const want = await page.evaluate(([x, y]) => document.querySelector('#anchor-map').vekView.local(x, y),
    [mapBox.x + mapBox.width / 2, mapBox.y + mapBox.height / 2]);
  assert.ok(Math.abs(c[0] - want[0]) < 0.5 && Math.abs(c[1] - want[1]) < 0.5, JSON.stringify([c, want]));

  await page.locator('#placed-devices tbody tr', {hasText: uid}).locator('button:text("Remove")').click();
  await waitResult('#anchor-result', '0 OK');
  await page.locator(`#anchor-map .anchor[title="${uid}"]`).waitFor({state: 'detached', timeout: 10000});
  const r = await vek.api('GET', '/map_devices/1?buildingId=1');
  assert.ok(!r.data.devices.some((d) => d.uid === uid), JSON.stringify(r.data.devices));
});

test('a self-calibration started on the page shows its progress and places the anchors', async () => {
  const {page} = b;
  // The simulated anchors range from where the console places them.
  const spots = [[0, 0], [20, 0], [20, 10], [0, 10], [10, 0], [10, 10], [5, 5], [15, 5], [10, 5]];
  // The run links every anchor online when it starts, and `anchors` holds
  // those online when the first three were: wait until every anchor the
  // console knows is online, and place exactly those.
  let online = [];
  await until(async () => {
    const all = await vek.api('GET', '/devices?deviceType=4&pageSize=100');
    const on = await vek.api('GET', '/devices?deviceType=4&online=true&pageSize=100');
    if (all.code !== 0 || on.code !== 0) return false;
    online = (on.data.records || []).map((d) => d.uid).sort();
    return online.length >= 3 && online.length === all.data.total;
  }, 60000, 'every known anchor online');
  const placed = {};
  online.slice(0, 9).forEach((uid, i) => { placed[uid] = {coords: [...spots[i], 2.5]}; });
  await place(placed);
  // The run writes the map to the gateway service, which the console knows
  // from its heartbeat only.
  await until(async () => {
    const r = await vek.api('GET', '/devices?deviceType=6&online=true');
    return r.code === 0 && r.data.total === 1;
  }, 30000, 'the gateway service online');

  await page.goto(`${vek.url}#/anchors?map=1`);
  await page.waitForSelector('#calibration');
  await page.fill('#self-calibration input[name=z]', '1.75');
  await page.click('#start-calibration');
  await waitResult('#calibration-result', '0 OK');
  // A second start while the run goes is refused; the progress goes on.
  await page.click('#start-calibration');
  await until(async () => /^1003 /.test(await result('#calibration-result')), 10000, 'the second start refused');

  const seen = new Set();
  await until(async () => {
    const t = await result('#calibration');
    seen.add(t);
    return t.startsWith('done') || t.startsWith('failed');
  }, 240000, 'the calibration ending');
  assert.equal(await result('#calibration'), 'done: the anchors are placed', [...seen].join(' | '));
  assert.ok([...seen].some((t) => /^running: measuring/.test(t)), [...seen].join(' | '));

  const r = await vek.api('GET', '/map_devices/1?buildingId=1');
  const solved = Object.fromEntries(r.data.devices.filter((d) => placed[d.uid])
    .map((d) => [d.uid, d.coordinate.coords]));
  const uids = Object.keys(placed);
  assert.equal(Object.keys(solved).length, uids.length, JSON.stringify(r.data.devices));
  // The solver accepts a placement whose distances match the measured ones
  // within 0.3 m on average, so one pair may be off by more than that (a run
  // saw 21.2 m for 20 m); a wrong placement (swapped, misscaled) is off by
  // more than 2 m on some pair.
  const errors = [];
  for (const [i, u] of uids.entries()) {
    assert.equal(solved[u][2], 1.75, u);
    for (const v of uids.slice(i + 1)) {
      const want = Math.hypot(placed[u].coords[0] - placed[v].coords[0], placed[u].coords[1] - placed[v].coords[1]);
      const got = Math.hypot(solved[u][0] - solved[v][0], solved[u][1] - solved[v][1]);
      errors.push(Math.abs(got - want));
      assert.ok(Math.abs(got - want) < 2, `${u}-${v}: ${got} for ${want}`);
    }
  }
  const mean = errors.reduce((a, b) => a + b, 0) / errors.length;
  assert.ok(mean < 0.35, `mean distance error ${mean} m: ${errors.join(', ')}`);
  // Every pair is linked now, and the page lists the links.
  await until(async () => (await page.locator('#links tbody tr').count()) === (uids.length * (uids.length - 1)) / 2,
    10000, 'the links of the run listed');
});

test('the anchors page raises no script error', () => {
  assert.deepEqual(b.errors, []);
});
