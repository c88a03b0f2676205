// Who may open the web remote on the real program: any computer on the LAN
// (a peer in a network namespace of its own), under this computer's own names
// only; the rest of the local API stays this computer's. The page's headers.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chosenHeaders, request, startApp } from './api_fixture.mjs';
import { waitFor } from '../support/polanvik.mjs';
import { launchPhoneBrowser, makeLanPeer, openPhone, waitText } from '../support/remote_phone.mjs';

const NO_CLOUD = { host: '127.0.0.1:9', ca: '/dev/null' };
const LOCAL_ONLY = ['/', '/api/status', '/api/server-info', '/api/qr-code.png', '/api/qr-url', '/api/remote-url', '/api/remote-qr.png'];

describe('web remote access', () => {
  let app;
  before(async () => {
    app = await startApp(NO_CLOUD);
  });
  after(async () => {
    await app?.stop();
  });

  test('"/remote" is served with no-store, a strict policy, nosniff and no referrer', async () => {
    const port = app.portNumber;
    for (const host of [`127.0.0.1:${port}`, `localhost:${port}`, `${app.lanIP}:${port}`]) {
      const r = await request(port, '/remote', { host });
      assert.equal(r.status, 200, host);
      const headers = chosenHeaders(r);
      assert.deepEqual(headers.map(([k]) => k),
        ['Content-Type', 'Cache-Control', 'Content-Security-Policy', 'X-Content-Type-Options', 'Referrer-Policy'], host);
      assert.equal(r.header('Content-Type'), 'text/html; charset=utf-8');
      assert.equal(r.header('Cache-Control'), 'no-store');
      assert.equal(r.header('X-Content-Type-Options'), 'nosniff');
      assert.equal(r.header('Referrer-Policy'), 'no-referrer');
      const csp = r.header('Content-Security-Policy');
      assert.match(csp, /^default-src 'none'; script-src 'sha256-[A-Za-z0-9+/]{43}='; style-src 'sha256-[A-Za-z0-9+/]{43}='; img-src data: blob: http:\/\/[^ ;]+\/api\/stage\/; /);
      assert.ok(csp.includes(`; connect-src ws://${host} http://${host}/api/stage/;`), csp);
      assert.ok(csp.includes(`; media-src http://${host}/remote/awake.mp4;`), csp);
      assert.ok(r.text.includes('<title>珀岚遥控器</title>'));
      assert.ok(!r.text.includes(app.code), 'the page holds no room code');
      console.log(`# remote page: ${r.body.length} bytes`);
    }
    // A rebinding page's foreign name, or another port, learns nothing.
    for (const host of [`evil.example:${port}`, `127.0.0.1:${port + 1}`, '', null]) {
      const r = await request(port, '/remote', { host });
      assert.equal(r.status, 403, `Host ${host}`);
      assert.ok(!r.text.includes('<html'), `Host ${host}`);
    }
  });

  test('another computer on the LAN opens the remote and drives the talk; the rest of the API refuses it', async (t) => {
    const peer = makeLanPeer(app.lanIP);
    if (peer.skip) {
      t.skip(peer.skip);
      return;
    }
    let browser;
    try {
      const base = `http://${app.lanIP}:${app.portNumber}`;
      const curl = (path, host) => {
        const args = ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '10'];
        if (host) args.push('-H', `Host: ${host}`);
        return peer.run('curl', [...args, base + path]);
      };
      assert.equal(curl('/remote'), '200');
      assert.equal(curl('/remote', `evil.example:${app.portNumber}`), '403');
      for (const path of LOCAL_ONLY) assert.equal(curl(path), '403', path);

      browser = await launchPhoneBrowser({ executablePath: peer.chromium });
      const page = await openPhone(browser, `${base}/remote#${app.code}`);
      await waitText(page, '#connText', '已连接');
      await waitText(page, '#slideNo', '1 / 10');
      await page.tap('#next');
      await waitText(page, '#slideNo', '2 / 10');
      await waitText(page, '#title', 'Demo Slide 2');
      // Plain http on the LAN is no secure context: no Wake Lock; the program's video keeps the screen on.
      assert.equal(await page.evaluate(() => 'wakeLock' in navigator), false);
      await waitFor(() => page.evaluate(() => !document.getElementById('awake').paused), 5000, 'the awake video playing');
      assert.equal(await page.locator('#hint').isVisible(), false);
      const status = await waitFor(async () => {
        const s = JSON.parse((await request(app.portNumber, '/api/status')).text);
        return s.currentSlide === 1 ? s : null;
      }, 10000, 'the program on slide 2');
      assert.equal(status.connected, true);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    } finally {
      await browser?.close();
      peer.remove();
    }
  });
});
