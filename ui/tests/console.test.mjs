// The interface against the real program: the live map shows the simulated
// installation's tags where their positions put them, a floor plan uploaded
// through the page is drawn, a fence drawn on the map is saved in local
// metres and listed, and a command sent to an anchor comes back "OK".
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {Console, openBrowser, screenshot, colourNear, near, solidPng, until, assertWebgl} from './harness.mjs';

const TAG = [0xff, 0x2d, 0x55];
const BACKGROUND = [0, 0, 0];
const PLAN = [0x00, 0xc8, 0x53];
let vek;
let b;

before(async () => {
  vek = await new Console().start();
  b = await openBrowser();
});

after(async () => {
  if (b) await b.browser.close();
  if (vek) await vek.remove();
  if (b) assert.deepEqual(b.foreign, [], 'the page asked for a host that is not loopback');
});

// The screen point of a tag: its last position through the map's view.
const tagPoint = (page, uid) => page.evaluate((u) => {
  const v = document.querySelector('#live-map').vekView;
  const t = v && v.tags().find((x) => x.uid === u);
  return t && t.local ? v.project(t.local[0], t.local[1]) : null;
}, uid);
const tagName = (page, uid) => page.evaluate((u) => {
  const t = document.querySelector('#live-map').vekView.tags().find((x) => x.uid === u);
  return t && t.name;
}, uid);

test('the live map draws the tags of the current map from the websocket', async () => {
  const {page} = b;
  await page.goto(`${vek.url}#/live`);
  await assertWebgl(page);
  await page.waitForSelector('#live-map canvas');
  // The first tag that the simulated location engine reports.
  const li = await page.waitForSelector('#tag-list li', {timeout: 60000});
  const uid = await li.getAttribute('data-uid');
  const name = await li.textContent();
  assert.match(name, /\S/);
  assert.equal(await tagName(page, uid), name);

  // The tag's colour at its screen point, the map's background far away.
  const box = await page.locator('#live-map').boundingBox();
  await until(async () => {
    const p = await tagPoint(page, uid);
    const shot = await screenshot(page);
    return p && colourNear(shot, p.x, p.y, TAG);
  }, 20000, 'the tag colour at the tag');
  const shot = await screenshot(page);
  assert.ok(near(shot.pixel(box.x + 15, box.y + box.height - 15), BACKGROUND), 'the map background far from the tags');

  // Later frames move the marker.
  const first = await tagPoint(page, uid);
  await until(async () => {
    const p = await tagPoint(page, uid);
    return p && (Math.abs(p.x - first.x) > 0.5 || Math.abs(p.y - first.y) > 0.5);
  }, 20000, 'the marker moving');
  assert.equal(await page.locator('#conn').getAttribute('class'), 'conn online');
});

test('a floor plan uploaded on the maps page is drawn as its map', async () => {
  const {page} = b;
  await page.goto(`${vek.url}#/maps`);
  const building = page.locator('.building[data-id="1"]');
  await building.locator('button.add-map').click();
  const form = building.locator('form.map-form');
  await form.locator('input[name=name]').fill('Upload plan');
  await form.locator('input[name=file]').setInputFiles({name: 'plan.png', mimeType: 'image/png',
    buffer: solidPng(80, 40, PLAN)});
  await form.locator('input[name=width]').fill('40');
  await form.locator('input[name=height]').fill('20');
  await form.locator('button[type=submit]').click();
  await page.waitForSelector('.building[data-id="1"] ul.maps li:has-text("Upload plan")', {timeout: 30000});

  await page.locator('.building[data-id="1"] ul.maps li:has-text("Upload plan") a').first().click();
  await page.waitForSelector('#live-map canvas');
  const box = await page.locator('#live-map').boundingBox();
  await until(async () => near((await screenshot(page)).pixel(box.x + box.width / 2, box.y + box.height / 2), PLAN),
    30000, 'the plan colour at the centre of its map');
  const shot = await screenshot(page);
  assert.ok(near(shot.pixel(box.x + 5, box.y + 5), BACKGROUND), 'outside the plan the background stays');
  // The simulated tags report on the Default map only: none here.
  assert.equal(await page.locator('#tag-list li').count(), 0);
});

