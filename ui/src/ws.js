// The console's websocket: one connection for the whole page, opened with
// the access token as subprotocol when logged in, reopened after a loss.
// "Ping" frames (one a second) keep the connection indicator green.
import {token} from './api.js';

const listeners = new Set();
const stateListeners = new Set();
let sock = null;
let lastPing = 0;
let retryMs = 500;
let state = 'connecting';

export function onFrame(f) { listeners.add(f); return () => listeners.delete(f); }
export function onState(f) { stateListeners.add(f); f(state); return () => stateListeners.delete(f); }

function setState(s) {
  if (s === state) return;
  state = s;
  for (const f of stateListeners) f(s);
}

export function connect() {
  if (sock) return;
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/api/v1/ws`;
  const t = token();
  sock = t ? new WebSocket(url, [t]) : new WebSocket(url);
  setState('connecting');
  sock.onopen = () => { retryMs = 500; lastPing = Date.now(); setState('online'); };
  sock.onmessage = (ev) => {
    let f;
    try { f = JSON.parse(ev.data); } catch { return; }
    if (f.name === 'Ping') {
      lastPing = Date.now();
      setState('online');
      return;
    }
    for (const l of listeners) l(f);
  };
  sock.onclose = () => {
    sock = null;
    setState('offline');
    setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, 10000);
  };
}

export function disconnect() {
  if (!sock) return;
  sock.onclose = null;
  sock.close();
  sock = null;
  setState('offline');
}

// No ping for five seconds: the connection counts as stale.
setInterval(() => {
  if (sock && state === 'online' && Date.now() - lastPing > 5000) setState('stale');
}, 1000);
