// The live map: every tag of the chosen map at its last reported position,
// from the websocket "Pos" frames, with the anchors placed on the map and
// the map's fences. Tags are one GeoJSON source drawn by the map renderer
// (a dot and the name as a label), updated at most once per animation frame
// however many frames arrive, so thousands of tags stay smooth. A tag that
// stops reporting fades after a while; a fence that a tag enters or leaves
// lights up for a moment.
import {h, toast} from '../dom.js';
import * as api from '../api.js';
import * as ws from '../ws.js';
import {maplibregl} from '../mapview.js';
import {toLngLat, toLocal, ringsToPolygon} from '../geo.js';
import {mapLayout, placedDevices, addAnchorLayers, anchorFeatures} from './common.js';

export const TAG_COLOR = '#ff2d55';
const FADE_MS = 30000;
const FENCE_FLASH_MS = 2000;
// Handing the tags to the renderer costs about a microsecond per tag on the
// page and more in the renderer's worker: with thousands of tags the source
// is updated less often than every frame, at least every 250 ms.
const tagUpdateGapMs = (n) => Math.min(250, n / 40);
// Device events shown as notifications.
const EVENTS = new Set(['TransmitData', 'Call', 'CancelCall', 'SOS', 'Alarm']);
const EMPTY = {type: 'FeatureCollection', features: []};

// The position to draw: the last matched position when the frame has one,
// else the reported one through the map's local-to-lng/lat rows.
export function framePosition(data, meta) {
  if (Array.isArray(data.optLngLats) && data.optLngLats.length) {
    const p = data.optLngLats[data.optLngLats.length - 1];
    return [p[0], p[1]];
  }
  if (!Array.isArray(data.pos) || data.pos.length < 2 || !meta.lngLat) return null;
  return toLngLat(meta, data.pos[0], data.pos[1]);
}

// The ids of the fences a frame says its tag is in, as one sorted key.
export function fenceKey(data) {
  return (Array.isArray(data.fences) ? data.fences : []).map((f) => Number(f.id)).sort((a, b) => a - b).join(',');
}

// The fences in one key and not the other.
export function fenceChanges(before, after) {
  const a = new Set(before ? before.split(',') : []);
  const b = new Set(after ? after.split(',') : []);
  return [...a, ...b].filter((id) => a.has(id) !== b.has(id)).map(Number);
}

