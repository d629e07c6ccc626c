// Pieces that several pages share: the buildings with their maps and the
// map picker bound to the page's "map" query parameter.
import {h, clear} from '../dom.js';
import * as api from '../api.js';
import {createMap, fillMapPicker} from '../mapview.js';
import {toLngLat, toLocal} from '../geo.js';

export async function loadBuildings() {
  const r = await api.get('/buildings', {pageSize: 100});
  return r.code === 0 && r.data ? r.data.records || [] : [];
}

// The map chosen by "?map=<id>", else the first map of the first building.
export function chosenMap(buildings, query) {
  const wanted = Number(query.get('map') || 0);
  const all = buildings.flatMap((b) => (b.maps || []).map((m) => ({...m, buildingId: b.id})));
  return all.find((m) => m.id === wanted) || all[0] || null;
}

export function mapPicker(buildings, current, page) {
  const select = h('select', {id: 'map-picker', 'aria-label': 'map'});
  fillMapPicker(select, buildings, current ? current.id : 0);
  select.addEventListener('change', () => { location.hash = `#/${page}?map=${select.value}`; });
  return select;
}

export function pretty(v) {
  return JSON.stringify(v, null, 2);
}

// The layout of the pages around one map: the title with the map picker
// (and `tools`), the map, and `side` beside it. Gives {current, map, meta,
// style, bare, framer} (see createMap) once the map has loaded, or null when
// there is no map or it cannot be drawn (said in the map's place).
export async function mapLayout(main, {query, page, title, id, side, tools = []}) {
  const buildings = await loadBuildings();
  const current = chosenMap(buildings, query);
  const mapBox = h('div', {class: 'map', id});
  main.append(h('div', {class: 'toolbar'}, h('h2', {}, title), mapPicker(buildings, current, page), tools),
    h('div', {class: 'split'}, mapBox, h('aside', {}, side)));
  if (!current) {
    mapBox.append(h('p', {class: 'error'}, 'No map exists yet.'));
    return null;
  }
  const made = await createMap(mapBox, current.id);
  if (made.error) {
    clear(mapBox).append(h('p', {class: 'error', id: 'map-error'}, made.error));
    return null;
  }
  exposeView(mapBox, made.map, made.meta);
  return {current, ...made};
}

// What a map shows, for scripts and tests, on its element: the page point of
// a local position and the local position of a page point. Pages add what
// they draw.
function exposeView(box, map, meta) {
  box.vekView = {
    project: (x, y) => {
      const p = map.project(toLngLat(meta, x, y));
      const r = box.getBoundingClientRect();
      return {x: r.left + p.x, y: r.top + p.y};
    },
    local: (px, py) => {
      const r = box.getBoundingClientRect();
      const p = map.unproject([px - r.left, py - r.top]);
      return toLocal(meta, p.lng, p.lat);
    },
  };
}

// The devices of a map with their places: {uid, name, online, z, local,
// lngLat}; local and lngLat are null for a device not yet placed.
export async function placedDevices(current, meta) {
  const r = await api.get(`/map_devices/${current.id}`, {buildingId: current.buildingId});
  return placesOf((r.code === 0 && r.data && r.data.devices) || [], meta);
}

// The same of the devices of a "/map_devices/{mapId}" answer.
export function placesOf(devices, meta) {
  return devices.map((d) => {
    const c = d.coordinate && d.coordinate.coords;
    let local = null;
    let lngLat = null;
    if (Array.isArray(c) && c.length >= 2 && Number.isFinite(c[0]) && Number.isFinite(c[1])) {
      if (d.coordinate.csr === 'WGS84') {
        lngLat = [c[0], c[1]];
        local = meta.local ? toLocal(meta, c[0], c[1]) : null;
      } else if (meta.lngLat) {
        local = [c[0], c[1]];
        lngLat = toLngLat(meta, c[0], c[1]);
      }
    }
    return {uid: d.uid, name: d.name || d.uid, online: !!d.online, z: (c && c[2]) || 0, local, lngLat, raw: d};
  });
}

export const ANCHOR_COLOR = '#2f80ed';

// The anchor symbol: a blue diamond with a white rim, drawn once per map.
function anchorImage() {
  const size = 22;
  const c = document.createElement('canvas');
  c.width = size;
  c.height = size;
  const g = c.getContext('2d');
  g.beginPath();
  g.moveTo(size / 2, 1.5);
  g.lineTo(size - 1.5, size / 2);
  g.lineTo(size / 2, size - 1.5);
  g.lineTo(1.5, size / 2);
  g.closePath();
  g.fillStyle = ANCHOR_COLOR;
  g.fill();
  g.lineWidth = 2;
  g.strokeStyle = '#ffffff';
  g.stroke();
  return g.getImageData(0, 0, size, size);
}

// The source "vek-anchors" and its layers: the symbol, always drawn, and
// the name below it where there is room.
export function addAnchorLayers(map) {
  map.addImage('vek-anchor', anchorImage());
  map.addSource('vek-anchors', {type: 'geojson', data: {type: 'FeatureCollection', features: []}});
  map.addLayer({id: 'vek-anchors', type: 'symbol', source: 'vek-anchors',
    layout: {'icon-image': 'vek-anchor', 'icon-allow-overlap': true, 'icon-ignore-placement': true,
      'text-field': ['get', 'name'], 'text-size': 12, 'text-anchor': 'top', 'text-offset': [0, 1], 'text-optional': true},
    paint: {'text-color': '#cfe0ff', 'text-halo-color': '#000000', 'text-halo-width': 1.5,
      'icon-opacity': ['case', ['get', 'online'], 1, 0.5]}});
}

export function anchorFeatures(devices) {
  return {type: 'FeatureCollection', features: devices.filter((d) => d.lngLat).map((d) => ({type: 'Feature',
    properties: {uid: d.uid, name: d.name, online: d.online}, geometry: {type: 'Point', coordinates: d.lngLat}}))};
}
