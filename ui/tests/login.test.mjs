// With login required the interface shows its login page first, reaches the
// map and the websocket only with the token, renews the token before it
// expires (the page's clock is moved on), and goes back to the login page
// when the console refuses the token or its renewal.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {Console, openBrowser, until} from './harness.mjs';

let vek;
let b;

before(async () => {
  vek = await new Console().start();
  const r = await vek.api('PUT', '/system', {needLogin: true});
  assert.equal(r.code, 0, JSON.stringify(r));
  // The switch takes effect at the next start.
  await vek.stop();
  await vek.start();
  b = await openBrowser();
});

after(async () => {
  if (b) await b.browser.close();
  if (vek) await vek.remove();
  if (b) assert.deepEqual(b.foreign, [], 'the page asked for a host that is not loopback');
});

test('login gates the map and the websocket; the token is renewed; a refused token returns to the login page', async () => {
  const {page} = b;
  // The page's clock runs on from now; the test moves it on by hours.
  await b.context.clock.install();
  await page.goto(`${vek.url}#/live`);
  await page.waitForSelector('form#login');
  assert.equal(await page.locator('#live-map').count(), 0);

  // A wrong login shows the console's message and keeps no token. (Another
  // name: the console takes one login per name within five seconds.)
  await page.fill('form#login input[name=name]', 'nobody');
  await page.fill('form#login input[name=password]', 'wrong');
  await page.click('form#login button[type=submit]');
  await page.waitForSelector('#login-result.error');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vek.token')), null);

  await page.fill('form#login input[name=name]', 'admin');
  await page.fill('form#login input[name=password]', 'tovel');
  await page.click('form#login button[type=submit]');
  await page.waitForSelector('#live-map canvas');
  // Positions arrive: the websocket was accepted with the token.
  await page.waitForSelector('#tag-list li', {timeout: 60000});
  const token = await page.evaluate(() => sessionStorage.getItem('vek.token'));
  assert.ok(token && token.split('.').length === 3, 'an access token in sessionStorage');
  assert.equal(await page.evaluate(() => localStorage.length), 0, 'nothing kept beyond the session');

  // 61 hours on (the token lasts 72): the page renews it with the refresh
  // token, keeps the one the console issued, and the console takes it. (The
  // tokens carry whole seconds only: one issued in the second of the login
  // is the same text as the old one, so the page's renewal time tells that
  // the answer was kept.)
  const tokenAt = await page.evaluate(() => Number(sessionStorage.getItem('vek.tokenAt')));
  const renewed = page.waitForResponse((r) => r.url().endsWith('/api/v1/user/refresh_token'));
  await page.clock.fastForward(61 * 3600 * 1000);
  const answer = await renewed;
  assert.equal((await answer.json()).code, 0);
  const issued = answer.headers().authorization;
  assert.ok(issued && issued.startsWith('Bearer '), 'the renewal answer carries the token');
  const fresh = await until(async () => {
    const [t, at] = await page.evaluate(() => [sessionStorage.getItem('vek.token'),
      Number(sessionStorage.getItem('vek.tokenAt'))]);
    return at >= tokenAt + 61 * 3600 * 1000 && t === issued.slice(7) && t;
  }, 10000, 'the renewed token kept');
  assert.equal((await vek.api('GET', '/configs?prefix=open.', undefined, fresh)).code, 0);
  assert.equal(await page.locator('form#login').count(), 0);

  // A renewal that does not come back within 30 s is given up and tried
  // again at the next check; a busy console (63, it takes one renewal per
  // refresh token within five seconds) keeps the session for the next try.
  let sent = 0;
  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route('**/api/v1/user/refresh_token', async (route) => {
    if (++sent === 1) {
      await gate;
      return route.abort().catch(() => {});
    }
    return route.fulfill({contentType: 'application/json',
      body: JSON.stringify({code: 63, message: 'Server Is Busy', data: null})});
  });
  await page.evaluate(() => sessionStorage.setItem('vek.tokenAt', '0'));
  await page.clock.fastForward(60 * 1000);
  await until(async () => sent === 1, 10000, 'the renewal sent');
  // Its 30 s pass, then the next check comes.
  await page.clock.fastForward(30 * 1000);
  await page.evaluate(() => 0);
  await page.clock.fastForward(30 * 1000);
  await until(async () => sent === 2, 10000, 'the renewal tried again');
  release();
  // The busy answer ends its renewal only once the page has read it, which
  // can be after the next check has come and gone (a check during a renewal
  // sends nothing): each look moves the page's clock on by one check until
  // the next renewal is sent.
  await until(async () => {
    if (sent >= 3) return true;
    await page.clock.fastForward(60 * 1000);
    return false;
  }, 10000, 'the renewal tried after the busy answer');
  await page.unroute('**/api/v1/user/refresh_token');
  assert.equal(await page.locator('form#login').count(), 0);
  assert.ok(await page.evaluate(() => sessionStorage.getItem('vek.token')));

  // A renewal the console refuses ends the session.
  await page.evaluate(() => {
    sessionStorage.setItem('vek.refresh', 'not.a.token');
    sessionStorage.setItem('vek.tokenAt', '0');
  });
  await page.clock.fastForward(60 * 1000);
  await page.waitForSelector('form#login', {timeout: 15000});
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vek.token')), null);

  // A token the console no longer takes: the next call returns to login.
  await page.evaluate(() => sessionStorage.setItem('vek.token', 'not.a.token'));
  await page.goto(`${vek.url}#/settings`);
  await page.waitForSelector('form#login', {timeout: 15000});
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vek.token')), null);
  assert.deepEqual(b.errors, []);
});
