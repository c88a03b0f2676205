// GNOME's compositor for the suites: mutter headless with one virtual monitor
// and XWayland, on a private session bus, with PipeWire (and WirePlumber) so
// that mutter's own screen cast gives pictures of what is on screen, and
// mutter's remote desktop API moves and clicks the pointer.
// tests/support/mutter_cast.py speaks both APIs.
import { spawn, execFile } from 'node:child_process';
import { chmodSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { repoRoot, scratchDir, waitFor } from './polanvik.mjs';
import { sessionBusArgs } from './session_bus.mjs';

const run = promisify(execFile);
const PYTHON = '/usr/bin/python3';

export const MONITOR = { width: 1280, height: 720 };

function started(list, cmd, args, env, stdio = ['ignore', 'pipe', 'pipe']) {
  const proc = spawn(cmd, args, { env, stdio });
  proc.out = '';
  proc.stdout?.on('data', (d) => (proc.out += d));
  proc.stderr?.on('data', (d) => (proc.out += d));
  proc.exited = new Promise((resolve) => proc.once('exit', resolve));
  list.push(proc);
  return proc;
}

export async function startMutter() {
  const dir = scratchDir('polanvik-mutter-');
  chmodSync(dir, 0o700);
  const procs = [];
  const stop = async () => {
    for (const p of procs.reverse()) {
      if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
      await p.exited;
    }
  };
  try {
    const bus = started(procs, 'dbus-daemon', sessionBusArgs(dir), process.env);
    const address = await waitFor(() => bus.out.match(/^unix:\S+/m)?.[0], 10000, 'the bus address');
    const env = { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: dir, DBUS_SESSION_BUS_ADDRESS: address };
    started(procs, 'pipewire', [], env);
    await waitFor(() => readdirNames(dir).includes('pipewire-0'), 10000, 'pipewire');
    started(procs, 'wireplumber', [], env);
    const mutter = started(procs, 'mutter', ['--headless', '--wayland', '--virtual-monitor', `${MONITOR.width}x${MONITOR.height}`], env);
    const display = await waitFor(
      () => {
        if (mutter.exitCode !== null) throw new Error(`mutter exited: ${mutter.out}`);
        return mutter.out.match(/Using public X11 display (:\d+)/)?.[1];
      },
      20000,
      () => `mutter's X display\n${mutter.out}`,
    );
    const wayland = await waitFor(() => mutter.out.match(/Using Wayland display name '([^']+)'/)?.[1], 20000, 'the Wayland display');
    const xauth = await waitFor(() => readdirNames(dir).find((f) => f.startsWith('.mutter-Xwaylandauth')), 20000, 'the Xauthority file');
    const clientEnv = {
      XDG_RUNTIME_DIR: dir,
      WAYLAND_DISPLAY: wayland,
      DISPLAY: display,
      XAUTHORITY: path.join(dir, xauth),
      DBUS_SESSION_BUS_ADDRESS: address,
    };
    const cast = started(procs, PYTHON, [path.join(repoRoot, 'tests/support/mutter_cast.py')], { ...env, ...clientEnv }, ['pipe', 'pipe', 'pipe']);
    const node = await waitFor(
      () => {
        if (cast.exitCode !== null) throw new Error(`the screen cast ended: ${cast.out}`);
        return cast.out.match(/^node (\d+)$/m)?.[1];
      },
      20000,
      () => `the screen cast\n${cast.out}\n--- mutter:\n${mutter.out}`,
    );
    const shotFile = path.join(dir, 'shot.rgb');
    return {
      env: clientEnv,
      log: () => mutter.out,
      // The monitor as { width, height, at(x, y) -> [r, g, b] }.
      async screenshot() {
        await run(
          'gst-launch-1.0',
          ['-q', 'pipewiresrc', `path=${node}`, 'num-buffers=1', '!', 'videoconvert', '!', 'video/x-raw,format=RGB', '!', 'filesink', `location=${shotFile}`],
          { env: { ...process.env, ...env }, timeout: 15000 },
        );
        const data = readFileSync(shotFile);
        const { width, height } = MONITOR;
        if (data.length < width * height * 3) throw new Error(`a short frame: ${data.length} bytes`);
        return { width, height, at: (x, y) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
      },
      // A left click at (x, y) of the monitor, through mutter's remote desktop API.
      async click(x, y) {
        const before = (cast.out.match(/^clicked$/gm) ?? []).length;
        cast.stdin.write(`click ${x} ${y}\n`);
        await waitFor(() => (cast.out.match(/^clicked$/gm) ?? []).length > before, 10000, () => `the click\n${cast.out}`);
      },
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}

function readdirNames(dir) {
  try {
    return readdirSync(dir);
  } catch {
    return [];
  }
}