export async function livePage(main, {query}) {
  const list = h('ul', {class: 'tag-list', id: 'tag-list'});
  const counter = h('span', {id: 'tag-count'}, '0 tags');
  const made = await mapLayout(main, {query, page: 'live', title: 'Live map', id: 'live-map',
    side: [h('h3', {}, 'Tags'), list], tools: [counter]});
  if (!made) return null;
  const {current, map, meta, framer} = made;
  const container = map.getContainer();

  map.addSource('vek-fences', {type: 'geojson', data: EMPTY});
  map.addLayer({id: 'vek-fences', type: 'line', source: 'vek-fences',
    paint: {'line-color': ['case', ['get', 'flash'], '#ffd400', '#56ccf2'],
      'line-width': ['case', ['get', 'flash'], 5, 2]}});
  addAnchorLayers(map);
  map.addSource('vek-tags', {type: 'geojson', data: EMPTY, tolerance: 0, buffer: 16});
  map.addLayer({id: 'vek-tags', type: 'circle', source: 'vek-tags',
    paint: {'circle-radius': 8, 'circle-color': TAG_COLOR, 'circle-stroke-color': '#ffffff', 'circle-stroke-width': 2,
      'circle-opacity': ['case', ['get', 'stale'], 0.35, 1], 'circle-stroke-opacity': ['case', ['get', 'stale'], 0.35, 1]}});
  map.addLayer({id: 'vek-tag-names', type: 'symbol', source: 'vek-tags',
    layout: {'text-field': ['get', 'name'], 'text-size': 12, 'text-anchor': 'top', 'text-offset': [0, 0.9]},
    paint: {'text-color': '#ffffff', 'text-halo-color': '#000000', 'text-halo-width': 1.5,
      'text-opacity': ['case', ['get', 'stale'], 0.4, 1]}});

  const tags = new Map();  // uid -> {frame, at, lngLat, local, item, fences}
  let anchors = [];        // the placed devices: {uid, name, local, lngLat}
  let fences = [];         // {id, name, bounds}
  const flashes = new Map();  // fence id -> flash end (ms)
  let tagsDirty = false;
  let fencesDirty = false;
  let reframe = false;
  let raf = 0;
  let popup = null;
  let closed = false;

  function popupContent(t) {
    const d = t.frame.data || {};
    const names = (d.fences || []).map((f) => f.name || `#${f.id}`);
    return h('div', {class: 'tag-popup'},
      h('strong', {}, t.frame.deviceName || t.frame.uid),
      h('div', {}, `uid ${t.frame.uid}`),
      h('div', {}, `x ${fmt(d.pos && d.pos[0])} m, y ${fmt(d.pos && d.pos[1])} m, z ${fmt(d.z ?? (d.pos && d.pos[2]))} m`),
      h('div', {class: 'fences'}, names.length ? `fences: ${names.join(', ')}` : 'in no fence'));
  }

  function tagFeatures(now) {
    const features = new Array(tags.size);
    let i = 0;
    for (const [uid, t] of tags) {
      features[i++] = {type: 'Feature', properties: {uid, name: t.frame.deviceName || uid, stale: now - t.at > FADE_MS},
        geometry: {type: 'Point', coordinates: t.lngLat}};
    }
    return {type: 'FeatureCollection', features};
  }

  function fenceFeatures(now) {
    return {type: 'FeatureCollection', features: fences
      .filter((f) => f.bounds && f.bounds.length && f.bounds[0].length >= 3)
      .map((f) => ({type: 'Feature', properties: {id: f.id, flash: (flashes.get(f.id) || 0) > now},
        geometry: ringsToPolygon(meta, f.bounds)}))};
  }

  let tagsAt = 0;  // when the tags were last handed over (ms)
  function redraw() {
    raf = 0;
    const now = Date.now();
    if (reframe) { reframe = false; framer.frame(); }
    if (tagsDirty && now - tagsAt < tagUpdateGapMs(tags.size)) {
      schedule();
    } else if (tagsDirty) {
      tagsDirty = false;
      tagsAt = now;
      map.getSource('vek-tags').setData(tagFeatures(now));
      counter.textContent = `${tags.size} tag${tags.size === 1 ? '' : 's'}`;
      if (popup && popup.uid && tags.has(popup.uid)) {
        const t = tags.get(popup.uid);
        popup.setLngLat(t.lngLat).setDOMContent(popupContent(t));
      }
    }
    if (fencesDirty) {
      fencesDirty = false;
      map.getSource('vek-fences').setData(fenceFeatures(now));
    }
  }
  const schedule = () => { if (!raf && !closed) raf = requestAnimationFrame(redraw); };

  function openPopup(uid) {
    const t = tags.get(uid);
    if (!t) return;
    if (popup) popup.remove();
    popup = new maplibregl.Popup({closeOnClick: true, offset: 12})
      .setLngLat(t.lngLat).setDOMContent(popupContent(t)).addTo(map);
    popup.uid = uid;
  }

  // A click opens the popup of the nearest tag under it.
  map.on('click', (e) => {
    const r = 10;
    const hits = map.queryRenderedFeatures([[e.point.x - r, e.point.y - r], [e.point.x + r, e.point.y + r]],
      {layers: ['vek-tags']});
    let best = null;
    let bestD = Infinity;
    for (const f of hits) {
      const t = tags.get(f.properties.uid);
      if (!t) continue;
      const p = map.project(t.lngLat);
      const d = (p.x - e.point.x) ** 2 + (p.y - e.point.y) ** 2;
      if (d < bestD) { best = f.properties.uid; bestD = d; }
    }
    if (best) openPopup(best);
  });
  map.on('mouseenter', 'vek-tags', () => { map.getCanvas().style.cursor = 'pointer'; });
  map.on('mouseleave', 'vek-tags', () => { map.getCanvas().style.cursor = ''; });

  function flash(ids) {
    const until = Date.now() + FENCE_FLASH_MS;
    for (const id of ids) flashes.set(id, until);
    fencesDirty = true;
    setTimeout(() => { fencesDirty = true; schedule(); }, FENCE_FLASH_MS + 50);
  }

  const off = ws.onFrame((f) => {
    if (EVENTS.has(f.name)) {
      toast(`${f.name} from ${f.deviceName || f.uid}`, f.name === 'SOS' || f.name === 'Alarm' ? 'error' : 'info');
      return;
    }
    if (f.name !== 'Pos' || !f.data || f.data.mapId !== current.id) return;
    const lngLat = framePosition(f.data, meta);
    if (!lngLat) return;
    let t = tags.get(f.uid);
    if (!t) {
      const item = h('li', {dataset: {uid: f.uid}, onclick: () => openPopup(f.uid)});
      list.append(item);
      t = {item, fences: null};
      tags.set(f.uid, t);
    }
    t.frame = f;
    t.at = Date.now();
    t.lngLat = lngLat;
    t.local = meta.local ? toLocal(meta, lngLat[0], lngLat[1]) : null;
    const name = f.deviceName || f.uid;
    if (t.item.textContent !== name) t.item.textContent = name;
    const key = fenceKey(f.data);
    if (t.fences !== null && key !== t.fences) flash(fenceChanges(t.fences, key));
    t.fences = key;
    if (t.local && framer.add([t.local])) reframe = true;
    tagsDirty = true;
    schedule();
  });
  // Stale tags fade without a new frame.
  const fade = setInterval(() => { tagsDirty = true; schedule(); }, 5000);

  // What the page shows, for scripts and tests: the tags, anchors and
  // fences with their places in local metres.
  Object.assign(container.vekView, {
    tags: () => [...tags].map(([uid, t]) => ({uid, name: t.frame.deviceName || uid, local: t.local})),
    anchors: () => anchors.map((a) => ({uid: a.uid, name: a.name, local: a.local})),
    fences: () => fences.map((f) => ({id: f.id, name: f.name, flash: (flashes.get(f.id) || 0) > Date.now()})),
  });

  const [placed, fenceAnswer] = await Promise.all([placedDevices(current, meta),
    api.get(`/maps/${current.id}/fences`)]);
  if (closed) return null;
  anchors = placed;
  map.getSource('vek-anchors').setData(anchorFeatures(anchors));
  fences = (fenceAnswer.code === 0 && fenceAnswer.data && fenceAnswer.data.records) || [];
  fencesDirty = true;
  if (framer.add(anchors.filter((a) => a.local).map((a) => a.local))) reframe = true;
  schedule();
  return () => { closed = true; off(); clearInterval(fade); if (raf) cancelAnimationFrame(raf); map.remove(); };
}

function fmt(v) {
  return typeof v === 'number' ? v.toFixed(2) : '-';
}
