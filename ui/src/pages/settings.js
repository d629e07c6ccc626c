// Settings: the console's own switches (GET/PUT "/system") and its "open."
// settings, each with a form for the known keys and a JSON editor for the
// others (PUT "/configs/{key}").
import {h, clear, showResult, field} from '../dom.js';
import * as api from '../api.js';
import {pretty} from './common.js';

// Known settings: a form of typed fields over the setting's object value,
// each field [name, type, label]; "int" and "number" fields must hold a
// number (an integer for "int"). Texts are sent as typed: the push targets
// use them untrimmed (the token header's prefix ends in a space).
const KNOWN = {
  'open.tag.location.output': [['enableAnchorSignal', 'bool', 'Anchor signal in positions'],
    ['enableRaw', 'bool', 'Raw positions'], ['enablePosApiUidUpper', 'bool', 'Upper-case uids in positions'],
    ['identifier', 'text', 'Identifier']],
  'open.enable.zero.dim.location': [['enable', 'bool', 'Zero-dimensional location']],
  'open.broadcastServerAddressCfg': [['enable', 'bool', 'Broadcast the server address'],
    ['interval', 'int', 'Interval (s)'], ['serverAddr', 'text', 'Server address'], ['localIps', 'text', 'Local addresses']],
  'open.web': [['port', 'int', 'Port']],
  'open.login': [['enableVerifyFailLock', 'bool', 'Lock after failed logins'], ['lockTimes', 'int', 'Failed logins'],
    ['lockDurationMinutes', 'int', 'Lock duration (min)']],
  'open.api.hook': [['url', 'text', 'Web hook URL (POST)'], ['getTokenUrl', 'text', 'Token URL ("[METHOD ]URL")'],
    ['tokenHeader', 'text', 'Token header ("Name:prefix")']],
  'open.api.udp': [['address', 'text', 'Receiver (host:port)'], ['localAddress', 'text', 'Send from (host[:port])'],
    ['testTag', 'text', 'Test tag']],
  'open.api.mqtt': [['address', 'text', 'Broker address'], ['topic', 'text', 'Push topic'],
    ['clientId', 'text', 'Client id'], ['pullTopic', 'text', 'Pull topic']],
  'open.device.status.push': [['cycleSeconds', 'int', 'Cycle (s, 0 = off)'],
    ['intervalMilliseconds', 'int', 'Pause per device (ms, at least 10)'], ['onlyOnline', 'bool', 'Online devices only']],
};

// The value of a typed input, or throws with the field's label.
export function fieldValue(type, label, raw, checked) {
  if (type === 'bool') return checked;
  if (type === 'text') return raw;
  const v = raw.trim() === '' ? NaN : Number(raw);
  if (!Number.isFinite(v)) throw new Error(`${label}: a number is needed`);
  if (type === 'int' && !Number.isInteger(v)) throw new Error(`${label}: a whole number is needed`);
  return v;
}

// The console's switches of "/system" with their labels.
const SWITCHES = {debugMode: 'Debug mode', autoStart: 'Start with the machine',
  openDhcpServer: 'DHCP server for the devices', needLogin: 'Login required'};

// The body of "PUT /system" for the switches and DHCP address chosen on the
// page against the stored ones `s`: only what changed (an absent switch is
// left as it is, and the console asks for the password whenever the debug
// switch is sent), the password when one is typed; null when nothing
// changed. The console needs one switch at least: a changed address alone is
// sent with the DHCP switch as it is.
export function systemChanges(s, checked, dhcpServerIp, password) {
  const body = {};
  for (const [k, on] of Object.entries(checked)) if (on !== !!s[k]) body[k] = on;
  if (dhcpServerIp !== (s.dhcpServerIp || '')) {
    body.dhcpServerIp = dhcpServerIp;
    if (!('openDhcpServer' in body)) body.openDhcpServer = !!s.openDhcpServer;
  }
  if (Object.keys(body).length === 0) return null;
  if (password) body.password = password;
  return body;
}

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
  for (const k of Object.keys(SWITCHES)) {
    boxes[k] = h('input', {type: 'checkbox', name: k, checked: !!s[k]});
  }
  const ip = h('select', {name: 'dhcpServerIp'},
    h('option', {value: ''}, '-'),
    (s.dhcpServerIps || []).map((a) => h('option', {value: a, selected: a === s.dhcpServerIp}, a)));
  const password = h('input', {type: 'password', name: 'password', autocomplete: 'current-password'});
  const result = h('p', {class: 'result'});
  box.append(h('h3', {}, s.name || 'System'),
    h('p', {}, `Data folder: ${s.workDir || '(hidden)'}`),
    ...Object.entries(boxes).map(([k, el]) => h('label', {class: 'switch'}, el, ` ${SWITCHES[k]}`)),
    field('DHCP server address', ip),
    field('Administrator password (for the debug mode)', password),
    h('button', {onclick: async () => {
      const body = systemChanges(s, Object.fromEntries(Object.entries(boxes).map(([k, el]) => [k, el.checked])),
        ip.value, password.value);
      if (!body) {
        clear(result).append('Nothing changed');
        result.className = 'result';
        return;
      }
      const r = await api.put('/system', body);
      showResult(result, r);
      if (r.code === 0) {
        Object.assign(s, body);
        password.value = '';
      }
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
    const inputs = fields.map(([k, type, label]) => {
      const v = rec.value[k];
      const el = type === 'bool' ? h('input', {type: 'checkbox', name: k, checked: !!v})
        : type === 'text' ? h('input', {type: 'text', name: k, value: v ?? ''})
          : h('input', {type: 'number', step: type === 'int' ? 1 : 'any', name: k, value: v ?? ''});
      return [k, type, label, el];
    });
    body = inputs.map(([k, , label, el]) => field(label, el));
    read = () => {
      const value = {...rec.value};
      for (const [k, type, label, el] of inputs) value[k] = fieldValue(type, label, el.value, el.checked);
      return value;
    };
  } else {
    const text = h('textarea', {rows: 6, name: 'value', spellcheck: 'false'}, pretty(rec.value));
    body = [text];
    read = () => {
      try { return JSON.parse(text.value); } catch (e) { throw new Error(`not JSON: ${e.message}`); }
    };
  }
  return h('section', {class: 'card setting', dataset: {key: rec.key}},
    h('h4', {}, title, h('small', {}, ` ${rec.key}`)),
    body,
    h('button', {onclick: async () => {
      let value;
      try { value = read(); } catch (e) { clear(result).append(e.message); result.className = 'result error'; return; }
      showResult(result, await api.put(`/configs/${encodeURIComponent(rec.key)}`, {value}));
    }}, 'Save'),
    result);
}
