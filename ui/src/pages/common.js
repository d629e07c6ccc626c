// Pieces that several pages share: the buildings with their maps and the
// map picker bound to the page's "map" query parameter.
import {h} from '../dom.js';
import * as api from '../api.js';
import {fillMapPicker} from '../mapview.js';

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
