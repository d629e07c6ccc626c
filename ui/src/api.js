// REST calls to the console. Every answer is the envelope
// {code, message, data}; a transport failure becomes code -1. The access
// token lives in sessionStorage only; a 61 or 10001 answer ends the session
// and returns to the login page.
const TOKEN = 'vek.token';
const REFRESH = 'vek.refresh';
const TOKEN_AT = 'vek.tokenAt';
export const API = '/api/v1';

let onLoggedOut = () => {};
export function setLoggedOutHandler(f) { onLoggedOut = f; }

export function token() { return sessionStorage.getItem(TOKEN) || ''; }
export function hasSession() { return token() !== ''; }

export function saveSession(access, refresh) {
  sessionStorage.setItem(TOKEN, access);
  if (refresh !== undefined) sessionStorage.setItem(REFRESH, refresh);
  sessionStorage.setItem(TOKEN_AT, String(Date.now()));
}

export function dropSession() {
  sessionStorage.removeItem(TOKEN);
  sessionStorage.removeItem(REFRESH);
  sessionStorage.removeItem(TOKEN_AT);
}

function authHeaders(extra = {}) {
  const t = token();
  return t ? {...extra, Authorization: `Bearer ${t}`} : extra;
}

// Adds the token to the renderer's requests for styles, tiles and
// resources of the console.
export function transformRequest(url) {
  const u = new URL(url, location.href);
  if (u.origin === location.origin && u.pathname.startsWith(API) && token()) {
    return {url, headers: {Authorization: `Bearer ${token()}`}};
  }
  return {url};
}

async function send(method, path, body, {raw = false, form = false} = {}) {
  const init = {method, headers: authHeaders()};
  if (form) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let r;
  try {
    r = await fetch(API + path, init);
  } catch (e) {
    return {code: -1, message: `network error: ${e.message}`, data: null};
  }
  const renewed = r.headers.get('Authorization');
  if (renewed && renewed.startsWith('Bearer ')) saveSession(renewed.slice(7));
  if (raw) return r;
  let env;
  try {
    env = await r.json();
  } catch {
    return {code: -1, message: `HTTP ${r.status}: not a JSON answer`, data: null};
  }
  // A refused token ends the session. The login itself and the system
  // switches (61 there means a wrong administrator password) do not.
  if ((env.code === 61 || env.code === 10001) && !path.startsWith('/user/login') &&
      !(path === '/system' && method === 'PUT')) {
    onLoggedOut(env);
  }
  return env;
}

export const get = (path, query) => send('GET', path + queryString(query));
export const put = (path, body) => send('PUT', path, body ?? {});
export const post = (path, body) => send('POST', path, body ?? {});
export const del = (path) => send('DELETE', path);
export const postForm = (path, form) => send('POST', path, form, {form: true});
export const putForm = (path, form) => send('PUT', path, form, {form: true});
export const getRaw = (path) => send('GET', path, undefined, {raw: true});

export function queryString(q) {
  if (!q) return '';
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries(q)) {
    if (v === undefined || v === null || v === '') continue;
    if (Array.isArray(v)) v.forEach((x) => p.append(k, x));
    else p.append(k, String(v));
  }
  const s = p.toString();
  return s ? `?${s}` : '';
}

// Login is required when the system says so.
export async function needLogin() {
  const r = await get('/system');
  return r.code === 0 && r.data && r.data.needLogin === true;
}

export async function login(name, password) {
  const r = await send('PUT', '/user/login', {name, password}, {raw: true});
  if (r.code === -1) return r;
  const env = await r.json().catch(() => ({code: -1, message: 'not a JSON answer'}));
  const auth = r.headers.get('Authorization') || '';
  if (env.code === 0 && auth.startsWith('Bearer ')) {
    saveSession(auth.slice(7), env.data && env.data.refreshToken);
  }
  return env;
}

export async function logout() {
  if (hasSession()) await put('/user/logout');
  dropSession();
}

// The access token lasts 72 hours; it is renewed with the refresh token
// after 60 of them (checked every minute while the page is open, so also
// after the machine slept). A refused renewal ends the session; a network
// failure, a renewal still on its way (at most one at a time: the console
// takes one renewal per refresh token within five seconds) or a busy
// console (63) is tried again at the next check.
const RENEW_AFTER_MS = 60 * 3600 * 1000;
const RENEW_CHECK_MS = 60 * 1000;
const RENEW_TIMEOUT_MS = 30 * 1000;
const SERVER_BUSY = 63;
let renewing = false;

export async function renewIfDue() {
  const at = Number(sessionStorage.getItem(TOKEN_AT) || 0);
  const refresh = sessionStorage.getItem(REFRESH);
  if (renewing || !refresh || !hasSession() || Date.now() - at < RENEW_AFTER_MS) return;
  renewing = true;
  try {
    let r;
    try {
      r = await fetch(`${API}/user/refresh_token`, {method: 'PUT', headers: {Authorization: `Bearer ${refresh}`},
        signal: AbortSignal.timeout(RENEW_TIMEOUT_MS)});
    } catch {
      return;
    }
    const env = await r.json().catch(() => ({code: -1}));
    const auth = r.headers.get('Authorization') || '';
    if (env.code === 0 && auth.startsWith('Bearer ')) {
      saveSession(auth.slice(7));
    } else if (env.code !== -1 && env.code !== SERVER_BUSY) {
      onLoggedOut(env);
    }
  } finally {
    renewing = false;
  }
}

export function startRenewal() {
  setInterval(renewIfDue, RENEW_CHECK_MS);
}
