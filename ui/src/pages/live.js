// The live map: every tag of the chosen map at its last reported position,
// from the websocket "Pos" frames, with the anchors placed on the map and
// the map's fences. Tags are dots of one typed-array layer (see TagLayer)
// handed to the GPU at most once per drawn frame however many frames
// arrive; their names are map labels where they are legible, for at most
// LABEL_LIMIT tags in view, so that thousands of tags stay smooth. A tag
// that stops reporting fades after a while; a fence that a tag enters or
// leaves lights up for a moment.
import {h, toast} from '../dom.js';
import * as api from '../api.js';
import * as ws from '../ws.js';
import {maplibregl} from '../mapview.js';
import {TagLayer} from '../taglayer.js';
import {toLngLat, toLocal, ringsToPolygon} from '../geo.js';
import {mapLayout, placedDevices, addAnchorLayers, anchorFeatures} from './common.js';

export const TAG_COLOR = '#ff2d55';
const FADE_MS = 30000;
const FENCE_FLASH_MS = 2000;
const STALE_OPACITY = 0.35;
// Names are drawn while at most this many tags are in view: beyond, they
// would only cover one another (zoom in to read them).
export const LABEL_LIMIT = 200;
const DOT_RADIUS = 8;
const DOT_RIM = 2;

// The dot's radius and rim (px) for `n` tags in a view of `area` px²: full
// size while each has room, smaller down to 3 px where they crowd (a
// software renderer pays for every pixel of every dot).
export function dotSize(n, area) {
  const room = n > 0 ? Math.sqrt(area / n) / 2 : Infinity;
  const radius = Math.max(3, Math.min(DOT_RADIUS, Math.floor(room) - 1));
  return {radius, rim: radius >= 6 ? DOT_RIM : 1};
}
// The dots, the counter, the open popup and the labels follow the
// positions once per animation frame while there are few tags; with
// thousands less often, at least every 250 ms: each drawn frame of the map
// costs the renderer (most of all a software one) a share per tag.
const tagUpdateGapMs = (n) => Math.min(250, n / 40);
// Device events shown as notifications.
const EVENTS = new Set(['TransmitData', 'Call', 'CancelCall', 'SOS', 'Alarm']);
const EMPTY = {type: 'FeatureCollection', features: []};

