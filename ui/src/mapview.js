// A map drawn from the console's style document of one map: the view fits
// the document's "metadata.bounds" and keeps its "minZoom".
import * as maplibregl from 'maplibre-gl';
import {getRaw, transformRequest} from './api.js';

export {maplibregl};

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
  });
  if (meta.bounds && meta.bounds.length === 4) {
    map.fitBounds([[meta.bounds[0], meta.bounds[1]], [meta.bounds[2], meta.bounds[3]]],
      {padding: 20, animate: false, bearing: style.bearing || 0});
  }
  if (typeof meta.minZoom === 'number') map.setMinZoom(meta.minZoom);
  map.addControl(new maplibregl.NavigationControl({showCompass: true}), 'top-right');
  await new Promise((resolve) => (map.loaded() ? resolve() : map.once('load', resolve)));
  return {map, meta, style};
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
