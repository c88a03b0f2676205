// The X11 laser overlay program under a real X server (Xvfb): what it draws
// (read back from screenshots of the root window), that it stays on top, never
// takes the focus, lets clicks through, and how it ends.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import { spawnXvfb } from '../support/xvfb.mjs';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import WebSocket from 'ws';
import { sanitizedBuild, startPolanvik, waitFor } from '../support/polanvik.mjs';

const run = promisify(execFile);
const buildDir = process.env.POLANVIK_BUILD_DIR ?? path.resolve('build');
const program = path.join(buildDir, 'src/overlay_program/polanvik-overlay');
const W = 640;
const H = 480;
const skip = process.platform !== 'linux' ? 'the X11 overlay program is built on Linux only' : false;

const RED = [255, 0, 0];
const GREEN = [0, 255, 102];
const BLUE = [0, 176, 255];
const BLACK = [0, 0, 0];
const WHITE = [255, 255, 255];
// Without a compositing manager the glow rings are solid: the colour laid
// over white at 0.15 (outer) and 0.4475 (inner, 0.35 over 0.15).
const solidRing = (c, a) => c.map((v) => Math.round(v * a + 255 * (1 - a)));
// With one, the rings are blended over what lies below.
const blend = (c, a, bg) => c.map((v, i) => Math.round(v * a + bg[i] * (1 - a)));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// -noreset keeps root properties set by one client for the next.
async function startX() {
  const { proc, display } = await spawnXvfb({ width: W, height: H, noreset: true });
  const env = { ...process.env, DISPLAY: display };
  return {
    env,
    stop: async () => {
      if (proc.exitCode !== null) return;
      const gone = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await gone;
    },
  };
}

// A started helper program that is killed when the suite ends.
function spawnTracked(list, cmd, args, options) {
  const proc = spawn(cmd, args, options);
  proc.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  list.push(proc);
  return proc;
}

async function killAll(list) {
  for (const p of list.splice(0)) {
    if (p.exitCode === null && p.signalCode === null) {
      p.kill('SIGKILL');
      await p.exited;
    }
  }
}

function startOverlay(x, procs) {
  const proc = spawnTracked(procs, program, [], { env: x.env, stdio: ['pipe', 'ignore', 'inherit'] });
  proc.stdin.on('error', () => {});
  proc.send = (text) => proc.stdin.write(text);
  return proc;
}

async function screenshot(x) {
  const { stdout } = await run('import', ['-window', 'root', '-depth', '8', 'rgb:-'], {
    env: x.env,
    encoding: 'buffer',
    maxBuffer: W * H * 3 + 1024,
  });
  assert.equal(stdout.length, W * H * 3);
  const px = (px, py) => {
    const i = (py * W + px) * 3;
    return [stdout[i], stdout[i + 1], stdout[i + 2]];
  };
  px.raw = stdout;
  return px;
}

const near = (got, want, tol = 3) => got.every((v, i) => Math.abs(v - want[i]) <= tol);

// Screenshots until every [x, y, colour] holds; the program draws when it has
// read the line, and a loaded machine can be slow.
async function expectPixels(x, checks, what) {
  const deadline = Date.now() + 20000;
  let last;
  for (;;) {
    const px = await screenshot(x);
    last = checks.map(([cx, cy, want]) => ({ at: [cx, cy], want, got: px(cx, cy) }));
    if (last.every((c) => near(c.got, c.want))) return px;
    if (Date.now() > deadline) {
      const bad = last.filter((c) => !near(c.got, c.want));
      assert.fail(`${what}: ${JSON.stringify(bad)}`);
    }
    await sleep(50);
  }
}

async function waitForExit(proc) {
  let timer;
  const timeout = new Promise((r) => (timer = setTimeout(() => r({ timedOut: true }), 20000)));
  const end = await Promise.race([proc.exited, timeout]);
  clearTimeout(timer);
  return end;
}

async function xwininfo(x, args) {
  const { stdout } = await run('xwininfo', args, { env: x.env });
  return stdout;
}

