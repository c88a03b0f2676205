// The local HTTP API of the real program, with plain HTTP requests: each
// route's exact reply, methods and queries, the update routes against the
// HTTPS cloud stand-in, quitting, detection with presentation stand-ins.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { waitFor, scratchDir } from '../support/polanvik.mjs';
import {
  chosenHeaders, decodeQR, deck, detectionSettled, exited, jpegFrame, manifestRoute, pngHeader, presentationDesk, request,
  scriptedOnly, scriptedPowerPoint, startApp, startCloud,
} from './api_fixture.mjs';

const JSON_TYPE = [['Content-Type', 'application/json']];
// On Linux the probe also lists the applications it looks for there.
const LINUX_DEBUG = process.platform === 'linux'
  ? ',"LibreOffice":"(YES|no)","Okular":"(YES|no)","Evince":"(YES|no)","WPS Office":"(YES|no)"'
  : '';
// Last, the display session and the backends chosen from it.
const SESSION_DEBUG = ',"session":\\{"type":"(x11|wayland)","desktop":"[^"]*","laser":"(x11|layer-shell)","keys":"(xtest|virtual-keyboard)","why":"[^"]*"\\}';

// The page and pictures as the build embeds them, for the given cloud host.
function builtAssets(cloudHost, code) {
  const tool = process.env.POLANVIK_BUILD_DIR && join(process.env.POLANVIK_BUILD_DIR, 'tests/unit/page_server_assets');
  if (!tool || !existsSync(tool)) return null;
  const dir = scratchDir('polanvik-api-assets-');
  execFileSync(tool, [dir, code], { env: { ...process.env, POLANVIK_CLOUD_HOST: cloudHost } });
  const read = (name) => readFileSync(join(dir, name));
  return { page: read('index.html'), logo: read('logo.png'), mini: read('mini-logo.jpg'), qr: read('qr-code.png') };
}

