// Buildings and their maps: create, rename and delete buildings; upload a
// floor plan as a new map, change or delete a map.
import {h, clear, showResult, field, toast} from '../dom.js';
import * as api from '../api.js';
import {loadBuildings} from './common.js';

// An image is placed by the local corners in its name: "plan(x1,y1,z1,x2,...)
// .png" lists bottom-left, top-left and top-right, so a plan of w by h metres
// with its bottom-left corner at the origin is "(0,0,0,0,h,0,w,h,0)".
export function placedName(file, width, height) {
  const dot = file.lastIndexOf('.');
  const base = (dot > 0 ? file.slice(0, dot) : file).replace(/[()]/g, '_');
  const ext = dot > 0 ? file.slice(dot) : '';
  return `${base}(0,0,0,0,${height},0,${width},${height},0)${ext}`;
}

function mapForm(buildingId, map, onSaved) {
  const name = h('input', {name: 'name', required: true, value: map ? map.name : ''});
  const areaId = h('input', {name: 'areaId', type: 'number', min: 0, value: map ? map.areaId ?? '' : ''});
  const file = h('input', {name: 'file', type: 'file', accept: '.png,.jpg,.jpeg,.geojson'});
  const width = h('input', {name: 'width', type: 'number', step: 'any', min: 0.1, value: 20});
  const height = h('input', {name: 'height', type: 'number', step: 'any', min: 0.1, value: 10});
  // Maps of one building at the same floor height may not overlap (the
  // console refuses to change such a map); the height tells floors apart.
  const stored = map && map.properties && map.properties.height;
  const floor = h('input', {name: 'floor', type: 'number', step: 'any', value: stored ?? ''});
  const result = h('p', {class: 'result'});
  const form = h('form', {class: 'card map-form'},
    h('h4', {}, map ? `Change map ${map.name}` : 'New map'),
    field('Name', name), field('Location area', areaId), field('Floor plan', file),
    field('Plan width (m)', width), field('Plan height (m)', height), field('Floor height (m)', floor),
    h('button', {type: 'submit'}, map ? 'Save' : 'Upload'), result);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const level = floor.value.trim() === '' ? undefined : Number(floor.value);
    if (level !== undefined && !Number.isFinite(level)) {
      clear(result).append('Floor height: a number is needed');
      result.className = 'result error';
      return;
    }
    const fd = new FormData();
    fd.append('name', name.value);
    fd.append('buildingId', String(buildingId));
    if (areaId.value !== '') fd.append('areaId', areaId.value);
    const sources = [];
    const f = file.files[0];
    if (f) {
      const placed = /\.(png|jpe?g)$/i.test(f.name) ? placedName(f.name, width.value, height.value) : f.name;
      fd.append('files', f, placed);
      sources.push({fileIndex: 1, properties: {}});
    }
    let r;
    if (map) {
      // The stored sources stay, placed as they are, unless a new file
      // replaces the first one (placed by its name).
      const kept = (map.sources || []).map((s, i) => (i === 0 && f ? {uid: s.uid, fileIndex: 1}
        : {uid: s.uid, properties: s.properties || {}}));
      if (f && kept.length === 0) kept.push({fileIndex: 1});
      fd.append('sources', JSON.stringify(kept));
      const properties = {...(map.properties || {})};
      if (level === undefined) delete properties.height;
      else properties.height = level;
      fd.append('properties', JSON.stringify(properties));
      r = await api.putForm(`/maps/${map.id}`, fd);
    } else {
      fd.append('sources', JSON.stringify(sources));
      if (level !== undefined) fd.append('properties', JSON.stringify({height: level}));
      r = await api.postForm('/maps', fd);
    }
    showResult(result, r);
    if (r.code === 0) onSaved();
  });
  return form;
}

export async function mapsPage(main) {
  const list = h('div', {id: 'buildings'});
  const newName = h('input', {name: 'buildingName', placeholder: 'building name', required: true});
  const created = h('p', {class: 'result'});
  main.append(h('h2', {}, 'Buildings and maps'),
    h('form', {class: 'toolbar', id: 'new-building', onsubmit: async (e) => {
      e.preventDefault();
      const r = await api.post('/buildings', {name: newName.value});
      showResult(created, r);
      if (r.code === 0) { newName.value = ''; refresh(); }
    }}, newName, h('button', {type: 'submit'}, 'Add building'), created),
    list);

  async function refresh() {
    const buildings = await loadBuildings();
    clear(list);
    for (const b of buildings) list.append(buildingCard(b));
  }

  function buildingCard(b) {
    const name = h('input', {name: 'name', value: b.name});
    const result = h('p', {class: 'result'});
    const slot = h('div', {});
    const card = h('section', {class: 'card building', dataset: {id: b.id}},
      h('div', {class: 'toolbar'}, name,
        h('button', {onclick: async () => showResult(result, await api.put(`/buildings/${b.id}`, {name: name.value}))}, 'Rename'),
        h('button', {class: 'danger', onclick: async () => {
          if (!confirm(`Delete building ${b.name} with its maps?`)) return;
          const r = await api.del(`/buildings/${b.id}`);
          showResult(result, r);
          if (r.code === 0) refresh();
        }}, 'Delete'),
        h('button', {class: 'add-map', onclick: () => clear(slot).append(mapForm(b.id, null, refresh))}, 'Add map')),
      result,
      h('ul', {class: 'maps'}, (b.maps || []).map((m) => h('li', {dataset: {id: m.id}},
        h('a', {href: `#/live?map=${m.id}`}, m.name), ' ',
        h('a', {href: `#/fences?map=${m.id}`}, 'fences'), ' ',
        h('a', {href: `#/anchors?map=${m.id}`}, 'anchors'), ' ',
        h('button', {onclick: async () => {
          const r = await api.get(`/maps/${m.id}`);
          if (r.code !== 0 || !r.data) { toast(`${r.code} ${r.message}`, 'error'); return; }
          clear(slot).append(mapForm(b.id, r.data, refresh));
        }}, 'Change'),
        h('button', {class: 'danger', onclick: async () => {
          const warn = m.id === 1 ? 'Map 1 cannot be removed: its plans go and its placement is reset to the 100 m square around the origin. Go on?'
            : `Delete map ${m.name}?`;
          if (!confirm(warn)) return;
          const r = await api.del(`/maps/${m.id}`);
          toast(`${r.code} ${r.message}`, r.code === 0 ? 'info' : 'error');
          if (r.code === 0) refresh();
        }}, 'Delete')))),
      slot);
    return card;
  }
  await refresh();
  return null;
}