describe('X11 overlay program', { skip }, () => {
  let x;
  const procs = [];
  before(async () => {
    assert.ok(existsSync(program), `build the polanvik-overlay target first (${program})`);
    x = await startX();
  });
  after(async () => {
    await killAll(procs);
    await x?.stop();
  });

  test('draws the dot where it is told, clips it at the edges and hides it', async (t) => {
    t.after(() => killAll(procs));
    const o = startOverlay(x, procs);
    o.send('show 0.5 0.5\n');
    await expectPixels(
      x,
      [
        [320, 240, RED],
        [329, 240, RED],
        [320 + 12, 240, solidRing(RED, 0.4475)],
        [320, 240 - 20, solidRing(RED, 0.15)],
        [320 + 27, 240, BLACK],
      ],
      'centred dot',
    );
    o.send('move 0 0\n');
    await expectPixels(
      x,
      [
        [0, 0, RED],
        [6, 6, RED],
        [12, 0, solidRing(RED, 0.4475)],
        [0, 20, solidRing(RED, 0.15)],
        [320, 240, BLACK],
      ],
      'quarter dot in the top-left corner',
    );
    o.send('move 1 1\n');
    await expectPixels(
      x,
      [
        [W - 1, H - 1, RED],
        [W - 13, H - 1, solidRing(RED, 0.4475)],
        [0, 0, BLACK],
      ],
      'quarter dot in the bottom-right corner',
    );
    o.send('hide\n');
    await expectPixels(x, [[W - 1, H - 1, BLACK]], 'hidden dot');
    o.send('move 0.2 0.2\n');
    await expectPixels(x, [[128, 96, RED], [W - 1, H - 1, BLACK]], 'move shows it again');
    o.send('move 1.5 -0.5\n');
    await expectPixels(x, [[128, 96, BLACK]], 'dot beyond the screen');
    const px = await screenshot(x);
    assert.ok(!px.raw.some((v) => v !== 0), 'a dot beyond the screen draws nothing on it');
  });

  test('colours by name, red for every other name', async (t) => {
    t.after(() => killAll(procs));
    const o = startOverlay(x, procs);
    o.send('color green\n');
    await sleep(300);
    const blank = await screenshot(x);
    assert.ok(!blank.raw.some((v) => v !== 0), 'color alone shows nothing');
    o.send('show 0.5 0.5\n');
    await expectPixels(x, [[320, 240, GREEN], [320, 240 - 20, solidRing(GREEN, 0.15)]], 'green dot');
    const cases = [
      ['color blue\n', BLUE],
      ['color\n', BLUE], // no name at all: ignored, the colour stays
      ['color Green\n', RED],
      ['color blue\r\n', BLUE],
      ['color  blue\n', RED], // two spaces: the name is empty
      ['color green\n', GREEN],
      ['color yellow\n', RED],
    ];
    let n = 0;
    for (const [line, want] of cases) {
      // Each case lands at a new place, so the screenshot shows its effect.
      const px = 100 + 40 * n++;
      o.send(`${line}move ${px / W} 0.5\n`);
      await expectPixels(x, [[px, 240, want]], JSON.stringify(line));
    }
  });

  test('reads coordinates like the macOS program', async (t) => {
    t.after(() => killAll(procs));
    const o = startOverlay(x, procs);
    o.send('show 0.25 0.25\n');
    await expectPixels(x, [[160, 120, RED]], 'first dot');
    // Each ignored line is followed by a colour change: once the new colour
    // shows at the old place, the line before it has been read and left alone.
    const ignored = [
      ['show 0.5\n', 'blue', BLUE], // one number
      [' show 0.75 0.75\n', 'green', GREEN], // leading space
      ['show\t0.75 0.75\n', 'red', RED], // a tab does not split
      ['\xff\xfe 0.75 0.75\n', 'blue', BLUE], // not UTF-8
    ];
    for (const [line, name, colour] of ignored) {
      o.send(Buffer.concat([Buffer.from(line, 'latin1'), Buffer.from(`color ${name}\n`)]));
      await expectPixels(x, [[160, 120, colour]], JSON.stringify(line));
    }
    o.send('show 0.5 abc\n'); // no number: 0
    await expectPixels(x, [[320, 0, BLUE], [160, 120, BLACK]], 'y of 0');
    o.send(`show 0.5 0.5 ${'x'.repeat(300)}\nhide\n`); // long line cut into pieces
    await expectPixels(x, [[320, 240, BLACK], [320, 0, BLACK]], 'hidden after a long line');
  });

  test('stays above other windows, never takes the focus, lets clicks through', async (t) => {
    t.after(() => killAll(procs));
    const o = startOverlay(x, procs);
    o.send('show 0.5 0.5\n');
    await expectPixels(x, [[320, 240, RED]], 'dot');
    const info = await xwininfo(x, ['-name', 'polanvik-laser']);
    assert.match(info, /Override Redirect State: yes/);
    const { stdout: hints } = await run('xprop', ['-name', 'polanvik-laser', 'WM_HINTS'], { env: x.env });
    assert.match(hints, /accepts input or input focus: False/);

    // A full-screen window mapped later, so it lands on top of the dot.
    let events = '';
    // Line-buffered, so each event can be read as it happens.
    const xevArgs = ['-oL', 'xev', '-geometry', `${W}x${H}+0+0`, '-event', 'button'];
    const xev = spawnTracked(procs, 'stdbuf', xevArgs, {
      env: x.env,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    xev.stdout.on('data', (d) => (events += d));
    const deadline = Date.now() + 20000;
    while (!/Outer window is (0x[0-9a-f]+)/.test(events)) {
      assert.ok(Date.now() < deadline, 'xev did not start');
      await sleep(50);
    }
    const xevWindow = parseInt(events.match(/Outer window is (0x[0-9a-f]+)/)[1], 16);
    await run('xdotool', ['windowfocus', String(xevWindow)], { env: x.env });
    // The dot is back on top of the white window.
    await expectPixels(
      x,
      [
        [100, 100, WHITE],
        [320, 240, RED],
        [320, 240 - 20, solidRing(RED, 0.15)],
      ],
      'dot above a window mapped after it',
    );
    o.send('move 0.6 0.6\n');
    await expectPixels(x, [[384, 288, RED], [320, 240, WHITE]], 'moved dot');

    await run('xdotool', ['mousemove', '384', '288', 'click', '1'], { env: x.env });
    while (!/ButtonRelease/.test(events)) {
      assert.ok(Date.now() < deadline, `the click at the dot did not reach the window below:\n${events}`);
      await sleep(50);
    }
    assert.match(events, /ButtonPress event[^]*?\(384,288\)/);
    const { stdout: focus } = await run('xdotool', ['getwindowfocus'], { env: x.env });
    assert.equal(Number(focus.trim()), xevWindow, 'the focus stayed with the window below');
  });

  test('sizes the dot in points on a high-density desktop (Xft.dpi)', async (t) => {
    const setDpi = (dpi) =>
      run('xprop', ['-root', '-format', 'RESOURCE_MANAGER', '8s', '-set', 'RESOURCE_MANAGER', `Xft.dpi:\t${dpi}\n`], {
        env: x.env,
      });
    t.after(async () => {
      await killAll(procs);
      await run('xprop', ['-root', '-remove', 'RESOURCE_MANAGER'], { env: x.env });
    });
    await setDpi(192);
    const o = startOverlay(x, procs);
    o.send('show 0.5 0.5\n');
    // Twice the pixels: a core of 40, an outer glow of 100.
    await expectPixels(
      x,
      [
        [320 + 18, 240, RED],
        [320 + 25, 240, solidRing(RED, 0.4475)],
        [320, 240 - 45, solidRing(RED, 0.15)],
        [320 + 52, 240, BLACK],
      ],
      'dot at 192 dpi',
    );
  });

  const endings = [
    ['quit', 'show 0.5 0.5\nquit\n', false],
    ['quit followed by more lines', 'quit\nshow 0.5 0.5\n', false],
    ['end of input', 'show 0.5 0.5\n', true],
    ['end of input inside an unterminated quit', 'hide\nquit', true],
  ];
  for (const [name, input, closeInput] of endings) {
    test(`exits 0 on ${name}`, async (t) => {
      t.after(() => killAll(procs));
      const o = startOverlay(x, procs);
      o.send(input);
      if (closeInput) o.stdin.end();
      const end = await waitForExit(o);
      assert.deepEqual(end, { code: 0, signal: null });
    });
  }

  test('exits non-zero at once without a display', async () => {
    const env = { ...process.env };
    delete env.DISPLAY;
    const o = spawnTracked(procs, program, [], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    const end = await waitForExit(o);
    assert.equal(end.signal, null);
    assert.notEqual(end.code, 0);
  });
});

describe('X11 overlay program with a compositing manager', { skip }, () => {
  let x;
  const procs = [];
  before(async () => {
    x = await startX();
    spawnTracked(procs, 'xcompmgr', [], { env: x.env, stdio: 'ignore' });
  });
  after(async () => {
    await killAll(procs);
    await x?.stop();
  });

  test('blends the glow over what lies below', async () => {
    const gray = [128, 128, 128];
    // The program looks for a compositing manager once, at its start: start
    // it again until xcompmgr has come up and the window is an ARGB one.
    let o;
    for (const deadline = Date.now() + 20000; ; ) {
      o = startOverlay(x, procs);
      o.send('show 0.1 0.1\n');
      await expectPixels(x, [[64, 48, RED]], 'first dot');
      const info = await xwininfo(x, ['-name', 'polanvik-laser']);
      if (/Depth: 32/.test(info)) break;
      assert.ok(Date.now() < deadline, 'the overlay never saw the compositing manager');
      o.send('quit\n');
      await waitForExit(o);
    }
    o.send('color blue\nshow 0.5 0.5\n');
    await expectPixels(
      x,
      [
        [320, 240, BLUE],
        [320 + 12, 240, blend(BLUE, 0.4475, gray)],
        [320, 240 - 20, blend(BLUE, 0.15, gray)],
        [320 + 27, 240, gray],
      ],
      'composited blue dot',
    );
    o.send('quit\n');
    assert.deepEqual(await waitForExit(o), { code: 0, signal: null });
  });
});

describe('laser dot driven by a phone through polanvik', { skip }, () => {
  let x;
  let app;
  let tmp;
  before(async () => {
    x = await startX();
    tmp = mkdtempSync(path.join(tmpdir(), 'polanvik-overlay-app-'));
    app = startPolanvik({ env: { DISPLAY: x.env.DISPLAY, TMPDIR: tmp } });
  });
  after(async () => {
    await app?.stop('SIGKILL');
    await x?.stop();
    rmSync(tmp, { recursive: true, force: true });
  });

  test('shows, moves, colours and hides the dot; shutdown leaves nothing behind', async () => {
    await app.waitLog(/激光笔覆盖层已就绪/);
    const dirs = readdirSync(tmp);
    assert.equal(dirs.length, 1);
    assert.match(dirs[0], /^polanvik-overlay-\d+$/);
    const dir = path.join(tmp, dirs[0]);
    assert.equal(statSync(dir).mode & 0o777, 0o700);
    assert.deepEqual(readdirSync(dir), ['laser_overlay_x11']);
    assert.equal(statSync(path.join(dir, 'laser_overlay_x11')).mode & 0o777, 0o755);

    const port = await app.port();
    const banner = await waitFor(() => app.stdout.match(/投屏码: +(\d{3})-(\d{3}) /), 15000, 'banner');
    const phone = new WebSocket(`ws://127.0.0.1:${port}/ws?code=${banner[1]}${banner[2]}`);
    const joined = new Promise((resolve, reject) => {
      phone.once('message', (data) => resolve(JSON.parse(data)));
      phone.once('error', reject);
    });
    assert.equal((await joined).type, 'joined');
    const send = (type, payload) => phone.send(JSON.stringify({ type, payload }));

    send('laser_active', { active: true, color: 'green' });
    await expectPixels(x, [[320, 240, GREEN]], 'green dot at the room position');
    send('laser_move', { x: 0.25, y: 0.75 });
    await expectPixels(x, [[160, 360, GREEN], [320, 240, BLACK]], 'moved dot');
    send('laser_active', { active: true, color: 'blue' });
    await expectPixels(x, [[160, 360, BLUE]], 'blue dot');
    send('laser_active', { active: false });
    await expectPixels(x, [[160, 360, BLACK]], 'hidden dot');
    send('laser_move', { x: 0.75, y: 0.25 });
    await expectPixels(x, [[480, 120, BLUE]], 'a move shows it again');
    phone.close();
    await expectPixels(x, [[480, 120, BLACK]], 'hidden when the phone leaves');

    assert.deepEqual(await app.stop('SIGTERM'), { code: 0, signal: null });
    assert.deepEqual(readdirSync(tmp), [], 'the overlay directory is gone after shutdown');
    assert.doesNotMatch(app.stderr, /\[Overlay\] 发送命令失败/);
  });
});

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const figures = (values) =>
  `p50 ${percentile(values, 50).toFixed(1)} ms, p99 ${percentile(values, 99).toFixed(1)} ms, max ${Math.max(...values).toFixed(1)} ms`;

// A phone joined to a running polanvik: sends messages, times "ping" → "pong".
async function joinPhone(app) {
  const port = await app.port();
  const banner = await waitFor(() => app.stdout.match(/投屏码: +(\d{3})-(\d{3}) /), 15000, 'banner');
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?code=${banner[1]}${banner[2]}`);
  const pongs = [];
  const joined = new Promise((resolve, reject) => {
    ws.once('message', (data) => resolve(JSON.parse(data)));
    ws.once('error', reject);
  });
  ws.on('message', (data) => {
    if (JSON.parse(data).type === 'pong') pongs.shift()?.();
  });
  assert.equal((await joined).type, 'joined');
  return {
    ws,
    send: (type, payload) => ws.send(JSON.stringify(payload === undefined ? { type } : { type, payload })),
    // Milliseconds until the pong, or Infinity past `limitMs`.
    ping(limitMs) {
      const start = performance.now();
      return new Promise((resolve) => {
        const timer = setTimeout(() => resolve(Infinity), limitMs);
        pongs.push(() => {
          clearTimeout(timer);
          resolve(performance.now() - start);
        });
        ws.send(JSON.stringify({ type: 'ping' }));
      });
    },
  };
}

// Milliseconds until "/api/status" answered, or Infinity past `limitMs`.
async function timeStatus(port, limitMs) {
  const start = performance.now();
  try {
    const res = await fetch(`http://127.0.0.1:${port}/api/status`, { signal: AbortSignal.timeout(limitMs) });
    await res.json();
    return performance.now() - start;
  } catch {
    return Infinity;
  }
}

function overlayPid(app) {
  const out = execFileSync('pgrep', ['-P', String(app.child.pid), '-f', 'laser_overlay_x11'], { encoding: 'utf8' });
  const pids = out.trim().split('\n').filter(Boolean);
  assert.equal(pids.length, 1, `one overlay program: ${out}`);
  return Number(pids[0]);
}

const liveness = 5000; // a hang, not a slow answer, fails the test

describe('polanvik where no X display can be used', { skip }, () => {
  let free = 600 + (process.pid % 300);
  while (existsSync(`/tmp/.X11-unix/X${free}`)) ++free;
  const cases = [
    ['DISPLAY not set', '', 'no X display (DISPLAY is not set)'],
    ['no X server at DISPLAY', `:${free}`, `cannot open X display ":${free}"`],
  ];
  for (const [name, display, why] of cases) {
    test(`${name}: the laser says once that it is unavailable and why`, async (t) => {
      const tmp = mkdtempSync(path.join(tmpdir(), 'polanvik-overlay-nodisplay-'));
      const app = startPolanvik({ env: { DISPLAY: display, TMPDIR: tmp } });
      t.after(async () => {
        await app.stop('SIGKILL');
        rmSync(tmp, { recursive: true, force: true });
      });
      await app.waitLog(/激光笔覆盖层不可用/);
      const port = await app.port();
      const res = await fetch(`http://127.0.0.1:${port}/api/status`);
      assert.equal(res.status, 200);
      const phone = await joinPhone(app);
      phone.send('laser_active', { active: true, color: 'green' });
      phone.send('laser_move', { x: 0.5, y: 0.5 });
      assert.ok(Number.isFinite(await phone.ping(liveness)), 'ping after laser messages');
      phone.ws.close();
      const lines = app.stderr.split('\n').filter((l) => /激光笔|\[Overlay\]/.test(l));
      assert.deepEqual(
        lines.map((l) => l.replace(/^.*?: (?=激光笔|\[Overlay\])/, '')),
        [`激光笔覆盖层不可用: ${why}（激光笔功能将不可用）`],
      );
      assert.deepEqual(readdirSync(tmp), [], 'no overlay directory left behind');
      assert.deepEqual(await app.stop('SIGTERM'), { code: 0, signal: null });
    });
  }
});

describe('a stalled or dead overlay program never holds up polanvik', { skip }, () => {
  let x;
  let app;
  let tmp;
  let stopped;
  before(async () => {
    x = await startX();
    tmp = mkdtempSync(path.join(tmpdir(), 'polanvik-overlay-soak-'));
    app = startPolanvik({ env: { DISPLAY: x.env.DISPLAY, TMPDIR: tmp } });
  });
  after(async () => {
    if (stopped) process.kill(stopped, 'SIGCONT');
    await app?.stop('SIGKILL');
    await x?.stop();
    rmSync(tmp, { recursive: true, force: true });
  });

  test('50,000 moves while the overlay is stopped: status and pings answered, the last move wins', async () => {
    await app.waitLog(/激光笔覆盖层已就绪/);
    const port = await app.port();
    const phone = await joinPhone(app);
    phone.send('laser_active', { active: true, color: 'green' });
    await expectPixels(x, [[320, 240, GREEN]], 'dot before the stall');

    const pid = overlayPid(app);
    process.kill(pid, 'SIGSTOP');
    stopped = pid;
    const statusTimes = [];
    let moving = true;
    const statusLoop = (async () => {
      while (moving) {
        statusTimes.push(await timeStatus(port, liveness));
        await sleep(20);
      }
    })();
    const pingTimes = [];
    const kMoves = 50000;
    const kChunk = 500;
    for (let sent = 0; sent < kMoves; ) {
      for (let i = 0; i < kChunk; ++i, ++sent) phone.send('laser_move', { x: (sent % 1000) / 1000, y: 0.5 });
      pingTimes.push(await phone.ping(liveness));
      if (!Number.isFinite(pingTimes.at(-1))) break; // hung: no need to wait out every chunk
    }
    phone.send('laser_move', { x: 0.25, y: 0.75 });
    pingTimes.push(await phone.ping(liveness));
    moving = false;
    await statusLoop;
    console.log(`overlay stopped, ${kMoves} moves: pong after ${kChunk} moves ${figures(pingTimes)}`);
    console.log(`overlay stopped, ${kMoves} moves: /api/status ${figures(statusTimes)} (${statusTimes.length} calls)`);
    assert.ok(pingTimes.every(Number.isFinite), 'a ping went unanswered while the overlay was stopped');
    assert.ok(statusTimes.every(Number.isFinite), '/api/status went unanswered while the overlay was stopped');

    process.kill(pid, 'SIGCONT');
    stopped = undefined;
    await expectPixels(x, [[160, 360, GREEN], [320, 240, BLACK]], 'the last move once the overlay reads again');
    assert.doesNotMatch(app.stderr, /\[Overlay\]/);
    phone.ws.close();
  });

  test('the overlay killed mid-talk: reported once, the program answers on', async () => {
    const port = await app.port();
    const phone = await joinPhone(app);
    phone.send('laser_active', { active: true, color: 'blue' });
    await expectPixels(x, [[160, 360, BLUE]], 'dot before the kill');
    process.kill(overlayPid(app), 'SIGKILL');
    for (let i = 0; i < 2000; ++i) {
      phone.send('laser_move', { x: i / 2000, y: 0.5 });
      if (i % 100 === 0) phone.send('laser_active', { active: i % 200 === 0, color: 'green' });
    }
    assert.ok(Number.isFinite(await phone.ping(liveness)), 'ping after the overlay died');
    assert.ok(Number.isFinite(await timeStatus(port, liveness)), '/api/status after the overlay died');
    await app.waitLog(/\[Overlay\] 覆盖层程序已停止: .*（激光笔功能将不可用）/);
    const lines = app.stderr.split('\n').filter((l) => l.includes('[Overlay]'));
    assert.equal(lines.filter((l) => l.includes('[Overlay] 子进程退出: signal: killed')).length, 1, lines.join('\n'));
    assert.equal(lines.filter((l) => l.includes('[Overlay] 覆盖层程序已停止')).length, 1, lines.join('\n'));
    assert.ok(lines.filter((l) => l.includes('[Overlay] 发送命令失败')).length <= 1, lines.join('\n'));
    phone.ws.close();
    assert.deepEqual(await app.stop('SIGTERM'), { code: 0, signal: null });
  });
});

describe('X11 overlay program memory', { skip }, () => {
  let x;
  const procs = [];
  before(async () => {
    x = await startX();
  });
  after(async () => {
    await killAll(procs);
    await x?.stop();
  });

  const rssKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]);

  test('resident size stays flat over 100,000 moves', { skip: sanitizedBuild() && 'a sanitizer allocator keeps freed memory' }, async () => {
    const o = startOverlay(x, procs);
    // Every batch ends with a dot at a place of its own; once it shows, the
    // program has read and drawn everything before it.
    let batch = 0;
    const moves = async (count) => {
      let text = '';
      // The moves stay in the top band, away from the spots below.
      for (let i = 0; i < count; ++i) text += `move ${(i % 640) / W} ${(i % 100) / H}\n`;
      const spot = ++batch % 2 ? [100, 400] : [500, 400];
      text += `move ${spot[0] / W} ${spot[1] / H}\n`;
      o.send(text);
      await expectPixels(x, [[spot[0], spot[1], RED]], `batch ${batch}`);
    };
    o.send('show 0.5 0.5\n');
    await moves(10000);
    const warm = rssKiB(o.pid);
    for (let i = 0; i < 9; ++i) await moves(10000);
    const end = rssKiB(o.pid);
    console.log(`X11 overlay program RSS: ${warm} KiB after 10,000 moves, ${end} KiB after 100,000`);
    assert.ok(end - warm < 512, `RSS grew by ${end - warm} KiB over 90,000 moves`);
  });
});
