// The websocket's reader, run in a worker of its own (see ws.js): it reads
// and parses every frame off the page's thread, so that thousands of
// positions a second leave the page's frames alone. Positions are handed
// over in batches, at most every BATCH_MS: per position the tag's number
// (its uid once, when first seen), the map and the coordinates in typed
// arrays, the name and the fences only when they change. Every other frame
// but "Ping" is handed over as parsed.
//
// The function runs as the worker's whole script (its source is the
// worker's code), so it refers to nothing outside itself.
export function wsWorkerMain() {
  const BATCH_MS = 50;
  // Per position: x, y, z (local metres), lng, lat (the last matched
  // position; NaN when the frame has none).
  const STRIDE = 5;
  let sock = null;
  const numbers = new Map();  // uid -> tag number
  const names = [];           // tag number -> the last name handed over
  const fenceKeys = [];       // tag number -> the last fence key handed over
  let batch = null;
  let timer = 0;

  function fresh() {
    return {count: 0, tag: new Int32Array(256), map: new Int32Array(256), xyz: new Float64Array(256 * STRIDE),
      uids: [], first: numbers.size, names: [], fences: []};
  }

  function grow(b) {
    const n = b.tag.length * 2;
    const tag = new Int32Array(n);
    tag.set(b.tag);
    const map = new Int32Array(n);
    map.set(b.map);
    const xyz = new Float64Array(n * STRIDE);
    xyz.set(b.xyz);
    Object.assign(b, {tag, map, xyz});
  }

  function flush() {
    timer = 0;
    const b = batch;
    batch = null;
    if (!b || !b.count) return;
    self.postMessage({positions: b}, [b.tag.buffer, b.map.buffer, b.xyz.buffer]);
  }

  const num = (v) => (typeof v === 'number' ? v : NaN);

  function position(f) {
    const d = f.data;
    if (!d || typeof f.uid !== 'string') return;
    if (!batch) batch = fresh();
    const b = batch;
    let n = numbers.get(f.uid);
    if (n === undefined) {
      n = numbers.size;
      numbers.set(f.uid, n);
      b.uids.push(f.uid);
    }
    const name = f.deviceName || f.uid;
    if (names[n] !== name) {
      names[n] = name;
      b.names.push([n, name]);
    }
    const fences = Array.isArray(d.fences) ? d.fences : [];
    const key = fences.map((x) => Number(x.id)).sort((x, y) => x - y).join(',');
    if (fenceKeys[n] !== key) {
      fenceKeys[n] = key;
      b.fences.push([n, key, fences.map((x) => ({id: Number(x.id), name: typeof x.name === 'string' ? x.name : ''}))]);
    }
    if (b.count === b.tag.length) grow(b);
    const i = b.count++;
    b.tag[i] = n;
    b.map[i] = Number.isInteger(d.mapId) ? d.mapId : -1;
    const pos = Array.isArray(d.pos) ? d.pos : [];
    const o = i * STRIDE;
    b.xyz[o] = num(pos[0]);
    b.xyz[o + 1] = num(pos[1]);
    b.xyz[o + 2] = typeof d.z === 'number' ? d.z : num(pos[2]);
    const lls = Array.isArray(d.optLngLats) ? d.optLngLats : [];
    const ll = lls.length && Array.isArray(lls[lls.length - 1]) ? lls[lls.length - 1] : [];
    b.xyz[o + 3] = num(ll[0]);
    b.xyz[o + 4] = num(ll[1]);
    if (!timer) timer = setTimeout(flush, BATCH_MS);
  }

  function close() {
    if (!sock) return;
    sock.onclose = null;
    sock.onmessage = null;
    sock.close();
    sock = null;
  }

  self.onmessage = (ev) => {
    const m = ev.data;
    if (m.close) {
      close();
      return;
    }
    if (!m.open) return;
    close();
    const s = m.protocols.length ? new WebSocket(m.open, m.protocols) : new WebSocket(m.open);
    sock = s;
    s.onopen = () => self.postMessage({open: true});
    s.onclose = () => {
      if (sock === s) sock = null;
      self.postMessage({closed: true});
    };
    s.onmessage = (e) => {
      let f;
      try { f = JSON.parse(e.data); } catch { return; }
      if (!f || typeof f !== 'object') return;
      if (f.name === 'Ping') self.postMessage({ping: true});
      else if (f.name === 'Pos') position(f);
      else self.postMessage({frame: f});
    };
  };
}
