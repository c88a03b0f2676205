// A stand-in for the desktop program's HTTP side, for browser tests of the page:
// it serves the page and pictures exactly as the program builds them (written
// out by the page_server_assets tool of the build) and answers the local API
// from a table the test controls. A second server on another port plays the
// cloud account service, so sign-in is a real cross-origin request.
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const CLOUD_HOST = 'cloud.page-test.invalid';
export const ROOM_CODE = '123456';
// What the stand-in gives as the web remote's address (its QR holds the same).
export const REMOTE_URL = `http://192.168.1.20:18421/remote#${ROOM_CODE}`;

// Where the build keeps the tool, or null when the tests run without a build.
export function assetsTool() {
  const dir = process.env.POLANVIK_BUILD_DIR;
  if (!dir) return null;
  return join(dir, 'tests', 'unit', 'page_server_assets');
}

function loadAssets() {
  const tool = assetsTool();
  if (!existsSync(tool)) throw new Error(`${tool} missing: build the page_server_assets target`);
  const dir = mkdtempSync(join(tmpdir(), 'polanvik-page-'));
  try {
    execFileSync(tool, [dir, ROOM_CODE, REMOTE_URL], { env: { ...process.env, POLANVIK_CLOUD_HOST: CLOUD_HOST } });
    const read = (name) => readFileSync(join(dir, name));
    return {
      page: read('index.html').toString('utf8'),
      logo: read('logo.png'),
      miniLogo: read('mini-logo.jpg'),
      qr: read('qr-code.png'),
      remoteQR: read('remote-qr.png'),
    };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Default answers, as the program gives them in demo mode just after start.
function defaultAPI() {
  return {
    '/api/server-info': {
      json: { code: ROOM_CODE, wsUrl: `wss://${CLOUD_HOST}/api/ws`, hasPPT: false, pptApp: '未检测到', totalSlides: 0, version: '1.1.2' },
    },
    '/api/status': {
      json: { connected: false, hasPPT: false, totalSlides: 10, currentSlide: 0, pptApp: '', cloudConnected: true },
    },
    '/api/check-update': { json: { update_available: false } },
    '/api/update-download': { json: { error: 'no update available' } },
    '/api/quit': { json: { ok: true } },
    '/api/remote-url': { json: { url: REMOTE_URL } },
  };
}

// A reply is { json }, { body, type }, { status } (with either), { fail: true }
// (the connection is dropped: a network-level failure), { hold: promise } (the
// reply waits for it), or a function (request) => reply.
async function send(res, req, reply) {
  if (typeof reply === 'function') reply = reply(req);
  if (reply.hold) await reply.hold;
  if (reply.fail) {
    req.socket.destroy();
    return;
  }
  const status = reply.status ?? 200;
  if (reply.json !== undefined) {
    res.writeHead(status, { 'Content-Type': 'application/json', ...reply.headers });
    res.end(JSON.stringify(reply.json));
  } else {
    res.writeHead(status, { 'Content-Type': reply.type ?? 'text/plain; charset=utf-8', ...reply.headers });
    res.end(reply.body ?? '');
  }
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

export async function startPageServer() {
  const assets = loadAssets();
  const state = {
    api: defaultAPI(),
    // What the cloud's sign-in answers.
    login: { json: { code: 0, msg: 'ok', data: { token: 'tok-1', phone: '13812345678', name: '' } } },
    requests: [], // every request to the local server: { method, path, search }
    logins: [], // every sign-in request: { headers, body }
  };

  const cloud = http.createServer(async (req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Methods': 'POST, OPTIONS',
      'Access-Control-Allow-Headers': 'Content-Type',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    const url = new URL(req.url, 'http://cloud');
    if (req.method !== 'POST' || url.pathname !== '/api/auth/login/password') {
      res.writeHead(404, cors);
      res.end();
      return;
    }
    state.logins.push({ headers: req.headers, body: await readBody(req) });
    const reply = typeof state.login === 'function' ? state.login(req) : state.login;
    await send(res, req, { ...reply, headers: { ...cors, ...reply.headers } });
  });
  const cloudPort = await listen(cloud);
  const apiBase = `http://127.0.0.1:${cloudPort}/api`;

  const expected = `const API_BASE = "https://${CLOUD_HOST}/api";`;
  if (!assets.page.includes(expected)) throw new Error('page without the cloud API base of its host setting');
  const page = assets.page.replace(expected, `const API_BASE = ${JSON.stringify(apiBase)};`);

  const local = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://local');
    state.requests.push({ method: req.method, path: url.pathname, search: url.search });
    await readBody(req);
    const fixed = {
      '/': { body: page, type: 'text/html; charset=utf-8' },
      '/assets/logo.png': { body: assets.logo, type: 'image/png' },
      '/assets/mini-logo.jpg': { body: assets.miniLogo, type: 'image/jpeg' },
      '/api/qr-code.png': { body: assets.qr, type: 'image/png' },
      '/api/remote-qr.png': { body: assets.remoteQR, type: 'image/png' },
    };
    const reply = fixed[url.pathname] ?? state.api[url.pathname] ?? { status: 404, body: '404 page not found\n' };
    await send(res, req, reply);
  });
  const port = await listen(local);

  return {
    url: `http://127.0.0.1:${port}/`,
    origin: `http://127.0.0.1:${port}`,
    apiBase,
    state,
    // Requests to one path, in arrival order.
    requestsTo(path) {
      return state.requests.filter((r) => r.path === path);
    },
    async close() {
      for (const s of [local, cloud]) {
        s.closeAllConnections();
        await new Promise((resolve) => s.close(resolve));
      }
    },
  };
}

// A deferred reply: `hold` for the table, `release()` to let it go.
export function gate() {
  let release;
  const hold = new Promise((resolve) => (release = resolve));
  return { hold, release };
}

export async function launchBrowser() {
  // launch() runs Chromium on a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-sync'],
  });
}

