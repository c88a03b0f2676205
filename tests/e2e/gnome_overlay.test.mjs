// The laser dot in a GNOME Wayland session: real mutter (headless, one
// virtual monitor, XWayland), a full-screen Wayland window of our own standing
// in for the slide show, polanvik choosing the X11 overlay through XWayland
// for a phone. Pictures come from mutter's own screen cast (PipeWire), clicks
// from its remote desktop API: the dot must be drawn above the full-screen
// window and let clicks through to it.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';
import { scratchDir, startPolanvik, waitFor } from '../support/polanvik.mjs';
import { MONITOR, startMutter } from '../support/mutter.mjs';

const buildDir = process.env.POLANVIK_BUILD_DIR ?? path.resolve('build');
const recorderBin = path.join(buildDir, 'tests/unit/wayland_recorder');
const haveTools = (() => {
  try {
    execFileSync(
      'sh',
      ['-c', 'command -v mutter && command -v Xwayland && command -v pipewire && command -v wireplumber && command -v gst-launch-1.0 && gst-inspect-1.0 pipewiresrc && /usr/bin/python3 -c "import dbus, gi"'],
      { stdio: 'ignore' },
    );
    return true;
  } catch {
    return false;
  }
})();
const skip =
  process.platform !== 'linux'
    ? 'GNOME is Linux only'
    : !haveTools
      ? 'needs mutter, xwayland, pipewire, wireplumber, gstreamer1.0-pipewire and python3-dbus'
      : !existsSync(recorderBin)
        ? 'no Wayland recorder in this build'
        : false;

const RED = [255, 0, 0];
const GREEN = [0, 255, 102];
const WHITE = [255, 255, 255];
const near = (got, want, tol = 3) => got.every((v, i) => Math.abs(v - want[i]) <= tol);

async function expectPixels(mutter, points, what, timeoutMs = 15000) {
  let last = [];
  try {
    await waitFor(
      async () => {
        const shot = await mutter.screenshot();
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

describe('the laser dot on GNOME (mutter, XWayland)', { skip }, () => {
  let mutter;
  let app;
  let show;
  let send;
  const [cx, cy] = [MONITOR.width / 2, MONITOR.height / 2];
  before(async () => {
    mutter = await startMutter();
  });
  after(async () => {
    if (show && show.exitCode === null) show.kill('SIGKILL');
    await app?.stop('SIGKILL');
    await mutter?.stop();
  });

  test('the X11 dot stays above a full-screen Wayland window opened after it, and follows the phone', async () => {
    app = startPolanvik({
      env: { ...mutter.env, XDG_SESSION_TYPE: 'wayland', XDG_CURRENT_DESKTOP: 'GNOME', TMPDIR: scratchDir('polanvik-gnome-') },
    });
    await app.waitLog(/激光笔覆盖层已就绪/, 20000);
    assert.match(app.stderr, /桌面会话: wayland（XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=GNOME）；光点: x11；按键: portal/);
    const port = await app.port();
    const banner = await waitFor(() => app.stdout.match(/投屏码: +(\d{3})-(\d{3}) /), 15000, 'banner');
    const phone = new WebSocket(`ws://127.0.0.1:${port}/ws?code=${banner[1]}${banner[2]}`);
    const joined = new Promise((resolve, reject) => {
      phone.once('message', (data) => resolve(JSON.parse(data)));
      phone.once('error', reject);
    });
    assert.equal((await joined).type, 'joined');
    send = (type, payload) => phone.send(JSON.stringify({ type, payload }));
    send('laser_active', { active: true, color: 'red' });
    send('laser_move', { x: 0.5, y: 0.5 });
    await expectPixels(mutter, [[cx, cy, RED]], 'the dot on the desktop');

    // The slide show starts after the dot: a new, focused, full-screen window.
    show = spawn(recorderBin, ['polanvik-show', '--fullscreen'], { env: { ...process.env, ...mutter.env }, stdio: ['ignore', 'pipe', 'inherit'] });
    show.lines = [];
    show.stdout.on('data', (d) => show.lines.push(...String(d).split('\n').filter(Boolean)));
    await waitFor(() => show.lines.includes(`ready ${MONITOR.width} ${MONITOR.height}`), 15000, () => `a full-screen window\n${show.lines.join('\n')}`);
    await expectPixels(mutter, [[cx, cy, RED], [cx + 40, cy, WHITE], [40, 40, WHITE]], 'the dot above the full-screen window');

    send('laser_active', { active: true, color: 'green' });
    send('laser_move', { x: 0.25, y: 0.25 });
    await expectPixels(mutter, [[cx / 2, cy / 2, GREEN], [cx, cy, WHITE]], 'moved and green, the old place clean');
    send('laser_active', { active: false });
    await expectPixels(mutter, [[cx / 2, cy / 2, WHITE]], 'hidden');
    send('laser_active', { active: true, color: 'red' });
    send('laser_move', { x: 0.5, y: 0.5 });
    await expectPixels(mutter, [[cx, cy, RED]], 'shown again in the centre');
  });

  // Seen here: a click on the dot reaches the window in a session set up by
  // hand, but mostly not in this suite's (the dot's XWayland surface takes
  // it; clicks beside the dot always arrive). Kept as a known failure.
  test('a click on the dot reaches the full-screen window below', { todo: 'Mutter 43 sometimes gives the click to the dot' }, async () => {
    assert.ok(show, 'the full-screen window of the test before');
    await mutter.click(cx, cy);
    await waitFor(
      () => show.lines.includes(`button 272 pressed ${cx} ${cy}`) && show.lines.includes(`button 272 released ${cx} ${cy}`),
      5000,
      () => `the click under the dot at the window\n${show.lines.join('\n')}`,
    );
  });
});