test('a fence drawn on the map is saved in local metres, listed, and shown in the popup of a tag inside', async () => {
  const {page} = b;
  await page.goto(`${vek.url}#/fences?map=1`);
  await page.waitForSelector('#fence-map canvas');
  await page.fill('#fence-form input[name=name]', 'Dock');
  await page.fill('#fence-form input[name=leaveBuffer]', '0.5');
  await page.click('#draw');
  await until(async () => (await page.textContent('#draw')) === 'Finish outline', 15000, 'drawing switched on');
  const box = await page.locator('#fence-map').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  // A square around the map's centre (the simulated tags walk near it), the
  // left upper corner first. Each click is counted before the next, so a
  // click the map has not taken yet shows as the point it lost.
  const corners = [[-250, -250], [250, -250], [250, 250], [-250, 250]];
  for (const [i, [dx, dy]] of corners.entries()) {
    await page.mouse.click(cx + dx, cy + dy);
    await until(async () => (await page.textContent('#draft-points')) === `${i + 1} points`, 15000,
      `corner ${i + 1} of the fence taken`);
  }
  await page.click('#save-fence');
  await until(async () => (await page.textContent('#fence-result')) === '0 OK', 15000, 'the fence saved');
  await page.waitForSelector('#fence-list td:text-is("Dock")');

  const r = await vek.api('GET', '/maps/1/fences');
  assert.equal(r.code, 0);
  const fence = r.data.records.find((f) => f.name === 'Dock');
  assert.ok(fence, JSON.stringify(r.data));
  assert.equal(fence.leaveBuffer, 0.5);
  const ring = fence.bounds[0];
  assert.equal(ring.length, 4);
  // The Default map spans -50..50 m around its centre, north up: the first
  // point is left (x < 0) and up (y > 0), the third right and down, and the
  // square is as wide as it is high.
  assert.ok(ring[0][0] < -1 && ring[0][1] > 1, JSON.stringify(ring));
  assert.ok(ring[2][0] > 1 && ring[2][1] < -1, JSON.stringify(ring));
  const w = ring[1][0] - ring[0][0];
  const hgt = ring[0][1] - ring[3][1];
  assert.ok(Math.abs(w - hgt) < 0.05 * w, JSON.stringify(ring));

  // The console now reports the tags inside it; the popup says so.
  await page.goto(`${vek.url}#/live?map=1`);
  await (await page.waitForSelector('#tag-list li', {timeout: 30000})).click();
  await until(async () => /fences: .*Dock/.test((await page.textContent('.tag-popup .fences').catch(() => '')) || ''),
    20000, 'the fence in the tag popup');
});

test('a setting changed on the settings page is stored', async () => {
  const {page} = b;
  await page.goto(`${vek.url}#/settings`);
  const card = page.locator('.setting[data-key="open.broadcastServerAddressCfg"]');
  await card.locator('input[name=interval]').fill('25');
  await card.locator('button').click();
  await until(async () => (await card.locator('.result').textContent()) === '0 OK', 15000, 'the setting saved');
  const r = await vek.api('GET', '/configs/open.broadcastServerAddressCfg');
  assert.equal(r.code, 0);
  assert.equal(r.data.value.interval, 25);
  assert.equal(r.data.value.enable, false, 'the other fields stay');
});

