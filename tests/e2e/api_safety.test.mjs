// Who may use the local API of the real program: peers on this computer only,
// only under this computer's own host names and port (DNS rebinding), and the
// acting routes only from the page itself (cross-site browser requests).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import WebSocket from 'ws';
import { request, startApp, startCloud } from './api_fixture.mjs';
import { scratchDir } from '../support/polanvik.mjs';

const GUARDED = ['/', '/api/qr-code.png', '/assets/logo.png', '/assets/mini-logo.jpg', '/api/qr-url', '/api/server-info',
  '/api/debug', '/api/detect', '/api/status', '/api/quit', '/api/check-update', '/api/update-download',
  '/api/remote-url', '/api/remote-qr.png'];

function assertRefused(r, code, what) {
  assert.equal(r.status, 403, what);
  assert.equal(r.text.includes(code), false, `${what}: the refusal names the room code`);
}

// A phone joining over "/ws"; resolves with the "joined" message.
function joinPhone(port, code, headers = {}) {
  return new Promise((res, rej) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?code=${code}`, { headers });
    ws.once('message', (m) => {
      ws.close();
      res(JSON.parse(m.toString()));
    });
    ws.once('error', rej);
    ws.once('unexpected-response', (_req, resp) => rej(new Error(`HTTP ${resp.statusCode}`)));
  });
}

describe('local API access', () => {
  let cloud;
  let app;
  before(async () => {
    cloud = await startCloud();
    app = await startApp(cloud);
  });
  after(async () => {
    await app?.stop();
    await cloud?.close();
  });

  test('only this computer\'s own names with the bound port are accepted as Host', async () => {
    const port = app.portNumber;
    const cases = [
      { host: `127.0.0.1:${port}`, ok: true },
      { host: `localhost:${port}`, ok: true },
      { host: `[::1]:${port}`, ok: true },
      { host: `${app.lanIP}:${port}`, ok: true },
      { host: `evil.example:${port}`, ok: false },
      { host: 'evil.example', ok: false },
      { host: `127.0.0.1.evil.example:${port}`, ok: false },
      { host: `localhost.evil.example:${port}`, ok: false },
      { host: '127.0.0.1', ok: false },
      { host: 'localhost', ok: false },
      { host: `127.0.0.1:${port + 1}`, ok: false },
      { host: 'localhost:80', ok: false },
      { host: `[::1]`, ok: false },
      { host: `127.0.0.1:${port}:${port}`, ok: false },
      { host: '', ok: false },
      { host: null, ok: false },
    ];
    for (const c of cases) {
      const r = await request(port, '/api/server-info', { host: c.host });
      if (c.ok) {
        assert.equal(r.status, 200, `Host ${c.host}`);
        assert.equal(JSON.parse(r.text).code, app.code, `Host ${c.host}`);
      } else {
        assertRefused(r, app.code, `Host ${c.host}`);
      }
    }
  });

  test('a foreign Host is refused on every route but "/ws"', async () => {
    const port = app.portNumber;
    for (const path of [...GUARDED, '/remote']) {
      for (const method of ['GET', 'POST']) {
        const r = await request(port, path, { method, host: `rebound.example:${port}` });
        assertRefused(r, app.code, `${method} ${path}`);
      }
    }
    assert.equal(app.child.exitCode, null, 'a refused quit does not quit');
    const joined = await joinPhone(port, app.code, { Host: `rebound.example:${port}` });
    assert.deepEqual([joined.type, joined.payload.success], ['joined', true]);
    // Unrouted and unclean paths answer as before: nothing to read there.
    assert.equal((await request(port, '/nope', { host: 'rebound.example' })).text, '404 page not found\n');
  });

  test('the acting routes refuse cross-site browser requests; the page\'s own are accepted', async () => {
    const port = app.portNumber;
    const own = `http://127.0.0.1:${port}`;
    const cases = [
      { headers: {}, ok: true },
      { headers: { 'Sec-Fetch-Site': 'same-origin', Origin: own }, ok: true },
      { headers: { 'Sec-Fetch-Site': 'same-origin' }, ok: true },
      { headers: { 'Sec-Fetch-Site': 'none' }, ok: true },
      { headers: { Origin: own }, ok: true },
      { headers: { 'Sec-Fetch-Site': 'cross-site' }, ok: false },
      { headers: { 'Sec-Fetch-Site': 'same-site' }, ok: false },
      { headers: { 'Sec-Fetch-Site': 'cross-site', Origin: 'https://evil.example' }, ok: false },
      { headers: { Origin: 'https://evil.example' }, ok: false },
      { headers: { Origin: 'null' }, ok: false },
      { headers: { Origin: `https://127.0.0.1:${port}` }, ok: false },
      { headers: { Origin: `http://localhost:${port}` }, ok: false },
      { headers: { Origin: `http://127.0.0.1:${port + 1}` }, ok: false },
      { headers: { 'Sec-Fetch-Site': 'same-origin', Origin: 'http://evil.example' }, ok: false },
    ];
    for (const c of cases) {
      for (const path of ['/api/update-download', '/api/quit', '/api/detect']) {
        if (c.ok && path !== '/api/update-download') continue; // accepted quit ends the run; detect takes 8 s
        const r = await request(port, path, { method: 'POST', headers: c.headers });
        const what = `${path} ${JSON.stringify(c.headers)}`;
        if (c.ok) assert.deepEqual([r.status, r.text], [200, '{"error":"no update available"}'], what);
        else assertRefused(r, app.code, what);
      }
    }
    assert.equal(app.child.exitCode, null, 'a refused quit does not quit');

    // The page opened under another of its own names sends that name as Origin and Host.
    for (const name of ['localhost', app.lanIP, '[::1]']) {
      const r = await request(port, '/api/update-download', {
        method: 'POST', host: `${name}:${port}`, headers: { Origin: `http://${name}:${port}`, 'Sec-Fetch-Site': 'same-origin' },
      });
      assert.deepEqual([r.status, r.text], [200, '{"error":"no update available"}'], name);
    }
  });

  test('peers on this computer\'s own addresses are accepted', async () => {
    const port = app.portNumber;
    const fromLAN = await request(port, '/api/status', { address: app.lanIP, localAddress: app.lanIP, host: `${app.lanIP}:${port}` });
    assert.equal(fromLAN.status, 200);
    const fromV6 = await request(port, '/api/status', { address: '::1', host: `[::1]:${port}` });
    assert.equal(fromV6.status, 200);
  });
});

