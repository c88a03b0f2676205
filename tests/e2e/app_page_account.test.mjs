// The desktop page served by the real program, in headless Chromium, with the
// HTTPS cloud stand-in as the sign-in service: loading, room code and QR
// image, sign-in, hand-over through the URL, sign-out and copy.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { eventually, openPage, text, visible } from '../support/page_server.mjs';
import { decodeQR, launchTrustingBrowser, loginRoute, pageTarget, startApp, startCloud } from './api_fixture.mjs';

const storageOf = (page) => page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
const LOGIN = 'POST /api/auth/login/password';

describe('desktop page on the program: account', () => {
  let cloud;
  let app;
  let browser;
  before(async () => {
    cloud = await startCloud();
    app = await startApp(cloud);
    browser = await launchTrustingBrowser(cloud);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await cloud?.close();
  });

  async function signIn(page, account, password) {
    await page.fill('#account', account);
    await page.fill('#password', password);
    await page.click('#loginBtn');
  }

  test('loads from the program alone, shows the room code and a QR code that decodes to it', async () => {
    const page = await openPage(browser, pageTarget(app), { storage: { polanvik_token: 't' } });
    const qrLoaded = () => page.locator('#qrImg').evaluate((i) => i.complete && i.naturalWidth);
    await eventually(qrLoaded, 256);
    // Again from the start, with every request recorded.
    const seen = [];
    page.on('request', (r) => seen.push(r.url()));
    await page.reload();
    const shown = `${app.code.slice(0, 3)}-${app.code.slice(3)}`;
    assert.equal(await eventually(text(page, '#roomCode'), shown), shown);
    assert.equal(await eventually(qrLoaded, 256), 256);
    // The QR code as shown on the screen is what a phone scans.
    assert.equal(decodeQR(await page.locator('#qrImg').screenshot()), app.code);
    assert.equal(await page.locator('#serverUrl').textContent(), `wss://${cloud.host}/api/ws`);
    assert.equal(await page.locator('#footer').textContent(), '珀岚 V1.1.2 · 云端中继连接');
    assert.equal(await page.locator('#websiteLink').getAttribute('href'), `https://${cloud.host}/`);

    await page.clock.runFor(3000);
    const want = ['/', '/api/check-update', '/api/qr-code.png', '/api/remote-qr.png', '/api/remote-url',
      '/api/server-info', '/api/status',
      '/assets/logo.png', '/assets/mini-logo.jpg'];
    const paths = await eventually(() => [...new Set(seen.map((u) => {
      const url = new URL(u);
      return url.origin === app.origin ? url.pathname : u;
    }))].sort(), want);
    assert.deepEqual(paths, want);
    await page.context().close();
  });

  test('sign-in against the cloud: success, then sign-out keeps the ignored version', async () => {
    cloud.setRoutes(loginRoute({ code: 0, msg: 'ok', data: { token: 'tok-1', phone: '13812345678', name: '' } }));
    const page = await openPage(browser, pageTarget(app), { storage: { polanvik_ignored_version: '1.0.0' } });
    const foreign = [];
    page.on('request', (r) => {
      if (!r.url().startsWith(`${app.origin}/`)) foreign.push(`${r.method()} ${r.url()}`);
    });
    assert.equal(await page.locator('#loginCard').isVisible(), true);
    assert.equal(await page.locator('#mainArea').isVisible(), false);
    const before = cloud.requests().filter((r) => r === LOGIN).length;
    await signIn(page, ' demo ', 'secret');
    assert.equal(await eventually(visible(page, '#mainArea'), true), true);
    assert.equal(await page.locator('#loginCard').isVisible(), false);
    assert.equal(await page.locator('#userName').textContent(), '138****5678');
    assert.equal(await page.locator('#avatar').textContent(), '珀');
    assert.equal(await page.locator('#loginMsg').textContent(), '');
    assert.deepEqual(await storageOf(page), {
      polanvik_token: 'tok-1', polanvik_phone: '13812345678', polanvik_name: '', polanvik_ignored_version: '1.0.0',
    });
    assert.equal(cloud.requests().filter((r) => r === LOGIN).length, before + 1);
    assert.deepEqual(foreign, [`POST https://${cloud.host}/api/auth/login/password`]);

    await page.getByText('退出', { exact: true }).click();
    assert.equal(await page.locator('#loginCard').isVisible(), true);
    assert.equal(await page.locator('#mainArea').isVisible(), false);
    assert.deepEqual(await storageOf(page), { polanvik_ignored_version: '1.0.0' });
    await page.reload();
    assert.equal(await page.locator('#loginCard').isVisible(), true);
    await page.context().close();
  });

  test('sign-in refused: "msg" in red; empty fields never reach the cloud', async () => {
    cloud.setRoutes(loginRoute({ code: 1001, msg: '账号或密码错误', data: null }));
    const page = await openPage(browser, pageTarget(app));
    const msg = page.locator('#loginMsg');
    const before = cloud.requests().filter((r) => r === LOGIN).length;
    for (const [account, password] of [['', 'x'], ['  ', 'x'], ['me', '']]) {
      await signIn(page, account, password);
      assert.equal(await msg.textContent(), '请输入账号和密码', `${account}/${password}`);
      assert.equal(await msg.evaluate((m) => getComputedStyle(m).color), 'rgb(239, 68, 68)');
    }
    await sleep(200); // room for a wrong request to arrive
    assert.equal(cloud.requests().filter((r) => r === LOGIN).length, before);

    await signIn(page, 'me', 'wrong');
    assert.equal(await eventually(() => msg.textContent(), '账号或密码错误'), '账号或密码错误');
    assert.equal(await msg.evaluate((m) => getComputedStyle(m).color), 'rgb(239, 68, 68)');
    assert.equal(await page.locator('#mainArea').isVisible(), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('polanvik_token')), null);
    assert.equal(cloud.requests().filter((r) => r === LOGIN).length, before + 1);
    await page.context().close();
  });

  test('the cloud website hands over a sign-in through the URL; the address is cleaned', async () => {
    const page = await openPage(browser, pageTarget(app), { query: '?token=T9&phone=13912345678&name=%E9%9F%A9%E6%A2%85' });
    assert.equal(page.url(), `${app.origin}/`);
    assert.equal(await page.locator('#mainArea').isVisible(), true);
    assert.equal(await page.locator('#userName').textContent(), '韩梅');
    assert.equal(await page.locator('#avatar').textContent(), '韩');
    assert.deepEqual(await storageOf(page), { polanvik_token: 'T9', polanvik_phone: '13912345678', polanvik_name: '韩梅' });
    await page.context().close();
  });

  test('copy puts the program\'s room code on the clipboard', async () => {
    const page = await openPage(browser, pageTarget(app), {
      storage: { polanvik_token: 't' },
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    await eventually(text(page, '#roomCode'), `${app.code.slice(0, 3)}-${app.code.slice(3)}`);
    await page.click('#copyBtn');
    assert.equal(await eventually(text(page, '#copyBtn'), '已复制'), '已复制');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), app.code);
    await page.context().close();
  });

  test('the page works under each of this computer\'s names', async () => {
    const shown = `${app.code.slice(0, 3)}-${app.code.slice(3)}`;
    for (const name of ['localhost', app.lanIP, '[::1]']) {
      const origin = `http://${name}:${app.portNumber}`;
      const page = await openPage(browser, { url: `${origin}/`, origin }, { storage: { polanvik_token: 't' } });
      assert.equal(await eventually(text(page, '#roomCode'), shown), shown, name);
      assert.equal(await eventually(() => page.locator('#qrImg').evaluate((i) => i.complete && i.naturalWidth), 256), 256, name);
      // An acting request as the page sends it.
      const reply = await page.evaluate(() => fetch('/api/update-download', { method: 'POST' }).then((r) => r.text()));
      assert.equal(reply, '{"error":"no update available"}', name);
      await page.context().close();
    }
  });

  test('a rebound host name and a cross-site page get nothing', async () => {
    const port = app.portNumber;
    // DNS rebinding: a foreign name that resolves to this computer.
    const rebinding = await launchTrustingBrowser(cloud, ['--host-resolver-rules=MAP *.example 127.0.0.1']);
    try {
      for (const name of ['rebind.example', '127.0.0.1.rebind.example', 'localhost.rebind.example']) {
        const page = await rebinding.newPage();
        const nav = await page.goto(`http://${name}:${port}/`);
        assert.equal(nav.status(), 403, name);
        const info = await page.evaluate(() => fetch('/api/server-info').then(async (r) => [r.status, await r.text()]));
        assert.equal(info[0], 403, name);
        assert.equal(info[1].includes(app.code), false, name);
        await page.close();
      }
    } finally {
      await rebinding.close();
    }

    // Another site's page asks the program to quit, as a fetch and as a navigation.
    const site = http.createServer((_req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<a id="go" href="${app.origin}/api/quit">go</a>`);
    });
    await new Promise((res) => site.listen(0, '127.0.0.1', res));
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const statuses = [];
      page.on('response', (r) => {
        if (r.url().startsWith(`${app.origin}/api/quit`)) statuses.push(r.status());
      });
      await page.goto(`http://localhost:${site.address().port}/`);
      await page.evaluate((u) => fetch(u, { mode: 'no-cors' }).catch(() => {}), `${app.origin}/api/quit`);
      await page.click('#go');
      assert.deepEqual(await eventually(() => statuses, [403, 403]), [403, 403]);
      await sleep(700); // longer than the quit delay
      assert.equal(app.child.exitCode, null);
    } finally {
      await context.close();
      site.close();
    }
  });
});
