// The web remote's stage view against the real program's demo pictures: the
// slide on screen and the next one (read by their pixels), browsing on the
// phone only and then going, the blank screen shown on the phones, the laser
// pad over the picture. Headless Chromium with a phone's screen and touch.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { request, startApp } from './api_fixture.mjs';
import { waitFor } from '../support/polanvik.mjs';
import {
  artifactsDir, launchPhoneBrowser, openPhone, pictureColor, sameColor, sentOf, shownColor, touch, waitText,
} from '../support/remote_phone.mjs';

const NO_CLOUD = { host: '127.0.0.1:9', ca: '/dev/null' };
// Where the demo slides differ from each other: their coloured top band, away
// from the labels the page lays over the picture.
const BAND = { cur: [0.62, 0.06], next: [0.8, 0.06], thumb: [0.8, 0.1] };

describe('web remote stage view (demo pictures)', () => {
  let browser;
  let app;
  before(async () => {
    browser = await launchPhoneBrowser();
    app = await startApp(NO_CLOUD);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  const status = async () => JSON.parse((await request(app.portNumber, '/api/status')).text);
  const atSlide = (i) => waitFor(async () => (await status()).currentSlide === i, 10000, `the desktop at slide ${i + 1}`);
  const stageOf = (page) => page.sockets.at(-1).received.filter((m) => m.type === 'stage').at(-1)?.payload;
  // The colour of slide n's own picture, fetched with the page's token.
  const refs = new Map();
  async function slideColor(page, n, [fx, fy]) {
    const st = stageOf(page);
    const key = `${st.deck}/${n}/${fx}/${fy}`;
    if (!refs.has(key)) {
      const r = await request(app.portNumber, `/api/stage/slide/${n}?w=512&deck=${encodeURIComponent(st.deck)}&token=${st.token}`);
      assert.equal(r.status, 200, `picture of slide ${n + 1}`);
      refs.set(key, await pictureColor(browser, r.body, r.header('Content-Type').split(';')[0], fx, fy));
    }
    return refs.get(key);
  }
  // The page shows slide n's picture at `selector`, and not its neighbour's.
  async function showsSlide(page, selector, n, at, what) {
    const want = await slideColor(page, n, at);
    const other = await slideColor(page, n + 1 < 10 ? n + 1 : n - 1, at);
    assert.ok(!sameColor(want, other), `slides ${n + 1} and its neighbour differ at the sampled point`);
    await waitFor(async () => sameColor(await shownColor(page, selector, ...at), want), 10000, `${what}: slide ${n + 1} shown`)
      .catch(async (e) => { e.message += ` (shows ${await shownColor(page, selector, ...at)}, want ${want})`; throw e; });
  }
  const pictures = (page) => page.waitForFunction(() => document.getElementById('pad').classList.contains('pic'), null, { timeout: 10000 });
  async function joinAt(index, options) {
    const page = await openPhone(browser, `${app.origin}/remote#${app.code}`, options);
    await waitText(page, '#connText', '已连接');
    if ((await status()).currentSlide !== index) {
      await page.tap('#slideNo');
      await page.locator(`#grid button[aria-label="第 ${index + 1} 页"]`).tap();
      if (await page.locator('#peekGo').isVisible()) await page.tap('#peekGo');
      await atSlide(index);
    }
    await pictures(page);
    return page;
  }

  test('the slide on screen large and the next one smaller, by their pixels, following every change', async () => {
    const page = await joinAt(3);
    assert.equal(await page.evaluate(() => document.body.classList.contains('stage')), true);
    const steps = [
      // [what the phone does, the slide the desktop is on after it]
      [null, 3], ['#next', 4], ['#next', 5], ['#prev', 4],
    ];
    for (const [tap, slide] of steps) {
      if (tap) await page.tap(tap);
      await atSlide(slide);
      await waitText(page, '#slideNo', `${slide + 1} / 10`);
      await showsSlide(page, '#curImg', slide, BAND.cur, 'current');
      await showsSlide(page, '#nextImg', slide + 1, BAND.next, 'next');
      await waitText(page, '#nextCap', `下一页 · ${slide + 2}`);
      await waitText(page, '#stTitle', `Demo Slide ${slide + 1}`);
    }
    // The README's picture of the page on stage.
    await page.screenshot({ path: join(artifactsDir(), 'remote-on-stage.png') });
    // The laser pad is the picture: a touch at a point of it is that point on the screen.
    await page.tap('#laser');
    const box = await page.locator('#curImg').boundingBox();
    const finger = await touch(page);
    await finger.start(box.x + box.width * 0.25, box.y + box.height * 0.75);
    await finger.move(box.x + box.width * 0.3, box.y + box.height * 0.7);
    await waitFor(() => sentOf(page, 'laser_move').length >= 2, 5000, 'laser moves');
    const last = sentOf(page, 'laser_move').at(-1).payload;
    assert.ok(Math.abs(last.x - 0.3) < 0.02 && Math.abs(last.y - 0.7) < 0.02, JSON.stringify(last));
    assert.equal(await page.locator('#dot').isVisible(), true);
    await finger.end();
    await page.tap('#laser');
    // The last slide has no next one, and says so.
    await page.tap('#slideNo');
    await page.locator('#grid button[aria-label="第 10 页"]').tap();
    await page.tap('#peekGo');
    await atSlide(9);
    await showsSlide(page, '#curImg', 9, BAND.cur, 'last');
    await waitText(page, '#nextNone', '已是最后一页');
    assert.equal(await page.evaluate(() => document.getElementById('nextBox').classList.contains('pic')), false);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('browsing shows any slide large on the phone only; "go" moves the show there', async () => {
    const page = await joinAt(2);
    const commands = sentOf(page, 'slide_cmd').length;
    await page.tap('#slideNo');
    await waitText(page, '#pickTitle', '浏览幻灯片（只在手机上，不影响投影）');
    const thumbs = page.locator('#grid button');
    assert.equal(await thumbs.count(), 10);
    // Small pictures for the grid, each the slide it stands for.
    await waitFor(() => page.evaluate(() => [...document.querySelectorAll('#grid img')].filter((i) => i.complete && i.naturalWidth > 0).length >= 6), 10000, 'thumbnails');
    for (const n of [0, 2, 5]) await showsSlide(page, `#grid button:nth-child(${n + 1})`, n, BAND.thumb, `thumbnail ${n + 1}`);
    const widths = await page.evaluate(() => [...document.querySelectorAll('#grid img[src]')].map((i) => Number(new URL(i.src).searchParams.get('w'))));
    assert.ok(widths.length >= 6 && widths.every((w) => w <= 256), `thumbnails asked small: ${widths}`);
    // A tap shows one large, on the phone only.
    for (const n of [7, 4]) {
      await thumbs.nth(n).tap();
      assert.equal(await page.locator('#peek').isVisible(), true);
      await showsSlide(page, '#peekBox', n, BAND.cur, `slide ${n + 1} large`);
      await waitText(page, '#peekGo', `放映第 ${n + 1} 页`);
      const large = await page.evaluate(() => document.getElementById('peekImg').src);
      assert.ok(Number(new URL(large).searchParams.get('w')) >= 512 && new URL(large).pathname.endsWith(`/slide/${n}`), large);
      await page.tap('#peekBack');
      assert.equal(await page.locator('#grid').isVisible(), true);
    }
    assert.equal((await status()).currentSlide, 2, 'nothing moved while browsing');
    assert.equal(sentOf(page, 'slide_cmd').length, commands, 'no command while browsing');
    await page.screenshot({ path: join(artifactsDir(), 'remote-stage-browse.png') });
    // Go.
    await thumbs.nth(6).tap();
    await page.tap('#peekGo');
    await atSlide(6);
    assert.equal(await page.locator('#picker').isVisible(), false);
    await showsSlide(page, '#curImg', 6, BAND.cur, 'after go');
    assert.deepEqual(sentOf(page, 'slide_cmd').slice(commands).map((m) => m.payload), [{ action: 'goto', index: 6 }]);
    await page.context().close();
  });

  test('a picture the desktop cannot make: the slide as text, the buttons still go, the picture once it can be made', async () => {
    const page = await joinAt(2);
    // The demo's pictures are drawn by the program and cannot fail, and an
    // office fails them only when hung (its slide changes then hang too): the
    // phone's browser gets the desktop's busy answer for slide 5 instead.
    let failing = true;
    const refused = [];
    await page.route(/\/api\/stage\/slide\/4\?/, (route) => {
      if (!failing) return route.continue();
      refused.push(route.request().url());
      return route.fulfill({ status: 503, contentType: 'text/plain', body: 'the presenter cannot make it now' });
    });
    const steps = [
      // [button, the slide then, whose picture cannot be made]
      ['#next', 3, false], ['#next', 4, true], ['#next', 5, false], ['#prev', 4, true],
    ];
    for (const [button, n, fails] of steps) {
      const seen = refused.length;
      await page.tap(button);
      await atSlide(n);
      await waitText(page, '#slideNo', `${n + 1} / 10`);
      if (!fails) {
        await showsSlide(page, '#curImg', n, BAND.cur, `${button} to slide ${n + 1}`);
        continue;
      }
      // The slide as text: its title where the picture would be.
      await waitFor(() => refused.length > seen, 5000, 'the picture refused');
      assert.equal(await page.evaluate(() => document.getElementById('pad').classList.contains('pic')), false);
      assert.equal(await page.locator('#title').isVisible(), true);
      await waitText(page, '#title', `Demo Slide ${n + 1}`);
    }
    // Still refused when asked again; then it can be made, and comes without a tap.
    const tries = refused.length;
    await waitFor(() => refused.length > tries, 10000, 'asked again');
    failing = false;
    await showsSlide(page, '#curImg', 4, BAND.cur, 'once it can be made');
    assert.equal((await status()).currentSlide, 4);
    assert.ok(page.problems.every((p) => /status of 503/.test(p)), page.problems.join('\n'));
    await page.context().close();
  });

  test('blank black, white and back from buttons and clicker keys; the state shown on the phone, after a reload and on another phone', async () => {
    const page = await joinAt(1);
    const cover = async () => (await page.locator('#cover').isVisible()) ? (await page.locator('#cover').textContent()) : 'none';
    const steps = [
      // [button or key, what the cover says after it, the desktop's blank state]
      ['#black', '观众看到：黑屏', 'black'],
      ['#unblank', 'none', 'none'],
      ['#white', '观众看到：白屏', 'white'],
      ['#white', 'none', 'none'],
      ['b', '观众看到：黑屏', 'black'],
      ['w', '观众看到：白屏', 'white'],
      [',', 'none', 'none'],
      ['.', '观众看到：黑屏', 'black'],
      ['b', 'none', 'none'],
      ['.', '观众看到：黑屏', 'black'],
    ];
    for (const [how, want, state] of steps) {
      if (how.startsWith('#')) await page.tap(how);
      else await page.keyboard.press(how);
      await waitFor(async () => (await cover()) === want && stageOf(page).blank === state, 5000, `${how}: ${want}`);
      assert.equal(await page.locator('#black').getAttribute('aria-pressed'), String(state === 'black'), how);
      assert.equal(await page.locator('#white').getAttribute('aria-pressed'), String(state === 'white'), how);
    }
    // Reloaded, and then another phone: both are told the screen is black.
    await page.reload();
    await waitFor(async () => (await cover()) === '观众看到：黑屏', 5000, 'black after a reload');
    const other = await openPhone(browser, `${app.origin}/remote#${app.code}`, { locale: 'en-US' });
    await waitText(other, '#cover', 'The audience sees: black');
    // A next while black brings the slide back first, as a clicker does.
    await other.tap('#next');
    await waitFor(async () => !(await other.locator('#cover').isVisible()), 5000, 'the slide back');
    assert.equal((await status()).currentSlide, 1, 'the next only brought the slide back');
    await other.tap('#next');
    await atSlide(2);
    assert.deepEqual([...page.problems, ...other.problems], []);
    await other.context().close();
    await page.context().close();
  });
});
