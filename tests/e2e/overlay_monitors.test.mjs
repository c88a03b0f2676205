// The X11 overlay program on a screen of two monitors (XRandR): the dot covers
// the monitor of the window it is told to follow, keeps to that monitor at its
// edges, and follows the window's moves, a change of monitors and the window's
// end. Screenshots of the root window are the proof.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { spawnXvfb } from '../support/xvfb.mjs';
import { existsSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { getJSON, lanPhone } from '../support/core_desk.mjs';
import { startPolanvik, waitFor } from '../support/polanvik.mjs';

const run = promisify(execFile);
const buildDir = process.env.POLANVIK_BUILD_DIR ?? path.resolve('build');
const program = path.join(buildDir, 'src/overlay_program/polanvik-overlay');
const W = 3840;
const H = 1080;
const skip = process.platform !== 'linux' ? 'the X11 overlay program is built on Linux only' : false;

const recorder = path.join(buildDir, 'tests/unit/x11_keyrecorder');
const RED = [255, 0, 0];
const GREEN = [0, 255, 102];
const BLACK = [0, 0, 0];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function spawnTracked(list, cmd, args, options) {
  const proc = spawn(cmd, args, options);
  proc.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  list.push(proc);
  return proc;
}

async function stop(proc) {
  if (proc.exitCode === null && proc.signalCode === null) {
    proc.kill('SIGKILL');
    await proc.exited;
  }
}

// Xvfb on a display number of its own choice; -noreset, or the monitors set
// by one xrandr call would go with the server reset after it disconnects.
async function startX(procs) {
  const spawnInList = (cmd, args, options) => spawnTracked(procs, cmd, args, options);
  const { display } = await spawnXvfb({ width: W, height: H, noreset: true, spawn: spawnInList });
  return { ...process.env, DISPLAY: display };
}

async function screenshot(env) {
  const { stdout } = await run('import', ['-window', 'root', '-depth', '8', 'rgb:-'], {
    env,
    encoding: 'buffer',
    maxBuffer: W * H * 3 + 1024,
  });
  assert.equal(stdout.length, W * H * 3);
  return (x, y) => {
    const i = (y * W + x) * 3;
    return [stdout[i], stdout[i + 1], stdout[i + 2]];
  };
}

const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 3);

// Screenshots until every [x, y, colour] holds (a loaded machine is slow).
async function expectPixels(env, checks, what) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const px = await screenshot(env);
    const got = checks.map(([x, y, want]) => ({ at: [x, y], want, got: px(x, y) }));
    if (got.every((c) => near(c.got, c.want))) return;
    if (Date.now() > deadline) assert.fail(`${what}: ${JSON.stringify(got.filter((c) => !near(c.got, c.want)))}`);
    await sleep(50);
  }
}

const xrandr = (env, ...args) => run('xrandr', args, { env });

// The two halves of the screen as two monitors, LEFT holding the output.
async function splitScreen(env) {
  // In this order: the second monitor takes over the screen's output.
  await xrandr(env, '--setmonitor', 'RIGHT', '1920/508x1080/286+1920+0', 'none');
  await xrandr(env, '--setmonitor', 'LEFT', '1920/508x1080/286+0+0', 'screen');
}

// The monitors as xrandr lists them: [{ name, x, y, width, height, primary }].
async function monitors(env) {
  const { stdout } = await xrandr(env, '--listmonitors');
  return [...stdout.matchAll(/^\s*\d+: ([+*]*)(\S+) (\d+)\/\d+x(\d+)\/\d+\+(\d+)\+(\d+)/gm)].map((m) => ({
    name: m[2],
    primary: m[1].includes('*'),
    width: Number(m[3]),
    height: Number(m[4]),
    x: Number(m[5]),
    y: Number(m[6]),
  }));
}

