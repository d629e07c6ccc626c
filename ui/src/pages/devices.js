// Devices: the paged list with its filters, and one device with its status,
// parameters and shadows, renaming and commands.
import {h, clear, showResult, field, table, parseJson} from '../dom.js';
import * as api from '../api.js';
import {pretty} from './common.js';

export const KINDS = {1: 'gateway', 2: 'beacon', 3: 'beacon tag', 4: 'anchor', 5: 'tag',
  6: 'software gateway', 7: 'location engine'};
// Services offered in the command form, with their usual data.
const SERVICES = [['Find', {duration: 5}], ['Restart', {}], ['ReadDeviceInfo', {}],
  ['ReadNetParam', {}], ['ReadGatewayAddress', {}]];
const PAGE_SIZE = 20;

export async function devicesPage(main, {query}) {
  const q = h('input', {name: 'query', placeholder: 'name or uid', value: query.get('query') || ''});
  const kind = h('select', {name: 'deviceType'}, h('option', {value: '0'}, 'all kinds'),
    Object.entries(KINDS).map(([k, n]) => h('option', {value: k, selected: query.get('deviceType') === k}, n)));
  const online = h('select', {name: 'online'}, h('option', {value: ''}, 'online and offline'),
    h('option', {value: 'true', selected: query.get('online') === 'true'}, 'online'),
    h('option', {value: 'false', selected: query.get('online') === 'false'}, 'offline'));
  const page = Math.max(1, Number(query.get('page') || 1));
  const body = h('div', {id: 'device-list'});
  const go = (p) => {
    const s = api.queryString({query: q.value, deviceType: kind.value === '0' ? '' : kind.value, online: online.value, page: p});
    location.hash = `#/devices${s}`;
  };
  main.append(h('h2', {}, 'Devices'),
    h('form', {class: 'toolbar', onsubmit: (e) => { e.preventDefault(); go(1); }},
      q, kind, online, h('button', {type: 'submit'}, 'Search')),
    body);
  const r = await api.get('/devices', {query: q.value, deviceType: kind.value, online: online.value,
    page, pageSize: PAGE_SIZE});
  if (r.code !== 0) {
    body.append(h('p', {class: 'error'}, `${r.code} ${r.message}`));
    return null;
  }
  const rows = (r.data && r.data.records) || [];
  const total = (r.data && r.data.total) || 0;
  body.append(
    table([['Name', (d) => d.name], ['uid', (d) => d.uid], ['Kind', (d) => KINDS[d.type] || d.type],
      ['Online', (d) => (d.online ? 'yes' : 'no')], ['Firmware', (d) => `${d.series || ''} ${d.version || ''}`],
      ['Power', (d) => (d.power == null ? '' : `${d.power} %`)]],
    rows, (d) => { location.hash = `#/devices/${encodeURIComponent(d.uid)}`; }),
    h('div', {class: 'pager'},
      h('button', {disabled: page <= 1, onclick: () => go(page - 1)}, 'Previous'),
      h('span', {}, `page ${page} of ${Math.max(1, Math.ceil(total / PAGE_SIZE))}, ${total} devices`),
      h('button', {disabled: page * PAGE_SIZE >= total, onclick: () => go(page + 1)}, 'Next')));
  return null;
}

export async function devicePage(main, {params: [uid]}) {
  const path = `/devices/${encodeURIComponent(uid)}`;
  const r = await api.get(path);
  main.append(h('p', {}, h('a', {href: '#/devices'}, 'All devices')));
  if (r.code !== 0 || !r.data) {
    main.append(h('p', {class: 'error'}, `${r.code} ${r.message}`));
    return null;
  }
  const d = r.data;
  main.append(h('h2', {id: 'device-name'}, d.name || d.uid),
    h('dl', {class: 'facts'},
      [['uid', d.uid], ['kind', KINDS[d.type] || String(d.type ?? '')],
        ['online', d.online ? 'yes' : 'no'], ['product', d.product || ''], ['firmware', `${d.series || ''} ${d.version || ''}`],
        ['short id', d.sid ?? ''], ['power', d.power == null ? '' : `${d.power} %`]]
        .map(([k, v]) => [h('dt', {}, k), h('dd', {}, String(v))])));

  // Rename and user data.
  const name = h('input', {name: 'name', value: d.name || ''});
  const userData = h('textarea', {name: 'userData', rows: 3}, d.userData ? pretty(d.userData) : '');
  const renamed = h('p', {class: 'result', id: 'rename-result'});
  main.append(h('section', {class: 'card'}, h('h3', {}, 'Name'), field('Name', name), field('User data (JSON)', userData),
    h('button', {id: 'save-device', onclick: async () => {
      let ud;
      try { ud = parseJson(userData.value, undefined); } catch (e) { clear(renamed).append(`not JSON: ${e.message}`); return; }
      showResult(renamed, await api.put(path, {name: name.value, userData: ud}));
    }}, 'Save'), renamed));

  // Commands.
  const service = h('select', {name: 'service'}, SERVICES.map(([n]) => h('option', {value: n}, n)),
    h('option', {value: ''}, 'other…'));
  const other = h('input', {name: 'serviceName', placeholder: 'service name', hidden: true});
  const data = h('textarea', {name: 'data', rows: 3}, pretty(SERVICES[0][1]));
  service.addEventListener('change', () => {
    other.hidden = service.value !== '';
    const known = SERVICES.find(([n]) => n === service.value);
    data.value = pretty(known ? known[1] : {});
  });
  const sent = h('p', {class: 'result', id: 'command-result'});
  main.append(h('section', {class: 'card', id: 'commands'}, h('h3', {}, 'Commands'),
    field('Service', service), other, field('Data (JSON)', data),
    h('button', {id: 'send-command', onclick: async () => {
      const n = service.value || other.value.trim();
      if (!n) return;
      let body;
      try { body = parseJson(data.value, {}); } catch (e) { clear(sent).append(`not JSON: ${e.message}`); return; }
      clear(sent).append('sending…');
      showResult(sent, await api.put(`${path}/services/${encodeURIComponent(n)}`, {data: body}));
    }}, 'Send'), sent));

  for (const [title, key] of [['Status', 'status'], ['Parameters', 'params'], ['Shadows', 'shadows']]) {
    if (d[key] === undefined) continue;
    main.append(h('section', {class: 'card'}, h('h3', {}, title), h('pre', {}, pretty(d[key]))));
  }
  return null;
}