test('on port 80 the Host without a port, as browsers send it, is accepted', async (t) => {
  try {
    await new Promise((res, rej) => {
      const probe = net.createServer().once('error', rej).listen(80, () => probe.close(res));
    });
  } catch {
    t.skip('port 80 is not free here');
    return;
  }
  const cloud = await startCloud();
  const app = await startApp(cloud, { args: ['-port', '80'] });
  try {
    if (app.portNumber !== 80) {
      t.skip(`port 80 was taken meanwhile (bound ${app.portNumber})`);
      return;
    }
    for (const host of ['127.0.0.1', 'localhost', '[::1]', '127.0.0.1:80']) {
      assert.equal((await request(80, '/api/status', { host })).status, 200, host);
    }
    const r = await request(80, '/api/update-download', {
      method: 'POST', host: '127.0.0.1', headers: { Origin: 'http://127.0.0.1', 'Sec-Fetch-Site': 'same-origin' },
    });
    assert.deepEqual([r.status, r.text], [200, '{"error":"no update available"}']);
    assertRefused(await request(80, '/api/status', { host: 'evil.example' }), app.code, 'Host evil.example');
  } finally {
    await app.stop();
    await cloud.close();
  }
});

// A peer elsewhere on the network cannot be made on loopback, so the program's
// view of its peers is rewritten at the system boundary: getpeername() reports
// 203.0.113.9 (a documentation address) in place of any loopback peer.
const SHIM = `#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
int getpeername(int fd, struct sockaddr *addr, socklen_t *len) {
  static int (*real)(int, struct sockaddr *, socklen_t *);
  if (!real) real = (int (*)(int, struct sockaddr *, socklen_t *))dlsym(RTLD_NEXT, "getpeername");
  int rc = real(fd, addr, len);
  if (rc != 0) return rc;
  if (addr->sa_family == AF_INET) {
    struct sockaddr_in *a = (struct sockaddr_in *)addr;
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) a->sin_addr.s_addr = htonl(0xCB007109);
  } else if (addr->sa_family == AF_INET6) {
    struct sockaddr_in6 *a = (struct sockaddr_in6 *)addr;
    unsigned char *b = a->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && b[12] == 127)) {
      static const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 9};
      memcpy(b, mapped, 16);
    }
  }
  return rc;
}
`;

describe('a peer that is not this computer', () => {
  let cloud;
  let app;
  before(async () => {
    const dir = scratchDir('polanvik-api-peer-');
    writeFileSync(join(dir, 'peer.c'), SHIM);
    execFileSync('cc', ['-shared', '-fPIC', '-O2', '-o', join(dir, 'peer.so'), join(dir, 'peer.c'), '-ldl']);
    cloud = await startCloud();
    app = await startApp(cloud, { env: { LD_PRELOAD: join(dir, 'peer.so') } });
  });
  after(async () => {
    await app?.stop();
    await cloud?.close();
  });

  test('is refused on every route but "/ws" and "/remote", whatever Host it names', async () => {
    const port = app.portNumber;
    for (const path of GUARDED) {
      for (const host of [`127.0.0.1:${port}`, `${app.lanIP}:${port}`]) {
        const r = await request(port, path, { host, headers: { 'Sec-Fetch-Site': 'none' } });
        assertRefused(r, app.code, `${path} Host ${host}`);
      }
    }
    assert.equal(app.child.exitCode, null, 'a refused quit does not quit');
    // The phone's link and the web remote are open to the LAN, under this computer's names only.
    assert.equal((await request(port, '/remote', { host: `${app.lanIP}:${port}` })).status, 200);
    assertRefused(await request(port, '/remote', { host: `rebound.example:${port}` }), app.code, '/remote, foreign Host');
    const joined = await joinPhone(port, app.code);
    assert.deepEqual([joined.type, joined.payload.success], ['joined', true]);
    // The same program answers a peer on its own LAN address: only the peer differs.
    const r = await request(port, '/api/server-info', { address: app.lanIP, localAddress: app.lanIP, host: `${app.lanIP}:${port}` });
    assert.equal(r.status, 200);
  });
});