describe('X11 overlay program on two monitors', { skip }, () => {
  let env;
  const procs = [];
  before(async () => {
    assert.ok(existsSync(program), `build the polanvik-overlay target first (${program})`);
    env = await startX(procs);
    await splitScreen(env);
  });
  after(async () => {
    for (const p of procs.splice(0).reverse()) await stop(p);
  });

  test('covers the monitor of its window, through moves, monitor changes and the window end', async () => {
    assert.deepEqual(
      (await monitors(env)).map((m) => m.name),
      ['RIGHT', 'LEFT'],
    );
    // The presentation's window, on the right monitor (no window manager: the
    // geometry is taken as asked).
    const target = spawnTracked(procs, 'xmessage', ['-geometry', '300x100+2400+100', 'slides'], {
      env,
      stdio: 'ignore',
    });
    const { stdout } = await run('xdotool', ['search', '--sync', '--name', '^xmessage$'], { env, timeout: 20000 });
    const id = Number(stdout.trim().split('\n')[0]);
    assert.ok(id > 0, stdout);

    const overlay = spawnTracked(procs, program, [], { env, stdio: ['pipe', 'ignore', 'inherit'] });
    overlay.stdin.on('error', () => {});
    const send = (text) => overlay.stdin.write(text);

    send(`window ${id}\nshow 0.5 0.5\n`);
    await expectPixels(env, [[2880, 540, RED], [960, 540, BLACK], [1920, 540, BLACK]], 'dot amid the right monitor');

    // At the shared edge only the right monitor's half of the dot shows.
    send('move 0 0.5\n');
    await expectPixels(
      env,
      [[1925, 540, RED], [1914, 540, BLACK], [2880, 540, BLACK]],
      'dot cut at the left edge of the right monitor',
    );
    send('move 1 1\n');
    await expectPixels(env, [[W - 1, H - 1, RED], [1925, 540, BLACK]], 'quarter dot in the bottom-right corner');

    // The window dragged to the left monitor takes the dot along.
    send('move 0.5 0.5\n');
    await expectPixels(env, [[2880, 540, RED]], 'dot back amid the right monitor');
    await run('xdotool', ['windowmove', String(id), '400', '100'], { env });
    await expectPixels(env, [[960, 540, RED], [2880, 540, BLACK]], 'dot amid the left monitor');
    send('move 1 0.5\n');
    await expectPixels(
      env,
      [[1915, 540, RED], [1925, 540, BLACK]],
      'dot cut at the right edge of the left monitor',
    );
    send('move 0.5 0.5\n');

    // The left monitor redefined as the top half of its old place.
    await xrandr(env, '--delmonitor', 'LEFT');
    await xrandr(env, '--setmonitor', 'TOPLEFT', '1920/508x540/143+0+0', 'screen');
    await expectPixels(env, [[960, 270, RED], [960, 540, BLACK]], 'dot amid the new top-left monitor');

    // The window gone: no window to follow, so the primary monitor, else the
    // first one listed.
    await stop(target);
    const list = await monitors(env);
    const m = list.find((x) => x.primary) ?? list[0];
    const centre = [m.x + m.width / 2, m.y + m.height / 2];
    assert.notDeepEqual(centre, [960, 270], 'the fallback monitor must differ from the window one');
    await expectPixels(env, [[...centre, RED], [960, 270, BLACK]], `dot amid ${m.name} once the window is gone`);

    send('quit\n');
    assert.deepEqual(await overlay.exited, { code: 0, signal: null });
  });

  test('follows a window that a window manager has framed when the frame moves', async (t) => {
    // Back to the two halves, whatever the case before left.
    for (const m of await monitors(env)) if (m.name !== 'RIGHT') await xrandr(env, '--delmonitor', m.name);
    await xrandr(env, '--setmonitor', 'LEFT', '1920/508x1080/286+0+0', 'screen');
    const wm = spawnTracked(procs, 'openbox', ['--sm-disable'], { env, stdio: 'ignore' });
    await waitFor(
      async () => /window id # 0x/.test((await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env })).stdout),
      20000,
      'openbox to run',
    );
    const target = spawnTracked(procs, 'xmessage', ['-geometry', '300x100+2400+100', 'framed slides'], {
      env,
      stdio: 'ignore',
    });
    const overlay = spawnTracked(procs, program, [], { env, stdio: ['pipe', 'ignore', 'inherit'] });
    overlay.stdin.on('error', () => {});
    t.after(async () => {
      for (const p of [overlay, target, wm]) await stop(p);
    });
    const { stdout } = await run('xdotool', ['search', '--sync', '--name', '^xmessage$'], { env, timeout: 20000 });
    const id = Number(stdout.trim().split('\n')[0]);
    // The client window inside the frame the window manager gives it.
    let frame;
    for (const deadline = Date.now() + 20000; ; await sleep(50)) {
      const { stdout: tree } = await run('xwininfo', ['-id', String(id), '-tree'], { env });
      frame = tree.match(/Parent window id: (0x[0-9a-f]+)\s(?!\(the root window\))/)?.[1];
      if (frame) break;
      assert.ok(Date.now() < deadline, `never framed:\n${tree}`);
    }
    overlay.stdin.write(`window ${id}\nshow 0.5 0.5\n`);
    await expectPixels(env, [[2880, 540, RED], [960, 540, BLACK]], 'dot amid the right monitor');
    // Moved again should the window manager still be placing it.
    for (const deadline = Date.now() + 20000; ; await sleep(100)) {
      await run('xdotool', ['windowmove', frame, '200', '300'], { env });
      const { stdout: info } = await run('xwininfo', ['-id', String(id)], { env });
      if (Number(info.match(/Absolute upper-left X: +(-?\d+)/)[1]) < 1920) break;
      assert.ok(Date.now() < deadline, `the frame stays on the right:\n${info}`);
    }
    await expectPixels(env, [[960, 540, RED], [2880, 540, BLACK]], 'dot amid the left monitor with the frame');
  });
});

