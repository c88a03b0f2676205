// The phone web remote in headless Chromium (phone screen, touch), measured:
//  1. tap -> program log line: 200 taps on next/previous against the built
//     polanvik in demo mode; from the touch's end being dispatched (and,
//     separately, from the page's WebSocket send) to the "[SlideCmd]" line
//     arriving on the program's standard error;
//  2. touch move -> overlay line: touch moves at 60/s on the laser pad against
//     remote_bench_server (the program's routes and handlers with a recorder
//     in the overlay's place); from the move being dispatched to the recorder
//     reading its "move" line (both CLOCK_MONOTONIC);
//  3. unlock -> first command: the link dies while the phone is locked (a
//     proxy stalls it), the clock moves on a minute, the page becomes visible
//     and next is tapped at once; from the visibility change to the program's
//     "[SlideCmd]" line;
//  4. the page's size and any request it makes besides its own WebSocket and
//     the slide pictures;
//  5. a tap into a link that died without a word (a proxy swallows its frames
//     both ways, new connections pass): from the touch's end to the program's
//     "[SlideCmd]" line, carried by the page's replacement link;
//  6. tap -> the new slide's picture on the phone (demo pictures, the program's
//     cache and the browser's warm): from the touch's end to the page showing it.
// Prints figures; never fails on speed.
//
//   cmake --build build -j2 --target polanvik remote_bench_server
//   POLANVIK_BUILD_DIR=$PWD/build node bench/remote_page_bench.mjs [--taps N] [--moves N] [--unlocks N]
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { scratchDir, startPolanvik, waitFor } from '../tests/support/polanvik.mjs';
import {
  launchPhoneBrowser, PHONE, setVisibility, startProxy, visibilityScript,
} from '../tests/support/remote_phone.mjs';
import { arg, pct } from './support.mjs';

const TAPS = arg('--taps', 200);
const MOVES = arg('--moves', 600);
const UNLOCKS = arg('--unlocks', 30);
const DEAD = arg('--dead', 20);
const PICTURES = arg('--pictures', 100);
const buildDir = process.env.POLANVIK_BUILD_DIR ?? join(process.cwd(), 'build');

const nowNs = () => process.hrtime.bigint(); // CLOCK_MONOTONIC on Linux
const summary = (v) => `p50 ${pct(v, 50).toFixed(2)} ms   p90 ${pct(v, 90).toFixed(2)} ms   p99 ${pct(v, 99).toFixed(2)} ms   max ${pct(v, 100).toFixed(2)} ms   (n=${v.length})`;

// The program in demo mode, with a TMPDIR of its own: another office running
// on this machine is not its business.
const startDemo = () => startPolanvik({ env: { TMPDIR: scratchDir('polanvik-bench-tmp-') } });

async function phonePage(browser, url, { proxy } = {}) {
  const context = await browser.newContext({ ...PHONE, locale: 'zh-CN', proxy });
  const page = await context.newPage();
  await page.addInitScript(visibilityScript);
  const outside = [];
  const own = ['/remote', '/api/stage/'].map((p) => new URL(url).origin + p);
  page.on('request', (r) => { if (!own.some((o) => r.url().startsWith(o))) outside.push(r.url()); });
  // The page's own send times (wall clock, ms), for the split of the tap figure.
  await page.addInitScript(() => {
    window.__sends = [];
    const send0 = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      window.__sends.push([performance.timeOrigin + performance.now(), String(data)]);
      return send0.call(this, data);
    };
  });
  const response = await page.goto(url);
  await waitFor(async () => (await page.locator('#connText').textContent()) === '已连接', 15000, 'joined');
  const cdp = await context.newCDPSession(page);
  const touchAt = (type, x, y) => cdp.send('Input.dispatchTouchEvent', {
    type, touchPoints: type === 'touchEnd' ? [] : [{ x, y, id: 1, radiusX: 4, radiusY: 4, force: 1 }],
  });
  return { page, response, outside, touchAt };
}

