// The web remote's connection on the real program: it rejoins by itself after
// a drop with back-off (1 s, 2 s, 4 s ... at most 10 s), says when the desktop
// program is gone, stops at a refused code (so its retries never feed the
// desktop's guessing limit), and takes a code typed into its field.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';
import { startApp } from './api_fixture.mjs';
import { waitFor } from '../support/polanvik.mjs';
import { artifactsDir, launchPhoneBrowser, openPhone, startProxy, waitText } from '../support/remote_phone.mjs';

const NO_CLOUD = { host: '127.0.0.1:9', ca: '/dev/null' };

// A phone of the test's own; resolves with its "joined" once the session is up.
function otherPhone(port, code) {
  return new Promise((res, rej) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?code=${code}`);
    ws.once('message', (m) => res({ ws, joined: JSON.parse(m.toString()) }));
    ws.once('error', rej);
  });
}

// The page's socket count stays at `n` for a moment of real time.
async function noNewSocket(page, n, what) {
  await sleep(300);
  assert.equal(page.sockets.length, n, what);
}

async function nextSocket(page, n, what) {
  await waitFor(() => page.sockets.length === n + 1, 10000, what);
}

describe('web remote connection', () => {
  let browser;
  before(async () => {
    browser = await launchPhoneBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('a dropped connection rejoins with back-off and shows the state from the new "joined"', async () => {
    const app = await startApp(NO_CLOUD);
    const proxy = await startProxy('127.0.0.1', app.portNumber);
    try {
      const page = await openPhone(browser, `${app.origin}/remote#${app.code}`, {
        clock: true, proxy: { server: `http://127.0.0.1:${proxy.port}`, bypass: '<-loopback>' },
      });
      await waitText(page, '#connText', '已连接');
      await waitText(page, '#slideNo', '1 / 10');
      assert.ok(proxy.connects >= 1, 'the page goes through the proxy');

      proxy.down = true;
      proxy.cut();
      await waitText(page, '#connText', '连接已断开，1 秒后重连…');
      // Meanwhile the slide moves on the desktop.
      const other = await otherPhone(app.portNumber, app.code);
      other.ws.send(JSON.stringify({ type: 'slide_cmd', payload: { action: 'goto', index: 4 } }));
      await app.waitLog(/跳转到 4/);
      other.ws.close();

      // Each failed attempt doubles the wait, up to 10 s.
      let n = page.sockets.length;
      for (const [wait, next] of [[1000, 2], [2000, 4], [4000, 8], [8000, 10], [10000, 10]]) {
        await page.clock.runFor(wait - 1);
        await noNewSocket(page, n, `no attempt before ${wait} ms`);
        await page.clock.runFor(1);
        await nextSocket(page, n, `an attempt after ${wait} ms`);
        n++;
        await waitText(page, '#connText', `电脑端珀岚已退出或无法连接，${next} 秒后重试…`);
      }
      proxy.down = false;
      await page.clock.runFor(10000);
      await waitText(page, '#connText', '已连接');
      await waitText(page, '#slideNo', '5 / 10');
      await waitText(page, '#title', 'Demo Slide 5');

      // Dropped again and again: the right code is never counted as a guess,
      // so the address is not shut out however often the page rejoins.
      for (let i = 0; i < 12; i++) {
        proxy.cut();
        await waitText(page, '#connText', '连接已断开，1 秒后重连…');
        await page.clock.runFor(1000);
        await waitText(page, '#connText', '已连接');
      }
      const again = await otherPhone(app.portNumber, app.code);
      assert.equal(again.joined.payload.success, true);
      again.ws.close();
      // A slide picture still loading when its link is cut is refused: its
      // token died with the link (the new link's token loads it again).
      assert.deepEqual(page.problems.filter((p) => !/Establishing a tunnel via proxy server failed|status of 403/.test(p)), []);
      await page.context().close();
    } finally {
      await proxy.close();
      await app.stop();
    }
  });

  test('the program quits, then comes back on the same port with a new code: the page says so, is refused and stops', async () => {
    const first = await startApp(NO_CLOUD);
    let second;
    try {
      const page = await openPhone(browser, `${first.origin}/remote#${first.code}`, { clock: true });
      await waitText(page, '#connText', '已连接');
      await first.stop();
      await waitText(page, '#connText', '连接已断开，1 秒后重连…');
      await page.clock.runFor(1000);
      await waitText(page, '#connText', '电脑端珀岚已退出或无法连接，2 秒后重试…');
      await page.screenshot({ path: join(artifactsDir(), 'remote-disconnected.png') });

      second = await startApp(NO_CLOUD, { args: ['-port', String(first.portNumber)] });
      assert.equal(second.portNumber, first.portNumber);
      assert.notEqual(second.code, first.code);
      await page.clock.runFor(2000);
      await waitText(page, '#connText', '投屏码被拒绝');
      assert.match(await page.locator('#msg').textContent(), /Room code is invalid or expired/);
      assert.equal(await page.locator('#join').isVisible(), true);
      const n = page.sockets.length;
      await page.clock.runFor(120000);
      await noNewSocket(page, n, 'no retry after a refused code');

      // The new code typed in: joined, with the new program's state.
      await page.fill('#code', second.code);
      await page.tap('#joinForm button');
      await waitText(page, '#connText', '已连接');
      await waitText(page, '#slideNo', '1 / 10');
      assert.equal(new URL(page.url()).hash, `#${second.code}`);
      await page.context().close();
    } finally {
      await first.stop();
      await second?.stop();
    }
  });

  test('a wrong code is refused at once and never retried; without a code the page asks for one', async () => {
    const app = await startApp(NO_CLOUD);
    try {
      const wrong = app.code === '000000' ? '000001' : '000000';
      const page = await openPhone(browser, `${app.origin}/remote#${wrong}`, { clock: true, locale: 'en-GB' });
      await waitText(page, '#connText', 'Code refused');
      assert.match(await page.locator('#msg').textContent(), /^Room code is invalid or expired\. .*wait a few minutes/);
      await page.clock.runFor(60000);
      await noNewSocket(page, 1, 'no retry after a refused code');
      await page.context().close();

      const bare = await openPhone(browser, `${app.origin}/remote`, { clock: true });
      assert.equal(await bare.locator('#join').isVisible(), true);
      assert.equal(await bare.locator('#remote').isVisible(), false);
      assert.equal(bare.sockets.length, 0);
      await bare.fill('#code', '12345');
      await bare.tap('#joinForm button');
      await waitText(bare, '#msg', '请输入六位数字投屏码');
      assert.equal(bare.sockets.length, 0);
      await bare.fill('#code', app.code);
      await bare.tap('#joinForm button');
      await waitText(bare, '#connText', '已连接');
      await waitText(bare, '#slideNo', '1 / 10');
      await bare.context().close();
    } finally {
      await app.stop();
    }
  });
});
