// Anchors on a map: the devices placed on the map at their coordinates with
// their links (coloured by the range error), moved by dragging; the online
// anchors not yet placed listed beside it, each placed by a click on the map
// or dragged onto it; devices and links added and removed; the map parameters applied to the gateway,
// backups, self-calibration and the coordinate file.
import {h, clear, showResult, report, field, table, toast} from '../dom.js';
import * as api from '../api.js';
import {maplibregl} from '../mapview.js';
import {toLngLat, toLocal} from '../geo.js';
import {mapLayout, placesOf} from './common.js';

// A link's colour by its range error in metres; grey while no range has
// been measured (the console then reports a measured distance of 0).
export function linkColor(link) {
  if (typeof link.errDis !== 'number' || !link.measureDis) return '#9e9e9e';
  const e = Math.abs(link.errDis);
  return e < 0.3 ? '#27ae60' : e < 1 ? '#f2c94c' : '#eb5757';
}

const round = (v) => Math.round(v * 1000) / 1000;

// The stages of a self-calibration run.
const STAGES = {1: 'link synchronisation', 2: 'measuring', 3: 'computing', 4: 'position synchronisation'};

// The text of a calibration progress {doing, stage, failMsg}.
export function progressText(p) {
  if (p.failMsg) return `failed: ${p.failMsg}`;
  const stage = STAGES[p.stage] || '';
  if (p.doing) return stage ? `running: ${stage} (stage ${p.stage} of 4)` : 'starting';
  if (p.stage === 4) return 'done: the anchors are placed';
  return p.stage ? `stopped at ${stage}` : 'no run yet';
}

// The file name of a download from its "Content-Disposition" header (the
// name is escaped as a query component), else `fallback`.
export function downloadName(disposition, fallback) {
  const m = /filename=([^;]+)/i.exec(disposition || '');
  if (!m) return fallback;
  try {
    return decodeURIComponent(m[1].trim().replace(/^"|"$/g, '').replace(/\+/g, ' '));
  } catch {
    return fallback;
  }
}

