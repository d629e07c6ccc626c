// Pieces that several pages share: the buildings with their maps and the
// map picker bound to the page's "map" query parameter.
import {h, clear} from '../dom.js';
import * as api from '../api.js';
import {createMap, fillMapPicker} from '../mapview.js';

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
// (and `tools`), the map, and `side` beside it. Gives {current, map, meta}
// once the map has loaded, or null when there is no map or it cannot be
// drawn (said in the map's place).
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
  return {current, ...made};
}
