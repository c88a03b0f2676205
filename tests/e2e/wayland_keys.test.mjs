// Keyboard mode on a wlroots compositor: real headless sway (started once for
// the file), a stand-in Evince of our own (a Wayland window started under the
// name "evince" that records the keys it gets), polanvik pressing keys
// through the compositor's virtual keyboard for a phone on the LAN.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { scratchDir, startPolanvik, waitFor } from '../support/polanvik.mjs';
import { lanPhone, getJSON, logMessages } from '../support/core_desk.mjs';
import { startSway } from '../support/sway.mjs';

const buildDir = process.env.POLANVIK_BUILD_DIR ?? path.resolve('build');
const recorderBin = path.join(buildDir, 'tests/unit/wayland_recorder');
const haveSway = (() => {
  try {
    execFileSync('sh', ['-c', 'command -v sway'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();
const skip =
  process.platform !== 'linux' ? 'Wayland is Linux only' : !haveSway ? 'sway is not installed' : !existsSync(recorderBin) ? 'no Wayland recorder in this build' : false;

const ADOPTED = /检测到演示文稿 \(键盘模式\): Evince \(键盘模式\)\n[^]*已连接: Evince \(键盘模式\) \(共 0 页\)\n/;

async function focusedAppId(sway) {
  const walk = (n) => (n.focused ? n : [...(n.nodes ?? []), ...(n.floating_nodes ?? [])].map(walk).find(Boolean));
  return walk(await sway.msg('-t', 'get_tree'))?.app_id ?? null;
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

describe('keyboard mode through the virtual keyboard on headless sway', { skip }, () => {
  let sway;
  let evince;
  let other;
  before(async () => {
    sway = await startSway();
    const bin = path.join(scratchDir('polanvik-wl-evince-'), 'evince');
    copyFileSync(recorderBin, bin);
    // A native Evince names its window org.gnome.Evince.
    evince = startWindow(bin, 'org.gnome.Evince');
    await waitFor(() => evince.lines.some((l) => l.startsWith('ready')), 10000, 'the stand-in window');
    // Opened later, this window has the focus; the keys must not land there.
    other = startWindow(recorderBin, 'other');
    await waitFor(() => other.lines.some((l) => l.startsWith('ready')), 10000, 'the other window');
    await waitFor(async () => (await focusedAppId(sway)) === 'other', 10000, 'the other window focused');
  });
  after(async () => {
    for (const w of [evince, other]) {
      if (w && w.exitCode === null && w.signalCode === null) {
        w.kill('SIGKILL');
        await w.exited;
      }
    }
    await sway?.stop();
  });

  function startWindow(bin, appId) {
    const w = spawn(bin, [appId], { env: { ...process.env, ...sway.env }, stdio: ['ignore', 'pipe', 'inherit'] });
    w.lines = [];
    w.lineTimes = [];
    let buf = '';
    w.stdout.on('data', (d) => {
      buf += d;
      const parts = buf.split('\n');
      buf = parts.pop();
      for (const p of parts) {
        w.lines.push(p);
        w.lineTimes.push(performance.now());
      }
    });
    w.exited = new Promise((r) => w.once('exit', r));
    return w;
  }

  const keys = () => evince.lines.filter((l) => l.startsWith('key ') && l.endsWith(' pressed')).map((l) => l.split(' ')[1]);

  test('the presentation window brought to the front; next, previous and go to N press Right and Left, |N − current| times; the compositor gone fails a command, nothing else', async (t) => {
    const app = startPolanvik({ env: { ...sway.env, TMPDIR: scratchDir('polanvik-wl-keys-') } });
    t.after(() => app.stop('SIGKILL'));
    await app.waitLog(ADOPTED, 30000);
    assert.match(app.stderr, /桌面会话: wayland（WAYLAND_DISPLAY=wayland-\d+）；光点: layer-shell；按键: virtual-keyboard/);
    const port = await app.port();
    const { code } = await getJSON(`http://127.0.0.1:${port}/api/server-info`);
    const phone = await lanPhone(port, code);
    t.after(() => phone.ws.close());

    const steps = [
      { cmd: { action: 'next' }, keys: ['Right'] },
      { cmd: { action: 'next' }, keys: ['Right'], focusElsewhere: true },
      { cmd: { action: 'prev' }, keys: ['Left'] },
      // The counter says slide 1: four keys forward to slide 5, three back to 2.
      { cmd: { action: 'goto', index: 5 }, keys: Array(4).fill('Right') },
      { cmd: { action: 'goto', index: 2 }, keys: Array(3).fill('Left') },
      { cmd: { action: 'goto', index: 2 }, keys: [] },
      // At most 500 keys for one jump: more than one connection buffer's worth.
      { cmd: { action: 'goto', index: 1000 }, keys: Array(500).fill('Right') },
      { cmd: { action: 'goto', index: 500 }, keys: Array(2).fill('Left') },
    ];
    const want = [];
    const ok = () => logMessages(app.stderr).filter((l) => l === '[SlideCmd] 操作成功').length;
    for (const [i, s] of steps.entries()) {
      if (s.focusElsewhere) {
        await sway.msg('[app_id=other] focus');
        await waitFor(async () => (await focusedAppId(sway)) === 'other', 10000, 'the other window focused');
      }
      const done = ok();
      phone.send({ type: 'slide_cmd', payload: s.cmd });
      await waitFor(() => ok() > done, 20000, () => `step ${i} done\n${app.stderr}`);
      want.push(...s.keys);
      await waitFor(() => keys().length >= want.length, 10000, `keys of step ${i}`).catch(() => {});
      assert.deepEqual(keys(), want, `after step ${i}: ${JSON.stringify(s.cmd)}`);
    }
    assert.equal(await focusedAppId(sway), 'org.gnome.Evince', 'the presentation window was brought to the front');
    assert.deepEqual(other.lines.filter((l) => l.startsWith('key ')), [], 'no key reached the other window');

    // Phone command → key in the window, one "next" at a time.
    const latencies = [];
    for (let i = 0; i < 40; ++i) {
      const seen = evince.lines.length;
      const sent = performance.now();
      phone.send({ type: 'slide_cmd', payload: { action: i % 2 ? 'prev' : 'next' } });
      const at = await waitFor(
        () => {
          const j = evince.lines.findIndex((l, k) => k >= seen && l.startsWith('key ') && l.endsWith(' pressed'));
          return j >= 0 ? evince.lineTimes[j] : null;
        },
        10000,
        'key',
      );
      latencies.push(at - sent);
    }
    t.diagnostic(
      `phone command → key in the window: p50 ${percentile(latencies, 50).toFixed(1)} ms, p99 ${percentile(latencies, 99).toFixed(1)} ms`,
    );

    await sway.stop();
    const done = ok();
    phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
    await app.waitLog(/PPT 操作失败: keystroke error: (the Wayland compositor has gone|cannot connect to the Wayland display)/, 20000);
    assert.equal(ok(), done);
    const res = await fetch(`http://127.0.0.1:${port}/api/status`);
    assert.equal(res.status, 200);
    assert.deepEqual(await app.stop('SIGTERM'), { code: 0, signal: null });
  });
});
