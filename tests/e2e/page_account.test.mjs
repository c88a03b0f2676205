// The desktop page's account side in headless Chromium: sign-in against a fake
// cloud API, hand-over through the URL, the shown name, sign-out and copy.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  assetsTool, eventually, fetches, launchBrowser, openPage, startPageServer, text, visible,
} from '../support/page_server.mjs';

const skip = assetsTool() ? false : 'POLANVIK_BUILD_DIR not set';

const storageOf = (page) => page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));

describe('desktop page: account', { skip }, () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await server?.close();
    await browser?.close();
  });
  beforeEach(async () => {
    await server?.close();
    server = await startPageServer();
  });

  async function signIn(page, account, password) {
    await page.fill('#account', account);
    await page.fill('#password', password);
    await page.click('#loginBtn');
  }

  test('sign-in posts JSON to the cloud API and switches to the main area', async () => {
    const cases = [
      {
        name: 'with a name',
        data: { token: 'tok-A', phone: '13812345678', name: '李雷' },
        shown: '李雷', avatar: '李', stored: { polanvik_token: 'tok-A', polanvik_phone: '13812345678', polanvik_name: '李雷' },
      },
      {
        name: 'without a name: masked phone, default avatar',
        data: { token: 'tok-B', phone: '13812345678' },
        shown: '138****5678', avatar: '珀', stored: { polanvik_token: 'tok-B', polanvik_phone: '13812345678', polanvik_name: '' },
      },
      {
        name: 'a name with markup stays text',
        data: { token: 'tok-C', phone: '', name: '<b>Ann</b>' },
        shown: '<b>Ann</b>', avatar: '<', stored: { polanvik_token: 'tok-C', polanvik_phone: '', polanvik_name: '<b>Ann</b>' },
      },
    ];
    for (const c of cases) {
      server.state.login = { json: { code: 0, msg: 'ok', data: c.data } };
      server.state.logins.length = 0;
      const page = await openPage(browser, server, { storage: { polanvik_ignored_version: '1.0.0' } });
      assert.equal(await page.locator('#loginCard').isVisible(), true, c.name);
      assert.equal(await page.locator('#password').getAttribute('type'), 'password');
      await signIn(page, '  demo@example.com \t', ' pass word ');
      assert.equal(await eventually(visible(page, '#mainArea'), true), true, c.name);
      assert.equal(await page.locator('#loginCard').isVisible(), false, c.name);
      assert.equal(await page.locator('#userName').textContent(), c.shown, c.name);
      assert.equal(await page.locator('#avatar').textContent(), c.avatar, c.name);
      assert.equal(await page.locator('#userName b').count(), 0, c.name);
      assert.equal(await page.locator('#loginMsg').textContent(), '', c.name);
      assert.deepEqual(await storageOf(page), { ...c.stored, polanvik_ignored_version: '1.0.0' }, c.name);

      assert.equal(server.state.logins.length, 1, c.name);
      const [login] = server.state.logins;
      assert.equal(login.headers['content-type'], 'application/json');
      // The account is trimmed, the password sent as typed.
      assert.deepEqual(JSON.parse(login.body), { account: 'demo@example.com', password: ' pass word ' });
      // Signed in stays signed in across a reload; the token goes nowhere.
      await page.reload();
      assert.equal(await page.locator('#mainArea').isVisible(), true, c.name);
      assert.equal(await page.locator('#userName').textContent(), c.shown, c.name);
      await page.clock.runFor(3000);
      await eventually(() => server.requestsTo('/api/status').length > 0, true);
      for (const r of server.state.requests) assert.equal(r.search.includes(c.stored.polanvik_token), false);
      await page.context().close();
    }
  });

  test('rejections, empty fields and network failures', async () => {
    const page = await openPage(browser, server);
    const msg = page.locator('#loginMsg');
    const red = () => msg.evaluate((m) => getComputedStyle(m).color);

    // Empty fields never reach the cloud.
    for (const [account, password] of [['', 'x'], ['   ', 'x'], ['me', ''], ['', '']]) {
      await page.evaluate(() => {
        document.getElementById('loginMsg').textContent = '';
      });
      await signIn(page, account, password);
      assert.equal(await msg.textContent(), '请输入账号和密码', `${account}/${password}`);
      assert.equal(await red(), 'rgb(239, 68, 68)');
    }
    assert.equal(server.state.logins.length, 0);

    // A rejection shows "msg" as red text, markup and all.
    for (const m of ['账号或密码错误', '<img src=x onerror="window.__pwned=1">bad']) {
      server.state.login = { status: 200, json: { code: 1001, msg: m } };
      await signIn(page, 'me', 'wrong');
      assert.equal(await eventually(() => msg.textContent(), m), m);
      assert.equal(await red(), 'rgb(239, 68, 68)');
      assert.equal(await page.locator('#loginMsg img').count(), 0);
      assert.equal(await page.locator('#mainArea').isVisible(), false);
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // A network failure shows nothing new and changes nothing.
    await page.evaluate(() => {
      document.getElementById('loginMsg').textContent = '';
    });
    server.state.login = { fail: true };
    const before = server.state.logins.length;
    await signIn(page, 'me', 'pw');
    await eventually(() => server.state.logins.length > before, true);
    await sleep(200); // room for a wrong message to show
    assert.equal(await msg.textContent(), '');
    assert.equal(await page.locator('#mainArea').isVisible(), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('polanvik_token')), null);
    await page.context().close();
  });

  test('hand-over through the URL signs in and cleans the address', async () => {
    const cases = [
      { query: '?token=T1&phone=13812345678&name=%E9%9F%A9%E6%A2%85', shown: '韩梅', avatar: '韩', phone: '13812345678', name: '韩梅' },
      { query: '?token=T2&phone=13812345678', shown: '138****5678', avatar: '珀', phone: '13812345678', name: '' },
      { query: '?token=T3', shown: '', avatar: '珀', phone: '', name: '' },
      { query: '?token=T4&name=%3Cscript%3Ealert(1)%3C%2Fscript%3E', shown: '<script>alert(1)</script>', avatar: '<', phone: '', name: '<script>alert(1)</script>' },
    ];
    for (const c of cases) {
      const page = await openPage(browser, server, { query: c.query });
      assert.equal(page.url(), server.url, c.query);
      assert.equal(await page.locator('#mainArea').isVisible(), true, c.query);
      assert.equal(await page.locator('#loginCard').isVisible(), false, c.query);
      assert.equal(await page.locator('#userName').textContent(), c.shown, c.query);
      assert.equal(await page.locator('#avatar').textContent(), c.avatar, c.query);
      const stored = await storageOf(page);
      assert.deepEqual(stored, { polanvik_token: c.query.match(/token=(\w+)/)[1], polanvik_phone: c.phone, polanvik_name: c.name });
      // The address was replaced, not pushed: the new tab's blank page and this one.
      assert.equal(await page.evaluate(() => history.length), 2, c.query);
      await page.context().close();
    }
    // An empty token is no hand-over: the address and the view stay.
    const page = await openPage(browser, server, { query: '?token=&phone=1' });
    assert.equal(page.url(), server.url + '?token=&phone=1');
    assert.equal(await page.locator('#loginCard').isVisible(), true);
    assert.deepEqual(await storageOf(page), {});
    await page.context().close();
  });

  test('the display name: a stored name wins, else the phone with its first eleven-digit run masked', async () => {
    const cases = [
      { name: '张三', phone: '13812345678', shown: '张三', avatar: '张' },
      { name: '𠮷田', phone: '', shown: '𠮷田', avatar: '𠮷' },
      { name: '', phone: '13812345678', shown: '138****5678', avatar: '珀' },
      { name: '', phone: '+86 13812345678', shown: '+86 138****5678', avatar: '珀' },
      { name: '', phone: '+8613812345678', shown: '+861****345678', avatar: '珀' },
      { name: '', phone: 'tel:13812345678;ext=9', shown: 'tel:138****5678;ext=9', avatar: '珀' },
      { name: '', phone: '1381234567', shown: '1381234567', avatar: '珀' },
      { name: '', phone: '138-1234-5678', shown: '138-1234-5678', avatar: '珀' },
      { name: '', phone: '12345 13812345678 13912345678', shown: '12345 138****5678 13912345678', avatar: '珀' },
    ];
    for (const c of cases) {
      const page = await openPage(browser, server, {
        storage: { polanvik_token: 't', polanvik_phone: c.phone, polanvik_name: c.name },
      });
      assert.equal(await page.locator('#userName').textContent(), c.shown, JSON.stringify(c));
      assert.equal(await page.locator('#avatar').textContent(), c.avatar, JSON.stringify(c));
      await page.context().close();
    }
  });

  test('sign-out forgets the account but keeps the ignored version', async () => {
    const page = await openPage(browser, server, {
      storage: { polanvik_token: 't', polanvik_phone: '13812345678', polanvik_name: 'n', polanvik_ignored_version: '1.2.0' },
    });
    assert.equal(await page.locator('#mainArea').isVisible(), true);
    await page.getByText('退出', { exact: true }).click();
    assert.equal(await page.locator('#loginCard').isVisible(), true);
    assert.equal(await page.locator('#mainArea').isVisible(), false);
    assert.deepEqual(await storageOf(page), { polanvik_ignored_version: '1.2.0' });
    assert.equal(page.url(), server.url);
    await page.reload();
    assert.equal(await page.locator('#loginCard').isVisible(), true);
    // Signing in again works from the same page, Enter in the password field included.
    await page.fill('#account', 'a');
    await page.fill('#password', 'b');
    await page.press('#password', 'Enter');
    assert.equal(await eventually(visible(page, '#mainArea'), true), true);
    await page.context().close();
  });

  test('copy puts the bare room code on the clipboard and says so for 2 s', async () => {
    const page = await openPage(browser, server, {
      storage: { polanvik_token: 't' },
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    assert.equal(await eventually(text(page, '#roomCode'), '123-456'), '123-456');
    await page.click('#copyBtn');
    assert.equal(await eventually(text(page, '#copyBtn'), '已复制'), '已复制');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '123456');
    assert.equal(await page.locator('#copyBtn').evaluate((b) => getComputedStyle(b).backgroundColor), 'rgb(0, 214, 114)');
    await page.clock.runFor(1999);
    assert.equal(await page.locator('#copyBtn').textContent(), '已复制');
    await page.clock.runFor(1);
    assert.equal(await eventually(text(page, '#copyBtn'), '复制'), '复制');
    await page.context().close();
  });

  test('copy without clipboard access leaves the button as it is', async () => {
    const page = await openPage(browser, server, {
      storage: { polanvik_token: 't' },
      initScript: () => {
        Object.defineProperty(navigator, 'clipboard', {
          value: { writeText: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) },
        });
      },
    });
    await eventually(text(page, '#roomCode'), '123-456');
    await page.click('#copyBtn');
    await sleep(200); // room for a wrong change to show
    assert.equal(await page.locator('#copyBtn').textContent(), '复制');
    assert.deepEqual(await fetches(page), ['GET /api/server-info', 'GET /api/remote-url']);
    await page.context().close();
  });

  test('the panels open and close on their headers', async () => {
    const page = await openPage(browser, server, { storage: { polanvik_token: 't' } });
    for (const title of ['连接不上？点击查看排查方法', '安装与授权说明']) {
      const header = page.locator('.panel-header', { hasText: title });
      const body = header.locator('xpath=following-sibling::*[1]');
      const arrow = header.locator('.panel-arrow');
      assert.equal(await body.isVisible(), false, title);
      assert.equal(await arrow.textContent(), '▸', title);
      await header.click();
      assert.equal(await body.isVisible(), true, title);
      assert.equal(await arrow.textContent(), '▾', title);
      await header.click();
      assert.equal(await body.isVisible(), false, title);
      assert.equal(await arrow.textContent(), '▸', title);
    }
    await page.context().close();
  });
});
