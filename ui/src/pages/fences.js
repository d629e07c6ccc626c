// The fence editor: the fences of one map drawn on it, and a polygon drawn
// by clicks (converted to the map's local metres) saved as a new fence or
// as the new outline of the chosen one.
import {h, clear, showResult, field, table, parseJson} from '../dom.js';
import * as api from '../api.js';
import {toLocal, toLngLat, ringsToPolygon} from '../geo.js';
import {mapLayout, pretty} from './common.js';

const list = (text) => text.split(/[\s,]+/).filter(Boolean);
const round = (v) => Math.round(v * 1000) / 1000;

export async function fencesPage(main, {query}) {
  const listBox = h('div', {id: 'fence-list'});
  const form = h('form', {class: 'card', id: 'fence-form'});
  const made = await mapLayout(main, {query, page: 'fences', title: 'Fences', id: 'fence-map', side: [form, listBox]});
  if (!made) return null;
  const {current, map, meta} = made;
  const empty = {type: 'FeatureCollection', features: []};
  map.addSource('vek-fences', {type: 'geojson', data: empty});
  map.addLayer({id: 'vek-fences', type: 'fill', source: 'vek-fences',
    paint: {'fill-color': ['case', ['get', 'enable'], '#2f80ed', '#888888'], 'fill-opacity': 0.3}});
  map.addLayer({id: 'vek-fences-line', type: 'line', source: 'vek-fences',
    paint: {'line-color': '#2f80ed', 'line-width': 2}});
  map.addSource('vek-draft', {type: 'geojson', data: empty});
  map.addLayer({id: 'vek-draft', type: 'line', source: 'vek-draft', paint: {'line-color': '#ffd400', 'line-width': 3}});
  map.addLayer({id: 'vek-draft-points', type: 'circle', source: 'vek-draft',
    filter: ['==', ['geometry-type'], 'Point'], paint: {'circle-radius': 4, 'circle-color': '#ffd400'}});

  let fences = [];
  let editing = null;   // the fence being changed, null for a new one
  let draft = [];       // [x, y] local metres
  let drawing = false;

  function showDraft() {
    const pts = draft.map(([x, y]) => toLngLat(meta, x, y));
    const features = pts.map((p) => ({type: 'Feature', properties: {}, geometry: {type: 'Point', coordinates: p}}));
    if (pts.length > 1) {
      features.push({type: 'Feature', properties: {},
        geometry: {type: 'LineString', coordinates: drawing ? pts : [...pts, pts[0]]}});
    }
    map.getSource('vek-draft').setData({type: 'FeatureCollection', features});
    points.textContent = `${draft.length} points`;
  }
  map.on('click', (e) => {
    if (!drawing) return;
    const [x, y] = toLocal(meta, e.lngLat.lng, e.lngLat.lat);
    draft.push([round(x), round(y)]);
    showDraft();
  });

  const name = h('input', {name: 'name', required: true});
  const enable = h('input', {name: 'enable', type: 'checkbox', checked: true});
  const leaveBuffer = h('input', {name: 'leaveBuffer', type: 'number', step: 'any', min: 0, value: 0});
  const includes = h('input', {name: 'includes', placeholder: 'uids, comma separated'});
  const excludes = h('input', {name: 'excludes', placeholder: 'uids, comma separated'});
  const userData = h('textarea', {name: 'userData', rows: 2});
  const points = h('span', {id: 'draft-points'}, '0 points');
  const title = h('h3', {}, 'New fence');
  const result = h('p', {class: 'result', id: 'fence-result'});
  const drawButton = h('button', {type: 'button', id: 'draw', onclick: () => {
    drawing = !drawing;
    if (drawing) draft = [];
    drawButton.textContent = drawing ? 'Finish outline' : 'Draw outline';
    map.getCanvas().style.cursor = drawing ? 'crosshair' : '';
    showDraft();
  }}, 'Draw outline');
  form.append(title, field('Name', name), field('Enabled', enable), field('Leave buffer (m)', leaveBuffer),
    field('Only for', includes), field('Not for', excludes), field('User data (JSON)', userData),
    h('div', {class: 'toolbar'}, drawButton, points),
    h('div', {class: 'toolbar'},
      h('button', {type: 'submit', id: 'save-fence'}, 'Save'),
      h('button', {type: 'button', onclick: () => edit(null)}, 'New'),
      h('button', {type: 'button', class: 'danger', id: 'delete-fence', onclick: async () => {
        if (!editing || !confirm(`Delete fence ${editing.name}?`)) return;
        const r = await api.del(`/fences/${editing.id}`);
        showResult(result, r);
        if (r.code === 0) { edit(null); refresh(); }
      }}, 'Delete')),
    result);

  function edit(f) {
    editing = f;
    drawing = false;
    drawButton.textContent = 'Draw outline';
    title.textContent = f ? `Fence ${f.name}` : 'New fence';
    name.value = f ? f.name : '';
    enable.checked = f ? !!f.enable : true;
    leaveBuffer.value = f ? f.leaveBuffer || 0 : 0;
    includes.value = f ? (f.includes || []).join(', ') : '';
    excludes.value = f ? (f.excludes || []).join(', ') : '';
    userData.value = f && f.userData ? pretty(f.userData) : '';
    draft = f && f.bounds && f.bounds[0] ? f.bounds[0].map((p) => [p[0], p[1]]) : [];
    showDraft();
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (drawing) drawButton.click();
    let ud;
    try { ud = parseJson(userData.value, undefined); } catch (err) {
      clear(result).append(`user data is not JSON: ${err.message}`);
      return;
    }
    const body = {name: name.value, enable: enable.checked, bounds: [draft],
      leaveBuffer: Number(leaveBuffer.value) || 0, includes: list(includes.value),
      excludes: list(excludes.value), userData: ud};
    if (editing) {
      body.bounds = draft.length ? [draft] : editing.bounds;
    }
    const r = editing ? await api.put(`/fences/${editing.id}`, body)
      : await api.post('/fences', {mapId: current.id, ...body});
    showResult(result, r);
    if (r.code === 0) {
      await refresh();
      edit(editing ? fences.find((f) => f.id === editing.id) || null
        : fences.find((f) => f.id === (r.data && r.data.id)) || null);
    }
  });

  async function refresh() {
    const r = await api.get(`/maps/${current.id}/fences`);
    fences = (r.code === 0 && r.data && r.data.records) || [];
    map.getSource('vek-fences').setData({type: 'FeatureCollection', features: fences
      .filter((f) => f.bounds && f.bounds.length && f.bounds[0].length >= 3)
      .map((f) => ({type: 'Feature', properties: {id: f.id, enable: !!f.enable}, geometry: ringsToPolygon(meta, f.bounds)}))});
    clear(listBox).append(h('h3', {}, 'Fences of this map'),
      fences.length ? table([['Name', (f) => f.name], ['Enabled', (f) => (f.enable ? 'yes' : 'no')],
        ['Points', (f) => String((f.bounds && f.bounds[0] && f.bounds[0].length) || 0)]], fences, edit)
        : h('p', {}, 'No fence yet.'));
  }
  await refresh();
  edit(null);
  return () => map.remove();
}
