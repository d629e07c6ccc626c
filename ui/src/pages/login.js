// The login page, shown when the console requires login.
import {h, clear} from '../dom.js';
import * as api from '../api.js';

export function loginPage(onDone) {
  const name = h('input', {name: 'name', autocomplete: 'username', required: true});
  const password = h('input', {name: 'password', type: 'password', autocomplete: 'current-password', required: true});
  const msg = h('p', {class: 'result', id: 'login-result'});
  const form = h('form', {class: 'login', id: 'login'},
    h('img', {src: 'vek_logo.png', alt: '', class: 'logo'}),
    h('h1', {}, 'VEK Tool'),
    h('label', {class: 'field'}, h('span', {}, 'Name'), name),
    h('label', {class: 'field'}, h('span', {}, 'Password'), password),
    h('button', {type: 'submit'}, 'Log in'),
    msg);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const r = await api.login(name.value, password.value);
    if (r.code === 0 && api.hasSession()) {
      onDone();
      return;
    }
    clear(msg).append(r.message || 'login failed');
    msg.className = 'result error';
  });
  return h('div', {class: 'login-page'}, form);
}
