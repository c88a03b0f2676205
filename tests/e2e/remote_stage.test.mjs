// The web remote as a phone on stage has it: locked and unlocked, on a venue
// network that blackholes, taken over by a second phone, driven by a clicker,
// on small and sideways screens, read by a screen reader, and kept awake.
// Real program (demo, or the osascript emulator's deck), headless Chromium
// with a phone's screen and touch, a proxy the test can stall or blackhole,
// and ws clients as other phones.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { deck, presentationDesk, request, scriptedPowerPoint, startApp } from './api_fixture.mjs';
import { waitFor } from '../support/polanvik.mjs';
import { lanPhone } from '../support/core_desk.mjs';
import {
  artifactsDir, launchPhoneBrowser, openPhone, sentOf, setVisibility, startProxy, visibilityScript, waitText,
} from '../support/remote_phone.mjs';

const NO_CLOUD = { host: '127.0.0.1:9', ca: '/dev/null' };

async function status(app) {
  return JSON.parse((await request(app.portNumber, '/api/status')).text);
}
async function atSlide(app, index) {
  await waitFor(async () => (await status(app)).currentSlide === index, 10000, `the desktop at slide ${index + 1}`);
}
const shown = (page, sel) => page.locator(sel).isVisible();
const pongsOn = (link) => link.received.filter((m) => m.type === 'pong').length;
// Everything the page asked for is answered, so nothing is left in flight to
// arrive after its clock jumps and make a link the test killed look alive.
const answered = (page) => waitFor(
  () => page.evaluate(() => joined && !stateDue && stageLive && shortDue === 0 && pongs === pings),
  5000, 'the page has its answers');
// Moves a page's fake clock on in 5 s steps, each ping answered before the
// next (one long jump would look like a dead link to the page).
async function runLive(page, ms) {
  for (let left = ms; left > 0; left -= 5000) {
    const link = page.sockets.at(-1);
    const heard = pongsOn(link);
    await page.clock.runFor(Math.min(5000, left));
    if (left >= 5000) await waitFor(() => pongsOn(link) > heard, 5000, 'a pong');
  }
}