describe('polanvik takes the dot to the monitor of the presentation it drives', { skip }, () => {
  let env;
  let dir;
  const procs = [];
  before(async () => {
    assert.ok(existsSync(recorder), `build the x11_keyrecorder target first (${recorder})`);
    dir = mkdtempSync(path.join(tmpdir(), 'polanvik-overlay-monitors-'));
    env = await startX(procs);
    await splitScreen(env);
    spawnTracked(procs, 'openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  });
  after(async () => {
    for (const p of procs.splice(0).reverse()) await stop(p);
    rmSync(dir, { recursive: true, force: true });
  });

  // A stand-in Evince window (the key recorder started as "evince"); openbox
  // may still be starting, and a window mapped then is never managed.
  async function startEvince() {
    const link = path.join(dir, 'evince');
    if (!existsSync(link)) symlinkSync(recorder, link);
    for (let attempt = 0; ; attempt++) {
      const proc = spawnTracked(procs, link, [path.join(dir, 'keys')], { env, stdio: ['ignore', 'pipe', 'ignore'] });
      let out = '';
      proc.stdout.on('data', (d) => (out += d));
      try {
        const id = await waitFor(() => out.match(/ready (\d+)/)?.[1], 2000, 'evince window');
        return { proc, id };
      } catch (e) {
        await stop(proc);
        if (attempt >= 10) throw e;
      }
    }
  }

  test('the dot shows on the monitor of the window and follows it to the other one', async (t) => {
    const evince = await startEvince();
    // On the left monitor: not the first one listed, so no fallback puts it there.
    await run('xdotool', ['windowmove', evince.id, '400', '300'], { env });
    const app = startPolanvik({ env: { DISPLAY: env.DISPLAY, TMPDIR: dir } });
    t.after(() => app.stop('SIGKILL'));
    // Adopted by the first detection or, when the window came too late for it, by a rescan.
    await app.waitLog(/(已连接|自动检测到演示文稿): Evince/, 30000).catch((e) => {
      throw new Error(`${e.message}\n--- log:\n${app.stderr}`);
    });
    await app.waitLog(/激光笔覆盖层已就绪/);
    const port = await app.port();
    const { code } = await getJSON(`http://127.0.0.1:${port}/api/server-info`);
    const phone = await lanPhone(port, code);
    t.after(() => phone.close());

    phone.send({ type: 'laser_active', payload: { active: true, color: 'green' } });
    await expectPixels(env, [[960, 540, GREEN], [2880, 540, BLACK]], 'dot amid the left monitor');
    await run('xdotool', ['windowmove', evince.id, '2400', '300'], { env });
    await expectPixels(env, [[2880, 540, GREEN], [960, 540, BLACK]], 'dot amid the right monitor');
    await phone.close();
    assert.deepEqual(await app.stop('SIGTERM'), { code: 0, signal: null });
  });
});