async function tapBench(browser) {
  const app = startDemo();
  try {
    const port = await app.port();
    const banner = await waitFor(() => app.stdout.match(/投屏码: +(\d{3})-(\d{3}) /), 15000, 'banner');
    const code = banner[1] + banner[2];
    // Arrival time of each "[SlideCmd] 收到翻页指令" line on stderr.
    const lines = [];
    let partial = '';
    app.child.stderr.on('data', (d) => {
      const at = nowNs();
      const wall = performance.timeOrigin + performance.now();
      partial += d;
      const parts = partial.split('\n');
      partial = parts.pop();
      for (const l of parts) if (l.includes('[SlideCmd] 收到翻页指令')) lines.push({ at, wall });
    });
    const { page, response, outside, touchAt } = await phonePage(browser, `http://127.0.0.1:${port}/remote#${code}`);
    const size = (await response.body()).length;
    await waitFor(async () => (await page.locator('#title').textContent()) === 'Demo Slide 1', 10000, 'the full state');
    const boxes = {};
    for (const id of ['next', 'prev']) {
      const b = await page.locator(`#${id}`).boundingBox();
      boxes[id] = [b.x + b.width / 2, b.y + b.height / 2];
    }
    const fromTap = [];
    const fromSend = [];
    for (let i = 0; i < TAPS; i++) {
      const [x, y] = boxes[i % 2 ? 'prev' : 'next'];
      const seen = lines.length;
      const sends = await page.evaluate(() => window.__sends.length);
      await touchAt('touchStart', x, y);
      const t0 = nowNs();
      await touchAt('touchEnd');
      await waitFor(() => lines.length > seen, 10000, `log line of tap ${i}`);
      const line = lines[seen];
      fromTap.push(Number(line.at - t0) / 1e6);
      const sent = await page.evaluate((n) => window.__sends.slice(n).find(([, d]) => d.includes('slide_cmd')), sends);
      if (sent) fromSend.push(line.wall - sent[0]);
      await new Promise((r) => setTimeout(r, 30));
    }
    await page.context().close();
    return { size, outside, fromTap, fromSend };
  } finally {
    await app.stop();
  }
}

// Arrival times of the program's "[SlideCmd]" lines (CLOCK_MONOTONIC).
function commandLines(app) {
  const lines = [];
  let partial = '';
  app.child.stderr.on('data', (d) => {
    const at = nowNs();
    partial += d;
    const parts = partial.split('\n');
    partial = parts.pop();
    for (const l of parts) if (l.includes('[SlideCmd] 收到翻页指令')) lines.push(at);
  });
  return lines;
}

async function unlockBench(browser) {
  const app = startDemo();
  let proxy;
  try {
    const port = await app.port();
    const banner = await waitFor(() => app.stdout.match(/投屏码: +(\d{3})-(\d{3}) /), 15000, 'banner');
    const lines = commandLines(app);
    proxy = await startProxy('127.0.0.1', port);
    const { page, touchAt } = await phonePage(browser, `http://127.0.0.1:${port}/remote#${banner[1]}${banner[2]}`,
      { proxy: { server: `http://127.0.0.1:${proxy.port}`, bypass: '<-loopback>' } });
    // The page's clock runs as the real one, and can be moved on without running timers.
    await page.clock.install();
    const b = await page.locator('#next').boundingBox();
    const lat = [];
    for (let i = 0; i < UNLOCKS; i++) {
      // Taps far apart in time: two close ones on one spot are a double tap.
      await new Promise((r) => setTimeout(r, 400));
      await setVisibility(page, 'hidden');
      proxy.stall();
      await page.clock.setSystemTime((await page.evaluate(() => Date.now())) + 60000);
      const seen = lines.length;
      const t0 = nowNs();
      await setVisibility(page, 'visible');
      await touchAt('touchStart', b.x + b.width / 2, b.y + b.height / 2);
      await touchAt('touchEnd');
      await waitFor(() => lines.length > seen, 10000, `the command after unlock ${i}`).catch(async (e) => {
        e.message += ` (page: ${await page.evaluate(() => JSON.stringify([document.getElementById('connText').textContent,
          document.getElementById('note').textContent, document.getElementById('msg').textContent, queue.length, shortDue, joined, window.__sends.slice(-4).map(([, d]) => d)]))})`;
        throw e;
      });
      lat.push(Number(lines[seen] - t0) / 1e6);
      await waitFor(async () => (await page.locator('#connText').textContent()) === '已连接', 10000, 'joined');
      // Chromium keeps a few dead sockets closing; the phone's system ends them in time.
      proxy.dropStalled();
    }
    await page.context().close();
    return lat;
  } finally {
    await proxy?.close();
    await app.stop();
  }
}

