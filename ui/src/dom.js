// Small DOM helpers. Every text that may come from a device, a user or an
// outside system is inserted as a text node, never as markup.

// h('div', {class: 'x', onclick: f}, 'text', child...) builds an element.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') {
      el.addEventListener(k.slice(2), v);
    } else if (k === 'dataset') {
      Object.assign(el.dataset, v);
    } else if (k === 'value' || k === 'checked' || k === 'disabled' || k === 'selected') {
      el[k] = v;
    } else {
      el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

// A passing message at the top right: the outcome of an action.
export function toast(text, kind = 'info') {
  let box = document.getElementById('toasts');
  if (!box) {
    box = h('div', {id: 'toasts'});
    document.body.appendChild(box);
  }
  const t = h('div', {class: `toast ${kind}`, role: 'status'}, text);
  box.appendChild(t);
  setTimeout(() => t.remove(), 6000);
}

// Shows the outcome of an API call: "<code> <message>".
export function showResult(el, res) {
  clear(el);
  el.className = `result ${res.code === 0 ? 'ok' : 'error'}`;
  el.appendChild(document.createTextNode(`${res.code} ${res.message}`));
}

// Shows "sending…" in `el` while `call` runs, then its outcome; gives the
// answer.
export async function report(el, call) {
  clear(el);
  el.className = 'result';
  el.appendChild(document.createTextNode('sending…'));
  const res = await call();
  showResult(el, res);
  return res;
}

export function field(label, input) {
  return h('label', {class: 'field'}, h('span', {}, label), input);
}

// A table of rows; columns are [title, row => text or node].
export function table(columns, rows, onRow) {
  return h('table', {class: 'grid'},
    h('thead', {}, h('tr', {}, columns.map(([t]) => h('th', {}, t)))),
    h('tbody', {}, rows.map((r) => {
      const tr = h('tr', {}, columns.map(([, f]) => h('td', {}, f(r))));
      if (onRow) {
        tr.classList.add('link');
        tr.addEventListener('click', () => onRow(r));
      }
      return tr;
    })));
}

export function parseJson(text, fallback) {
  if (text.trim() === '') return fallback;
  return JSON.parse(text);
}