describe('web remote on stage', () => {
  let browser;
  before(async () => {
    browser = await launchPhoneBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  describe('against the demo', () => {
    let app;
    let proxy;
    before(async () => {
      app = await startApp(NO_CLOUD);
      proxy = await startProxy('127.0.0.1', app.portNumber);
    });
    after(async () => {
      await proxy?.close();
      await app?.stop();
    });
    beforeEach(() => proxy.reset());
    // A phone whose connection goes through the proxy, on the page's fake clock.
    const viaProxy = (extra = {}) => openPhone(browser, `${app.origin}/remote#${app.code}`, {
      clock: true, proxy: { server: `http://127.0.0.1:${proxy.port}`, bypass: '<-loopback>' }, initScript: visibilityScript, ...extra,
    });
    const goto = async (index) => {
      const p = await lanPhone(app.portNumber, app.code);
      p.send({ type: 'slide_cmd', payload: { action: 'goto', index } });
      await atSlide(app, index);
      await p.close();
    };

    test('the demo says it is the demo', async () => {
      await goto(0);
      const page = await openPhone(browser, `${app.origin}/remote#${app.code}`);
      await waitText(page, '#title', 'Demo Slide 1');
      assert.equal(await shown(page, '#demo'), true);
      assert.equal(await page.locator('#demo').textContent(), '演示模式：电脑上没有打开演示文稿');
      await page.context().close();
    });

    test('unlocked after the link died while locked: a new connection at once, and the tap goes through', async () => {
      await goto(0);
      const page = await viaProxy();
      await waitText(page, '#connText', '已连接');
      await waitText(page, '#title', 'Demo Slide 1');
      await answered(page);
      await setVisibility(page, 'hidden');
      proxy.stall();
      // Locked for a minute: the page's timers do not run, the clock moves on.
      await page.clock.setSystemTime((await page.evaluate(() => Date.now())) + 60000);
      const n = page.sockets.length;
      await setVisibility(page, 'visible');
      // No timer has run: the visibility change alone replaced the link.
      await waitFor(() => page.sockets.length === n + 1, 5000, 'a new connection on unlock');
      await waitText(page, '#connText', '已连接');
      await page.tap('#next');
      await atSlide(app, 1);
      await waitText(page, '#title', 'Demo Slide 2');
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });

    test('a tap while the link is down is held and sent once it is back, or said to be lost after a few seconds', async () => {
      await goto(0);
      const page = await viaProxy();
      await waitText(page, '#title', 'Demo Slide 1');
      const cases = [
        { name: 'back within the bound', wait: 1000, sent: true },
        { name: 'back too late', wait: 3000, sent: false },
      ];
      let slide = 0;
      for (const c of cases) {
        await answered(page);
        // The link dies silently, and the network swallows new attempts.
        proxy.stall();
        proxy.hold = true;
        await page.clock.setSystemTime((await page.evaluate(() => Date.now())) + 7000);
        const commands = sentOf(page, 'slide_cmd').length;
        await page.tap('#next');
        await waitText(page, '#note', '已记下 1 次翻页，连接恢复后立即发送…');
        await page.clock.runFor(c.wait);
        if (!c.sent) await waitText(page, '#note', '1 次翻页没有发送：连接中断太久。请看电脑屏幕确认当前页。');
        proxy.release();
        await waitText(page, '#connText', '已连接');
        if (c.sent) {
          slide++;
          await atSlide(app, slide);
          await waitText(page, '#title', `Demo Slide ${slide + 1}`);
          assert.equal(await shown(page, '#note'), false, c.name);
        } else {
          // Anything sent on joining would have reached the program by its pong.
          await waitFor(() => page.sockets.at(-1).received.some((m) => m.type === 'slide_update'), 5000, 'the full state');
          assert.equal((await status(app)).currentSlide, slide, c.name);
          assert.equal(await shown(page, '#note'), true, c.name);
        }
        assert.equal(sentOf(page, 'slide_cmd').length, commands + (c.sent ? 1 : 0), c.name);
      }
      await page.context().close();
    });

    test('a tap into a link that died without a word is checked by a ping: sent again on a new link, kept once, or said lost', async () => {
      await goto(0);
      const page = await viaProxy();
      await waitText(page, '#title', 'Demo Slide 1');
      const cases = [
        // fault: what the network does to the open link; hold: new attempts hang too
        { name: 'the link is alive', fault: null, replaced: false, moves: 1, sent: 1 },
        { name: 'dead both ways, a new link opens', fault: 'stall', replaced: true, moves: 1, sent: 2 },
        { name: 'only the answers are lost: the tap arrived', fault: 'deafen', replaced: true, moves: 1, sent: 1 },
        { name: 'dead, and new attempts hang', fault: 'stall', hold: true, replaced: true, moves: 0, sent: 1 },
      ];
      let slide = 0;
      const pongs = (s) => s.received.filter((m) => m.type === 'pong').length;
      for (const c of cases) {
        // Two seconds after the last pong: the link still looks fresh.
        const link = page.sockets.at(-1);
        const heard = pongs(link);
        await page.clock.runFor(5000);
        await waitFor(() => pongs(link) > heard, 5000, 'a pong');
        await page.clock.runFor(2000);
        const sockets = page.sockets.length;
        const attempts = proxy.connects;
        const commands = sentOf(page, 'slide_cmd').length;
        if (c.fault) proxy[c.fault]();
        proxy.hold = !!c.hold;
        const before = pongs(link);
        await page.tap('#next');
        // The click behind a tap can come after tap() returns: the clock
        // moves only once the page has taken it.
        await waitFor(() => sentOf(page, 'slide_cmd').length === commands + 1, 5000, `${c.name}: the tap sent`);
        if (!c.fault) await waitFor(() => pongs(link) > before, 5000, 'the tap\'s pong');
        await page.clock.runFor(1500);
        if (c.replaced) {
          await waitFor(() => proxy.connects > attempts, 5000, `${c.name}: a new link`);
        }
        if (c.hold) {
          await page.clock.runFor(1500);
          await waitText(page, '#note', '1 次翻页可能没有送到电脑：连接中断了。请看电脑屏幕确认当前页。');
          proxy.release();
        }
        await waitText(page, '#connText', '已连接');
        slide += c.moves;
        await atSlide(app, slide);
        await waitText(page, '#slideNo', `${slide + 1} / 10`);
        // Settled: nothing held or waiting for its pong, and the last command carried out.
        const now = page.sockets.at(-1);
        await waitFor(() => page.evaluate(() => unsure.length === 0 && queue.length === 0), 5000, `${c.name}: settled`);
        const asked = pongs(now);
        await page.clock.runFor(5000);
        await waitFor(() => pongs(now) > asked, 5000, 'a pong after it all');
        assert.equal((await status(app)).currentSlide, slide, `${c.name}: the desktop moved ${c.moves}`);
        assert.equal(page.sockets.length, sockets + (c.replaced ? 1 : 0), c.name);
        assert.equal(sentOf(page, 'slide_cmd').length, commands + c.sent, c.name);
        assert.equal(await shown(page, '#note'), !!c.hold, c.name);
        proxy.dropStalled();
      }
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });

    test('attempts that hang are given up, and after three the page says what to try', async () => {
      proxy.hold = true;
      const page = await viaProxy();
      try {
        await waitText(page, '#connText', '正在连接…');
        const steps = [
          // [fake ms to run, the line after it]
          [4000, '电脑端珀岚已退出或无法连接，1 秒后重试…'],
          [1000, '正在连接…（第 2 次尝试）'],
          [4000, '电脑端珀岚已退出或无法连接，2 秒后重试…'],
          [2000, '正在连接…（第 3 次尝试）'],
          [4000, '电脑端珀岚已退出或无法连接，4 秒后重试…'],
        ];
        for (const [ms, line] of steps) {
          await page.clock.runFor(ms);
          await waitText(page, '#connText', line);
        }
        const help = await page.locator('#msg').textContent();
        const host = new URL(app.origin).host;
        for (const part of [host, '同一个 Wi-Fi', '热点', '二维码']) assert.ok(help.includes(part), `${part} in ${help}`);
        proxy.release();
        await page.clock.runFor(4000);
        await waitText(page, '#connText', '已连接');
        assert.equal(await shown(page, '#msg'), false);
      } finally {
        proxy.release();
        await page.context().close();
      }
    });

    test('another phone taking the slot is shown at once, and control can be taken back', async () => {
      await goto(0);
      const page = await openPhone(browser, `${app.origin}/remote#${app.code}`);
      await waitText(page, '#connText', '已连接');
      // The mini program (no "client=web") joins: the page is told.
      const mini = await lanPhone(app.portNumber, app.code);
      const joined = await mini.next();
      assert.match(joined, /^\{"type":"joined","payload":\{"success":true,"roomCode":"\d{6}","state":\{/);
      await waitText(page, '#connText', '已被另一部手机接管', 3000);
      assert.equal(await shown(page, '#taken'), true);
      assert.equal(await page.locator('#next').isEnabled(), true);
      await page.tap('#next');
      assert.deepEqual(sentOf(page, 'slide_cmd'), [], 'nothing sent while another phone has control');
      // Taken back: the mini program hears nothing new, only its slot is gone.
      await page.tap('#takeBack');
      await waitText(page, '#connText', '已连接');
      assert.deepEqual(await mini.untilPong(), []);
      await page.tap('#next');
      await atSlide(app, 1);
      // A second web page takes it, and the first says so.
      const second = await openPhone(browser, `${app.origin}/remote#${app.code}`);
      await waitText(second, '#connText', '已连接');
      await waitText(page, '#connText', '已被另一部手机接管', 3000);
      assert.equal(await shown(second, '#taken'), false);
      await mini.close();
      await second.context().close();
      await page.context().close();
    });

    test('keys and clickers: next, previous, and a tapped button does not catch the clicker', async () => {
      await goto(0);
      const page = await openPhone(browser, `${app.origin}/remote#${app.code}`);
      await waitText(page, '#title', 'Demo Slide 1');
      const cases = [
        ['PageDown', 1], ['ArrowRight', 1], ['ArrowDown', 1], ['Space', 1], ['Enter', 1],
        ['PageUp', -1], ['ArrowLeft', -1], ['ArrowUp', -1],
      ];
      let slide = 0;
      for (const [key, step] of cases) {
        await page.keyboard.press(key);
        slide += step;
        await atSlide(app, slide);
        await waitText(page, '#slideNo', `${slide + 1} / 10`);
      }
      // A finger on "previous", then the clicker's Space: next, not previous again.
      await page.tap('#prev');
      await atSlide(app, slide - 1);
      await waitText(page, '#slideNo', `${slide} / 10`);
      await page.keyboard.press('Space');
      await atSlide(app, slide);
      await waitText(page, '#slideNo', `${slide + 1} / 10`);
      await page.context().close();
    });

    test('small and sideways: every control whole, at least 44 px, none overlapping; the language follows the browser', async () => {
      const sizes = [
        { width: 320, height: 568, locale: 'zh-CN', next: '下一页 ›' },
        { width: 360, height: 640, locale: 'en-US', next: 'Next ›' },
        { width: 844, height: 390, locale: 'zh-CN', next: '下一页 ›' },
        { width: 390, height: 844, locale: 'fr-FR', next: 'Next ›' },
        { width: 390, height: 844, locale: 'zh-TW', next: '下一页 ›' },
      ];
      for (const s of sizes) {
        const what = `${s.width}x${s.height} ${s.locale}`;
        const page = await openPhone(browser, `${app.origin}/remote#${app.code}`, { locale: s.locale });
        await page.setViewportSize({ width: s.width, height: s.height });
        await waitText(page, '#slideNo', /\d+ \/ 10/);
        // The demo has pictures: measured as the stage view, blank buttons included.
        await page.waitForFunction(() => document.getElementById('pad').classList.contains('pic') && !document.getElementById('blanks').hidden, null, { timeout: 10000 });
        assert.equal(await page.locator('#next').textContent(), s.next, what);
        for (const picker of [false, true]) {
          if (picker) await page.tap('#slideNo');
          const layout = await page.evaluate((inPicker) => {
            const scope = inPicker ? document.getElementById('picker') : document.body;
            const boxes = [...scope.querySelectorAll('button')].filter((b) => b.offsetParent !== null && !b.closest('[hidden]'))
              .map((b) => {
                const r = b.getBoundingClientRect();
                return { id: b.id || b.getAttribute('aria-label') || b.textContent, x: r.left, y: r.top, w: r.width, h: r.height, clipped: b.scrollWidth > b.clientWidth + 1 };
              });
            const notes = document.getElementById('notes').getBoundingClientRect();
            return { boxes, notes: notes.height, scroll: document.scrollingElement.scrollHeight, vw: innerWidth, vh: innerHeight };
          }, picker);
          const where = `${what}${picker ? ' picker' : ''}`;
          assert.ok(layout.scroll <= layout.vh, `${where}: the page scrolls (${layout.scroll} > ${layout.vh})`);
          // The picker's grid scrolls inside itself: its buttons out of view are not checked for place.
          for (const b of layout.boxes) {
            assert.ok(b.w >= 44 && b.h >= 44, `${where}: ${b.id} is ${b.w}x${b.h}`);
            assert.ok(!b.clipped, `${where}: ${b.id} label clipped`);
            if (!picker) assert.ok(b.x >= 0 && b.y >= 0 && b.x + b.w <= layout.vw + 0.5 && b.y + b.h <= layout.vh + 0.5, `${where}: ${b.id} outside the screen`);
          }
          if (!picker) {
            for (const [i, a] of layout.boxes.entries()) {
              for (const b of layout.boxes.slice(i + 1)) {
                const apart = a.x + a.w <= b.x + 0.5 || b.x + b.w <= a.x + 0.5 || a.y + a.h <= b.y + 0.5 || b.y + b.h <= a.y + 0.5;
                assert.ok(apart, `${where}: ${a.id} overlaps ${b.id}`);
              }
            }
            assert.ok(layout.notes >= 60, `${where}: notes only ${layout.notes} px`);
          }
        }
        await page.screenshot({ path: join(artifactsDir(), `remote-${s.width}x${s.height}-${s.locale}-picker.png`) });
        await page.tap('#pickClose');
        await page.screenshot({ path: join(artifactsDir(), `remote-${s.width}x${s.height}-${s.locale}.png`) });
        await page.context().close();
      }
    });

    test('a screen reader reads every control; the picker keeps the focus and Escape closes it', async () => {
      await goto(2);
      const page = await openPhone(browser, `${app.origin}/remote#${app.code}`);
      await waitText(page, '#title', 'Demo Slide 3');
      const cdp = await page.context().newCDPSession(page);
      const names = async () => {
        const { nodes } = await cdp.send('Accessibility.getFullAXTree');
        return nodes.filter((n) => !n.ignored && n.role?.value === 'button').map((n) => n.name?.value ?? '');
      };
      const buttons = await names();
      assert.ok(buttons.length >= 11, JSON.stringify(buttons));
      assert.deepEqual(buttons.filter((n) => !n.trim()), [], JSON.stringify(buttons));
      assert.ok(buttons.includes('第 3 页，共 10 页。跳转到其他页'), JSON.stringify(buttons));
      assert.equal(await page.locator('#conn').getAttribute('role'), 'status');
      assert.equal(await page.locator('#conn').getAttribute('aria-live'), 'polite');
      // Toggles say whether they are on.
      assert.equal(await page.locator('#laser').getAttribute('aria-pressed'), 'false');
      await page.locator('#laser').click();
      assert.equal(await page.locator('#laser').getAttribute('aria-pressed'), 'true');
      await page.locator('.c[data-c="blue"]').click();
      assert.deepEqual(await page.locator('.c').evaluateAll((cs) => cs.map((c) => c.getAttribute('aria-pressed'))), ['false', 'false', 'true']);
      await page.locator('#laser').click();

      // The picker from the keyboard: focus on the current slide, Tab stays inside, Escape goes back.
      await page.locator('#slideNo').focus();
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('#picker').getAttribute('role'), 'dialog');
      assert.equal(await page.locator('#picker').getAttribute('aria-modal'), 'true');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), '3');
      for (let i = 0; i < 14; i++) {
        await page.keyboard.press(i % 3 ? 'Tab' : 'Shift+Tab');
        assert.ok(await page.evaluate(() => document.getElementById('picker').contains(document.activeElement)), `Tab ${i} left the picker`);
      }
      await page.keyboard.press('Escape');
      assert.equal(await shown(page, '#picker'), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'slideNo');
      assert.equal((await status(app)).currentSlide, 2, 'keys inside the picker moved nothing');
      await page.context().close();
    });

    test('the screen is kept on: wake lock where there is one, else the program\'s looping video, again after unlocking', async () => {
      // Over the LAN address the page is no secure context: no Wake Lock API.
      const page = await openPhone(browser, `http://${app.lanIP}:${app.portNumber}/remote#${app.code}`, { initScript: visibilityScript });
      const videos = () => page.responses.filter((r) => r.url().endsWith('/remote/awake.mp4'));
      await waitText(page, '#connText', '已连接');
      assert.equal(await page.evaluate(() => 'wakeLock' in navigator), false);
      await page.tap('#notes');
      const playing = () => page.evaluate(() => !document.getElementById('awake').paused);
      await waitFor(playing, 5000, 'the video playing');
      // The response event can come after the video has started.
      await waitFor(() => videos().length > 0, 5000, 'the video from the program');
      assert.ok([200, 206].includes(videos()[0].status()), 'the video came from the program');
      assert.equal(videos()[0].headers()['content-type'], 'video/mp4');
      assert.equal(await page.evaluate(() => document.getElementById('awake').muted), true);
      // Locked: the browser stops the video; unlocked, it plays again.
      await setVisibility(page, 'hidden');
      await page.evaluate(() => document.getElementById('awake').pause());
      await setVisibility(page, 'visible');
      await waitFor(playing, 5000, 'the video playing again');
      assert.equal(await shown(page, '#hint'), false);
      assert.deepEqual(page.problems, [], 'no policy violation');
      await page.context().close();

      // A secure context (this computer's loopback): the lock, or the video where the browser refuses it.
      const local = await openPhone(browser, `${app.origin}/remote#${app.code}`);
      await waitText(local, '#connText', '已连接');
      await local.tap('#notes');
      await waitFor(() => local.evaluate(() => lock !== null || !document.getElementById('awake').paused), 5000, 'lock or video');
      assert.deepEqual(local.problems, []);
      await local.context().close();
    });

    test('a code typed with spaces or full-width digits is taken', async () => {
      const wide = (t) => [...t].map((d) => String.fromCharCode(d.charCodeAt(0) + 0xfee0)).join('');
      for (const typed of [`${app.code.slice(0, 3)} ${app.code.slice(3)}`, `${wide(app.code.slice(0, 3))} ${wide(app.code.slice(3))}`]) {
        const page = await openPhone(browser, `${app.origin}/remote`);
        await page.fill('#code', typed);
        await page.tap('#joinForm button');
        await waitText(page, '#connText', '已连接');
        assert.equal(new URL(page.url()).hash, `#${app.code}`, typed);
        await page.context().close();
      }
    });

    test('a page left open for an hour keeps one socket, a fixed set of timers and its nodes', async () => {
      const page = await openPhone(browser, `${app.origin}/remote#${app.code}`, { clock: true });
      // Live timers of the page, counted over the fake clock's own functions.
      await page.addInitScript(() => {
        const live = new Set();
        const [st, ct, si, ci] = [setTimeout, clearTimeout, setInterval, clearInterval];
        window.setTimeout = (fn, ms, ...a) => { const id = st((...x) => { live.delete(id); fn(...x); }, ms, ...a); live.add(id); return id; };
        window.clearTimeout = (id) => { live.delete(id); ct(id); };
        window.setInterval = (fn, ms, ...a) => { const id = si(fn, ms, ...a); live.add(id); return id; };
        window.clearInterval = (id) => { live.delete(id); ci(id); };
        window.liveTimers = () => live.size;
      });
      await page.reload();
      await waitText(page, '#connText', '已连接');
      await waitText(page, '#title', /Demo Slide/);
      await page.tap('#clockGo');
      const measure = () => page.evaluate(() => [liveTimers(), document.getElementsByTagName('*').length]);
      const [timers, nodes] = await measure();
      // The ping and the talk clock at least: the count sees the page's timers.
      assert.ok(timers >= 2, `${timers} live timers`);
      const sockets = page.sockets.length;
      // An hour in 5 s steps, each ping answered before the next.
      for (let i = 0; i < 720; i++) {
        const pongs = page.sockets.at(-1).received.filter((m) => m.type === 'pong').length;
        await page.clock.runFor(5000);
        await waitFor(() => page.sockets.at(-1).received.filter((m) => m.type === 'pong').length > pongs, 5000, `pong ${i}`);
      }
      assert.equal(await page.locator('#clock').textContent(), '1:00:00');
      assert.deepEqual(await measure(), [timers, nodes], 'live timers and nodes after an hour');
      assert.equal(page.sockets.length, sockets, 'no new socket');
      await waitText(page, '#connText', '已连接');
      await page.context().close();
    });

    test('the talk clock: a length chosen on the phone, countdown, warnings, overtime in red; it survives a reconnect and a reload', async () => {
      await goto(0);
      // Android has vibration; iOS Safari has none, and gets the flash instead.
      const android = () => {
        window.buzzes = [];
        Navigator.prototype.vibrate = function vibrate(p) { window.buzzes.push(p); return true; };
      };
      const ios = () => { delete Navigator.prototype.vibrate; };
      for (const [name, script] of [['android', android], ['ios', ios]]) {
        const page = await viaProxy({ initScript: [visibilityScript, script] });
        await waitText(page, '#connText', '已连接');
        await page.evaluate(() => localStorage.clear());
        await page.reload();
        await waitText(page, '#connText', '已连接');
        assert.equal(await page.locator('#clockLen').textContent(), '∞', name);
        await page.tap('#clockLen');
        await page.locator('#lens button', { hasText: '10′' }).tap();
        assert.equal(await shown(page, '#lenPick'), false, name);
        assert.equal(await page.locator('#clockLen').getAttribute('aria-label'), '演讲时长 10 分钟，点按更改');
        await waitText(page, '#clock', '10:00');
        await page.tap('#clockGo');
        // [fake ms to run, clock after it, the warning it gives or null]; a
        // warning comes at most a second before the step ends, so the flash is on.
        const steps = [
          [4 * 60000, '06:00', null],
          [60000 + 1000, '04:59', '还剩 5 分钟'],
          [3 * 60000, '01:59', null],
          [60000, '00:59', '还剩 1 分钟'],
          [59000, '00:00', '时间到'],
          [61000, '+01:01', null],
        ];
        const buzzes = () => page.evaluate(() => (window.buzzes || []).filter((p) => Array.isArray(p)).length);
        let spent = 0;  // run already, to look at the flash
        for (const [ms, clock, warning] of steps) {
          const before = name === 'android' ? await buzzes() : 0;
          await runLive(page, ms - spent);
          spent = 0;
          await waitText(page, '#clock', clock);
          if (name === 'android') {
            assert.equal(await buzzes(), before + (warning ? 1 : 0), `${name} ${clock}: vibrations`);
            if (warning) await waitText(page, '#note', warning);
          } else if (warning) {
            await waitText(page, '#flash', warning);
            assert.equal(await shown(page, '#flash'), true, `${name} ${clock}: the flash`);
            await page.clock.runFor(2000);
            spent = 2000;
            assert.equal(await shown(page, '#flash'), false, `${name} ${clock}: the flash ends`);
          } else {
            assert.equal(await shown(page, '#flash'), false, `${name} ${clock}: no flash`);
          }
        }
        assert.match(await page.locator('#clock').getAttribute('class'), /over/, name);
        // The link drops and comes back, then the page is reloaded: the clock goes on.
        const links = page.sockets.length;
        proxy.cut();
        await page.clock.runFor(1000);
        await waitFor(() => page.sockets.length > links, 5000, 'a new link');
        await waitText(page, '#connText', '已连接');
        await page.reload();
        await waitText(page, '#connText', '已连接');
        const now = await page.locator('#clock').textContent();
        assert.match(now, /^\+01:0[2-4]$/, `${name}: the clock after a reload shows ${now}`);
        assert.match(await page.locator('#clock').getAttribute('class'), /over/, name);
        assert.equal(await page.locator('#clockLen').textContent(), '10′', name);
        assert.equal(await page.locator('#clockGo').textContent(), '暂停', name);
        await page.context().close();
      }
    });

    test('time on the slide restarts when the desktop changes slide, and survives a reload', async () => {
      await goto(0);
      const page = await viaProxy();
      await waitText(page, '#title', 'Demo Slide 1');
      await runLive(page, 65000);
      await waitText(page, '#slideTime', /^本页 01:0[5-9]$/);
      await page.reload();
      await waitText(page, '#title', 'Demo Slide 1');
      await runLive(page, 1000);
      await waitText(page, '#slideTime', /^本页 01:\d\d$/);
      await page.tap('#next');
      await waitText(page, '#title', 'Demo Slide 2');
      await runLive(page, 3000);
      await waitText(page, '#slideTime', /^本页 00:0[3-4]$/);
      await page.context().close();
    });

    test('the video is served in byte ranges, to this program\'s own names only', async () => {
      const whole = await request(app.portNumber, '/remote/awake.mp4');
      assert.equal(whole.status, 200);
      assert.equal(whole.header('Content-Type'), 'video/mp4');
      assert.equal(whole.header('Accept-Ranges'), 'bytes');
      const size = whole.body.length;
      assert.ok(size > 100 && size < 10000, `${size} bytes`);
      const cases = [
        ['bytes=0-1', 206, `bytes 0-1/${size}`, whole.body.subarray(0, 2)],
        ['bytes=10-', 206, `bytes 10-${size - 1}/${size}`, whole.body.subarray(10)],
        ['bytes=-4', 206, `bytes ${size - 4}-${size - 1}/${size}`, whole.body.subarray(size - 4)],
        [`bytes=0-${size + 50}`, 206, `bytes 0-${size - 1}/${size}`, whole.body],
        [`bytes=${size}-`, 416, `bytes */${size}`, Buffer.alloc(0)],
        ['bytes=0-1,4-5', 200, undefined, whole.body],
        ['items=0-1', 200, undefined, whole.body],
      ];
      for (const [range, code, contentRange, body] of cases) {
        const r = await request(app.portNumber, '/remote/awake.mp4', { headers: { Range: range } });
        assert.equal(r.status, code, range);
        assert.equal(r.header('Content-Range'), contentRange, range);
        assert.deepEqual(r.body, body, range);
      }
      const foreign = await request(app.portNumber, '/remote/awake.mp4', { host: `evil.example:${app.portNumber}` });
      assert.equal(foreign.status, 403);
    });
  });

  test('a slide with neither title nor notes shows its number and "no notes"; a real deck is not called the demo', async () => {
    const doc = deck(3, 2);
    doc.slides[1] = { title: '', notes: '' };
    doc.slides[2] = { title: '第三季度回顾', notes: '先讲收入，再讲用户增长。\n提到新功能上线的时间：九月第二周。\n留两分钟回答提问。' };
    // PowerPoint's export refused: no pictures, the text stands in for them.
    const state = scriptedPowerPoint(doc);
    state.faults.push({ match: 'save as PNG', mode: 'fail', stderr: 'Microsoft PowerPoint got an error: not allowed\n' });
    const desk = presentationDesk(state);
    desk.startApp('PowerPoint');
    const app = await startApp(NO_CLOUD, { env: desk.env, pathPrefix: [desk.bin] });
    try {
      await app.waitLog(/(已连接|自动检测到演示文稿): Microsoft PowerPoint \(共 3 页\)/, 60000);
      const page = await openPhone(browser, `${app.origin}/remote#${app.code}`);
      await waitText(page, '#slideNo', '2 / 3');
      await waitText(page, '#title', '第 2 页');
      await waitText(page, '#notes', '（本页没有备注）');
      assert.equal(await shown(page, '#demo'), false);
      await page.tap('#next');
      await waitText(page, '#title', '第三季度回顾');
      await waitText(page, '#notes', doc.slides[2].notes);
      // The page without pictures (a presenter that cannot make them).
      await page.screenshot({ path: join(artifactsDir(), 'remote-text-view.png') });
      await page.tap('#prev');
      await waitText(page, '#slideNo', '2 / 3');
      await waitText(page, '#notes', '（本页没有备注）');
      await page.context().close();
    } finally {
      await app.stop();
      desk.stop();
    }
  });
});