test('the open-API settings have typed forms: texts kept as typed, numbers checked before saving', async () => {
  const {page} = b;
  await page.goto(`${vek.url}#/settings`);
  const card = (key) => page.locator(`.setting[data-key="${key}"]`);
  // Every push target has its fields, no JSON editor.
  const want = {
    'open.api.hook': ['url', 'getTokenUrl', 'tokenHeader'],
    'open.api.udp': ['address', 'localAddress', 'testTag'],
    'open.api.mqtt': ['address', 'topic', 'clientId', 'pullTopic'],
    'open.device.status.push': ['cycleSeconds', 'intervalMilliseconds', 'onlyOnline'],
    'open.enable.zero.dim.location': ['enable'],
  };
  for (const [key, names] of Object.entries(want)) {
    await card(key).waitFor();
    assert.deepEqual(await card(key).locator('input').evaluateAll((els) => els.map((e) => e.name)), names, key);
    assert.equal(await card(key).locator('textarea').count(), 0, key);
  }
  // The registered defaults fill the forms (the header prefix ends in a space).
  const hook = card('open.api.hook');
  assert.equal(await hook.locator('input[name=tokenHeader]').inputValue(), 'Authorization:Bearer ');
  assert.equal(await card('open.device.status.push').locator('input[name=intervalMilliseconds]').inputValue(), '20');
  assert.equal(await card('open.device.status.push').locator('input[name=onlyOnline]').isChecked(), true);

  await hook.locator('input[name=url]').fill('http://127.0.0.1:9/hook');
  await hook.locator('input[name=getTokenUrl]').fill('POST http://127.0.0.1:9/token');
  await hook.locator('input[name=tokenHeader]').fill('X-Token:Key ');
  await hook.locator('button').click();
  await until(async () => (await hook.locator('.result').textContent()) === '0 OK', 15000, 'the hook saved');
  let r = await vek.api('GET', '/configs/open.api.hook');
  assert.deepEqual(r.data.value, {url: 'http://127.0.0.1:9/hook', getTokenUrl: 'POST http://127.0.0.1:9/token',
    tokenHeader: 'X-Token:Key '});

  const mqtt = card('open.api.mqtt');
  await mqtt.locator('input[name=address]').fill('tcp://127.0.0.1:1883');
  await mqtt.locator('input[name=topic]').fill('vek/push');
  await mqtt.locator('button').click();
  await until(async () => (await mqtt.locator('.result').textContent()) === '0 OK', 15000, 'the broker saved');
  r = await vek.api('GET', '/configs/open.api.mqtt');
  assert.deepEqual(r.data.value, {address: 'tcp://127.0.0.1:1883', topic: 'vek/push', clientId: '', pullTopic: ''});

  // A cleared or fractional number is refused on the page; nothing is sent.
  const push = card('open.device.status.push');
  for (const bad of ['', '2.5']) {
    await push.locator('input[name=cycleSeconds]').fill(bad);
    await push.locator('button').click();
    await until(async () => /^Cycle .*number/.test(await push.locator('.result').textContent()), 5000, 'the refusal');
    assert.equal(await push.locator('.result').getAttribute('class'), 'result error');
  }
  r = await vek.api('GET', '/configs/open.device.status.push');
  assert.deepEqual(r.data.value, {cycleSeconds: 0, intervalMilliseconds: 20, onlyOnline: true});
  await push.locator('input[name=cycleSeconds]').fill('30');
  await push.locator('input[name=onlyOnline]').uncheck();
  await push.locator('button').click();
  await until(async () => (await push.locator('.result').textContent()) === '0 OK', 15000, 'the push job saved');
  r = await vek.api('GET', '/configs/open.device.status.push');
  assert.deepEqual(r.data.value, {cycleSeconds: 30, intervalMilliseconds: 20, onlyOnline: false});
  // The job is on now: switch it off again for the other tests.
  assert.equal((await vek.api('PUT', '/configs/open.device.status.push',
    {value: {cycleSeconds: 0, intervalMilliseconds: 20, onlyOnline: true}})).code, 0);
});

test('a command sent to an anchor from its page comes back OK; a rename is stored', async () => {
  const {page} = b;
  await page.goto(`${vek.url}#/devices?deviceType=4&online=true`);
  const row = await page.waitForSelector('#device-list tbody tr', {timeout: 30000});
  await row.click();
  await page.waitForSelector('#commands');
  await page.selectOption('#commands select[name=service]', 'Find');
  await page.click('#send-command');
  await until(async () => /^\d/.test(await page.textContent('#command-result')), 30000, 'the command answer');
  assert.equal(await page.textContent('#command-result'), '0 OK');

  const uid = decodeURIComponent(new URL(page.url()).hash.replace('#/devices/', ''));
  await page.fill('input[name=name]', 'North anchor');
  await page.click('#save-device');
  await until(async () => (await page.textContent('#rename-result')) === '0 OK', 15000, 'the rename');
  const r = await vek.api('GET', `/devices/${uid}`);
  assert.equal(r.data.name, 'North anchor');
});

test('an anchor placed on the map is drawn at its coordinate, moved by dragging, and applied', async () => {
  const {page} = b;
  const anchors = await vek.api('GET', '/devices?deviceType=4');
  const anchor = anchors.data.records[0];
  const placed = await vek.api('PUT', '/map_devices/1/update_coordinate',
    {buildingId: 1, devices: {[anchor.uid]: {coords: [0, 0, 2]}}});
  assert.equal(placed.code, 0, JSON.stringify(placed));
  await page.goto(`${vek.url}#/anchors?map=1`);
  const marker = page.locator(`#anchor-map .anchor[title="${anchor.uid}"]`);
  await marker.waitFor({timeout: 20000});
  const box = await marker.boundingBox();
  const mapBox = await page.locator('#anchor-map').boundingBox();
  // Local (0, 0) is the centre of the Default map.
  assert.ok(Math.abs(box.x + box.width / 2 - (mapBox.x + mapBox.width / 2)) < 3);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 80, box.y + box.height / 2, {steps: 8});
  await page.mouse.up();
  await until(async () => (await page.textContent('#anchor-result')) === '0 OK', 15000, 'the move stored');
  const r = await vek.api('GET', '/map_devices/1?buildingId=1');
  const d = r.data.devices.find((x) => x.uid === anchor.uid);
  assert.ok(d.coordinate.coords[0] > 1, JSON.stringify(d));
  assert.ok(Math.abs(d.coordinate.coords[1]) < 1, JSON.stringify(d));
  assert.equal(d.coordinate.coords[2], 2, 'the height stays');

  await page.click('#apply');
  await until(async () => /^\d/.test(await page.textContent('#anchor-result')), 15000, 'the apply answer');
  assert.equal(await page.textContent('#anchor-result'), '0 OK');
});

