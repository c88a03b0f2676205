// Pieces of the web remote suites: a phone's browser (headless Chromium with a
// phone's screen and touch), touch gestures, an HTTP proxy that can cut the
// phone off, Xvfb with the laser window read back, and a second computer on
// the LAN (a network namespace behind a veth pair).
import { execFileSync } from 'node:child_process';
import { spawnXvfb } from './xvfb.mjs';
import { mkdirSync, writeFileSync, chmodSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { waitFor, scratchDir } from './polanvik.mjs';

export const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };
export const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync'];

export function launchPhoneBrowser({ executablePath = '/usr/bin/chromium', args = [] } = {}) {
  return chromium.launch({ executablePath, args: [...FLAGS, ...args] });
}

// A phone's page; `log` collects console errors and CSP violations.
export async function openPhone(browser, url, { locale = 'zh-CN', proxy, clock = false, initScript } = {}) {
  const context = await browser.newContext({ ...PHONE, locale, proxy });
  const page = await context.newPage();
  for (const script of [initScript ?? []].flat()) await page.addInitScript(script);
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(m.text()); });
  page.on('pageerror', (e) => page.problems.push(String(e)));
  // Every HTTP response, from the first: the page can ask for things (the
  // wake-up video) before goto() returns.
  page.responses = [];
  page.on('response', (r) => page.responses.push(r));
  // Every WebSocket the page opens, and the messages it sends on each.
  page.sockets = [];
  page.on('websocket', (ws) => {
    const entry = { url: ws.url(), sent: [], received: [] };
    ws.on('framesent', (f) => entry.sent.push(JSON.parse(f.payload)));
    ws.on('framereceived', (f) => entry.received.push(JSON.parse(f.payload)));
    page.sockets.push(entry);
  });
  if (clock) {
    // The page's timers run only when the test moves the clock (runFor).
    const start = Date.UTC(2026, 0, 5, 9, 0, 0);
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  page.response = await page.goto(url);
  return page;
}

// Every message of one type the page has sent so far, over all its sockets.
export const sentOf = (page, type) => page.sockets.flatMap((s) => s.sent).filter((m) => m.type === type);

