// The console's websocket: one connection for the whole page, opened with
// the access token as subprotocol when logged in, reopened after a loss.
// "Ping" frames (one a second) keep the connection indicator green.
// The socket is read by a worker (ws-worker.js): positions reach the page
// in batches (onPositions), every other frame as parsed (onFrame).
import {token} from './api.js';
import {wsWorkerMain} from './ws-worker.js';

const listeners = new Set();
const positionListeners = new Set();
const stateListeners = new Set();
let worker = null;
let open = false;  // a connection is wanted (connect until disconnect)
let lastPing = 0;
let retryMs = 500;
let retryTimer = 0;
let state = 'connecting';

// What is known of every tag that sent a position, by its tag number:
// uid, name, fence key (the sorted ids) and fences [{id, name}].
export const tagInfo = {uid: [], name: [], fenceKey: [], fences: []};

export function onFrame(f) { listeners.add(f); return () => listeners.delete(f); }
export function onState(f) { stateListeners.add(f); f(state); return () => stateListeners.delete(f); }
// `f(batch, changes)` for every batch of positions, in order: batch.count
// positions, each with its tag number (batch.tag), map id (batch.map, -1
// for none) and five numbers in batch.xyz (x, y, z in local metres and the
// matched lng, lat, NaN where the frame had none); `changes` lists the
// fence changes of the batch as [tag number, key before, key after].
export function onPositions(f) { positionListeners.add(f); return () => positionListeners.delete(f); }

function setState(s) {
  if (s === state) return;
  state = s;
  for (const f of stateListeners) f(s);
}

// The tag numbers stay those of the worker whether a page listens or not.
function received(b) {
  for (let k = 0; k < b.uids.length; k++) tagInfo.uid[b.first + k] = b.uids[k];
  for (const [n, name] of b.names) tagInfo.name[n] = name;
  const changes = [];
  for (const [n, key, fences] of b.fences) {
    if (tagInfo.fenceKey[n] !== undefined) changes.push([n, tagInfo.fenceKey[n], key]);
    tagInfo.fenceKey[n] = key;
    tagInfo.fences[n] = fences;
  }
  if (open) for (const l of positionListeners) l(b, changes);
}

function startWorker() {
  const url = URL.createObjectURL(new Blob([`(${wsWorkerMain.toString()})();`], {type: 'text/javascript'}));
  worker = new Worker(url);
  URL.revokeObjectURL(url);
  worker.onmessage = (ev) => {
    const m = ev.data;
    if (m.positions) {
      received(m.positions);
    } else if (!open) {
      // A disconnected page hears nothing more.
    } else if (m.frame) {
      for (const l of listeners) l(m.frame);
    } else if (m.ping) {
      lastPing = Date.now();
      setState('online');
    } else if (m.open) {
      retryMs = 500;
      lastPing = Date.now();
      setState('online');
    } else if (m.closed) {
      setState('offline');
      retryTimer = setTimeout(reopen, retryMs);
      retryMs = Math.min(retryMs * 2, 10000);
    }
  };
}

function reopen() {
  retryTimer = 0;
  if (!open) return;
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/api/v1/ws`;
  const t = token();
  setState('connecting');
  worker.postMessage({open: url, protocols: t ? [t] : []});
}

export function connect() {
  if (open) return;
  open = true;
  if (!worker) startWorker();
  reopen();
}

export function disconnect() {
  if (!open) return;
  open = false;
  clearTimeout(retryTimer);
  retryTimer = 0;
  worker.postMessage({close: true});
  setState('offline');
}

// No ping for five seconds: the connection counts as stale.
setInterval(() => {
  if (open && state === 'online' && Date.now() - lastPing > 5000) setState('stale');
}, 1000);
