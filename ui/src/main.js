// The console's single-page interface: a small hash router over the pages,
// the login gate and the connection indicator.
import {h, clear} from './dom.js';
import * as api from './api.js';
import * as ws from './ws.js';
import {livePage} from './pages/live.js';
import {devicesPage, devicePage} from './pages/devices.js';
import {mapsPage} from './pages/maps.js';
import {fencesPage} from './pages/fences.js';
import {anchorsPage} from './pages/anchors.js';
import {settingsPage} from './pages/settings.js';
import {loginPage} from './pages/login.js';

const routes = [
  [/^live$/, livePage, 'Live map'],
  [/^devices$/, devicesPage, 'Devices'],
  [/^devices\/(.+)$/, devicePage, null],
  [/^maps$/, mapsPage, 'Buildings and maps'],
  [/^fences$/, fencesPage, 'Fences'],
  [/^anchors$/, anchorsPage, 'Anchors'],
  [/^settings$/, settingsPage, 'Settings'],
];

let loginRequired = false;
let cleanup = null;
const app = document.getElementById('app');

function parseHash() {
  const raw = location.hash.replace(/^#\/?/, '');
  const [path, q] = raw.split('?');
  return {path: path || 'live', query: new URLSearchParams(q || '')};
}

function shell(active) {
  const dot = h('span', {id: 'conn', class: 'conn connecting', title: 'websocket'});
  ws.onState((s) => { dot.className = `conn ${s}`; dot.title = `websocket: ${s}`; });
  const nav = h('nav', {},
    h('img', {src: 'vek_logo.png', alt: '', class: 'logo'}),
    h('strong', {class: 'brand'}, 'VEK Tool'),
    routes.filter(([, , t]) => t).map(([re, , title]) => {
      const name = re.source.replace(/[\^$]/g, '');
      return h('a', {href: `#/${name}`, class: active === name ? 'active' : ''}, title);
    }),
    h('span', {class: 'spacer'}),
    dot,
    loginRequired ? h('button', {id: 'logout', onclick: async () => {
      await api.logout();
      ws.disconnect();
      location.hash = '#/login';
    }}, 'Log out') : null);
  const main = h('main', {id: 'page'});
  clear(app).append(nav, main);
  return main;
}

async function render() {
  if (cleanup) { cleanup(); cleanup = null; }
  const {path, query} = parseHash();
  if (path === 'login' || (loginRequired && !api.hasSession())) {
    ws.disconnect();
    clear(app).append(loginPage(() => {
      // Back to the page asked for (the login page itself leads to the map).
      if (path === 'login') location.hash = '#/live';
      else render();
    }));
    return;
  }
  ws.connect();
  for (const [re, page] of routes) {
    const m = path.match(re);
    if (!m) continue;
    const main = shell(re.source.replace(/[\^$]/g, '').split('\\/')[0]);
    cleanup = (await page(main, {params: m.slice(1).map(decodeURIComponent), query})) || null;
    return;
  }
  location.hash = '#/live';
}

api.setLoggedOutHandler(() => {
  api.dropSession();
  if (loginRequired && parseHash().path !== 'login') location.hash = '#/login';
});

async function start() {
  loginRequired = await api.needLogin();
  if (loginRequired) api.startRenewal();
  window.addEventListener('hashchange', render);
  render();
}
start();
