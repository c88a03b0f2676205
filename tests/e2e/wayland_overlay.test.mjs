// The laser dot on a Wayland compositor with the layer shell: real headless
// sway (started once for the file), read back with grim. The overlay program
// on its own, then polanvik choosing it for a Wayland session and driven by a
// phone; last, the compositor going away mid-talk.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';
import { scratchDir, startPolanvik, waitFor } from '../support/polanvik.mjs';
import { OUTPUTS, startSway } from '../support/sway.mjs';

const buildDir = process.env.POLANVIK_BUILD_DIR ?? path.resolve('build');
const program = path.join(buildDir, 'src/overlay_program/polanvik-overlay-wayland');
const recorderBin = path.join(buildDir, 'tests/unit/wayland_recorder');
const pointerBin = path.join(buildDir, 'tests/unit/wayland_pointer');
const haveSway = (() => {
  try {
    execFileSync('sh', ['-c', 'command -v sway && command -v grim'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();
const skip =
  process.platform !== 'linux'
    ? 'Wayland is Linux only'
    : !haveSway
      ? 'sway or grim is not installed'
      : !existsSync(program)
        ? 'this build has no Wayland overlay program'
        : false;

const RED = [255, 0, 0];
const GREEN = [0, 255, 102];
const WHITE = [255, 255, 255];
// The rings laid over the white window: 0.15 outside, 0.35 over 0.15 inside.
const overWhite = (c, a) => c.map((v) => Math.round(v * a + 255 * (1 - a)));
const [W1, H1] = [OUTPUTS[0].width, OUTPUTS[0].height];

const near = (got, want, tol = 3) => got.every((v, i) => Math.abs(v - want[i]) <= tol);

// Waits until every [x, y, rgb] holds on `output`'s screenshot.
async function expectPixels(sway, output, points, what, timeoutMs = 10000) {
  let last = [];
  try {
    await waitFor(
      async () => {
        const shot = await sway.screenshot(output);
        last = points.map(([x, y]) => shot.at(x, y));
        return points.every(([, , rgb], i) => near(last[i], rgb));
      },
      timeoutMs,
      what,
    );
  } catch (err) {
    assert.fail(`${what}: wanted ${JSON.stringify(points)}, got ${JSON.stringify(last)} (${err.message})`);
  }
}

// A started helper that the suite kills at its end; `lines` collects its output.
function spawnTracked(list, cmd, args, env) {
  const proc = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  proc.lines = [];
  proc.err = '';
  let buf = '';
  proc.stdout.on('data', (d) => {
    buf += d;
    const parts = buf.split('\n');
    buf = parts.pop();
    proc.lines.push(...parts);
  });
  proc.stderr.on('data', (d) => (proc.err += d));
  proc.stdin.on('error', () => {});
  proc.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  list.push(proc);
  return proc;
}

async function killAll(list) {
  for (const p of list.splice(0)) {
    if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
    await p.exited;
  }
}

async function focusedAppId(sway) {
  const walk = (n) => (n.focused ? n : [...(n.nodes ?? []), ...(n.floating_nodes ?? [])].map(walk).find(Boolean));
  return walk(await sway.msg('-t', 'get_tree'))?.app_id ?? null;
}

describe('Wayland laser overlay on headless sway', { skip }, () => {
  let sway;
  const procs = [];
  let recorder;
  before(async () => {
    sway = await startSway();
    recorder = spawnTracked(procs, recorderBin, [], sway.env);
    await waitFor(() => recorder.lines.some((l) => l.startsWith('ready')), 10000, () => `recorder ready\n${recorder.err}`);
    // The white window covers the first output.
    await expectPixels(sway, 'HEADLESS-1', [[W1 / 2, H1 / 2, WHITE]], 'the white window');
  });
  after(async () => {
    await killAll(procs);
    await sway?.stop();
  });

  test('--check: yes under sway, a clear no without a compositor', () => {
    execFileSync(program, ['--check'], { env: { ...process.env, ...sway.env } });
    const dir = scratchDir('polanvik-nowayland-');
    let out = '';
    try {
      execFileSync(program, ['--check'], {
        env: { ...process.env, XDG_RUNTIME_DIR: dir, WAYLAND_DISPLAY: 'wayland-9' },
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      assert.fail('--check succeeded without a compositor');
    } catch (err) {
      out = String(err.stderr);
      assert.equal(err.status, 1);
    }
    assert.equal(out, 'cannot connect to the Wayland display "wayland-9"\n');
  });

  test('draws, moves, colours and hides the dot on the first output only', async () => {
    const before2 = await sway.screenshot('HEADLESS-2');
    const centre2 = before2.at(400, 300);
    const overlay = spawnTracked(procs, program, [], sway.env);
    overlay.stdin.write('show 0.5 0.5\n');
    await expectPixels(
      sway,
      'HEADLESS-1',
      [
        [640, 360, RED],
        [640 + 12, 360, overWhite(RED, 0.4475)],
        [640 + 20, 360, overWhite(RED, 0.15)],
        [640 + 30, 360, WHITE],
      ],
      'red dot in the centre with its glow',
    );
    overlay.stdin.write('move 0.25 0.75\n');
    await expectPixels(sway, 'HEADLESS-1', [[320, 540, RED], [640, 360, WHITE]], 'moved dot, old place clean');
    overlay.stdin.write('color green\n');
    await expectPixels(sway, 'HEADLESS-1', [[320, 540, GREEN]], 'green dot');
    overlay.stdin.write('hide\n');
    await expectPixels(sway, 'HEADLESS-1', [[320, 540, WHITE]], 'hidden');
    overlay.stdin.write('move 1 1\n');
    await expectPixels(sway, 'HEADLESS-1', [[W1 - 1, H1 - 1, GREEN], [W1 - 30, H1 - 30, WHITE]], 'a quarter dot in the corner');
    const after2 = await sway.screenshot('HEADLESS-2');
    assert.deepEqual(after2.at(400, 300), centre2, 'the second output is untouched');
    assert.equal(await focusedAppId(sway), 'polanvik-recorder', 'the window keeps the focus');
    overlay.stdin.end('quit\n');
    assert.deepEqual(await overlay.exited, { code: 0, signal: null });
    await expectPixels(sway, 'HEADLESS-1', [[W1 - 1, H1 - 1, WHITE]], 'gone with the program');
  });

  test('clicks under the dot reach the window below', async () => {
    const overlay = spawnTracked(procs, program, [], sway.env);
    overlay.stdin.write('show 0.5 0.5\n');
    await expectPixels(sway, 'HEADLESS-1', [[640, 360, RED]], 'dot shown');
    const pointer = spawnTracked(procs, pointerBin, [String(OUTPUTS[1].x + OUTPUTS[1].width), String(H1)], sway.env);
    const answered = async (n) => waitFor(() => pointer.lines.length >= n, 10000, () => `pointer answers\n${pointer.err}`);
    pointer.stdin.write('move 640 360\n');
    await answered(1);
    await waitFor(() => recorder.lines.some((l) => l.startsWith('pointer enter')), 10000, 'the pointer over the window');
    pointer.stdin.write('press\n');
    pointer.stdin.write('release\n');
    await answered(3);
    await waitFor(
      () => recorder.lines.includes('button 272 pressed 640 360') && recorder.lines.includes('button 272 released 640 360'),
      10000,
      () => `the click at the window\n${recorder.lines.join('\n')}`,
    );
    assert.equal(await focusedAppId(sway), 'polanvik-recorder');
    overlay.stdin.end('quit\n');
    pointer.stdin.end();
    await overlay.exited;
  });

  test('the output asked for by name: the first one until it appears, then that one', async () => {
    const overlay = spawnTracked(procs, program, [], { ...sway.env, POLANVIK_OUTPUT: 'HEADLESS-2' });
    overlay.stdin.write('show 0.5 0.5\n');
    await expectPixels(sway, 'HEADLESS-2', [[400, 300, RED]], 'dot on the named output');
    await expectPixels(sway, 'HEADLESS-1', [[640, 360, WHITE]], 'none on the first');
    overlay.stdin.end('quit\n');
    assert.deepEqual(await overlay.exited, { code: 0, signal: null });

    // sway 1.7 can add a headless output (it names it HEADLESS-3), not take one away.
    const later = spawnTracked(procs, program, [], { ...sway.env, POLANVIK_OUTPUT: 'HEADLESS-3' });
    later.stdin.write('show 0.5 0.5\n');
    await expectPixels(sway, 'HEADLESS-1', [[640, 360, RED]], 'on the first output while the named one is missing');
    await sway.msg('create_output');
    const added = (await sway.msg('-t', 'get_outputs')).find((o) => o.name === 'HEADLESS-3');
    assert.ok(added, 'sway added HEADLESS-3');
    await expectPixels(
      sway,
      'HEADLESS-3',
      [[Math.round(added.rect.width / 2), Math.round(added.rect.height / 2), RED]],
      'moved to the named output once it is there',
    );
    await expectPixels(sway, 'HEADLESS-1', [[640, 360, WHITE]], 'and off the first');
    later.stdin.end('quit\n');
    assert.deepEqual(await later.exited, { code: 0, signal: null });
  });

  test('a full-screen window (the slide show) takes the dot to its output, over the name asked for, and back when it leaves full screen', async (t) => {
    const overlay = spawnTracked(procs, program, [], { ...sway.env, POLANVIK_OUTPUT: 'HEADLESS-1' });
    t.after(async () => {
      await sway.msg('[app_id=polanvik-recorder] fullscreen disable, move container to output HEADLESS-1, focus');
      await expectPixels(sway, 'HEADLESS-1', [[W1 / 2, H1 / 2, WHITE]], 'the white window back on the first output');
    });
    overlay.stdin.write('show 0.5 0.5\n');
    await expectPixels(sway, 'HEADLESS-1', [[640, 360, RED]], 'dot on the named output');
    const steps = [
      { cmd: 'move container to output HEADLESS-2, focus output HEADLESS-2, focus', on: 'HEADLESS-1', what: 'a window that is not full-screen leaves the dot where it is' },
      { cmd: 'fullscreen enable', on: 'HEADLESS-2', what: 'full-screen on the second output: the dot follows' },
      { cmd: 'move container to output HEADLESS-1, focus output HEADLESS-1, focus', on: 'HEADLESS-1', what: 'the full-screen window moved back: the dot with it' },
      { cmd: 'move container to output HEADLESS-2, focus output HEADLESS-2, focus', on: 'HEADLESS-2', what: 'and over again' },
      { cmd: 'fullscreen disable', on: 'HEADLESS-1', what: 'no full-screen window: the named output again' },
    ];
    const centre = { 'HEADLESS-1': [640, 360], 'HEADLESS-2': [400, 300] };
    for (const s of steps) {
      await sway.msg(`[app_id=polanvik-recorder] ${s.cmd}`);
      const off = s.on === 'HEADLESS-1' ? 'HEADLESS-2' : 'HEADLESS-1';
      await expectPixels(sway, s.on, [[...centre[s.on], RED]], s.what);
      const shot = await sway.screenshot(off);
      assert.ok(!near(shot.at(...centre[off]), RED), `${s.what}: no dot left on ${off}`);
    }
    overlay.stdin.end('quit\n');
    assert.deepEqual(await overlay.exited, { code: 0, signal: null });
  });

  test('the output with the dot unplugged: the dot moves to another, the program goes on', async (t) => {
    // A sway nested in the suite's: its outputs are windows there, and
    // closing one unplugs that output.
    const inner = await startSway({ parent: sway, outputs: [{ name: 'WL-1', width: 640, height: 480, x: 0 }, { name: 'WL-2', width: 640, height: 480, x: 640 }] });
    t.after(() => inner.stop());
    const centre = async (name) => {
      const o = (await inner.msg('-t', 'get_outputs')).find((x) => x.name === name);
      return [Math.round(o.rect.width / 2), Math.round(o.rect.height / 2)];
    };
    const overlay = spawnTracked(procs, program, [], { ...inner.env, POLANVIK_OUTPUT: 'WL-2' });
    overlay.stdin.write('show 0.5 0.5\n');
    await expectPixels(inner, 'WL-2', [[...(await centre('WL-2')), RED]], 'dot on WL-2');
    await sway.msg('[title="wlroots - WL-2"] kill');
    await waitFor(async () => (await inner.msg('-t', 'get_outputs')).length === 1, 10000, 'WL-2 unplugged');
    await expectPixels(inner, 'WL-1', [[...(await centre('WL-1')), RED]], 'the dot on the output that is left');
    overlay.stdin.write('move 0.25 0.25\n');
    const [cx, cy] = await centre('WL-1');
    await expectPixels(inner, 'WL-1', [[Math.round(cx / 2), Math.round(cy / 2), RED]], 'and still driven there');
    assert.equal(overlay.exitCode, null, 'the program goes on');
    overlay.stdin.end('quit\n');
    assert.deepEqual(await overlay.exited, { code: 0, signal: null });
  });

  test('polanvik in a Wayland session: the layer-shell dot driven by a phone; the compositor gone ends only the laser', async () => {
    const app = startPolanvik({ env: { ...sway.env, TMPDIR: scratchDir('polanvik-wl-app-') } });
    try {
      await app.waitLog(/激光笔覆盖层已就绪/);
      assert.match(app.stderr, /桌面会话: wayland（WAYLAND_DISPLAY=wayland-\d+）；光点: layer-shell；按键: virtual-keyboard/);
      const port = await app.port();
      const debug = await (await fetch(`http://127.0.0.1:${port}/api/debug`)).json();
      assert.deepEqual(debug.session, {
        type: 'wayland',
        desktop: '',
        laser: 'layer-shell',
        keys: 'virtual-keyboard',
        why: `WAYLAND_DISPLAY=${sway.env.WAYLAND_DISPLAY}`,
      });

      const banner = await waitFor(() => app.stdout.match(/投屏码: +(\d{3})-(\d{3}) /), 15000, 'banner');
      const phone = new WebSocket(`ws://127.0.0.1:${port}/ws?code=${banner[1]}${banner[2]}`);
      const joined = new Promise((resolve, reject) => {
        phone.once('message', (data) => resolve(JSON.parse(data)));
        phone.once('error', reject);
      });
      assert.equal((await joined).type, 'joined');
      const send = (type, payload) => phone.send(JSON.stringify({ type, payload }));
      send('laser_active', { active: true, color: 'green' });
      send('laser_move', { x: 0.25, y: 0.25 });
      await expectPixels(sway, 'HEADLESS-1', [[320, 180, GREEN]], 'the phone’s dot');

      await sway.stop();
      await app.waitLog(/\[Overlay\] 覆盖层程序已停止/);
      send('laser_move', { x: 0.5, y: 0.5 });
      send('laser_active', { active: false });
      const status = await fetch(`http://127.0.0.1:${port}/api/status`);
      assert.equal(status.status, 200);
      phone.close();
      const laserLines = app.stderr.split('\n').filter((l) => /\[Overlay\]/.test(l));
      assert.equal(laserLines.filter((l) => /覆盖层程序已停止/.test(l)).length, 1, laserLines.join('\n'));
      assert.equal(laserLines.filter((l) => /发送命令失败/.test(l)).length, 0, laserLines.join('\n'));
      assert.deepEqual(await app.stop('SIGTERM'), { code: 0, signal: null });
    } finally {
      await app.stop('SIGKILL');
    }
  });
});
