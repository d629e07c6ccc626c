// A map drawn from the console's style document of one map: the view fits
// the document's "metadata.bounds" and keeps its "minZoom". A map without a
// source of its own (no plan, no rooms) gets a metre grid, so that an empty
// floor still reads as one, and is framed on what stands on it.
import * as maplibregl from 'maplibre-gl';
import {getRaw, transformRequest} from './api.js';
import {toLngLat, toLocal} from './geo.js';

export {maplibregl};

// The view keeps this much floor around the framed points (metres), and
// frames at least this wide an area around a single point.
const FRAME_MARGIN_M = 3;
const FRAME_MIN_M = 20;

export function webglAvailable() {
  const c = document.createElement('canvas');
  return !!(c.getContext('webgl2') || c.getContext('webgl'));
}

// Loads the style of `mapId`; {style} or {error}.
export async function loadStyle(mapId) {
  const r = await getRaw(`/maps/${mapId}/style.json`);
  if (r.code === -1) return {error: r.message};
  const doc = await r.json().catch(() => null);
  if (!doc) return {error: 'the style is not JSON'};
  if (doc.version !== 8) return {error: doc.message || 'no style for this map'};
  return {style: doc};
}

export async function createMap(container, mapId) {
  const {style, error} = await loadStyle(mapId);
  if (error) return {error};
  if (!webglAvailable()) return {error: 'this browser offers no WebGL: the map cannot be drawn'};
  const meta = style.metadata || {};
  const map = new maplibregl.Map({
    container,
    style,
    transformRequest,
    attributionControl: false,
    bearing: style.bearing || 0,
    fadeDuration: 0,
    // Chinese names come from the console's glyph ranges like every other
    // text, not from whatever fonts the browser's machine has.
    localIdeographFontFamily: false,
  });
  if (meta.bounds && meta.bounds.length === 4) {
    map.fitBounds([[meta.bounds[0], meta.bounds[1]], [meta.bounds[2], meta.bounds[3]]],
      {padding: 20, animate: false, bearing: style.bearing || 0});
  }
  if (typeof meta.minZoom === 'number') map.setMinZoom(meta.minZoom);
  map.addControl(new maplibregl.NavigationControl({showCompass: true}), 'top-right');
  map.addControl(new maplibregl.ScaleControl({unit: 'metric', maxWidth: 160}), 'bottom-right');
  await new Promise((resolve) => (map.loaded() ? resolve() : map.once('load', resolve)));
  const bare = Object.keys(style.sources || {}).length === 0;
  const framer = new Framer(map, meta, style.bearing || 0, bare);
  if (bare && meta.lngLat) addGrid(map, meta);
  return {map, meta, style, bare, framer};
}

// [minX, minY, maxX, maxY] of local points, or null for none.
export function extentOf(points) {
  let e = null;
  for (const [x, y] of points) {
    if (!Number.isFinite(x) || !Number.isFinite(y)) continue;
    if (!e) e = [x, y, x, y];
    else e = [Math.min(e[0], x), Math.min(e[1], y), Math.max(e[2], x), Math.max(e[3], y)];
  }
  return e;
}

// `e` grown by the frame margin on every side and to the least size.
export function frameExtent(e) {
  const grow = (lo, hi) => {
    const mid = (lo + hi) / 2;
    const half = Math.max((hi - lo) / 2 + FRAME_MARGIN_M, FRAME_MIN_M / 2);
    return [mid - half, mid + half];
  };
  const [x0, x1] = grow(e[0], e[2]);
  const [y0, y1] = grow(e[1], e[3]);
  return [x0, y0, x1, y1];
}

const inside = (e, [x, y]) => x >= e[0] && x <= e[2] && y >= e[1] && y <= e[3];