async function deadBench(browser) {
  const app = startDemo();
  let proxy;
  try {
    const port = await app.port();
    const banner = await waitFor(() => app.stdout.match(/投屏码: +(\d{3})-(\d{3}) /), 15000, 'banner');
    const lines = commandLines(app);
    proxy = await startProxy('127.0.0.1', port);
    const { page, touchAt } = await phonePage(browser, `http://127.0.0.1:${port}/remote#${banner[1]}${banner[2]}`,
      { proxy: { server: `http://127.0.0.1:${proxy.port}`, bypass: '<-loopback>' } });
    const boxes = [await page.locator('#next').boundingBox(), await page.locator('#prev').boundingBox()];
    const lat = [];
    for (let i = 0; i < DEAD; i++) {
      const b = boxes[i % 2];
      await new Promise((r) => setTimeout(r, 400));
      await waitFor(async () => (await page.locator('#connText').textContent()) === '已连接', 10000, 'joined');
      proxy.stall();
      const seen = lines.length;
      await touchAt('touchStart', b.x + b.width / 2, b.y + b.height / 2);
      const t0 = nowNs();
      await touchAt('touchEnd');
      await waitFor(() => lines.length > seen, 10000, `the command of tap ${i}`).catch(async (e) => {
        e.message += ` (page: ${await page.evaluate(() => JSON.stringify([document.getElementById('connText').textContent,
          document.getElementById('note').textContent, queue.length, unsure.length, joined, window.__sends.slice(-6).map(([, d]) => d)]))})`;
        throw e;
      });
      lat.push(Number(lines[seen] - t0) / 1e6);
      proxy.dropStalled();
    }
    await page.context().close();
    return lat;
  } finally {
    await proxy?.close();
    await app.stop();
  }
}

async function pictureBench(browser) {
  const app = startDemo();
  try {
    const port = await app.port();
    const banner = await waitFor(() => app.stdout.match(/投屏码: +(\d{3})-(\d{3}) /), 15000, 'banner');
    const { page, touchAt } = await phonePage(browser, `http://127.0.0.1:${port}/remote#${banner[1]}${banner[2]}`);
    // When the page shows each slide's picture (wall clock, ms).
    await page.evaluate(() => {
      window.__shown = [];
      const img = document.getElementById('curImg');
      img.addEventListener('shown', () => { if (img.hasAttribute('src')) window.__shown.push([performance.timeOrigin + performance.now(), img.dataset.key]); });
    });
    const pictures = await page.waitForFunction(() => document.getElementById('pad').classList.contains('pic'), null, { timeout: 5000 })
      .then(() => true, () => false);
    if (!pictures) return null;
    const boxes = {};
    for (const id of ['next', 'prev']) {
      const b = await page.locator(`#${id}`).boundingBox();
      boxes[id] = [b.x + b.width / 2, b.y + b.height / 2];
    }
    // Forward through the deck and back, so that every picture is asked for once first.
    const lat = [];
    let swallowed = 0;
    for (let i = 0; i < PICTURES; i++) {
      const forward = Math.floor(i / 9) % 2 === 0;
      const [x, y] = boxes[forward ? 'next' : 'prev'];
      const seen = await page.evaluate(() => window.__shown.length);
      const sends = await page.evaluate(() => window.__sends.length);
      await touchAt('touchStart', x, y);
      const t0 = performance.timeOrigin + performance.now();
      await touchAt('touchEnd');
      // A tap the browser took for the second of a double tap sends nothing: not counted.
      const sent = await waitFor(() => page.evaluate((n) => window.__sends.slice(n).some(([, d]) => d.includes('slide_cmd')), sends), 1500, 'the tap sent')
        .then(() => true, () => false);
      if (!sent) {
        swallowed++;
        i--;
        continue;
      }
      const at = await waitFor(() => page.evaluate((n) => window.__shown[n]?.[0], seen), 10000, `the picture after tap ${i}`);
      if (i >= 18) lat.push(at - t0);
      await new Promise((r) => setTimeout(r, 400));
    }
    await page.context().close();
    if (swallowed) console.log(`  (${swallowed} taps taken as double taps, tapped again)`);
    return lat;
  } finally {
    await app.stop();
  }
}

