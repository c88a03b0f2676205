// The phone web remote on the real program in demo mode, in headless Chromium
// with a phone's screen and touch: the desktop page's QR code leads to it, it
// joins and shows the slide, its controls move the program's slide, its laser
// pad drives the overlay's dot (Xvfb), and its clock, text size and language.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { decodeQR, request, startApp } from './api_fixture.mjs';
import { waitFor } from '../support/polanvik.mjs';
import { lanPhone } from '../support/core_desk.mjs';
import {
  artifactsDir, launchPhoneBrowser, openPhone, sentOf, startX, touch, waitText,
} from '../support/remote_phone.mjs';

// Nothing listens on the cloud host: no relay, no update.
const NO_CLOUD = { host: '127.0.0.1:9', ca: '/dev/null' };
const demoNotes = (n) => `Demo notes for slide ${n}. 这是第 ${n} 页的演示备注。`;

async function status(app) {
  return JSON.parse((await request(app.portNumber, '/api/status')).text);
}

async function expectSlide(page, app, n) {
  await waitText(page, '#slideNo', `${n} / 10`);
  await waitText(page, '#title', `Demo Slide ${n}`);
  await waitText(page, '#notes', demoNotes(n));
  assert.equal((await status(app)).currentSlide, n - 1);
}

describe('web remote on the program', () => {
  let browser;
  before(async () => {
    browser = await launchPhoneBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('scan path: the desktop page\'s QR code opens the remote, which joins and shows slide 1', async () => {
    const app = await startApp(NO_CLOUD);
    try {
      const remoteURL = `http://${app.lanIP}:${app.portNumber}/remote#${app.code}`;
      const desk = await browser.newContext({ viewport: { width: 1280, height: 900 }, deviceScaleFactor: 2 });
      const deskPage = await desk.newPage();
      await deskPage.goto(`${app.origin}/`);
      await waitText(deskPage, '#remoteUrl', remoteURL);
      await waitFor(() => deskPage.locator('#remoteQr').evaluate((i) => i.complete && i.naturalWidth === 256), 10000, 'remote QR');
      // What a camera sees on the screen.
      assert.equal(decodeQR(await deskPage.locator('#remoteQr').screenshot()), remoteURL);
      // The pairing QR keeps holding the bare code.
      assert.equal(decodeQR((await request(app.portNumber, '/api/qr-code.png')).body), app.code);
      await desk.close();

      const page = await openPhone(browser, remoteURL);
      assert.equal(page.response.status(), 200);
      await waitText(page, '#connText', '已连接');
      await expectSlide(page, app, 1);
      // It asked for the full state, which moves nothing.
      assert.equal(sentOf(page, 'state_request').length, 1);
      assert.deepEqual(sentOf(page, 'slide_cmd'), []);
      assert.equal((await status(app)).connected, true);
      // The code went in the WebSocket's query only: never in a page request.
      assert.equal(page.url(), remoteURL);
      assert.deepEqual(page.problems, []);
      await page.screenshot({ path: join(artifactsDir(), 'remote-at-rest.png') });
      await page.context().close();
    } finally {
      await app.stop();
    }
  });

  test('tap, swipe and the go-to picker move the program\'s slide; text size and clock', async () => {
    const app = await startApp(NO_CLOUD);
    try {
      // Vibrations are recorded instead of felt.
      const initScript = () => {
        window.vibrations = [];
        navigator.vibrate = (ms) => window.vibrations.push(ms) > 0;
      };
      const page = await openPhone(browser, `${app.origin}/remote#${app.code}`, { initScript });
      await expectSlide(page, app, 1);
      assert.deepEqual(await page.evaluate(() => window.vibrations), []);

      await page.tap('#next');
      await expectSlide(page, app, 2);
      assert.deepEqual(await page.evaluate(() => window.vibrations), [25]);
      await app.waitLog(/\[SlideCmd\] 收到翻页指令: 下一页/);

      const pad = await page.locator('#pad').boundingBox();
      const finger = await touch(page);
      const midY = pad.y + pad.height / 2;
      await finger.swipe(pad.x + pad.width * 0.8, midY, pad.x + pad.width * 0.2, midY);
      await expectSlide(page, app, 3);
      await finger.swipe(pad.x + pad.width * 0.2, midY, pad.x + pad.width * 0.8, midY);
      await expectSlide(page, app, 2);
      await app.waitLog(/\[SlideCmd\] 收到翻页指令: 上一页/);
      // A short or mostly vertical stroke is no swipe.
      const before = sentOf(page, 'slide_cmd').length;
      await finger.swipe(pad.x + pad.width * 0.5, midY, pad.x + pad.width * 0.5 - 30, midY);
      await finger.swipe(pad.x + pad.width * 0.5, pad.y + 10, pad.x + pad.width * 0.5 - 60, pad.y + pad.height - 10);
      await page.waitForTimeout(500);
      assert.equal(sentOf(page, 'slide_cmd').length, before);
      await expectSlide(page, app, 2);

      await page.tap('#slideNo');
      assert.equal(await page.locator('#grid button').count(), 10);
      assert.equal(await page.locator('#grid button.on').textContent(), '2');
      // The demo has pictures: a tap shows the slide on the phone, "go" moves the show.
      await page.locator('#grid button[aria-label="第 7 页"]').tap();
      await waitText(page, '#peekGo', '放映第 7 页');
      await expectSlide(page, app, 2);
      await page.tap('#peekGo');
      await expectSlide(page, app, 7);
      assert.equal(await page.locator('#picker').isVisible(), false);
      await app.waitLog(/\[SlideCmd\] 收到翻页指令: 跳转到 6/);
      await page.tap('#prev');
      await expectSlide(page, app, 6);

      // Text size: bigger, then back; the ends of the range disable their button.
      const size = () => page.locator('#notes').evaluate((n) => parseFloat(getComputedStyle(n).fontSize));
      const normal = await size();
      await page.tap('#fsUp');
      assert.ok((await size()) > normal);
      for (let i = 0; i < 10; i++) if (await page.locator('#fsDown').isEnabled()) await page.tap('#fsDown');
      assert.ok((await size()) < normal);
      assert.equal(await page.locator('#fsDown').isDisabled(), true);

      // The talk clock runs, pauses and resets.
      assert.equal(await page.locator('#clock').textContent(), '00:00');
      await page.tap('#clockGo');
      assert.equal(await page.locator('#clockGo').textContent(), '暂停');
      await waitText(page, '#clock', '00:01', 5000);
      await page.tap('#clockGo');
      const paused = await page.locator('#clock').textContent();
      await page.waitForTimeout(1300);
      assert.equal(await page.locator('#clock').textContent(), paused);
      await page.tap('#clockReset');
      assert.equal(await page.locator('#clock').textContent(), '00:00');
      assert.deepEqual(page.problems, []);
      await page.context().close();
    } finally {
      await app.stop();
    }
  });

  test('a state request is answered to its sender alone, in full, and moves nothing', async () => {
    const app = await startApp(NO_CLOUD);
    try {
      const first = await lanPhone(app.portNumber, app.code);
      assert.equal((await first.nextJSON()).type, 'joined');
      first.send({ type: 'slide_cmd', payload: { action: 'goto', index: 3 } });
      // The short answer, then the full one from the presenter.
      let m;
      do m = await first.nextJSON();
      while (!m.payload?.title);
      // A second phone takes the slot; the first, displaced, still asks.
      const second = await lanPhone(app.portNumber, app.code);
      assert.equal((await second.nextJSON()).payload.state.currentSlide, 3);
      for (const [asker, quiet] of [[second, first], [first, second]]) {
        asker.send({ type: 'state_request' });
        assert.equal(await asker.next(), JSON.stringify({
          type: 'slide_update',
          payload: { currentSlide: 3, totalSlides: 10, direction: 0, title: 'Demo Slide 4', notes: demoNotes(4), hasPPT: false },
        }));
        assert.deepEqual(await quiet.untilPong(), [], 'the other phone hears nothing');
      }
      assert.equal((await status(app)).currentSlide, 3);
      assert.ok(!app.stderr.includes('Unknown message type'), app.stderr);
      await first.close();
      await second.close();
    } finally {
      await app.stop();
    }
  });

  test('an English phone gets the remote in English', async () => {
    const app = await startApp(NO_CLOUD);
    try {
      const page = await openPhone(browser, `${app.origin}/remote#${app.code}`, { locale: 'en-US' });
      await waitText(page, '#connText', 'Connected');
      assert.equal(await page.locator('html').getAttribute('lang'), 'en');
      assert.equal(await page.title(), 'Polanvik Remote');
      assert.equal(await page.locator('#next').textContent(), 'Next ›');
      assert.equal(await page.locator('#laser').textContent(), 'Laser');
      await page.context().close();
    } finally {
      await app.stop();
    }
  });
});

// The page's last message of `type` has `payload` (the browser reports frames
// a little after they leave).
async function lastSent(page, type, payload) {
  const want = JSON.stringify({ type, payload });
  await waitFor(() => JSON.stringify(sentOf(page, type).at(-1)) === want, 5000,
    `${want} (last: ${JSON.stringify(sentOf(page, type).at(-1))})`);
}

const W = 800;
const H = 600;

describe('web remote laser pad drives the overlay\'s dot', { skip: process.platform !== 'linux' && 'X11 overlay only on Linux' }, () => {
  let x;
  let app;
  let browser;
  before(async () => {
    x = await startX(W, H);
    app = await startApp(NO_CLOUD, { env: { DISPLAY: x.display } });
    await app.waitLog(/激光笔覆盖层已就绪/);
    browser = await launchPhoneBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await x?.stop();
  });

  test('touch start shows the dot in the chosen colour where the finger is, moves follow, the end hides it', async () => {
    const page = await openPhone(browser, `${app.origin}/remote#${app.code}`);
    await waitText(page, '#connText', '已连接');
    await page.tap('#laser');
    await page.tap('.c[data-c="green"]');
    assert.equal(await page.locator('#laser').getAttribute('aria-pressed'), 'true');
    const pad = await page.locator('#pad').boundingBox();
    const finger = await touch(page);

    // Where the dot should be for a finger at (px, py) of the page.
    const expectDot = async (px, py, what) => {
      const fx = (px - pad.x) / pad.width;
      const fy = (py - pad.y) / pad.height;
      const dot = await waitFor(() => {
        const l = x.laser();
        return l && l.shown && Math.abs(l.x / W - fx) <= 1 / pad.width + 1 / W && Math.abs(l.y / H - fy) <= 1 / pad.height + 1 / H ? l : null;
      }, 10000, `${what}: dot at ${fx}, ${fy} (now ${JSON.stringify(x.laser())})`);
      return dot;
    };

    const path = [[0.3, 0.6], [0.25, 0.3], [0.8, 0.75], [0.1, 0.9]].map(([fx, fy]) => [pad.x + fx * pad.width, pad.y + fy * pad.height]);
    await finger.start(...path[0]);
    const first = await expectDot(...path[0], 'touch start');
    const green = x.pixel(first.x, first.y);
    assert.ok(green[1] > 200 && green[0] < 60, `green dot, got ${green}`);
    await lastSent(page, 'laser_active', { active: true, color: 'green' });
    for (const p of path.slice(1)) {
      await finger.move(...p);
      await expectDot(...p, 'touch move');
    }
    // Moves leave the pad: the position stays on its edge.
    await finger.move(pad.x + pad.width + 40, pad.y - 40);
    await expectDot(pad.x + pad.width, pad.y, 'outside the pad');
    await page.screenshot({ path: join(artifactsDir(), 'remote-laser.png') });
    await finger.end();
    await waitFor(() => x.laser()?.shown === false, 10000, 'hidden dot');
    await lastSent(page, 'laser_active', { active: false });

    // A burst of moves within one task (Chromium itself delivers touch moves
    // once a frame, so the burst is made in the page): the first goes at once,
    // the rest wait for the next frame, where only the latest is sent.
    const movesBefore = sentOf(page, 'laser_move').length;
    await page.evaluate(async () => {
      const pad = document.getElementById('pad');
      const r = pad.getBoundingClientRect();
      const at = (type, i) => pad.dispatchEvent(new PointerEvent(type, {
        pointerId: 99, isPrimary: true, bubbles: true, clientX: r.left + 10 + i * 5, clientY: r.top + 10 + i * 2,
      }));
      at('pointerdown', 0);
      for (let i = 1; i <= 40; i++) at('pointermove', i);
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      at('pointerup', 40);
    });
    await lastSent(page, 'laser_active', { active: false });
    const frac = (i) => ({ x: (10 + i * 5) / pad.width, y: (10 + i * 2) / pad.height });
    const sent = sentOf(page, 'laser_move').slice(movesBefore).map((m) => m.payload);
    assert.equal(sent.length, 2, JSON.stringify(sent));
    for (const [got, want] of [[sent[0], frac(0)], [sent[1], frac(40)]]) {
      assert.ok(Math.abs(got.x - want.x) < 1e-6 && Math.abs(got.y - want.y) < 1e-6, `${JSON.stringify(got)} for ${JSON.stringify(want)}`);
    }

    // Laser off: the pad swipes again.
    await page.tap('#laser');
    await finger.swipe(pad.x + pad.width * 0.8, pad.y + pad.height / 2, pad.x + pad.width * 0.2, pad.y + pad.height / 2);
    await waitText(page, '#slideNo', '2 / 10');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