// Frames the view of a map without a source on the points shown on it, in
// local metres: the view grows to take in a point that falls outside it,
// until the user moves the map. A map with a source keeps the view of its
// bounds.
export class Framer {
  constructor(map, meta, bearing, active) {
    this.map = map;
    this.meta = meta;
    this.bearing = bearing;
    this.active = active && !!meta.lngLat;
    this.data = null;    // the extent of every point seen
    this.framed = null;  // the extent the view shows
    map.on('movestart', (e) => { if (e.originalEvent) this.active = false; });
  }

  // Takes in local points; true when the view has to be framed anew (done
  // by frame(), once per animation frame).
  add(points) {
    if (!this.active) return false;
    let out = false;
    for (const p of points) {
      const [x, y] = p;
      if (!Number.isFinite(x) || !Number.isFinite(y)) continue;
      const d = this.data;
      if (!d) this.data = [x, y, x, y];
      else if (!inside(d, p)) this.data = [Math.min(d[0], x), Math.min(d[1], y), Math.max(d[2], x), Math.max(d[3], y)];
      if (!this.framed || !inside(this.framed, p)) out = true;
    }
    return out;
  }

  frame() {
    if (!this.active || !this.data) return;
    this.framed = frameExtent(this.data);
    const [x0, y0, x1, y1] = this.framed;
    const corners = [[x0, y0], [x1, y0], [x1, y1], [x0, y1]].map(([x, y]) => toLngLat(this.meta, x, y));
    const lngs = corners.map((c) => c[0]);
    const lats = corners.map((c) => c[1]);
    this.map.fitBounds([[Math.min(...lngs), Math.min(...lats)], [Math.max(...lngs), Math.max(...lats)]],
      {padding: 30, animate: false, bearing: this.bearing});
  }
}

// The grid's lines in local metres over the map's bounds: every metre, a
// stronger line every five (every ten and fifty past 200 m).
export function gridLines(e) {
  const wide = Math.max(e[2] - e[0], e[3] - e[1]) > 200;
  const step = wide ? 10 : 1;
  const major = wide ? 50 : 5;
  const x0 = Math.floor(e[0] / major) * major;
  const y0 = Math.floor(e[1] / major) * major;
  const x1 = Math.ceil(e[2] / major) * major;
  const y1 = Math.ceil(e[3] / major) * major;
  const lines = [];
  for (let x = x0; x <= x1 + 1e-9; x += step) lines.push({major: Math.abs(x % major) < 1e-9, pts: [[x, y0], [x, y1]]});
  for (let y = y0; y <= y1 + 1e-9; y += step) lines.push({major: Math.abs(y % major) < 1e-9, pts: [[x0, y], [x1, y]]});
  return lines;
}

function addGrid(map, meta) {
  let e = [-50, -50, 50, 50];
  if (meta.bounds && meta.bounds.length === 4 && meta.local) {
    const b = meta.bounds;
    e = extentOf([[b[0], b[1]], [b[2], b[1]], [b[2], b[3]], [b[0], b[3]]].map(([lng, lat]) => toLocal(meta, lng, lat)));
  }
  const features = gridLines(e).map((l) => ({type: 'Feature', properties: {major: l.major},
    geometry: {type: 'LineString', coordinates: l.pts.map(([x, y]) => toLngLat(meta, x, y))}}));
  map.addSource('vek-grid', {type: 'geojson', data: {type: 'FeatureCollection', features}});
  map.addLayer({id: 'vek-grid', type: 'line', source: 'vek-grid',
    paint: {'line-color': '#9aa7bd', 'line-opacity': ['case', ['get', 'major'], 0.45, 0.18], 'line-width': 1}});
}

// A map picker filled from the buildings: calls onPick(mapId) on change.
export function fillMapPicker(select, buildings, selected) {
  while (select.firstChild) select.removeChild(select.firstChild);
  for (const b of buildings) {
    const group = document.createElement('optgroup');
    group.label = b.name;
    for (const m of b.maps || []) {
      const o = document.createElement('option');
      o.value = String(m.id);
      o.textContent = m.name;
      if (m.id === selected) o.selected = true;
      group.appendChild(o);
    }
    select.appendChild(group);
  }
}