const START = Date.UTC(2026, 0, 5, 9, 0, 0);

// Records, in the page, each fetch the page's script makes (window.__fetches),
// apart from whatever the browser's network stack repeats on its own.
function recordFetches() {
  window.__fetches = [];
  const fetch0 = window.fetch;
  window.fetch = (url, opts) => {
    window.__fetches.push(((opts && opts.method) || 'GET') + ' ' + url);
    return fetch0(url, opts);
  };
}

// A page in a fresh context (its own local storage) with the page's timers on
// a paused test clock, so the 3 s poll and the 2 s resets run only when the
// test moves the clock (page.clock.runFor).
export async function openPage(browser, server, { query = '', storage = {}, viewport, permissions, initScript } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1280, height: 800 } });
  if (permissions) await context.grantPermissions(permissions, { origin: server.origin });
  const page = await context.newPage();
  await page.addInitScript(recordFetches);
  if (initScript) await page.addInitScript(initScript);
  if (Object.keys(storage).length > 0) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  await page.clock.install({ time: START });
  // Ahead of the start so that the real milliseconds since install() never
  // put the pause in the past (a loaded machine takes seconds); no page timers
  // exist yet, so nothing runs.
  await page.clock.pauseAt(START + 60_000);
  await page.goto(server.url + query);
  return page;
}

// Polls until probe() returns want (deep-equal by JSON), then returns its last
// value; the caller asserts on it, so a miss reports what was there.
export async function eventually(probe, want, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let got;
  for (;;) {
    got = await probe();
    if (JSON.stringify(got) === JSON.stringify(want) || Date.now() > end) return got;
    await sleep(25);
  }
}

// The fetches the page made so far, optionally only those to one path.
export async function fetches(page, path) {
  const all = await page.evaluate(() => window.__fetches);
  return path === undefined ? all : all.filter((f) => (f.split(' ')[1] ?? '').split('?')[0] === path);
}

export const text = (page, selector) => () => page.locator(selector).first().textContent();
export const visible = (page, selector) => () => page.locator(selector).first().isVisible();