async function laserBench(browser) {
  const server = join(buildDir, 'bench', 'remote_bench_server');
  if (!existsSync(server)) throw new Error(`${server} missing: build the remote_bench_server target`);
  const dir = mkdtempSync(join(tmpdir(), 'remote-bench-'));
  const out = join(dir, 'stamps');
  const child = spawn(server, [out], { stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, POLANVIK_CLOUD_HOST: '127.0.0.1:9' } });
  let stdout = '';
  child.stdout.on('data', (d) => (stdout += d));
  try {
    const m = await waitFor(() => stdout.match(/port (\d+) code (\d{6})/), 30000, 'bench server');
    const { page, touchAt } = await phonePage(browser, `http://127.0.0.1:${m[1]}/remote#${m[2]}`);
    await page.tap('#laser');
    const pad = await page.locator('#pad').boundingBox();
    // Move i goes to a distinct whole-pixel x (touch points arrive in whole
    // pixels); the recorder's line tells which one it was.
    const left = Math.ceil(pad.x);
    const xOf = (i) => left + 1 + (i % 300);
    const sentAt = new Map();
    const y = pad.y + pad.height / 2;
    await touchAt('touchStart', xOf(0), y);
    const period = 1e9 / 60;
    let next = Number(nowNs()) + period;
    for (let i = 1; i <= MOVES; i++) {
      while (Number(nowNs()) < next) await new Promise((r) => setTimeout(r, Math.max(0, (next - Number(nowNs())) / 1e6 - 1)));
      next += period;
      const t = nowNs();
      await touchAt('touchMove', xOf(i), y);
      sentAt.set(i, t);
    }
    await touchAt('touchEnd');
    await new Promise((r) => setTimeout(r, 500));
    // The page's send times are wall-clock milliseconds; one reading of both
    // clocks here turns them into CLOCK_MONOTONIC.
    const wallNow = performance.timeOrigin + performance.now();
    const monoNow = nowNs();
    const toMono = (wall) => monoNow - BigInt(Math.round((wallNow - wall) * 1e6));
    const sends = (await page.evaluate(() => window.__sends))
      .map(([wall, data]) => [toMono(wall), JSON.parse(data)])
      .filter(([, m]) => m.type === 'laser_move');
    await page.context().close();
    child.stdin.end();
    await waitFor(() => existsSync(out), 60000, 'recorder output');
    const stamps = readFileSync(out, 'utf8').split('\n').map((l) => l.match(/^(\d+) move ([\d.e-]+) /)).filter(Boolean);
    // The x of move i, as the page sends it.
    const fx = (i) => (xOf(i) - pad.x) / pad.width;
    const lat = [];
    let unmatched = 0;
    for (const [, at, x] of stamps) {
      let best = null;
      for (const [i, t] of sentAt) {
        if (Math.abs(fx(i) - Number(x)) < 0.4 / pad.width && BigInt(at) >= t && (best === null || t > best)) best = t;
      }
      if (best === null) unmatched++;
      else lat.push(Number(BigInt(at) - best) / 1e6);
    }
    const fromSend = [];
    for (const [, at, x] of stamps) {
      const sent = sends.filter(([t, m]) => Math.abs(m.payload.x - Number(x)) < 0.4 / pad.width && t <= BigInt(at) + 2000000n).at(-1);
      if (sent) fromSend.push(Number(BigInt(at) - sent[0]) / 1e6);
    }
    return { lat, fromSend, lines: stamps.length, unmatched, sent: sends.length };
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  }
}

const browser = await launchPhoneBrowser();
try {
  console.log(`load average at start: ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
  const tap = await tapBench(browser);
  console.log(`web remote page: ${tap.size} bytes (goal < 40960); requests besides its own: ${tap.outside.length ? tap.outside.join(', ') : 'none'}`);
  console.log(`tap -> "[SlideCmd]" log line, ${TAPS} taps on next/previous (demo mode):`);
  console.log(`  from the touch's end: ${summary(tap.fromTap)}`);
  if (tap.fromSend.length) console.log(`  from the page's send: ${summary(tap.fromSend)}`);
  const unlock = await unlockBench(browser);
  console.log(`unlock -> "[SlideCmd]" log line of a tap made at once, the link dead while locked (goal < 1500 ms): ${summary(unlock)}`);
  const dead = await deadBench(browser);
  console.log(`tap into a link that died without a word -> "[SlideCmd]" line over the new link: ${summary(dead)}`);
  const shown = await pictureBench(browser);
  if (shown?.length) console.log(`tap -> the new slide's picture shown on the phone (demo, warm; goal p50 < 150 ms): ${summary(shown)}`);
  else console.log('tap -> picture: this program offers no slide pictures');
  const laser = await laserBench(browser);
  console.log(`touch move -> overlay "move" line, ${MOVES} moves at 60/s: ${laser.lines} lines (${laser.unmatched} unmatched)`);
  if (laser.lat.length) console.log(`  from the touch move's dispatch: ${summary(laser.lat)}`);
  if (laser.fromSend.length) console.log(`  from the page's send (${laser.sent} sends): ${summary(laser.fromSend)}`);
  console.log(`load average at end: ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  await browser.close();
}