export const artifactsDir = () => {
  const dir = join(process.env.POLANVIK_BUILD_DIR ?? join(process.cwd(), 'build'), 'test-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
};

// ---- touch --------------------------------------------------------------------------

// Raw touch events through the DevTools protocol, as a finger makes them.
export async function touch(page) {
  const cdp = await page.context().newCDPSession(page);
  const at = (type, x, y) => cdp.send('Input.dispatchTouchEvent', {
    type, touchPoints: type === 'touchEnd' ? [] : [{ x, y, id: 1, radiusX: 4, radiusY: 4, force: 1 }],
  });
  return {
    start: (x, y) => at('touchStart', x, y),
    move: (x, y) => at('touchMove', x, y),
    end: () => at('touchEnd'),
    // The finger rests before it lifts: a fast lift is a fling, and Chromium
    // then swallows the next tap as the one that stops the fling.
    async swipe(x0, y0, x1, y1, steps = 6) {
      await at('touchStart', x0, y0);
      for (let i = 1; i <= steps; i++) {
        await at('touchMove', x0 + ((x1 - x0) * i) / steps, y0 + ((y1 - y0) * i) / steps);
        await new Promise((r) => setTimeout(r, 16));
      }
      await new Promise((r) => setTimeout(r, 150));
      await at('touchMove', x1, y1);
      await at('touchEnd');
    },
  };
}

// ---- a proxy the phone goes through, which the test can cut --------------------------

// An HTTP proxy to `target` port on `host`: plain requests are forwarded,
// CONNECT (the WebSocket) is tunnelled. cut() drops every tunnel; while down,
// new tunnels are refused. stall() makes the open tunnels go silent without
// closing (a network that died under the phone); deafen() swallows only what
// the program sends (the phone's frames still arrive); while `hold` is set, new
// tunnels are left unanswered (a venue network that blackholes) until release().
export async function startProxy(host, port) {
  const tunnels = new Set();
  const held = [];
  const proxy = { down: false, hold: false, connects: 0 };
  const open = (req, client, head) => {
    if (client.destroyed) return;
    const pair = { client, stalled: false };
    const up = net.connect(port, host, () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) up.write(head);
      up.on('data', (d) => { if (!pair.stalled && !pair.deaf) client.write(d); });
      client.on('data', (d) => { if (!pair.stalled) up.write(d); });
    });
    pair.up = up;
    tunnels.add(pair);
    const gone = () => { tunnels.delete(pair); client.destroy(); up.destroy(); };
    up.on('error', gone).on('close', gone);
    client.on('error', gone).on('close', gone);
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url);
    const up = http.request({ host, port, method: req.method, path: url.pathname + url.search, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.rawHeaders);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  server.on('connect', (req, client, head) => {
    proxy.connects++;
    if (proxy.down) {
      client.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    client.on('error', () => {});
    if (proxy.hold) held.push([req, client, head]);
    else open(req, client, head);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  proxy.port = server.address().port;
  proxy.cut = () => { for (const t of [...tunnels]) { t.client.destroy(); t.up.destroy(); } };
  proxy.stall = () => { for (const t of tunnels) t.stalled = true; };
  proxy.deafen = () => { for (const t of tunnels) t.deaf = true; };
  // The stalled ones end at last (the phone's system gives up on them).
  proxy.dropStalled = () => { for (const t of [...tunnels]) if (t.stalled || t.deaf) { t.client.destroy(); t.up.destroy(); } };
  proxy.release = () => {
    proxy.hold = false;
    for (const h of held.splice(0)) open(...h);
  };
  // A network as new: what one test left stalled or held cannot reach the next.
  proxy.reset = () => {
    proxy.down = false;
    proxy.hold = false;
    for (const [, client] of held.splice(0)) client.destroy();
    proxy.cut();
  };
  proxy.close = () => {
    proxy.cut();
    for (const [, client] of held.splice(0)) client.destroy();
    server.closeAllConnections();
    return new Promise((r) => server.close(r));
  };
  return proxy;
}

// ---- Xvfb and the laser window ---------------------------------------------------------

export async function startX(width, height) {
  const { proc, display } = await spawnXvfb({ width, height });
  return {
    display,
    width,
    height,
    // The laser window: shown or not, and the screen point its centre sits on.
    laser() {
      let out;
      try {
        out = execFileSync('xwininfo', ['-name', 'polanvik-laser'], { env: { ...process.env, DISPLAY: display } }).toString();
      } catch {
        return null;
      }
      const num = (re) => Number(out.match(re)[1]);
      const size = num(/Width: (\d+)/);
      return {
        shown: /Map State: IsViewable/.test(out),
        x: num(/Absolute upper-left X: +(-?\d+)/) + Math.floor(size / 2),
        y: num(/Absolute upper-left Y: +(-?\d+)/) + Math.floor(size / 2),
      };
    },
    // The colour of one screen pixel, [r, g, b].
    pixel(x, y) {
      const out = execFileSync('import', ['-display', display, '-window', 'root', '-crop', `1x1+${x}+${y}`, 'txt:-']).toString();
      const m = out.match(/\((\d+),(\d+),(\d+)/);
      return [Number(m[1]), Number(m[2]), Number(m[3])];
    },
    stop() {
      if (proc.exitCode !== null) return Promise.resolve();
      const gone = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      return gone;
    },
  };
}

// ---- another computer on the LAN ----------------------------------------------------------

// A network namespace joined to this one by a veth pair, with a link-local
// address of its own and a route to `lanIP` (this computer's LAN address) over
// the pair; nothing on this side gets an address. Returns null with the reason
// when namespaces cannot be made here.
export function makeLanPeer(lanIP) {
  if (process.getuid?.() !== 0) return { skip: 'network namespaces need root' };
  if (!lanIP || lanIP.startsWith('127.')) return { skip: 'this computer has no LAN address' };
  const tag = `pvr${process.pid % 100000}`;
  const ns = `${tag}ns`;
  const host = `${tag}h`;
  const peer = `${tag}p`;
  const third = 1 + (process.pid % 250);
  const peerIP = `169.254.${third}.2`;
  const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const remove = () => {
    try { ip('link', 'del', host); } catch { /* gone with the namespace */ }
    try { ip('netns', 'del', ns); } catch { /* never made */ }
  };
  try {
    ip('netns', 'add', ns);
    ip('link', 'add', host, 'type', 'veth', 'peer', 'name', peer);
    ip('link', 'set', peer, 'netns', ns);
    ip('link', 'set', host, 'up');
    ip('route', 'add', `${peerIP}/32`, 'dev', host);
    ip('netns', 'exec', ns, 'ip', 'link', 'set', 'lo', 'up');
    ip('netns', 'exec', ns, 'ip', 'addr', 'add', `${peerIP}/16`, 'dev', peer);
    ip('netns', 'exec', ns, 'ip', 'link', 'set', peer, 'up');
    ip('netns', 'exec', ns, 'ip', 'route', 'add', `${lanIP}/32`, 'dev', peer);
  } catch (e) {
    remove();
    return { skip: `cannot make a network namespace here: ${e.stderr?.toString().trim() || e.message}` };
  }
  // Chromium started inside the namespace (Playwright talks to it over pipes).
  const dir = scratchDir('polanvik-lan-peer-');
  const chromiumInside = join(dir, 'chromium');
  writeFileSync(chromiumInside, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`);
  chmodSync(chromiumInside, 0o755);
  return {
    ns,
    peerIP,
    chromium: chromiumInside,
    // A command run inside the namespace; resolves with its stdout.
    run(cmd, args) {
      return execFileSync('ip', ['netns', 'exec', ns, cmd, ...args], { timeout: 20000 }).toString();
    },
    remove,
  };
}

// ---- the lock screen ------------------------------------------------------------------

// Headless Chromium has no lock screen: the page's visibility is the test's to
// set (an init script), and the page hears the change through its own event.
export const visibilityScript = () => {
  window.__visibility = 'visible';
  Object.defineProperty(Document.prototype, 'visibilityState', { get: () => window.__visibility, configurable: true });
  Object.defineProperty(Document.prototype, 'hidden', { get: () => window.__visibility !== 'visible', configurable: true });
};
export async function setVisibility(page, state) {
  await page.evaluate((s) => {
    window.__visibility = s;
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

export async function waitText(page, selector, want, timeoutMs = 15000) {
  return waitFor(async () => {
    const t = await page.locator(selector).textContent();
    return (typeof want === 'string' ? t === want : want.test(t)) ? t : null;
  }, timeoutMs, `${selector} to show ${want}`).catch(async (e) => {
    e.message += ` (shows ${JSON.stringify(await page.locator(selector).textContent())})`;
    throw e;
  });
}

// ---- pictures, read by their pixels --------------------------------------------------

// The colour [r, g, b] at a point of a picture (fractions of its width and
// height), drawn in a page of its own (no policy there) of `browser`.
export async function pictureColor(browser, bytes, type, fx, fy) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    return await page.evaluate(async ([data, x, y]) => {
      const img = new Image();
      img.src = data;
      await img.decode();
      const w = img.naturalWidth || 800;
      const h = img.naturalHeight || 450;
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0, w, h);
      return [...g.getImageData(Math.floor(x * w), Math.floor(y * h), 1, 1).data.slice(0, 3)];
    }, [`data:${type};base64,${Buffer.from(bytes).toString('base64')}`, fx, fy]);
  } finally {
    await context.close();
  }
}

// The colour at a point of what the page shows in `selector` (a screenshot).
export async function shownColor(page, selector, fx, fy) {
  const png = await page.locator(selector).screenshot();
  return pictureColor(page.context().browser(), png, 'image/png', fx, fy);
}

export const sameColor = (a, b, tolerance = 24) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