test('a map changed on the maps page keeps its plan; a deleted map is gone; map 1 is reset after a warning, keeping its name', async () => {
  const {page} = b;
  const dialogs = [];
  const onDialog = (d) => { dialogs.push(d.message()); d.accept(); };
  page.on('dialog', onDialog);
  try {
    const buildings = await vek.api('GET', '/buildings?pageSize=100');
    const plan = buildings.data.records.flatMap((x) => x.maps || []).find((m) => m.name === 'Upload plan');
    assert.ok(plan, JSON.stringify(buildings.data));
    const before = (await vek.api('GET', `/maps/${plan.id}`)).data;

    await page.goto(`${vek.url}#/maps`);
    const item = page.locator(`.building[data-id="1"] ul.maps li[data-id="${plan.id}"]`);
    await item.locator('button:text("Change")').click();
    const form = page.locator('.building[data-id="1"] form.map-form');
    assert.equal(await form.locator('input[name=name]').inputValue(), 'Upload plan');
    await form.locator('input[name=name]').fill('Renamed plan');
    // On the Default map's floor the plan overlaps it: the console refuses.
    await form.locator('button[type=submit]').click();
    await until(async () => /^53 There are overlapping areas with other map Default\(1\)$/.test(
      await form.locator('.result').textContent()), 15000, 'the overlap refused');
    assert.equal((await vek.api('GET', `/maps/${plan.id}`)).data.name, 'Upload plan');
    await form.locator('input[name=floor]').fill('3');
    await form.locator('button[type=submit]').click();
    await page.waitForSelector(`.building[data-id="1"] ul.maps li[data-id="${plan.id}"]:has-text("Renamed plan")`);
    const after = (await vek.api('GET', `/maps/${plan.id}`)).data;
    assert.equal(after.name, 'Renamed plan');
    assert.equal(after.properties.height, 3);
    // The stored plan stays as it was, placed where it was.
    assert.deepEqual(after.sources.map((x) => [x.uid, x.properties]), before.sources.map((x) => [x.uid, x.properties]));
    await item.locator('a').first().click();
    await page.waitForSelector('#live-map canvas');
    const box = await page.locator('#live-map').boundingBox();
    await until(async () => near((await screenshot(page)).pixel(box.x + box.width / 2, box.y + box.height / 2), PLAN),
      30000, 'the plan still drawn after the change');

    await page.goto(`${vek.url}#/maps`);
    await item.locator('button.danger:text("Delete")').click();
    await page.waitForSelector(`.building[data-id="1"] ul.maps li[data-id="${plan.id}"]`, {state: 'detached'});
    assert.equal(dialogs.at(-1), 'Delete map Renamed plan?');
    const left = await vek.api('GET', '/buildings?pageSize=100');
    assert.ok(!left.data.records.flatMap((x) => x.maps || []).some((m) => m.id === plan.id), JSON.stringify(left.data));

    // Map 1 cannot go: the page warns that it is reset; it keeps its name
    // and loses its plan.
    const first = page.locator('.building[data-id="1"] ul.maps li[data-id="1"]');
    await first.locator('button:text("Change")').click();
    await form.locator('input[name=name]').fill('Hall');
    await form.locator('input[name=file]').setInputFiles({name: 'hall.png', mimeType: 'image/png',
      buffer: solidPng(40, 20, PLAN)});
    await form.locator('button[type=submit]').click();
    await page.waitForSelector('.building[data-id="1"] ul.maps li[data-id="1"]:has-text("Hall")');
    let one = (await vek.api('GET', '/maps/1')).data;
    assert.equal(one.name, 'Hall');
    assert.equal(one.sources.length, 1, JSON.stringify(one));
    await first.locator('button.danger').click();
    await until(async () => (await vek.api('GET', '/maps/1')).data.sources.length === 0, 15000, 'map 1 reset');
    assert.match(dialogs.at(-1), /^Map 1 cannot be removed: .*reset/);
    one = (await vek.api('GET', '/maps/1')).data;
    assert.equal(one.name, 'Hall');
    const style = await (await fetch(`${vek.url}api/v1/maps/1/style.json`)).json();
    assert.deepEqual([style.sources, style.layers], [{}, []], JSON.stringify(style));
    await page.waitForSelector('.building[data-id="1"] ul.maps li[data-id="1"]:has-text("Hall")');
  } finally {
    page.off('dialog', onDialog);
  }
});

test('the pages raise no script error', () => {
  assert.deepEqual(b.errors, []);
});
