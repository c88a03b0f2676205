// The desktop page in headless Chromium against the page stand-in server:
// start-up order, server information, the status poll and the layout.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  assetsTool, eventually, fetches, gate, launchBrowser, openPage, startPageServer, text, visible, CLOUD_HOST, REMOTE_URL,
} from '../support/page_server.mjs';

const skip = assetsTool() ? false : 'POLANVIK_BUILD_DIR not set';
const signedIn = { polanvik_token: 't', polanvik_phone: '', polanvik_name: '演示者' };

describe('desktop page: loading and status', { skip }, () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  async function fresh() {
    await server?.close();
    server = await startPageServer();
    return server;
  }
  after(async () => server?.close());

  test('start-up runs in order and fills the room code, QR, server row and footer', async () => {
    const s = await fresh();
    const info = gate();
    s.state.api['/api/server-info'] = { ...s.state.api['/api/server-info'], hold: info.hold };
    // Puts the hand-over's storage writes and address change in the same log as the fetches.
    const initScript = () => {
      const set0 = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        window.__fetches.push('store ' + k);
        return set0.call(this, k, v);
      };
      const replace0 = History.prototype.replaceState;
      History.prototype.replaceState = function (...args) {
        window.__fetches.push('replaceState');
        return replace0.apply(this, args);
      };
    };
    const page = await openPage(browser, s, { query: '?token=abc&phone=13812345678&name=%E6%9D%8E%E9%9B%B7', initScript });

    // Before the server answers: signed in from the URL, placeholders still shown.
    assert.deepEqual(await fetches(page), [
      'GET /api/server-info', 'store polanvik_token', 'store polanvik_phone', 'store polanvik_name', 'replaceState',
    ]);
    assert.equal(page.url(), s.url);
    assert.equal(await page.locator('#mainArea').isVisible(), true);
    assert.equal(await page.locator('#roomCode').textContent(), '------');
    assert.equal(await page.locator('#qrImg').getAttribute('src'), null);
    assert.equal(await page.locator('#serverUrl').textContent(), '检测中...');
    assert.equal(await page.locator('#footer').textContent(), '珀岚 V1.0 · 云端中继连接');

    // The poll and the update check wait 3 s; the poll repeats, the check does not.
    await page.clock.runFor(2999);
    assert.deepEqual((await fetches(page)).slice(5), []);
    await page.clock.runFor(1);
    assert.deepEqual((await fetches(page)).slice(5).sort(), ['GET /api/check-update', 'GET /api/status']);
    await page.clock.runFor(6000);
    assert.equal((await fetches(page, '/api/status')).length, 3);
    assert.equal((await fetches(page, '/api/check-update')).length, 1);
    assert.equal(s.requestsTo('/api/qr-code.png').length, 0);

    info.release();
    assert.equal(await eventually(text(page, '#roomCode'), '123-456'), '123-456');
    assert.equal(await page.locator('#qrImg').getAttribute('src'), '/api/qr-code.png');
    assert.equal(await page.locator('#serverUrl').textContent(), `wss://${CLOUD_HOST}/api/ws`);
    assert.equal(await page.locator('#footer').textContent(), '珀岚 V1.1.2 · 云端中继连接');
    // The QR picture really loads.
    assert.equal(await eventually(() => page.locator('#qrImg').evaluate((i) => i.complete && i.naturalWidth), 256), 256);
    // The web remote's card beside the mini-program card: its own QR picture and address.
    assert.equal(await page.locator('#remoteQr').getAttribute('src'), '/api/remote-qr.png');
    assert.equal(await eventually(text(page, '#remoteUrl'), REMOTE_URL), REMOTE_URL);
    assert.equal(await page.locator('#miniCard + #remoteCard').isVisible(), true);
    await page.context().close();
  });

  test('only the local server is asked for anything while loading', async () => {
    const s = await fresh();
    const foreign = [];
    const page = await openPage(browser, s);
    page.on('request', (r) => {
      if (!r.url().startsWith(s.origin + '/')) foreign.push(r.url());
    });
    await page.reload();
    await page.clock.runFor(3000);
    // The remote's address and picture follow the server information's reply:
    // on a slow machine they come after the first status poll.
    const want = ['/', '/api/check-update', '/api/qr-code.png', '/api/remote-qr.png', '/api/remote-url',
      '/api/server-info', '/api/status', '/assets/logo.png', '/assets/mini-logo.jpg'];
    const paths = await eventually(() => [...new Set(s.state.requests.map((r) => r.path))].sort(), want);
    assert.deepEqual(paths, want);
    assert.equal(s.state.requests.filter((r) => r.path === '/favicon.ico').length, 0);
    assert.deepEqual(foreign, []);
    // Signed out: only the header, the sign-in card and the footer show.
    assert.equal(await page.locator('#loginCard').isVisible(), true);
    assert.equal(await page.locator('#mainArea').isVisible(), false);
    // The web remote's card shows signed out too, under the sign-in card.
    assert.equal(await page.locator('#loginCard + #remoteCard').isVisible(), true);
    assert.equal(await page.title(), '珀岚 - 桌面助手');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    const link = page.locator('#websiteLink');
    assert.equal(await link.getAttribute('href'), `https://${CLOUD_HOST}/`);
    assert.equal(await link.getAttribute('target'), '_blank');
    await page.context().close();
  });

  test('failed server information leaves the placeholders', async () => {
    for (const reply of [{ fail: true }, { status: 500, body: 'oops' }, { body: '<html>not json</html>', type: 'text/html' }]) {
      const s = await fresh();
      s.state.api['/api/server-info'] = reply;
      const page = await openPage(browser, s, { storage: signedIn });
      await eventually(() => s.requestsTo('/api/server-info').length, 1);
      await page.clock.runFor(3000);
      await eventually(() => s.requestsTo('/api/status').length, 1);
      assert.equal(await page.locator('#roomCode').textContent(), '------');
      assert.equal(await page.locator('#qrImg').getAttribute('src'), null);
      assert.equal(await page.locator('#serverUrl').textContent(), '检测中...');
      assert.equal(await page.locator('#footer').textContent(), '珀岚 V1.0 · 云端中继连接');
      assert.equal((await fetches(page, '/api/server-info')).length, 1, 'no retry');
      await page.context().close();
    }
  });

  test('the status poll renders the connection and presentation rows', async () => {
    const cases = [
      {
        name: 'demo mode',
        status: { connected: false, hasPPT: false, totalSlides: 10, currentSlide: 0, pptApp: '', cloudConnected: true },
        dot: false, statusText: '等待手机连接...', row: '正在检测 PowerPoint / Keynote...', found: false,
      },
      {
        name: 'phone joined, deck connected',
        status: { connected: true, hasPPT: true, totalSlides: 24, currentSlide: 3, pptApp: 'Keynote', cloudConnected: false },
        dot: true, statusText: '手机已连接', row: '已检测到演示文稿 · 24 页 · Keynote', found: true,
      },
      {
        name: 'application without a deck',
        status: { connected: false, hasPPT: true, totalSlides: 0, currentSlide: 0, pptApp: 'PowerPoint', cloudConnected: true },
        dot: false, statusText: '等待手机连接...', row: '检测到 PowerPoint · 请打开演示文稿', found: false,
      },
      {
        name: 'markup in the application name stays text',
        status: { connected: true, hasPPT: true, totalSlides: 3, pptApp: '<img src=x onerror="window.__pwned=1"><b>WPS</b>' },
        dot: true, statusText: '手机已连接', row: '已检测到演示文稿 · 3 页 · <img src=x onerror="window.__pwned=1"><b>WPS</b>', found: true,
      },
    ];
    const s = await fresh();
    const page = await openPage(browser, s, { storage: signedIn });
    for (const c of cases) {
      s.state.api['/api/status'] = { json: c.status };
      const before = s.requestsTo('/api/status').length;
      await page.clock.runFor(3000);
      await eventually(() => s.requestsTo('/api/status').length, before + 1);
      const row = await eventually(text(page, '#pptStatus'), c.row);
      assert.equal(row, c.row, c.name);
      assert.equal(await page.locator('#statusText').textContent(), c.statusText, c.name);
      assert.equal(await page.locator('#statusDot').evaluate((d) => d.classList.contains('connected')), c.dot, c.name);
      assert.equal(await page.locator('#pptStatus').evaluate((d) => d.classList.contains('found')), c.found, c.name);
      assert.equal(await page.locator('#pptStatus').evaluate((d) => d.children.length), 0, c.name);
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // Green and amber are the named colours; the dot pulses in both states.
    const dot = page.locator('#statusDot');
    assert.equal(await dot.evaluate((d) => getComputedStyle(d).backgroundColor), 'rgb(0, 214, 114)');
    assert.equal(await dot.evaluate((d) => getComputedStyle(d).animationDuration), '2s');

    // A failing poll keeps the last texts; the next one runs as scheduled.
    for (const reply of [{ fail: true }, { body: 'not json' }]) {
      s.state.api['/api/status'] = reply;
      const before = s.requestsTo('/api/status').length;
      await page.clock.runFor(3000);
      await eventually(() => s.requestsTo('/api/status').length, before + 1);
      await sleep(100); // room for a wrong rendering to show
      assert.equal(await page.locator('#statusText').textContent(), '手机已连接');
    }
    s.state.api['/api/status'] = { json: cases[0].status };
    await page.clock.runFor(3000);
    assert.equal(await eventually(text(page, '#statusText'), '等待手机连接...'), '等待手机连接...');
    assert.equal(await dot.evaluate((d) => getComputedStyle(d).backgroundColor), 'rgb(255, 184, 0)');
    await page.context().close();
  });

  test('texts from the server information go in as text', async () => {
    const s = await fresh();
    s.state.api['/api/server-info'] = {
      json: { code: '654321', wsUrl: '<i>wss://x</i>', version: '<b onmouseover=alert(1)>9</b>' },
    };
    const page = await openPage(browser, s, { storage: signedIn });
    assert.equal(await eventually(text(page, '#roomCode'), '654-321'), '654-321');
    assert.equal(await page.locator('#serverUrl').textContent(), '<i>wss://x</i>');
    assert.equal(await page.locator('#footer').textContent(), '珀岚 V<b onmouseover=alert(1)>9</b> · 云端中继连接');
    assert.equal(await page.locator('#footer b, #serverUrl i').count(), 0);
    await page.context().close();
  });

  test('two columns on a wide window, one below 680 px; screenshots', async () => {
    const s = await fresh();
    s.state.api['/api/status'] = {
      json: { connected: true, hasPPT: true, totalSlides: 24, currentSlide: 3, pptApp: 'Keynote', cloudConnected: true },
    };
    s.state.api['/api/check-update'] = {
      json: { update_available: true, current_version: '1.1.2', latest_version: '1.2.0', release_notes: '更稳定的云端连接', release_date: '2026-12-01', download_url: 'https://x/y.dmg' },
    };
    const outDir = join(process.env.POLANVIK_BUILD_DIR, 'test-artifacts');
    mkdirSync(outDir, { recursive: true });
    const columns = async (page) => page.locator('#mainArea > .column').evaluateAll(
      (cols) => cols.map((c) => Math.round(c.getBoundingClientRect().left)));
    for (const [width, height, wantColumns] of [[1280, 800, 2], [679, 800, 1], [680, 800, 2], [600, 900, 1]]) {
      const page = await openPage(browser, s, { storage: signedIn, viewport: { width, height } });
      await eventually(text(page, '#roomCode'), '123-456');
      await page.clock.runFor(3000);
      await eventually(visible(page, '#updateBanner'), true);
      await eventually(text(page, '#statusText'), '手机已连接');
      await eventually(() => page.locator('#qrImg').evaluate((i) => i.complete && i.naturalWidth > 0), true);
      const lefts = await columns(page);
      assert.equal(new Set(lefts).size, wantColumns, `width ${width}: column lefts ${lefts}`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      assert.equal(overflow, false, `width ${width}: horizontal overflow`);
      const qr = await page.locator('#qrImg').boundingBox();
      assert.deepEqual([qr.width, qr.height], [190, 190]);
      const logo = await page.locator('header img').boundingBox();
      assert.deepEqual([logo.width, logo.height], [44, 44]);
      if (width === 1280 || width === 600) {
        await page.screenshot({ path: join(outDir, `page-signed-in-${width}.png`), fullPage: true });
      }
      await page.context().close();
    }
  });
});