describe('local API', () => {
  let cloud;
  before(async () => {
    cloud = await startCloud();
  });
  after(async () => {
    await cloud?.close();
  });

  describe('a program in demo mode', () => {
    let app;
    before(async () => {
      cloud.setRoutes({});
      app = await startApp(cloud);
    });
    after(async () => {
      await app?.stop();
    });

    test('each route answers its exact reply', async () => {
      const { code, portNumber: port, lanIP } = app;
      const cases = [
        { path: '/api/qr-url', headers: JSON_TYPE, body: `{"url":"ws://${lanIP}:${port}/ws?code=${code}"}` },
        {
          path: '/api/server-info', headers: JSON_TYPE,
          body: `{"code":"${code}","wsUrl":"wss://${cloud.host}/api/ws","hasPPT":false,"pptApp":"未检测到","totalSlides":0,"version":"1.1.2"}`,
        },
        {
          path: '/api/status', headers: JSON_TYPE,
          body: '{"connected":false,"hasPPT":false,"totalSlides":10,"currentSlide":0,"pptApp":"","cloudConnected":false}',
        },
        { path: '/api/check-update', headers: JSON_TYPE, body: '{"update_available":false}' },
        { path: '/api/update-download', headers: JSON_TYPE, body: '{"error":"no update available"}' },
        // No osascript on PATH: nothing can be found.
        { path: '/api/detect', headers: JSON_TYPE, body: '{"found":false}' },
        { path: '/api/debug', headers: JSON_TYPE, body: new RegExp(`^\\{"PowerPoint":"(YES|no)","Keynote":"(YES|no)","WPS/金山":"(YES|no)"${LINUX_DEBUG}${SESSION_DEBUG}\\}$`) },
      ];
      for (const c of cases) {
        const r = await request(port, c.path);
        assert.equal(r.statusLine, 'HTTP/1.1 200 OK', c.path);
        assert.deepEqual(chosenHeaders(r), c.headers, c.path);
        if (c.body instanceof RegExp) assert.match(r.text, c.body, c.path);
        else assert.equal(r.text, c.body, c.path);
      }
    });

    test('the page and pictures: exact bytes and headers', async () => {
      const port = app.portNumber;
      const cases = [
        { path: '/', headers: [['Content-Type', 'text/html; charset=utf-8'], ['Cache-Control', 'no-cache, no-store, must-revalidate']], asset: 'page' },
        { path: '/api/qr-code.png', headers: [['Content-Type', 'image/png']], asset: 'qr' },
        { path: '/assets/logo.png', headers: [['Content-Type', 'image/png'], ['Cache-Control', 'public, max-age=86400']], asset: 'logo' },
        { path: '/assets/mini-logo.jpg', headers: [['Content-Type', 'image/jpeg'], ['Cache-Control', 'public, max-age=86400']], asset: 'mini' },
      ];
      const built = builtAssets(cloud.host, app.code);
      const got = {};
      for (const c of cases) {
        const r = await request(port, c.path);
        assert.equal(r.status, 200, c.path);
        assert.deepEqual(chosenHeaders(r), c.headers, c.path);
        got[c.asset] = r.body;
        if (built) assert.ok(r.body.equals(built[c.asset]), `${c.path}: not the bytes the build embeds`);
      }
      const page = got.page.toString('utf8');
      assert.match(page, /^<!DOCTYPE html>/i);
      assert.ok(page.includes(`const API_BASE = "https://${cloud.host}/api";`), 'API base from the cloud host setting');
      assert.ok(page.includes(`href="https://${cloud.host}/"`), 'website link from the cloud host setting');
      assert.equal(decodeQR(got.qr), app.code);
      assert.deepEqual(pngHeader(got.qr)?.width, 256);
      assert.deepEqual(pngHeader(got.logo), { width: 512, height: 512, depth: 8, colour: 2, interlace: 0 });
      assert.deepEqual(jpegFrame(got.mini), { marker: 0xc0, width: 258, height: 258, components: 3 });
    });

    test('the method is not examined and the query is ignored', async () => {
      const port = app.portNumber;
      for (const path of ['/api/status', '/api/server-info', '/api/qr-url', '/api/check-update']) {
        const plain = await request(port, path);
        for (const variant of [
          { method: 'POST', body: '{"x":1}', headers: { 'Content-Type': 'application/json' } },
          { method: 'PUT' },
          { method: 'DELETE' },
          { method: 'GET', query: '?x=1' },
          { method: 'POST', query: '?force=TRUE&code=000000' },
        ]) {
          const r = await request(port, path + (variant.query ?? ''), variant);
          const what = `${variant.method} ${path}${variant.query ?? ''}`;
          assert.equal(r.statusLine, plain.statusLine, what);
          assert.deepEqual(chosenHeaders(r), chosenHeaders(plain), what);
          assert.equal(r.text, plain.text, what);
        }
      }
    });

    test('HEAD gets the headers of GET and no body', async () => {
      const port = app.portNumber;
      const get = await request(port, '/api/status');
      // HEAD, then GET on the same connection: the second reply must start right after the first's headers.
      const raw = await new Promise((res, rej) => {
        const chunks = [];
        const sock = net.connect(port, '127.0.0.1', () => sock.write(
          `HEAD /api/status HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n` +
          `GET /api/qr-url HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`));
        sock.on('data', (d) => chunks.push(d));
        sock.on('end', () => res(Buffer.concat(chunks).toString('utf8')));
        sock.on('error', rej);
      });
      const [head, afterHead] = [raw.slice(0, raw.indexOf('\r\n\r\n') + 4), raw.slice(raw.indexOf('\r\n\r\n') + 4)];
      assert.match(head, /^HTTP\/1\.1 200 OK\r\n/);
      assert.ok(head.includes(`Content-Length: ${get.body.length}\r\n`), head);
      assert.match(afterHead, /^HTTP\/1\.1 200 OK\r\n/);
      assert.ok(afterHead.endsWith(`"url":"ws://${app.lanIP}:${port}/ws?code=${app.code}"}`));
    });

    test('paths without a route get the 404 reply', async () => {
      for (const path of ['/index.html', '/api', '/api/status/', '/API/STATUS', '/assets/', '/api/qr-code.png.bak', '/favicon.ico']) {
        const r = await request(app.portNumber, path);
        assert.equal(r.statusLine, 'HTTP/1.1 404 Not Found', path);
        assert.deepEqual(chosenHeaders(r), [['Content-Type', 'text/plain; charset=utf-8'], ['X-Content-Type-Options', 'nosniff']], path);
        assert.equal(r.text, '404 page not found\n', path);
      }
    });

    test('no reply carries cross-origin headers', async () => {
      for (const path of ['/', '/api/status', '/api/server-info', '/api/qr-code.png', '/api/check-update']) {
        const r = await request(app.portNumber, path, { headers: { Origin: app.origin } });
        assert.deepEqual(r.headers.filter(([k]) => /^access-control-/i.test(k)), [], path);
      }
    });
  });

  test('update check and download requests follow the stored result', async () => {
    const installer = `https://${cloud.host}/app.dmg`;
    cloud.setRoutes({});
    const app = await startApp(cloud);
    try {
      const port = app.portNumber;
      const api = async (path) => (await request(port, path)).text;
      const manifestFetches = () => cloud.requests().filter((r) => r === 'GET /downloads/version.json').length;
      const encoded = (version, available, { notes = '', date = '' } = {}) =>
        `{"update_available":${available},"latest_version":"${version}","current_version":"1.1.2",` +
        `"release_date":"${date}","release_notes":"${notes}","download_url":"${installer}"}\n`;

      // The start-up check, 3 s after start, finds no manifest: nothing stored.
      await app.waitLog(/\[update\] 检查失败: manifest status: 404\n/, 30000);
      assert.equal(await api('/api/check-update'), '{"update_available":false}');
      assert.equal(await api('/api/check-update?force=true'), '{"update_available":false,"error":"check failed"}');
      assert.equal(await api('/api/update-download'), '{"error":"no update available"}');

      // force=TRUE is not a forced check: the cloud is not asked.
      cloud.setRoutes(manifestRoute('1.2.0', { notes: '第一行\n<b>粗</b> & 细', date: '2026-12-01', url: installer }));
      const before = manifestFetches();
      assert.equal(await api('/api/check-update?force=TRUE'), '{"update_available":false}');
      assert.equal(await api('/api/check-update?force=1'), '{"update_available":false}');
      assert.equal(manifestFetches(), before);

      // A forced check stores what it found; later plain requests answer it.
      const v120 = encoded('1.2.0', true, { notes: '第一行\\n\\u003cb\\u003e粗\\u003c/b\\u003e \\u0026 细', date: '2026-12-01' });
      assert.equal(await api('/api/check-update?force=true'), v120);
      assert.equal(manifestFetches(), before + 1);
      assert.equal(await api('/api/check-update'), v120);

      // A failing forced check answers the stored result.
      cloud.setRoutes({});
      assert.equal(await api('/api/check-update?force=true'), v120);
      assert.equal(await api('/api/check-update'), v120);

      // A forced check that finds no update replaces the stored one.
      cloud.setRoutes(manifestRoute('1.1.2', { url: installer }));
      const same = encoded('1.1.2', false);
      assert.equal(await api('/api/check-update?force=true'), same);
      assert.equal(await api('/api/check-update'), same);
      assert.equal(await api('/api/update-download'), '{"error":"no update available"}');
      assert.equal(cloud.requests().filter((r) => r === 'GET /app.dmg').length, 0);
      assert.doesNotMatch(app.stderr, /\[update\] (新版本可用|下载失败)/);
    } finally {
      await app.stop();
    }
  });

  test('an update found at start-up is stored, downloaded, opened, then the program exits', async () => {
    const installer = `https://${cloud.host}/app.dmg`;
    const bytes = 'polanvik test installer image\n'.repeat(1000);
    cloud.setRoutes({ ...manifestRoute('1.2.0', { url: installer }), '/app.dmg': { body: bytes } });
    const app = await startApp(cloud);
    await app.waitLog(/\[update\] 新版本可用: 1\.2\.0 \(当前: 1\.1\.2\)\n/, 30000);
    const stored = await request(app.portNumber, '/api/check-update');
    assert.equal(stored.text,
      `{"update_available":true,"latest_version":"1.2.0","current_version":"1.1.2","release_date":"","release_notes":"","download_url":"${installer}"}\n`);

    const r = await request(app.portNumber, '/api/update-download', { method: 'POST', headers: { Origin: app.origin, 'Sec-Fetch-Site': 'same-origin' } });
    assert.deepEqual([r.status, chosenHeaders(r), r.text], [200, JSON_TYPE, '{"status":"downloading"}']);
    const { code, signal } = await exited(app, 30000, 'exit after the installer opened');
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    assert.match(app.stderr, /: \[update\] 安装器已启动，退出客户端\n/);
    assert.doesNotMatch(app.stderr, /正在关闭服务器/);
    const opened = app.opener.opened();
    assert.equal(opened.length, 2, `opened: ${opened}`); // the page at start, then the installer
    assert.match(opened[1], new RegExp(`^${app.tmp}/polanvik-update-\\d+\\.dmg$`));
    assert.equal(readFileSync(opened[1], 'utf8'), bytes);
  });

  test('a failed download is logged and the program serves on', async () => {
    const installer = `https://${cloud.host}/app.dmg`;
    cloud.setRoutes({ ...manifestRoute('1.2.0', { url: installer }), '/app.dmg': { status: 500, body: 'oops' } });
    const app = await startApp(cloud);
    try {
      await app.waitLog(/\[update\] 新版本可用: 1\.2\.0/, 30000);
      const r = await request(app.portNumber, '/api/update-download', { method: 'POST' });
      assert.equal(r.text, '{"status":"downloading"}');
      await app.waitLog(/: \[update\] 下载失败: download status: 500\n/, 30000);
      assert.equal((await request(app.portNumber, '/api/status')).status, 200);
      assert.equal(app.child.exitCode, null);
    } finally {
      assert.equal((await app.stop()).code, 0);
    }
  });

  test('quit: the reply arrives whole, then the process ends with status 0 without the shutdown steps', async () => {
    const app = await startApp(cloud);
    const r = await request(app.portNumber, '/api/quit');
    assert.deepEqual([r.statusLine, chosenHeaders(r), r.text], ['HTTP/1.1 200 OK', JSON_TYPE, '{"ok":true}']);
    const { code, signal } = await exited(app, 15000, 'exit after quit');
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    assert.doesNotMatch(app.stderr, /正在关闭服务器/);
  });

  test('detect finds a presentation opened after start', async () => {
    // Keynote: the PowerPoint stand-ins of suites running beside this one stay out of it.
    const desk = presentationDesk(scriptedOnly('Keynote', deck(3, 1)));
    const app = await startApp(cloud, { env: desk.env, pathPrefix: [desk.bin] });
    try {
      await app.waitLog(/未检测到演示文稿（Demo 模式，稍后打开将自动检测）/, 60000);
      desk.startApp('Keynote');
      const r = await request(app.portNumber, '/api/detect', { headers: { 'Sec-Fetch-Site': 'same-origin' } });
      assert.equal(r.text, '{"found":true,"app":"Keynote","slides":3}');
      // Adopted, by this request or by the rescan racing it.
      const want = '{"connected":false,"hasPPT":true,"totalSlides":3,"currentSlide":0,"pptApp":"Keynote","cloudConnected":false}';
      const got = await waitFor(async () => {
        const text = (await request(app.portNumber, '/api/status')).text;
        return text.includes('"hasPPT":true') && text;
      }, 30000, 'adoption');
      assert.equal(got, want);
    } finally {
      await app.stop();
      desk.stop();
    }
  });

  describe('with a presentation application running', () => {
    let desk;
    let app;
    before(async () => {
      desk = presentationDesk(scriptedPowerPoint(deck(4, 2)));
      desk.startApp('PowerPoint');
      app = await startApp(cloud, { env: desk.env, pathPrefix: [desk.bin] });
      // The first detection, or a rescan that began before it ended, adopts it.
      await app.waitLog(/(已连接|自动检测到演示文稿): Microsoft PowerPoint \(共 4 页\)/, 60000);
      await detectionSettled(desk);
    });
    after(async () => {
      await app?.stop();
      desk?.stop();
    });

    test('status, server information and the process probe report it', async () => {
      const port = app.portNumber;
      assert.equal((await request(port, '/api/status')).text,
        '{"connected":false,"hasPPT":true,"totalSlides":4,"currentSlide":1,"pptApp":"Microsoft PowerPoint","cloudConnected":false}');
      assert.equal((await request(port, '/api/server-info')).text,
        `{"code":"${app.code}","wsUrl":"wss://${cloud.host}/api/ws","hasPPT":true,"pptApp":"Microsoft PowerPoint","totalSlides":4,"version":"1.1.2"}`);
      assert.match((await request(port, '/api/debug')).text, new RegExp(`^\\{"PowerPoint":"YES","Keynote":"(YES|no)","WPS/金山":"(YES|no)"${LINUX_DEBUG}${SESSION_DEBUG}\\}$`));
    });

    test('detect while connected reports what it found and adopts nothing', async () => {
      const port = app.portNumber;
      // Same slide on show, fewer slides: only an adoption would change the room's count.
      desk.setState(scriptedPowerPoint(deck(2, 2)));
      const r = await request(port, '/api/detect', { headers: { 'Sec-Fetch-Site': 'same-origin' } });
      assert.equal(r.text, '{"found":true,"app":"Microsoft PowerPoint","slides":2}');
      assert.equal((await request(port, '/api/status')).text,
        '{"connected":false,"hasPPT":true,"totalSlides":4,"currentSlide":1,"pptApp":"Microsoft PowerPoint","cloudConnected":false}');
    });
  });
});
