// Keyboard mode on GNOME and KDE: keys go through the desktop portal's remote
// desktop interface. A private session bus (dbus-daemon) carries a stand-in
// portal (tests/support/portal/remote_desktop.py) whose "user" answers as told
// and which records every call; polanvik runs as in a GNOME Wayland session
// with a stand-in Evince process.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { repoRoot, scratchDir, startPolanvik, waitFor } from '../support/polanvik.mjs';
import { lanPhone, getJSON, logMessages } from '../support/core_desk.mjs';
import { sessionBusArgs } from '../support/session_bus.mjs';

const standIn = path.join(repoRoot, 'tests/support/portal/remote_desktop.py');
// Debian's python, where python3-dbus and python3-gi are installed.
const PYTHON = '/usr/bin/python3';
const haveTools = (() => {
  try {
    execFileSync('sh', ['-c', `command -v dbus-daemon && ${PYTHON} -c "import dbus, gi"`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();
const skip = process.platform !== 'linux' ? 'the desktop portal is Linux only' : !haveTools ? 'needs dbus-daemon, python3-dbus and python3-gi' : false;

// The first detection finds the portal still asking; a rescan adopts once the
// user said yes. Our stand-in Evince, or whichever known app runs first on
// this shared machine (the keys go to the portal all the same).
const ADOPTED = /检测到演示文稿 \(键盘模式\): [^\n]+ \(键盘模式\)\n[^]*(已连接|自动检测到演示文稿): [^\n]+ \(键盘模式\) \(共 0 页\)\n/;
const ASKING = '键盘模式: 正在向桌面门户请求键盘控制，请在桌面弹出的「远程桌面」对话框中选择允许（允许后记住，下次启动不再询问）';
const RESTORING = '键盘模式: 正在用保存的授权连接桌面门户的远程桌面（授权失效时桌面会再次询问）';
const XK_RIGHT = 0xff53;
const XK_LEFT = 0xff51;

const children = [];
function track(proc) {
  proc.exited = new Promise((r) => proc.once('exit', r));
  children.push(proc);
  return proc;
}
async function stop(proc) {
  if (proc.exitCode === null && proc.signalCode === null) {
    proc.kill('SIGKILL');
    await proc.exited;
  }
}

// A session bus of our own that starts no services by itself, so that the
// machine's real portal can never answer in place of the stand-in.
async function startBus() {
  const dir = scratchDir('polanvik-bus-');
  const bus = track(spawn('dbus-daemon', sessionBusArgs(dir), { stdio: ['ignore', 'pipe', 'inherit'] }));
  let out = '';
  bus.stdout.on('data', (d) => (out += d));
  bus.address = await waitFor(() => out.includes('\n') && out.trim(), 10000, 'the bus address');
  return bus;
}

function startPortal(bus, args) {
  const p = track(spawn(PYTHON, [standIn, ...args], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address }, stdio: ['pipe', 'pipe', 'inherit'] }));
  p.calls = [];
  let buf = '';
  p.stdout.on('data', (d) => {
    buf += d;
    const parts = buf.split('\n');
    buf = parts.pop();
    for (const l of parts) p.calls.push({ ...JSON.parse(l), at: performance.now() });
  });
  p.ready = waitFor(() => p.calls.some((c) => c.call === 'ready'), 10000, 'the stand-in portal');
  p.keys = () => p.calls.filter((c) => c.call === 'key').map((c) => `${c.keysym === XK_RIGHT ? 'Right' : c.keysym === XK_LEFT ? 'Left' : c.keysym}${c.state ? '↓' : '↑'}`);
  p.of = (name) => p.calls.filter((c) => c.call === name);
  return p;
}

// polanvik as in a GNOME Wayland session, under the umask many desktops give.
function startGnomePolanvik(busAddress, configHome) {
  const old = process.umask(0o002);
  try {
    return startPolanvik({
      env: {
        XDG_SESSION_TYPE: 'wayland',
        XDG_CURRENT_DESKTOP: 'GNOME',
        WAYLAND_DISPLAY: 'wayland-none',
        DISPLAY: '',
        DBUS_SESSION_BUS_ADDRESS: busAddress,
        XDG_CONFIG_HOME: configHome,
        TMPDIR: scratchDir('polanvik-portal-tmp-'),
      },
    });
  } finally {
    process.umask(old);
  }
}

const tokenFile = (configHome) => path.join(configHome, 'polanvik', 'remote-desktop-token');
const unavailable = (app) => logMessages(app.stderr).filter((l) => l.startsWith('键盘模式不可用'));

describe('keyboard mode through the desktop portal', { skip }, () => {
  let bus;
  before(async () => {
    bus = await startBus();
    const standInDir = scratchDir('polanvik-evince-');
    symlinkSync('/bin/sleep', path.join(standInDir, 'evince'));
    track(spawn(path.join(standInDir, 'evince'), ['600'], { stdio: 'ignore' }));
  });
  after(async () => {
    for (const c of children) await stop(c);
  });

  async function pressAll(app, portal, steps, t = null) {
    const port = await app.port();
    const { code } = await getJSON(`http://127.0.0.1:${port}/api/server-info`);
    const phone = await lanPhone(port, code);
    const ok = () => logMessages(app.stderr).filter((l) => l === '[SlideCmd] 操作成功').length;
    const want = [];
    for (const [i, s] of steps.entries()) {
      const done = ok();
      const sent = performance.now();
      phone.send({ type: 'slide_cmd', payload: s.cmd });
      await waitFor(() => ok() > done, 20000, () => `step ${i} done\n${app.stderr}`);
      if (s.timed) t?.diagnostic(`${s.keys.length} presses in one command: ${(performance.now() - sent).toFixed(0)} ms`);
      for (const k of s.keys) want.push(`${k}↓`, `${k}↑`);
      assert.deepEqual(portal.keys(), want, `after step ${i}: ${JSON.stringify(s.cmd)}`);
    }
    return phone;
  }

  test('first use asks once and keeps the token 0600; the next run is let in by it and keeps the new one; a token the portal no longer knows asks again', async (t) => {
    const configHome = scratchDir('polanvik-config-');
    const portal = startPortal(bus, ['--answer', 'allow']);
    t.after(() => stop(portal));
    await portal.ready;

    const first = startGnomePolanvik(bus.address, configHome);
    t.after(() => first.stop('SIGKILL'));
    await first.waitLog(ADOPTED, 30000);
    assert.match(first.stderr, /桌面会话: wayland（XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=GNOME）；光点: x11；按键: portal/);
    assert.ok(logMessages(first.stderr).includes(ASKING));
    assert.deepEqual(portal.of('SelectDevices').map((c) => c.options.types), [1], 'a keyboard, nothing else');
    assert.equal(portal.of('SelectDevices')[0].options.persist_mode, 2, 'remembered until revoked');
    assert.equal(portal.of('SelectDevices')[0].options.restore_token, undefined);
    const [start1] = portal.of('Start');
    assert.equal(start1.dialog, true);

    const phone = await pressAll(first, portal, [
      { cmd: { action: 'next' }, keys: ['Right'] },
      { cmd: { action: 'prev' }, keys: ['Left'] },
      { cmd: { action: 'goto', index: 4 }, keys: Array(4).fill('Right') },
      { cmd: { action: 'goto', index: 1 }, keys: Array(3).fill('Left') },
      // At most 500 keys for one jump, as with the other key senders.
      { cmd: { action: 'goto', index: 1000 }, keys: Array(500).fill('Right'), timed: true },
      { cmd: { action: 'goto', index: 1 }, keys: Array(500).fill('Left') },
    ], t);
    // Phone command → key press at the portal, one at a time.
    const latencies = [];
    for (let i = 0; i < 30; ++i) {
      const seen = portal.calls.length;
      const sent = performance.now();
      phone.send({ type: 'slide_cmd', payload: { action: i % 2 ? 'prev' : 'next' } });
      const press = await waitFor(() => portal.calls.slice(seen).find((c) => c.call === 'key' && c.state === 1), 10000, 'a key at the portal');
      latencies.push(press.at - sent);
    }
    latencies.sort((a, b) => a - b);
    t.diagnostic(`phone command → key press at the portal: p50 ${latencies[14].toFixed(1)} ms, max ${latencies[29].toFixed(1)} ms (30 presses)`);
    phone.ws.close();

    const file = tokenFile(configHome);
    assert.equal(readFileSync(file, 'utf8'), `${start1.token}\n`);
    assert.equal(statSync(file).mode & 0o777, 0o600, 'the token file, under umask 002');
    assert.equal(statSync(path.dirname(file)).mode & 0o777, 0o700, 'the folder made for it');
    assert.ok(logMessages(first.stderr).includes(`键盘模式: 桌面门户已允许键盘控制（授权已保存到 ${file}）`));
    assert.ok(!first.stderr.includes(start1.token), 'the token is never logged');
    first.stop('SIGTERM');
    assert.equal((await first.exit).code, 0);

    const second = startGnomePolanvik(bus.address, configHome);
    t.after(() => second.stop('SIGKILL'));
    await second.waitLog(ADOPTED, 30000);
    assert.ok(logMessages(second.stderr).includes(RESTORING));
    assert.equal(portal.of('SelectDevices')[1].options.restore_token, start1.token);
    const start2 = portal.of('Start')[1];
    assert.equal(start2.dialog, false, 'no dialog the second time');
    assert.notEqual(start2.token, start1.token);
    assert.equal(readFileSync(file, 'utf8'), `${start2.token}\n`, 'the used token replaced by the new one');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    const before = portal.keys().length;
    const phone2 = await pressAll(second, { keys: () => portal.keys().slice(before) }, [{ cmd: { action: 'next' }, keys: ['Right'] }]);
    phone2.ws.close();
    second.stop('SIGTERM');
    assert.equal((await second.exit).code, 0);

    // A portal that lost its grants (reinstalled, permissions reset) ignores
    // the token and asks again: once.
    await stop(portal);
    const fresh = startPortal(bus, ['--answer', 'allow']);
    t.after(() => stop(fresh));
    await fresh.ready;
    const third = startGnomePolanvik(bus.address, configHome);
    t.after(() => third.stop('SIGKILL'));
    await third.waitLog(ADOPTED, 30000);
    assert.equal(fresh.of('SelectDevices')[0].options.restore_token, start2.token);
    assert.deepEqual(fresh.of('Start').map((c) => c.dialog), [true]);
    assert.equal(readFileSync(file, 'utf8'), `${fresh.of('Start')[0].token}\n`);
    third.stop('SIGTERM');
    await third.exit;
  });

  test('the user refuses: one clear line, no keyboard mode, not asked again, nothing stored', async (t) => {
    const configHome = scratchDir('polanvik-config-');
    const portal = startPortal(bus, ['--answer', 'refuse']);
    t.after(() => stop(portal));
    await portal.ready;
    const app = startGnomePolanvik(bus.address, configHome);
    t.after(() => app.stop('SIGKILL'));
    await app.waitLog(/键盘模式不可用: 用户拒绝了桌面门户的键盘控制请求/, 30000);
    const port = await app.port();
    // Each detection runs the probe again: the refusal stands, no second dialog.
    for (let i = 0; i < 2; ++i) {
      const res = await fetch(`http://127.0.0.1:${port}/api/detect`, { method: 'POST' });
      assert.equal(res.status, 200);
    }
    assert.deepEqual(unavailable(app), ['键盘模式不可用: 用户拒绝了桌面门户的键盘控制请求（the user refused；重新启动 polanvik 可再次询问）']);
    assert.equal(portal.of('Start').length, 1);
    assert.doesNotMatch(app.stderr, /检测到演示文稿 \(键盘模式\)/);
    assert.deepEqual(portal.keys(), []);
    assert.equal(existsSync(tokenFile(configHome)), false);
  });

  test('a "yes" from another program on the bus is not the portal’s: the user’s refusal stands', async (t) => {
    const configHome = scratchDir('polanvik-config-');
    const portal = startPortal(bus, ['--answer', 'refuse', '--spoof']);
    t.after(() => stop(portal));
    await portal.ready;
    const app = startGnomePolanvik(bus.address, configHome);
    t.after(() => app.stop('SIGKILL'));
    await app.waitLog(/键盘模式不可用: /, 30000);
    assert.equal(portal.of('spoofed').length, 1, 'the impostor answered first');
    assert.deepEqual(unavailable(app), ['键盘模式不可用: 用户拒绝了桌面门户的键盘控制请求（the user refused；重新启动 polanvik 可再次询问）']);
    assert.equal(existsSync(tokenFile(configHome)), false, 'no token from the impostor');
    assert.doesNotMatch(app.stderr, /桌面门户已允许/);
  });

  const missing = [
    { name: 'a session bus without a portal', address: () => bus.address, line: /^键盘模式不可用: no desktop portal with remote desktop on the session bus: version: .*\(org\.freedesktop\.DBus\.Error\.ServiceUnknown\)$/ },
    { name: 'no session bus', address: () => `unix:path=${path.join(scratchDir('polanvik-nobus-'), 'bus')}`, line: /^键盘模式不可用: no D-Bus session bus: / },
  ];
  for (const row of missing) {
    test(`the portal missing (${row.name}): one clear line, no keyboard mode`, async (t) => {
      const app = startGnomePolanvik(row.address(), scratchDir('polanvik-config-'));
      t.after(() => app.stop('SIGKILL'));
      await app.waitLog(/键盘模式不可用: /, 30000);
      const port = await app.port();
      const res = await fetch(`http://127.0.0.1:${port}/api/detect`, { method: 'POST' });
      assert.equal(res.status, 200);
      const lines = unavailable(app);
      assert.equal(lines.length, 1, lines.join('\n'));
      assert.match(lines[0], row.line);
      assert.doesNotMatch(app.stderr, /检测到演示文稿 \(键盘模式\)/);
    });
  }

  test('the desktop ends the session mid-talk: the next key fails with a clear line, nothing else stops', async (t) => {
    const portal = startPortal(bus, ['--answer', 'allow']);
    t.after(() => stop(portal));
    await portal.ready;
    const app = startGnomePolanvik(bus.address, scratchDir('polanvik-config-'));
    t.after(() => app.stop('SIGKILL'));
    await app.waitLog(ADOPTED, 30000);
    const phone = await pressAll(app, portal, [{ cmd: { action: 'next' }, keys: ['Right'] }]);
    t.after(() => phone.ws.close());
    portal.stdin.write('close\n');
    await waitFor(() => portal.of('Closed').length, 10000, 'the session closed');
    phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
    await app.waitLog(/PPT 操作失败: keystroke error: the desktop closed the remote desktop session/, 20000);
    assert.deepEqual(unavailable(app), ['键盘模式不可用: 桌面结束了远程桌面会话（重新启动 polanvik 可再次询问）']);
    assert.equal(portal.keys().length, 2);
    const res = await fetch(`http://127.0.0.1:${port(app)}/api/status`);
    assert.equal(res.status, 200);
  });
});

const port = (app) => Number(app.stderr.match(/HTTP 服务器启动在 :(\d+)/)[1]);