export async function anchorsPage(main, {query}) {
  const side = h('div', {});
  const made = await mapLayout(main, {query, page: 'anchors', title: 'Anchors', id: 'anchor-map', side});
  if (!made) return null;
  const {current, map, meta, framer} = made;
  const base = `/map_devices/${current.id}`;
  const bid = current.buildingId;
  map.addSource('vek-links', {type: 'geojson', data: {type: 'FeatureCollection', features: []}});
  map.addLayer({id: 'vek-links', type: 'line', source: 'vek-links',
    paint: {'line-color': ['get', 'color'], 'line-width': 2}});
  const markers = [];
  let timer = 0;
  let closed = false;
  let running = false;
  let measuring = false;
  const result = h('p', {class: 'result', id: 'anchor-result'});
  const devicesBox = h('div', {});
  const backupsBox = h('div', {});
  const progress = h('p', {id: 'calibration'});
  const calibrationResult = h('p', {class: 'result', id: 'calibration-result'});
  const height = h('input', {name: 'z', type: 'number', step: 'any', value: 2.5});
  const unplacedBox = h('ul', {class: 'unplaced', id: 'unplaced'});
  const placeHeight = h('input', {name: 'placeZ', type: 'number', step: 'any', value: 2.5});
  let placing = null;  // the uid that the next click on the map places

  // Stores the place of `uid` at local (x, y) and the height of the form.
  async function placeAt(uid, x, y) {
    const z = placeHeight.value.trim() === '' ? 0 : Number(placeHeight.value);
    await report(result, () => api.put(`${base}/update_coordinate`,
      {buildingId: bid, devices: {[uid]: {coords: [round(x), round(y), Number.isFinite(z) ? z : 0]}}}));
    refresh();
  }
  function choose(uid) {
    placing = placing === uid ? null : uid;
    map.getCanvas().style.cursor = placing ? 'crosshair' : '';
    unplacedBox.querySelectorAll('li').forEach((li) => li.classList.toggle('placing', li.dataset.uid === placing));
  }
  map.on('click', (e) => {
    if (!placing) return;
    const uid = placing;
    choose(null);
    const [x, y] = toLocal(meta, e.lngLat.lng, e.lngLat.lat);
    placeAt(uid, x, y);
  });
  const box = map.getContainer();
  box.addEventListener('dragover', (e) => {
    if (e.dataTransfer && e.dataTransfer.types.includes('application/x-vek-uid')) e.preventDefault();
  });
  box.addEventListener('drop', (e) => {
    const uid = e.dataTransfer && e.dataTransfer.getData('application/x-vek-uid');
    if (!uid) return;
    e.preventDefault();
    const r = map.getCanvas().getBoundingClientRect();
    const p = map.unproject([e.clientX - r.left, e.clientY - r.top]);
    const [x, y] = toLocal(meta, p.lng, p.lat);
    placeAt(uid, x, y);
  });

  // The online anchors that have no place on this map yet.
  async function refreshUnplaced(placed) {
    const r = await api.get('/devices', {deviceType: 4, online: true, page: 1, pageSize: 100});
    if (closed) return;
    const have = new Set(placed.filter((d) => d.local || d.lngLat).map((d) => d.uid));
    const rows = ((r.code === 0 && r.data && r.data.records) || []).filter((d) => !have.has(d.uid));
    clear(unplacedBox);
    if (r.code !== 0) unplacedBox.append(h('li', {class: 'error'}, `${r.code} ${r.message}`));
    else if (!rows.length) unplacedBox.append(h('li', {class: 'hint'}, 'Every online anchor is placed.'));
    for (const d of rows) {
      const li = h('li', {draggable: 'true', dataset: {uid: d.uid}, title: 'drag onto the map, or choose and click the map'},
        h('span', {class: 'name'}, d.name || d.uid), h('small', {}, ` ${d.uid}`),
        h('button', {type: 'button', class: 'place', onclick: () => choose(d.uid)}, 'Place'));
      li.addEventListener('dragstart', (e) => {
        e.dataTransfer.setData('application/x-vek-uid', d.uid);
        e.dataTransfer.effectAllowed = 'copy';
      });
      unplacedBox.append(li);
    }
    if (placing && !rows.some((d) => d.uid === placing)) choose(null);
  }

  // Only the latest of overlapping refreshes draws.
  let drawn = 0;
  async function refresh() {
    const mine = ++drawn;
    const r = await api.get(base, {buildingId: bid});
    if (mine !== drawn || closed) return;
    if (r.code !== 0) { showResult(result, r); return; }
    markers.splice(0).forEach((m) => m.remove());
    const devices = (r.data && r.data.devices) || [];
    const placed = placesOf(devices, meta);
    if (framer.add(placed.filter((d) => d.local).map((d) => d.local))) framer.frame();
    refreshUnplaced(placed);
    const links = (r.data && r.data.links) || [];
    const at = {};
    for (const d of devices) {
      const c = d.coordinate && d.coordinate.coords;
      if (!c || c.length < 2) continue;
      const lngLat = d.coordinate.csr === 'WGS84' ? [c[0], c[1]] : toLngLat(meta, c[0], c[1]);
      at[d.uid] = lngLat;
      const el = h('div', {class: `anchor ${d.online ? 'online' : 'offline'}`, title: d.uid}, h('span', {}, d.name || d.uid));
      const m = new maplibregl.Marker({element: el, draggable: true}).setLngLat(lngLat).addTo(map);
      m.on('dragend', async () => {
        const p = m.getLngLat();
        const [x, y] = toLocal(meta, p.lng, p.lat);
        const z = c[2] || 0;
        await report(result, () => api.put(`${base}/update_coordinate`,
          {buildingId: bid, devices: {[d.uid]: {coords: [x, y, z]}}}));
        refresh();
      });
      markers.push(m);
    }
    map.getSource('vek-links').setData({type: 'FeatureCollection', features: links
      .filter((l) => at[l.oneUid] && at[l.twoUid])
      .map((l) => ({type: 'Feature', properties: {color: linkColor(l)},
        geometry: {type: 'LineString', coordinates: [at[l.oneUid], at[l.twoUid]]}}))});
    clear(devicesBox).append(
      h('button', {class: 'refresh', onclick: refresh}, 'Refresh'),
      table([['Name', (d) => d.name || d.uid], ['uid', (d) => d.uid], ['Online', (d) => (d.online ? 'yes' : 'no')],
        ['In step', (d) => (d.unSynced ? 'no' : 'yes')],
        ['', (d) => h('button', {class: 'danger', onclick: async () => {
          await report(result, () => api.del(`${base}/devices/${encodeURIComponent(d.uid)}`));
          refresh();
        }}, 'Remove')]], devices),
      h('h4', {}, 'Links'),
      table([['Link', (l) => `${l.oneName || l.oneUid} – ${l.twoName || l.twoUid}`],
        ['Error (m)', (l) => (l.measureDis ? l.errDis.toFixed(2) : 'not measured')],
        ['', (l) => h('button', {class: 'danger', onclick: async () => {
          await report(result, () => api.put(`${base}/delete_links`,
            {buildingId: bid, links: [{oneUid: l.oneUid, twoUid: l.twoUid}]}));
          refresh();
        }}, 'Remove')]], links));
    const [placedTable, linkTable] = devicesBox.querySelectorAll('table');
    placedTable.id = 'placed-devices';
    linkTable.id = 'links';
    linkTable.querySelectorAll('tbody tr').forEach((tr, i) => { tr.dataset.pair = `${links[i].oneUid} ${links[i].twoUid}`; });
  }

  async function refreshBackups() {
    const r = await api.get(`${base}/backups`, {buildingId: bid});
    const rows = (r.code === 0 && r.data && r.data.records) || [];
    const refreshButton = h('button', {class: 'refresh-backups', onclick: refreshBackups}, 'Refresh');
    clear(backupsBox).append(refreshButton, rows.length ? table([
      ['Backup', (b) => {
        const n = h('input', {name: 'name', value: b.name || ''});
        n.addEventListener('change', async () => {
          const u = await report(result, () => api.put(`${base}/backups/${b.id}`, {buildingId: bid, name: n.value}));
          if (u.code !== 0) n.value = b.name || '';
          else b.name = n.value;
        });
        return n;
      }],
      ['Taken', (b) => (b.time ? new Date(b.time * 1000).toLocaleString() : '')],
      ['', (b) => [h('button', {class: 'restore', onclick: async () => {
        if (!confirm(`Restore the backup ${b.name}?`)) return;
        await report(result, () => api.put(`${base}/backups/${b.id}/valid`, {buildingId: bid}));
        refresh();
      }}, 'Restore'), h('button', {class: 'danger delete', onclick: async () => {
        if (!confirm(`Delete the backup ${b.name}?`)) return;
        await report(result, () => api.del(`${base}/backups/${b.id}?buildingId=${bid}`));
        refreshBackups();
      }}, 'Delete')]]], rows) : h('p', {}, r.code === 0 ? 'No backup.' : `${r.code} ${r.message}`));
    backupsBox.querySelectorAll('tbody tr').forEach((tr, i) => { tr.dataset.id = rows[i].id; });
  }

  const uid = h('input', {name: 'uid', placeholder: 'device uid'});
  const other = h('input', {name: 'other', placeholder: 'second uid'});
  const file = h('input', {type: 'file', accept: '.csv', name: 'coordinates'});
  const fileResult = h('p', {class: 'result', id: 'coordinates-result'});
  side.append(
    h('section', {class: 'card', id: 'to-place'}, h('h3', {}, 'Online anchors to place'),
      h('p', {class: 'hint'}, 'Drag an anchor onto the map, or press Place and click where it stands.'),
      field('Height (m)', placeHeight), unplacedBox),
    h('section', {class: 'card'}, h('h3', {}, 'Place and link'),
      field('Device', uid),
      h('button', {id: 'place', onclick: async () => {
        const c = map.getCenter();
        const [x, y] = toLocal(meta, c.lng, c.lat);
        await report(result, () => api.put(`${base}/update_coordinate`,
          {buildingId: bid, devices: {[uid.value.trim()]: {coords: [x, y, 0]}}}));
        refresh();
      }}, 'Place at centre'),
      field('Link to', other),
      h('button', {id: 'link', onclick: async () => {
        await report(result, () => api.put(`${base}/upset_links`,
          {buildingId: bid, links: [{oneUid: uid.value.trim(), twoUid: other.value.trim()}]}));
        refresh();
      }}, 'Link'),
      h('button', {id: 'apply', onclick: async () => {
        await report(result, () => api.put(`${base}/valid_param`, {buildingId: bid}));
      }}, 'Apply to gateway'),
      result),
    h('section', {class: 'card', id: 'self-calibration'}, h('h3', {}, 'Self-calibration'),
      h('p', {class: 'hint'}, 'Every online anchor is linked with every other, their distances measured and their places solved.'),
      field('Anchor height (m)', height),
      h('button', {id: 'start-calibration', onclick: async () => {
        const z = height.value.trim() === '' ? NaN : Number(height.value);
        if (!Number.isFinite(z)) { clear(calibrationResult).append('Anchor height: a number is needed'); calibrationResult.className = 'result error'; return; }
        const r = await report(calibrationResult, () => api.put(`${base}/auto_deploy`, {buildingId: bid, deviceUids: [], z}));
        // A refused start (one already running) leaves the polling as it is.
        if (r.code === 0) { clearTimeout(timer); running = true; measuring = false; poll(); }
      }}, 'Start'), calibrationResult, progress),
    h('section', {class: 'card'}, h('h3', {}, 'Coordinates file'),
      h('button', {id: 'export-coordinates', onclick: async () => {
        const r = await api.getRaw(`${base}/export_Coordinate`);
        if (r.code === -1 || !r.ok) { toast('export failed', 'error'); return; }
        const url = URL.createObjectURL(await r.blob());
        const a = h('a', {href: url, download: downloadName(r.headers.get('Content-Disposition'), `coordinates-${current.id}.csv`)});
        a.click();
        setTimeout(() => URL.revokeObjectURL(url), 10000);
      }}, 'Export CSV'),
      file,
      h('button', {id: 'import-coordinates', onclick: async () => {
        if (!file.files[0]) { clear(fileResult).append('Choose a CSV file first'); fileResult.className = 'result error'; return; }
        const fd = new FormData();
        fd.append('buildingId', String(bid));
        fd.append('file', file.files[0]);
        const r = await report(fileResult, () => api.putForm(`${base}/update_coordinate`, fd));
        if (r.code === 0) { file.value = ''; refresh(); }
      }}, 'Import CSV'), fileResult),
    h('section', {class: 'card'}, h('h3', {}, 'Backups'), backupsBox),
    h('section', {class: 'card'}, h('h3', {}, 'Devices and links'), devicesBox));

  // The progress is polled while a run holds its lock (also one found
  // running when the page opens). The solved places show as soon as the
  // run reaches its last stage, and again when it has ended.
  async function poll() {
    const r = await api.get(`${base}/auto_deploy_progress`);
    if (closed) return;
    if (r.code !== 0 || !r.data) { clear(progress).append(`${r.code} ${r.message}`); return; }
    const p = r.data;
    clear(progress).append(progressText(p));
    progress.className = p.failMsg ? 'error' : '';
    if (p.doing && p.stage > 0 && p.stage < 4) measuring = true;
    if (p.stage === 4 && measuring) { measuring = false; refresh(); }
    if (p.doing) {
      running = true;
      timer = setTimeout(poll, 1000);
    } else if (running) {
      running = false;
      refresh();
    }
  }
  await Promise.all([refresh(), refreshBackups(), poll()]);
  return () => { closed = true; clearTimeout(timer); map.remove(); };
}
