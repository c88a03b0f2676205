// sway in headless mode for the Wayland suites: two outputs, no XWayland, no
// input devices, pixman rendering. sway refuses to run as root, so as root it
// runs as nobody with a private runtime directory of its own (root's clients
// still connect). Screenshots through grim.
import { spawn, execFile } from 'node:child_process';
import { chownSync, chmodSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { scratchDir, waitFor } from './polanvik.mjs';

const run = promisify(execFile);

export const OUTPUTS = [
  { name: 'HEADLESS-1', width: 1280, height: 720, x: 0 },
  { name: 'HEADLESS-2', width: 800, height: 600, x: 1280 },
];

// With `parent` (a sway started here) this sway runs nested in it, each of
// its outputs a window of the parent's (WL-1, WL-2, ...): closing such a
// window unplugs that output, which a headless sway cannot do.
export async function startSway({ parent = null, outputs = OUTPUTS } = {}) {
  const dir = scratchDir('polanvik-sway-');
  const asRoot = process.getuid?.() === 0;
  if (asRoot) chownSync(dir, 65534, 65534);
  chmodSync(dir, 0o700);
  const config = path.join(dir, 'config');
  writeFileSync(
    config,
    [
      'xwayland disable',
      ...outputs.map((o) => `output ${o.name} mode ${o.width}x${o.height} position ${o.x} 0`),
      'default_border none',
      'focus_follows_mouse no',
      '',
    ].join('\n'),
  );
  chmodSync(config, 0o644);
  const env = {
    PATH: process.env.PATH,
    HOME: dir,
    XDG_RUNTIME_DIR: dir,
    WLR_LIBINPUT_NO_DEVICES: '1',
    WLR_RENDERER: 'pixman',
    ...(parent
      ? { WLR_BACKENDS: 'wayland', WLR_WL_OUTPUTS: String(outputs.length), WAYLAND_DISPLAY: path.join(parent.env.XDG_RUNTIME_DIR, parent.env.WAYLAND_DISPLAY) }
      : { WLR_BACKENDS: 'headless', WLR_HEADLESS_OUTPUTS: String(outputs.length) }),
  };
  const [cmd, args] = asRoot
    ? ['setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', '--pdeathsig', 'KILL', 'sway', '-c', config]]
    : ['sway', ['-c', config]];
  const proc = spawn(cmd, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const names = await waitFor(
    () => {
      if (proc.exitCode !== null) throw new Error(`sway exited: ${log}`);
      const files = readdirSync(dir);
      const socket = files.find((f) => /^wayland-\d+$/.test(f));
      const ipc = files.find((f) => /^sway-ipc\..*\.sock$/.test(f));
      return socket && ipc ? { socket, ipc } : null;
    },
    15000,
    () => `sway sockets\n${log}`,
  );
  // What a client of this compositor needs; no X display, no session words.
  const clientEnv = {
    XDG_RUNTIME_DIR: dir,
    WAYLAND_DISPLAY: names.socket,
    SWAYSOCK: path.join(dir, names.ipc),
    DISPLAY: '',
    XDG_SESSION_TYPE: '',
    XDG_CURRENT_DESKTOP: '',
  };
  const sway = {
    proc,
    env: clientEnv,
    log: () => log,
    async msg(...words) {
      const { stdout } = await run('swaymsg', ['-r', ...words], { env: { ...process.env, ...clientEnv } });
      return JSON.parse(stdout);
    },
    // The output as { width, height, at(x, y) -> [r, g, b] }.
    async screenshot(output) {
      const { stdout } = await run('grim', ['-t', 'ppm', '-o', output, '-'], {
        env: { ...process.env, ...clientEnv },
        encoding: 'buffer',
        maxBuffer: 64 << 20,
      });
      return parsePpm(stdout);
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await exited;
    },
    exited,
  };
  // sway reads its config after the sockets exist: wait until the outputs are as set.
  await waitFor(
    async () => {
      try {
        const outs = await sway.msg('-t', 'get_outputs');
        return outputs.every((o) => outs.some((x) => x.name === o.name && x.rect.width === o.width));
      } catch {
        return false;
      }
    },
    15000,
    'outputs configured',
  );
  return sway;
}

function parsePpm(buf) {
  // "P6\n<w> <h>\n255\n" then RGB bytes.
  const header = buf.subarray(0, 64).toString('latin1');
  const m = header.match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  if (!m) throw new Error(`not a PPM: ${JSON.stringify(header.slice(0, 20))}`);
  const width = Number(m[1]);
  const height = Number(m[2]);
  const data = buf.subarray(m[0].length);
  return {
    width,
    height,
    at(x, y) {
      const i = (y * width + x) * 3;
      return [data[i], data[i + 1], data[i + 2]];
    },
  };
}
