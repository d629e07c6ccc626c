// The live map: every tag of the chosen map at its last reported position,
// from the websocket "Pos" frames. Frames are kept per uid and the map is
// redrawn at most once per animation frame, so a burst of frames costs one
// update. A tag that stops reporting fades after a while.
import {h, toast} from '../dom.js';
import * as ws from '../ws.js';
import {maplibregl} from '../mapview.js';
import {toLngLat} from '../geo.js';
import {mapLayout} from './common.js';

export const TAG_COLOR = '#ff2d55';
const FADE_MS = 30000;
// Names hang beside the first tags only: beyond this many, a marker per tag
// costs more than the map itself (the list still names every tag).
const LABEL_LIMIT = 20;
// Device events shown as notifications.
const EVENTS = new Set(['TransmitData', 'Call', 'CancelCall', 'SOS', 'Alarm']);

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

export async function livePage(main, {query}) {
  const list = h('ul', {class: 'tag-list', id: 'tag-list'});
  const counter = h('span', {id: 'tag-count'}, '0 tags');
  const made = await mapLayout(main, {query, page: 'live', title: 'Live map', id: 'live-map',
    side: [h('h3', {}, 'Tags'), list], tools: [counter]});
  if (!made) return null;
  const {current, map, meta} = made;
  // The tags are drawn on a 2D canvas over the map: moving tags then cost no
  // WebGL frame of the map (software rendering would cap the rate at a few
  // frames a second with hundreds of tags); the map redraws only when it is
  // moved.
  const overlay = h('canvas', {class: 'tag-layer'});
  map.getCanvasContainer().appendChild(overlay);
  const ctx = overlay.getContext('2d');

  const tags = new Map();  // uid -> {frame, at, lngLat, label, item}
  let dirty = false;
  let raf = 0;
  let popup = null;

  function popupContent(t) {
    const d = t.frame.data || {};
    const fences = (d.fences || []).map((f) => f.name || `#${f.id}`);
    return h('div', {class: 'tag-popup'},
      h('strong', {}, t.frame.deviceName || t.frame.uid),
      h('div', {}, `uid ${t.frame.uid}`),
      h('div', {}, `x ${fmt(d.pos && d.pos[0])} m, y ${fmt(d.pos && d.pos[1])} m, z ${fmt(d.z ?? (d.pos && d.pos[2]))} m`),
      h('div', {class: 'fences'}, fences.length ? `fences: ${fences.join(', ')}` : 'in no fence'));
  }

  function drawTags(now) {
    const c = map.getCanvas();
    const ratio = window.devicePixelRatio || 1;
    const w = c.clientWidth;
    const hgt = c.clientHeight;
    if (overlay.width !== Math.round(w * ratio) || overlay.height !== Math.round(hgt * ratio)) {
      overlay.width = Math.round(w * ratio);
      overlay.height = Math.round(hgt * ratio);
      overlay.style.width = `${w}px`;
      overlay.style.height = `${hgt}px`;
    }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, hgt);
    ctx.lineWidth = 2;
    ctx.strokeStyle = '#ffffff';
    ctx.fillStyle = TAG_COLOR;
    for (const t of tags.values()) {
      const p = map.project(t.lngLat);
      t.screen = p;
      if (p.x < -10 || p.y < -10 || p.x > w + 10 || p.y > hgt + 10) continue;
      ctx.globalAlpha = now - t.at > FADE_MS ? 0.35 : 1;
      ctx.beginPath();
      ctx.arc(p.x, p.y, 8, 0, 2 * Math.PI);
      ctx.fill();
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
  }

  function redraw() {
    raf = 0;
    if (!dirty) return;
    dirty = false;
    const now = Date.now();
    drawTags(now);
    for (const t of tags.values()) {
      if (!t.label) continue;
      t.label.setLngLat(t.lngLat);
      t.label.getElement().classList.toggle('stale', now - t.at > FADE_MS);
    }
    counter.textContent = `${tags.size} tag${tags.size === 1 ? '' : 's'}`;
    if (popup && popup.uid && tags.has(popup.uid)) {
      const t = tags.get(popup.uid);
      popup.setLngLat(t.lngLat).setDOMContent(popupContent(t));
    }
  }
  const schedule = () => { dirty = true; if (!raf) raf = requestAnimationFrame(redraw); };
  map.on('move', schedule);
  map.on('resize', schedule);

  function openPopup(uid) {
    const t = tags.get(uid);
    if (!t) return;
    if (popup) popup.remove();
    popup = new maplibregl.Popup({closeOnClick: true, offset: 12})
      .setLngLat(t.lngLat).setDOMContent(popupContent(t)).addTo(map);
    popup.uid = uid;
  }

  // A click opens the popup of the nearest tag within its dot.
  map.on('click', (e) => {
    let best = null;
    let bestD = 10 * 10;
    for (const [uid, t] of tags) {
      if (!t.screen) continue;
      const d = (t.screen.x - e.point.x) ** 2 + (t.screen.y - e.point.y) ** 2;
      if (d <= bestD) { best = uid; bestD = d; }
    }
    if (best) openPopup(best);
  });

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
      t = {label: null, item};
      if (tags.size < LABEL_LIMIT) {
        const el = h('div', {class: 'tag-label', dataset: {uid: f.uid}},
          h('span', {class: 'name'}, f.deviceName || f.uid));
        el.addEventListener('click', () => openPopup(f.uid));
        t.label = new maplibregl.Marker({element: el, anchor: 'center'}).setLngLat(lngLat).addTo(map);
      }
      tags.set(f.uid, t);
    }
    t.frame = f;
    t.at = Date.now();
    t.lngLat = lngLat;
    const name = f.deviceName || f.uid;
    if (t.item.textContent !== name) {
      t.item.textContent = name;
      if (t.label) t.label.getElement().firstChild.textContent = name;
    }
    schedule();
  });
  const fade = setInterval(schedule, 5000);
  return () => { off(); clearInterval(fade); if (raf) cancelAnimationFrame(raf); map.remove(); };
}

function fmt(v) {
  return typeof v === 'number' ? v.toFixed(2) : '-';
}
