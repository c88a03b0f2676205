// The X11 keyboard presenter against a real X server (Xvfb) and window
// manager (openbox): a stand-in window, started under the name of a
// presentation application, records the keys that a LAN phone's commands press.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { spawnXvfb } from '../support/xvfb.mjs';
import { existsSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startPolanvik, waitFor } from '../support/polanvik.mjs';
import { lanPhone, getJSON, logMessages } from '../support/core_desk.mjs';
import { request } from './api_fixture.mjs';
import { launchBrowser, eventually, text } from '../support/page_server.mjs';
import { launchPhoneBrowser, openPhone, sameColor, shownColor, waitText } from '../support/remote_phone.mjs';

const buildDir = process.env.POLANVIK_BUILD_DIR ?? path.resolve('build');
const recorder = path.join(buildDir, 'tests/unit/x11_keyrecorder');
const onPath = (cmd) => {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
const skip =
  process.platform !== 'linux' ? 'X11 keys are pressed on Linux only'
  : !onPath('Xvfb') || !onPath('openbox') ? 'needs Xvfb and openbox'
  : false;

const ADOPTED = /检测到演示文稿 \(键盘模式\): Evince \(键盘模式\)\n[^]*已连接: Evince \(键盘模式\) \(共 0 页\)\n/;
const UNAVAILABLE = '键盘模式不可用: 没有 X 显示 (DISPLAY is not set)。需要 X11 图形会话才能向演示程序发送翻页按键 (Wayland 或无图形界面的会话不支持)';
const NOTHING = '未检测到演示文稿（Demo 模式，稍后打开将自动检测）';

const procs = [];
function spawnTracked(cmd, args, options) {
  const proc = spawn(cmd, args, options);
  proc.exited = new Promise((resolve) => proc.once('exit', resolve));
  procs.push(proc);
  return proc;
}
async function stopProc(proc) {
  if (proc.exitCode === null && proc.signalCode === null) {
    proc.kill('SIGKILL');
    await proc.exited;
  }
}

let dir, x, wm;

async function startXvfb() {
  const { proc, display } = await spawnXvfb({ width: 800, height: 600, spawn: spawnTracked });
  return { proc, env: { ...process.env, DISPLAY: display } };
}

const xprop = (...args) => {
  try {
    return execFileSync('xprop', ['-root', ...args], { env: x.env, stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  } catch {
    return '';
  }
};
const activeWindow = () => Number(xprop('_NET_ACTIVE_WINDOW').match(/# (0x[0-9a-f]+)/)?.[1] ?? 0);

async function startOpenbox() {
  const proc = spawnTracked('openbox', ['--sm-disable'], { env: x.env, stdio: ['ignore', 'ignore', process.env.KEYS_TEST_LOG ? 'inherit' : 'ignore'] });
  await waitFor(() => /window id # 0x/.test(xprop('_NET_SUPPORTING_WM_CHECK')), 20000, 'openbox to run');
  // openbox names itself before it manages windows: one mapped early is never
  // mapped at all. A window that it maps shows that it is ready.
  for (let attempt = 0; ; attempt++) {
    try {
      const probe = await startWindow('probe', [], 2000);
      await stopProc(probe.proc);
      return proc;
    } catch (e) {
      if (attempt >= 10) throw e;
    }
  }
}

// The recorder started as `name`; resolves once its window is mapped.
async function startWindow(name, args = [], timeoutMs = 20000) {
  const link = path.join(dir, name);
  if (!existsSync(link)) symlinkSync(recorder, link);
  const keysFile = path.join(dir, `${name}-${procs.length}.keys`);
  const proc = spawnTracked(link, [keysFile, ...args], { env: x.env, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  let id;
  try {
    id = Number(await waitFor(() => out.match(/ready (\d+)/)?.[1], timeoutMs, `${name} window`));
  } catch (e) {
    await stopProc(proc);
    throw e;
  }
  return {
    proc,
    id,
    keys: () => (existsSync(keysFile) ? readFileSync(keysFile, 'utf8').split('\n').filter(Boolean) : []),
  };
}

async function startApp(t, env) {
  const app = startPolanvik({ env });
  app.stderrLines = () => logMessages(app.stderr);
  t.after(async () => {
    await app.stop('SIGKILL');
    if (process.env.KEYS_TEST_LOG) console.log(app.stderr);
  });
  return app;
}

async function phoneOf(app) {
  const port = await app.port();
  const { code } = await getJSON(`http://127.0.0.1:${port}/api/server-info`);
  return { port, phone: await lanPhone(port, code) };
}

// An X server with openbox for the tests of one describe, and a folder of theirs.
function xDesk() {
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), 'polanvik-keys-'));
    x = await startXvfb();
    wm = await startOpenbox();
  });

  after(async () => {
    for (const p of procs.splice(0).reverse()) await stopProc(p);
    rmSync(dir, { recursive: true, force: true });
  });
}

describe('X11 keyboard presenter', { skip }, () => {
  xDesk();

  test('a LAN phone moves the full-screen Evince window by the right keys, in the right count', async (t) => {
    const evince = await startWindow('evince', ['--fullscreen']);
    // Started later, this window has the focus; the keys must not land there.
    const other = await startWindow('other');
    await waitFor(() => activeWindow() === other.id, 10000, 'the other window to be active');
    const app = await startApp(t, x.env);
    t.after(async () => {
      await stopProc(evince.proc);
      await stopProc(other.proc);
    });
    await app.waitLog(ADOPTED, 30000);
    const { port, phone } = await phoneOf(app);
    t.after(() => phone.close());

    const debug = await getJSON(`http://127.0.0.1:${port}/api/debug`);
    assert.deepEqual(Object.keys(debug), ['PowerPoint', 'Keynote', 'WPS/金山', 'LibreOffice', 'Okular', 'Evince', 'WPS Office', 'session']);
    assert.equal(debug.Evince, 'YES');
    assert.deepEqual(debug.session, { type: 'x11', desktop: '', laser: 'x11', keys: 'xtest', why: `DISPLAY=${x.env.DISPLAY}` });
    const status = await getJSON(`http://127.0.0.1:${port}/api/status`);
    assert.equal(status.pptApp, 'Evince (键盘模式)');
    // The desktop page names the application as it names any keyboard-mode one.
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      await page.goto(`http://127.0.0.1:${port}/`);
      assert.equal(await eventually(text(page, '#pptStatus'), '检测到 Evince (键盘模式) · 请打开演示文稿'),
        '检测到 Evince (键盘模式) · 请打开演示文稿');
    } finally {
      await browser.close();
    }

    const steps = [
      { cmd: { action: 'next' }, keys: ['Right'] },
      { cmd: { action: 'next' }, keys: ['Right'], focusElsewhere: true },
      { cmd: { action: 'prev' }, keys: ['Left'] },
      // The counter says slide 1: four keys forward to slide 5, three back to 2.
      { cmd: { action: 'goto', index: 5 }, keys: Array(4).fill('Right'), focusElsewhere: true },
      { cmd: { action: 'goto', index: 2 }, keys: Array(3).fill('Left') },
      { cmd: { action: 'goto', index: 2 }, keys: [] },
      // No more than 500 keys for one jump, and the counter follows the keys pressed.
      { cmd: { action: 'goto', index: 1000 }, keys: Array(500).fill('Right') },
      { cmd: { action: 'goto', index: 500 }, keys: Array(2).fill('Left') },
    ];
    const want = [];
    for (const [i, s] of steps.entries()) {
      if (s.focusElsewhere) {
        execFileSync('xdotool', ['windowactivate', String(other.id)], { env: x.env });
        await waitFor(() => activeWindow() === other.id, 10000, 'the other window to be active');
      }
      const done = app.stderrLines().filter((l) => l === '[SlideCmd] 操作成功').length;
      phone.send({ type: 'slide_cmd', payload: s.cmd });
      await app.waitLog(new RegExp(`(\\[SlideCmd\\] 操作成功\\n[^]*){${done + 1}}`), 20000);
      want.push(...s.keys);
      // Keys arrive in the window after the program has sent them.
      await waitFor(() => evince.keys().length >= want.length, 10000, `keys of step ${i}`).catch(() => {});
      assert.deepEqual(evince.keys(), want, `after step ${i}: ${JSON.stringify(s.cmd)}`);
    }
    assert.equal(activeWindow(), evince.id, 'the presentation window was brought to the front');
    assert.deepEqual(other.keys(), []);
    assert.ok(!app.stderr.includes('PPT 操作失败'), app.stderr);
  });

  test('a stage phone blanks the screen with the app\'s own keys, and a next first brings the slide back', async (t) => {
    const evince = await startWindow('evince', ['--fullscreen']);
    const app = await startApp(t, x.env);
    t.after(() => stopProc(evince.proc));
    await app.waitLog(ADOPTED, 30000);
    const { phone } = await phoneOf(app);
    t.after(() => phone.close());
    assert.equal((await phone.nextJSON()).type, 'joined');
    phone.send({ type: 'stage_hello' });
    const hello = await phone.nextJSON();
    assert.equal(hello.type, 'stage');
    assert.equal(hello.payload.canBlank, true);
    const stageNext = async () => {
      for (;;) {
        const m = await phone.nextJSON();
        if (m.type === 'stage') return m.payload;
      }
    };
    const steps = [
      { send: { type: 'blank', payload: { mode: 'black' } }, blank: 'black', keys: ['b'] },
      // Black to white: b brings the slide back, w blanks it white.
      { send: { type: 'blank', payload: { mode: 'white' } }, blank: 'white', keys: ['b', 'w'] },
      // A next on a white screen is the same w again, and no Right.
      { send: { type: 'slide_cmd', payload: { action: 'next' } }, blank: 'none', keys: ['w'] },
    ];
    const want = [];
    for (const s of steps) {
      phone.send(s.send);
      assert.equal((await stageNext()).blank, s.blank, JSON.stringify(s.send));
      want.push(...s.keys);
      await waitFor(() => evince.keys().length >= want.length, 10000, `keys for ${JSON.stringify(s.send)}`).catch(() => {});
      assert.deepEqual(evince.keys(), want, JSON.stringify(s.send));
    }
    await phone.untilPong();
    assert.deepEqual(evince.keys(), want, 'nothing more after the slide came back');
  });

  test('a stage phone sees the app\'s window as it is on screen, and no deck pictures', async (t) => {
    const evince = await startWindow('evince', ['--fullscreen', '--fill', '1e88e5']);
    const app = await startApp(t, x.env);
    t.after(() => stopProc(evince.proc));
    await app.waitLog(ADOPTED, 30000);
    const { port, phone } = await phoneOf(app);
    t.after(() => phone.close());
    assert.equal((await phone.nextJSON()).type, 'joined');
    phone.send({ type: 'stage_hello' });
    const { payload: stage } = await phone.nextJSON();
    assert.equal(stage.source, 'screen');
    assert.equal(stage.next, false);
    const get = (p) => request(port, p);
    const shot = await get(`/api/stage/screen?w=400&token=${stage.token}`);
    assert.equal(shot.status, 200, shot.text);
    assert.equal(shot.header('Content-Type'), 'image/png');
    assert.equal(shot.header('Cache-Control'), 'no-store');
    // The full-screen window of the 800x600 screen, at half its size, in its colour.
    assert.equal(execFileSync('identify', ['-format', '%w %h', 'png:-'], { input: shot.body }).toString(), '400 300');
    const rgb = execFileSync('convert', ['png:-', '-format', '%[fx:int(255*p{200,150}.r)] %[fx:int(255*p{200,150}.g)] %[fx:int(255*p{200,150}.b)]', 'info:-'], { input: shot.body }).toString();
    assert.equal(rgb, '30 136 229');
    const cases = [
      [`/api/stage/screen?w=0&token=${stage.token}`, 400],
      [`/api/stage/screen?w=400&token=${'0'.repeat(32)}`, 403],
      [`/api/stage/slide/0?w=400&deck=${stage.deck}&token=${stage.token}`, 503],
    ];
    for (const [p, status] of cases) assert.equal((await get(p)).status, status, p);
    // The window gone: a clear answer, not a hang.
    await stopProc(evince.proc);
    const gone = await get(`/api/stage/screen?w=400&token=${stage.token}`);
    assert.equal(gone.status, 503);
    assert.match(gone.text, /no window of Evince is open|the window is gone|not on screen/);
  });

  test('the web remote shows the app\'s window as the slide, captured again after each change, and says why there is no next one', async (t) => {
    // A slide show of three colours: Right paints the next one, Left the one before.
    const colours = [[0x1e, 0x88, 0xe5], [0xe5, 0x39, 0x35], [0x43, 0xa0, 0x47]];
    const hex = colours.map((c) => c.map((v) => v.toString(16).padStart(2, '0')).join('')).join(',');
    const evince = await startWindow('evince', ['--fullscreen', '--fill', hex]);
    const app = await startApp(t, x.env);
    const browser = await launchPhoneBrowser();
    t.after(async () => {
      await browser.close();
      await stopProc(evince.proc);
    });
    await app.waitLog(ADOPTED, 30000);
    const port = await app.port();
    const { code } = await getJSON(`http://127.0.0.1:${port}/api/server-info`);
    const page = await openPhone(browser, `http://127.0.0.1:${port}/remote#${code}`);
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/api/stage/')) asked.push(new URL(r.url())); });
    const shows = (colour, what) => waitFor(async () => sameColor(await shownColor(page, '#curImg', 0.5, 0.5), colour), 15000, what)
      .catch(async (e) => { e.message += ` (shows ${await shownColor(page, '#curImg', 0.5, 0.5)}, want ${colour})`; throw e; });
    await waitText(page, '#connText', '已连接');
    await page.waitForFunction(() => document.getElementById('pad').classList.contains('pic'), null, { timeout: 15000 });
    await shows(colours[0], 'the window on joining');
    assert.equal(await page.locator('#nextNone').isVisible(), true);
    await waitText(page, '#nextNone', '键盘模式只能看到电脑屏幕上的当前页，看不到下一页');
    assert.equal(await page.evaluate(() => document.getElementById('nextBox').classList.contains('pic')), false);
    const steps = [
      // [button, the colour the window then shows, the page's slide]
      ['#next', 1, 2], ['#next', 2, 3], ['#prev', 1, 2],
    ];
    for (const [button, colour, slide] of steps) {
      const before = asked.length;
      await page.tap(button);
      await shows(colours[colour], `${button} to slide ${slide}`);
      assert.equal(await page.locator('#curImg').getAttribute('alt'), `第 ${slide} 页的画面`);
      assert.ok(asked.length > before, `${button}: the screen captured again`);
    }
    // Screen captures only, each a new address.
    assert.deepEqual(asked.filter((u) => u.pathname !== '/api/stage/screen'), []);
    const shots = asked.map((u) => u.searchParams.get('n'));
    assert.equal(new Set(shots).size, shots.length, `each capture a new address: ${shots}`);

    // The window minimised: the desktop cannot capture it (503), the page shows
    // the slide as text and asks again, and the picture comes back with the window.
    execFileSync('xdotool', ['windowminimize', String(evince.id)], { env: x.env });
    await waitFor(() => /IsUnMapped/.test(execFileSync('xwininfo', ['-id', String(evince.id)], { env: x.env }).toString()), 10000, 'the window minimised');
    const failed = [];
    page.on('response', (r) => { if (r.url().includes('/api/stage/screen') && r.status() === 503) failed.push(r.url()); });
    await page.reload();
    await waitFor(() => failed.length > 0, 15000, 'a capture refused');
    assert.equal(await page.evaluate(() => document.getElementById('pad').classList.contains('pic')), false);
    assert.equal(await page.locator('#title').isVisible(), true);
    await waitText(page, '#title', '第 2 页');
    execFileSync('xdotool', ['windowmap', String(evince.id)], { env: x.env });
    await page.waitForFunction(() => document.getElementById('pad').classList.contains('pic'), null, { timeout: 20000 });
    await shows(colours[1], 'the window back');
    assert.ok(page.problems.every((p) => /status of 503/.test(p)), page.problems.join('\n'));
    assert.deepEqual(evince.keys(), ['Right', 'Right', 'Left']);
  });

  test('a window the window manager will not focus: the command fails clearly and presses nothing', async (t) => {
    const evince = await startWindow('evince', ['--no-input']);
    const other = await startWindow('other');
    await waitFor(() => activeWindow() === other.id, 10000, 'the other window to be active');
    const app = await startApp(t, x.env);
    t.after(async () => {
      await stopProc(evince.proc);
      await stopProc(other.proc);
    });
    await app.waitLog(ADOPTED, 30000);
    const { phone } = await phoneOf(app);
    t.after(() => phone.close());
    phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
    await app.waitLog(/PPT 操作失败: .*\n/, 20000);
    assert.ok(
      app.stderrLines().includes(
        'PPT 操作失败: keystroke error: the window manager refused to bring the presentation window to the front',
      ),
      app.stderr,
    );
    assert.deepEqual(evince.keys(), []);
    assert.deepEqual(other.keys(), [], 'no key went to the window that had the focus');
  });

  test('no window manager at all: the command fails clearly', async (t) => {
    // The window was active when the manager went: the root still says so.
    const evince = await startWindow('evince');
    await waitFor(() => activeWindow() === evince.id, 10000, 'the Evince window to be active');
    const check = xprop('_NET_SUPPORTING_WM_CHECK').match(/# (0x[0-9a-f]+)/)[1];
    await stopProc(wm);
    // The X server drops the manager's windows once its connection is gone.
    await waitFor(() => {
      try {
        execFileSync('xprop', ['-id', check], { env: x.env, stdio: 'ignore' });
        return false;
      } catch {
        return true;
      }
    }, 10000, 'the window manager to be gone');
    assert.equal(activeWindow(), evince.id, 'the stale answer is there');
    const app = await startApp(t, x.env);
    t.after(async () => {
      await stopProc(evince.proc);
    });
    await app.waitLog(ADOPTED, 30000);
    const { phone } = await phoneOf(app);
    t.after(() => phone.close());
    phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
    await app.waitLog(/PPT 操作失败: .*\n/, 20000);
    assert.ok(
      app.stderrLines().includes(
        'PPT 操作失败: keystroke error: no window manager answers on this display, so the presentation window cannot be brought to the front',
      ),
      app.stderr,
    );
    assert.deepEqual(evince.keys(), []);
  });
});

// The X server ends while a command waits for the window manager to bring the
// window to the front: that command fails, and the program serves on.
describe('X server gone mid-command', { skip }, () => {
  xDesk();

  test('the command fails clearly; the status still answers and the next command fails cleanly', async (t) => {
    // A window openbox will not focus: the program asks, then waits up to a second.
    const evince = await startWindow('evince', ['--no-input']);
    const app = await startApp(t, x.env);
    await app.waitLog(ADOPTED, 30000);
    const { port, phone } = await phoneOf(app);
    t.after(() => phone.close());
    // Sees the program's request to activate the window (a client message to the root).
    const xev = spawnTracked('xev', ['-root', '-event', 'substructure'], { env: x.env, stdio: ['ignore', 'pipe', 'ignore'] });
    let seen = '';
    xev.stdout.on('data', (d) => (seen += d));
    // Listening once it reports a window made after it started.
    for (let tries = 0; !seen.includes('CreateNotify'); tries++) {
      if (tries === 20) throw new Error('xev never reported a new window');
      await stopProc((await startWindow('probe')).proc);
      await new Promise((r) => setTimeout(r, 100));
    }

    phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
    await waitFor(() => seen.includes('(_NET_ACTIVE_WINDOW)'), 20000, 'the request to activate the window');
    await stopProc(x.proc);
    await app.waitLog(/PPT 操作失败: .*\n/, 20000);
    const failures = () => app.stderrLines().filter((l) => l.startsWith('PPT 操作失败'));
    assert.deepEqual(failures(), ['PPT 操作失败: keystroke error: lost the connection to the X display'], app.stderr);
    assert.ok(app.stderrLines().includes(`[X11] 与 X 显示 "${x.env.DISPLAY}" 的连接已断开`), app.stderr);

    const status = await getJSON(`http://127.0.0.1:${port}/api/status`);
    assert.equal(status.pptApp, 'Evince (键盘模式)');
    phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
    await waitFor(() => failures().length === 2, 20000, () => app.stderr);
    assert.equal(failures()[1], `PPT 操作失败: keystroke error: cannot open X display "${x.env.DISPLAY}"`);
    assert.deepEqual(evince.keys(), []);
    assert.equal(app.child.exitCode, null, app.stderr);
  });
});

// Neither an X display nor (in a Wayland session) a compositor to reach.
const noDisplayCases = [
  ['no X display', { DISPLAY: '' }, UNAVAILABLE],
  [
    'a Wayland session whose compositor cannot be reached',
    { DISPLAY: '', WAYLAND_DISPLAY: 'wayland-0' },
    '键盘模式不可用: cannot connect to the Wayland display "wayland-0"',
  ],
];
for (const [name, env, why] of noDisplayCases) {
  test(`${name}: the keyboard mode says once why it is unavailable`, { skip: process.platform !== 'linux' && 'Linux only' }, async (t) => {
    const standInDir = mkdtempSync(path.join(tmpdir(), 'polanvik-nox-'));
    symlinkSync('/bin/sleep', path.join(standInDir, 'evince'));
    // An Evince process runs, so every later probe reaches the display check too.
    const evince = spawnTracked(path.join(standInDir, 'evince'), ['120'], { stdio: 'ignore' });
    const app = await startApp(t, { ...env, XDG_RUNTIME_DIR: standInDir });
    t.after(async () => {
      await stopProc(evince);
      rmSync(standInDir, { recursive: true, force: true });
    });
    await app.waitLog(new RegExp(NOTHING.replace(/[()（）.]/g, '\\$&')), 30000);
    // One more detection, all probes again.
    const port = await app.port();
    const detect = await getJSON(`http://127.0.0.1:${port}/api/detect`);
    assert.deepEqual(detect, { found: false });
    const lines = app.stderrLines().filter((l) => l.startsWith('键盘模式不可用'));
    assert.deepEqual(lines, [why]);
  });
}