// The position to draw of position `i` of a batch (see ws.onPositions):
// the last matched position when the frame had one, else the reported one
// through the map's local-to-lng/lat rows; null for none.
export function batchPosition(b, i, meta) {
  const o = i * 5;
  const lng = b.xyz[o + 3];
  const lat = b.xyz[o + 4];
  if (Number.isFinite(lng) && Number.isFinite(lat)) return [lng, lat];
  const x = b.xyz[o];
  const y = b.xyz[o + 1];
  if (!Number.isFinite(x) || !Number.isFinite(y) || !meta.lngLat) return null;
  return toLngLat(meta, x, y);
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
  const dots = new TagLayer('vek-tags', {radius: DOT_RADIUS, rim: DOT_RIM, colour: TAG_COLOR});
  map.addLayer(dots);
  map.addSource('vek-tag-names', {type: 'geojson', data: EMPTY, tolerance: 0, buffer: 16});
  map.addLayer({id: 'vek-tag-names', type: 'symbol', source: 'vek-tag-names',
    layout: {'text-field': ['get', 'name'], 'text-size': 12, 'text-anchor': 'top', 'text-offset': [0, 0.9]},
    paint: {'text-color': '#ffffff', 'text-halo-color': '#000000', 'text-halo-width': 1.5,
      'text-opacity': ['case', ['get', 'stale'], 0.4, 1]}});

  const tags = new Map();  // uid -> {n, at, xyz, lngLat, local, item, name, index (in dots)}
  const byNumber = [];     // tag number (see ws.tagInfo) -> the same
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
    const names = (ws.tagInfo.fences[t.n] || []).map((f) => f.name || `#${f.id}`);
    return h('div', {class: 'tag-popup'},
      h('strong', {}, t.name),
      h('div', {}, `uid ${t.uid}`),
      h('div', {}, `x ${fmt(t.xyz[0])} m, y ${fmt(t.xyz[1])} m, z ${fmt(t.xyz[2])} m`),
      h('div', {class: 'fences'}, names.length ? `fences: ${names.join(', ')}` : 'in no fence'));
  }

  // The labels of the tags in view, none when more than LABEL_LIMIT are;
  // the dots sized for as many.
  let labelled = 0;  // the labels last handed over
  function updateView(now) {
    const b = map.getBounds();
    const w = b.getWest();
    const e = b.getEast();
    const s = b.getSouth();
    const n = b.getNorth();
    const features = [];
    let inView = 0;
    for (const [uid, t] of tags) {
      const [lng, lat] = t.lngLat;
      if (lng < w || lng > e || lat < s || lat > n) continue;
      if (++inView > LABEL_LIMIT) continue;
      features.push({type: 'Feature', properties: {uid, name: t.name, stale: now - t.at > FADE_MS},
        geometry: {type: 'Point', coordinates: t.lngLat}});
    }
    const c = map.getCanvas();
    const {radius, rim} = dotSize(inView, c.clientWidth * c.clientHeight);
    dots.setSize(radius, rim);
    if (inView > LABEL_LIMIT) features.length = 0;
    if (features.length === 0 && labelled === 0) return;
    labelled = features.length;
    map.getSource('vek-tag-names').setData({type: 'FeatureCollection', features});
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
      updateView(now);
      map.triggerRepaint();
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

  // A click opens the popup of the nearest tag under it; over a tag the
  // pointer says so.
  const HIT_PX = 10;
  const uids = [];  // dots index -> uid
  map.on('click', (e) => {
    const i = dots.nearest(e.point, HIT_PX);
    if (i >= 0) openPopup(uids[i]);
  });
  let hoverAt = 0;
  map.on('mousemove', (e) => {
    if (e.originalEvent.timeStamp - hoverAt < 50) return;
    hoverAt = e.originalEvent.timeStamp;
    map.getCanvas().style.cursor = dots.nearest(e.point, HIT_PX) >= 0 ? 'pointer' : '';
  });
  // Labels follow the view.
  map.on('moveend', () => { tagsDirty = true; schedule(); });

  function flash(ids) {
    const until = Date.now() + FENCE_FLASH_MS;
    for (const id of ids) flashes.set(id, until);
    fencesDirty = true;
    setTimeout(() => { fencesDirty = true; schedule(); }, FENCE_FLASH_MS + 50);
  }

  const off = ws.onFrame((f) => {
    if (EVENTS.has(f.name)) {
      toast(`${f.name} from ${f.deviceName || f.uid}`, f.name === 'SOS' || f.name === 'Alarm' ? 'error' : 'info');
    }
  });
  const offPositions = ws.onPositions((b, changes) => {
    // A fence entered or left by a tag already on the map lights up.
    for (const [n, before, after] of changes) if (byNumber[n]) flash(fenceChanges(before, after));
    const now = Date.now();
    let some = false;
    for (let i = 0; i < b.count; i++) {
      if (b.map[i] !== current.id) continue;
      const lngLat = batchPosition(b, i, meta);
      if (!lngLat) continue;
      const n = b.tag[i];
      let t = byNumber[n];
      if (!t) {
        const uid = ws.tagInfo.uid[n];
        const item = h('li', {dataset: {uid}, onclick: () => openPopup(uid)});
        list.append(item);
        t = {n, uid, item, name: '', index: dots.add(lngLat[0], lngLat[1], 1)};
        uids[t.index] = uid;
        tags.set(uid, t);
        byNumber[n] = t;
      } else {
        dots.set(t.index, lngLat[0], lngLat[1], 1);
      }
      t.at = now;
      const o = i * 5;
      t.xyz = [b.xyz[o], b.xyz[o + 1], b.xyz[o + 2]];
      t.lngLat = lngLat;
      t.local = meta.local ? toLocal(meta, lngLat[0], lngLat[1]) : null;
      const name = ws.tagInfo.name[n];
      if (t.name !== name) {
        t.name = name;
        t.item.textContent = name;
      }
      if (t.local && framer.add([t.local])) reframe = true;
      some = true;
    }
    if (!some) return;
    tagsDirty = true;
    schedule();
  });
  // Stale tags fade without a new frame.
  const fade = setInterval(() => {
    const now = Date.now();
    for (const t of tags.values()) if (now - t.at > FADE_MS) dots.setOpacity(t.index, STALE_OPACITY);
    tagsDirty = true;
    schedule();
  }, 5000);

  // What the page shows, for scripts and tests: the tags, anchors and
  // fences with their places in local metres.
  Object.assign(container.vekView, {
    tags: () => [...tags].map(([uid, t]) => ({uid, name: t.name, local: t.local})),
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
  return () => {
    closed = true;
    off();
    offPositions();
    clearInterval(fade);
    if (raf) cancelAnimationFrame(raf);
    map.remove();
  };
}

function fmt(v) {
  return typeof v === 'number' ? v.toFixed(2) : '-';
}
