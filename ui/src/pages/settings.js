// Settings: the console's own switches (GET/PUT "/system") and its "open."
// settings, each with a form for the known keys and a JSON editor for the
// others (PUT "/configs/{key}").
import {h, clear, showResult, field} from '../dom.js';
import * as api from '../api.js';
import {pretty} from './common.js';

// Known settings: a form of typed fields over the setting's object value.
const KNOWN = {
  'open.tag.location.output': [['enableAnchorSignal', 'bool'], ['enableRaw', 'bool'],
    ['enablePosApiUidUpper', 'bool'], ['identifier', 'text']],
  'open.broadcastServerAddressCfg': [['enable', 'bool'], ['interval', 'number'],
    ['serverAddr', 'text'], ['localIps', 'text']],
  'open.web': [['port', 'number']],
  'open.login': [['enableVerifyFailLock', 'bool'], ['lockTimes', 'number'], ['lockDurationMinutes', 'number']],
};

export async function settingsPage(main) {
  main.append(h('h2', {}, 'Settings'));
  main.append(await systemSection());
  const list = h('div', {id: 'settings'});
  main.append(h('h3', {}, 'Console settings'), list);
  const r = await api.get('/configs', {prefix: 'open.'});
  if (r.code !== 0) {
    list.append(h('p', {class: 'error'}, `${r.code} ${r.message}`));
    return null;
  }
  for (const rec of (r.data && r.data.records) || []) list.append(settingCard(rec));
  return null;
}

async function systemSection() {
  const r = await api.get('/system');
  const box = h('section', {class: 'card', id: 'system'});
  if (r.code !== 0) return h('p', {class: 'error'}, `${r.code} ${r.message}`);
  const s = r.data;
  const boxes = {};
  for (const k of ['debugMode', 'autoStart', 'openDhcpServer', 'needLogin']) {
    boxes[k] = h('input', {type: 'checkbox', name: k, checked: !!s[k]});
  }
  const ip = h('select', {name: 'dhcpServerIp'},
    h('option', {value: ''}, '-'),
    (s.dhcpServerIps || []).map((a) => h('option', {value: a, selected: a === s.dhcpServerIp}, a)));
  const password = h('input', {type: 'password', name: 'password', autocomplete: 'current-password'});
  const result = h('p', {class: 'result'});
  box.append(h('h3', {}, s.name || 'System'),
    h('p', {}, `Data folder: ${s.workDir || '(hidden)'}`),
    Object.entries(boxes).map(([k, el]) => field(k, el)),
    field('DHCP server address', ip),
    field('Administrator password (for the debug mode)', password),
    h('button', {onclick: async () => {
      const body = {dhcpServerIp: ip.value, password: password.value};
      for (const [k, el] of Object.entries(boxes)) body[k] = el.checked;
      showResult(result, await api.put('/system', body));
    }}, 'Save'),
    h('p', {class: 'hint'}, 'A change of the login switch takes effect at the next start.'),
    result);
  return box;
}

function settingCard(rec) {
  const title = (rec.properties && rec.properties.name) || rec.key;
  const result = h('p', {class: 'result'});
  const fields = KNOWN[rec.key];
  const isObject = rec.value && typeof rec.value === 'object' && !Array.isArray(rec.value);
  let read;
  let body;
  if (fields && isObject) {
    const inputs = fields.map(([k, type]) => {
      const v = rec.value[k];
      const el = type === 'bool' ? h('input', {type: 'checkbox', name: k, checked: !!v})
        : h('input', {type: type === 'number' ? 'number' : 'text', step: 'any', name: k, value: v ?? ''});
      return [k, type, el];
    });
    body = inputs.map(([k, , el]) => field(k, el));
    read = () => {
      const value = {...rec.value};
      for (const [k, type, el] of inputs) {
        value[k] = type === 'bool' ? el.checked : type === 'number' ? Number(el.value) : el.value;
      }
      return value;
    };
  } else {
    const text = h('textarea', {rows: 6, name: 'value', spellcheck: 'false'}, pretty(rec.value));
    body = [text];
    read = () => JSON.parse(text.value);
  }
  return h('section', {class: 'card setting', dataset: {key: rec.key}},
    h('h4', {}, title, h('small', {}, ` ${rec.key}`)),
    body,
    h('button', {onclick: async () => {
      let value;
      try { value = read(); } catch (e) { clear(result).append(`not JSON: ${e.message}`); result.className = 'result error'; return; }
      showResult(result, await api.put(`/configs/${encodeURIComponent(rec.key)}`, {value}));
    }}, 'Save'),
    result);
}
