// Anchors on a map: the devices placed on the map at their coordinates with
// their links (coloured by the range error), moved by dragging; devices and
// links added and removed; the map parameters applied to the gateway,
// backups, self-calibration and the coordinate file.
import {h, clear, showResult, field, table, toast} from '../dom.js';
import * as api from '../api.js';
import {maplibregl} from '../mapview.js';
import {toLngLat, toLocal} from '../geo.js';
import {mapLayout} from './common.js';

// Range error of a link in metres -> colour.
export function linkColor(errDis) {
  if (typeof errDis !== 'number') return '#9e9e9e';
  const e = Math.abs(errDis);
  return e < 0.3 ? '#27ae60' : e < 1 ? '#f2c94c' : '#eb5757';
}

export async function anchorsPage(main, {query}) {
  const side = h('div', {});
  const made = await mapLayout(main, {query, page: 'anchors', title: 'Anchors', id: 'anchor-map', side});
  if (!made) return null;
  const {current, map, meta} = made;
  const base = `/map_devices/${current.id}`;
  const bid = current.buildingId;
  map.addSource('vek-links', {type: 'geojson', data: {type: 'FeatureCollection', features: []}});
  map.addLayer({id: 'vek-links', type: 'line', source: 'vek-links',
    paint: {'line-color': ['get', 'color'], 'line-width': 2}});
  const markers = [];
  const result = h('p', {class: 'result', id: 'anchor-result'});
  const devicesBox = h('div', {});
  const backupsBox = h('div', {});
  const progress = h('p', {id: 'calibration'});

  async function refresh() {
    markers.splice(0).forEach((m) => m.remove());
    const r = await api.get(base, {buildingId: bid});
    if (r.code !== 0) { showResult(result, r); return; }
    const devices = (r.data && r.data.devices) || [];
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
        showResult(result, await api.put(`${base}/update_coordinate`,
          {buildingId: bid, devices: {[d.uid]: {coords: [x, y, z]}}}));
        refresh();
      });
      markers.push(m);
    }
    map.getSource('vek-links').setData({type: 'FeatureCollection', features: links
      .filter((l) => at[l.oneUid] && at[l.twoUid])
      .map((l) => ({type: 'Feature', properties: {color: linkColor(l.errDis)},
        geometry: {type: 'LineString', coordinates: [at[l.oneUid], at[l.twoUid]]}}))});
    clear(devicesBox).append(
      table([['Name', (d) => d.name || d.uid], ['uid', (d) => d.uid], ['Online', (d) => (d.online ? 'yes' : 'no')],
        ['In step', (d) => (d.unSynced ? 'no' : 'yes')],
        ['', (d) => h('button', {class: 'danger', onclick: async () => {
          showResult(result, await api.del(`${base}/devices/${encodeURIComponent(d.uid)}`));
          refresh();
        }}, 'Remove')]], devices),
      table([['Link', (l) => `${l.oneName || l.oneUid} – ${l.twoName || l.twoUid}`],
        ['Error (m)', (l) => (typeof l.errDis === 'number' ? l.errDis.toFixed(2) : '')],
        ['', (l) => h('button', {class: 'danger', onclick: async () => {
          showResult(result, await api.put(`${base}/delete_links`,
            {buildingId: bid, links: [{oneUid: l.oneUid, twoUid: l.twoUid}]}));
          refresh();
        }}, 'Remove')]], links));
  }

  async function refreshBackups() {
    const r = await api.get(`${base}/backups`, {buildingId: bid});
    const rows = (r.code === 0 && r.data && r.data.records) || [];
    clear(backupsBox).append(rows.length ? table([
      ['Backup', (b) => { const n = h('input', {value: b.name || ''}); n.addEventListener('change', async () => {
        showResult(result, await api.put(`${base}/backups/${b.id}`, {buildingId: bid, name: n.value}));
      }); return n; }],
      ['', (b) => h('button', {onclick: async () => {
        if (!confirm('Restore this backup?')) return;
        showResult(result, await api.put(`${base}/backups/${b.id}/valid`, {buildingId: bid}));
        refresh();
      }}, 'Restore')]], rows) : h('p', {}, r.code === 0 ? 'No backup.' : `${r.code} ${r.message}`));
  }

  const uid = h('input', {name: 'uid', placeholder: 'device uid'});
  const other = h('input', {name: 'other', placeholder: 'second uid'});
  const file = h('input', {type: 'file', accept: '.csv', name: 'coordinates'});
  side.append(
    h('section', {class: 'card'}, h('h3', {}, 'Place and link'),
      field('Device', uid),
      h('button', {onclick: async () => {
        const c = map.getCenter();
        const [x, y] = toLocal(meta, c.lng, c.lat);
        showResult(result, await api.put(`${base}/update_coordinate`,
          {buildingId: bid, devices: {[uid.value.trim()]: {coords: [x, y, 0]}}}));
        refresh();
      }}, 'Place at centre'),
      field('Link to', other),
      h('button', {onclick: async () => {
        showResult(result, await api.put(`${base}/upset_links`,
          {buildingId: bid, links: [{oneUid: uid.value.trim(), twoUid: other.value.trim()}]}));
        refresh();
      }}, 'Link'),
      h('button', {id: 'apply', onclick: async () => {
        clear(result).append('sending…');
        showResult(result, await api.put(`${base}/valid_param`, {buildingId: bid}));
      }}, 'Apply to gateway'),
      result),
    h('section', {class: 'card'}, h('h3', {}, 'Self-calibration'),
      h('button', {onclick: async () => {
        const r = await api.put(`${base}/auto_deploy`, {buildingId: bid, deviceUids: [], optimize: true});
        showResult(result, r);
        if (r.code === 0) poll();
      }}, 'Start'), progress),
    h('section', {class: 'card'}, h('h3', {}, 'Coordinates file'),
      h('button', {onclick: async () => {
        const r = await api.getRaw(`${base}/export_Coordinate`);
        if (r.code === -1 || !r.ok) { toast('export failed', 'error'); return; }
        const a = h('a', {href: URL.createObjectURL(await r.blob()), download: `coordinates-${current.id}.csv`});
        a.click();
      }}, 'Export CSV'),
      file,
      h('button', {onclick: async () => {
        if (!file.files[0]) return;
        const fd = new FormData();
        fd.append('buildingId', String(bid));
        fd.append('file', file.files[0]);
        showResult(result, await api.putForm(`${base}/update_coordinate`, fd));
        refresh();
      }}, 'Import CSV')),
    h('section', {class: 'card'}, h('h3', {}, 'Backups'), backupsBox),
    h('section', {class: 'card'}, h('h3', {}, 'Devices and links'), devicesBox));

  let timer = 0;
  async function poll() {
    const r = await api.get(`${base}/auto_deploy_progress`);
    if (r.code !== 0 || !r.data) { clear(progress).append(`${r.code} ${r.message}`); return; }
    const p = r.data;
    clear(progress).append(p.doing ? `running, stage ${p.stage}` : p.failMsg ? `failed: ${p.failMsg}` : `done (stage ${p.stage})`);
    if (p.doing) timer = setTimeout(poll, 1000);
    else refresh();
  }
  await Promise.all([refresh(), refreshBackups()]);
  return () => { clearTimeout(timer); map.remove(); };
}
