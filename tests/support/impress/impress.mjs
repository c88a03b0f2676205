// A real LibreOffice Impress for end-to-end tests: Xvfb with openbox on a free
// display, one office with a private profile, a deck of known slides, and the
// test's own UNO hands on it (office.py, independent of polanvik).
//
// Every process the office starts (soffice.bin, its dbus-daemon, gpg probes)
// inherits a marker variable; cleanup() ends each process that carries it,
// whoever its parent is, and removes the office's sockets and lock files.
import { spawn, execFile, execFileSync } from 'node:child_process';
import { spawnXvfb } from '../xvfb.mjs';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);
export const PYTHON = '/usr/bin/python3';

// A socket of another program, listened on at `file` and writable by every
// user: a squatter where the office's pipe for polanvik goes. `stop()` ends it
// and removes the file.
export async function squatPipe(file) {
  const squatter = spawn(PYTHON, [
    '-c',
    'import socket,sys,os,time; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(); os.chmod(sys.argv[1], 0o777); print("ready", flush=True); time.sleep(600)',
    file,
  ], { stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((res, rej) => {
    squatter.stdout.once('data', res);
    squatter.once('exit', () => rej(new Error(`the squatter on ${file} ended`)));
  });
  return {
    stop() {
      squatter.kill('SIGKILL');
      rmSync(file, { force: true });
    },
  };
}
export const OFFICE_PY = path.join(here, 'office.py');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What is missing on this machine for a real Impress test, or null.
export function missingPrerequisite() {
  for (const p of ['/usr/bin/soffice', '/usr/bin/Xvfb', '/usr/bin/openbox', PYTHON])
    if (!existsSync(p)) return `${p} is not installed`;
  if (!existsSync('/usr/lib/python3/dist-packages/uno.py')) return 'python3-uno is not installed';
  return null;
}

// Processes (pid, comm) whose environment holds `marker`.
export function markedProcesses(marker) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const env = readFileSync(`/proc/${name}/environ`, 'latin1');
      if (!env.includes(marker)) continue;
      const stat = readFileSync(`/proc/${name}/stat`, 'latin1');
      // A zombie is already dead; its parent reaps it.
      if (/\) Z /.test(stat)) continue;
      found.push({ pid: Number(name), comm: readFileSync(`/proc/${name}/comm`, 'latin1').trim() });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// Two monitors side by side on the one screen, LEFT holding its output.
export const MONITOR = { width: 1280, height: 720 };

async function startX(marker, twoMonitors) {
  const env = { ...process.env, POLANVIK_TEST_MARK: marker };
  const size = twoMonitors ? { width: 2 * MONITOR.width, height: MONITOR.height } : { width: 1280, height: 800 };
  // noreset: the monitors must outlive the xrandr calls that set them.
  const { display } = await spawnXvfb({ ...size, noreset: twoMonitors, env });
  if (twoMonitors) {
    const { width: w, height: h } = MONITOR;
    const xrandr = (...args) => run('xrandr', args, { env: { ...env, DISPLAY: display } });
    // In this order: the second monitor takes over the screen's output.
    await xrandr('--setmonitor', 'RIGHT', `${w}/338x${h}/190+${w}+0`, 'none');
    await xrandr('--setmonitor', 'LEFT', `${w}/338x${h}/190+0+0`, 'screen');
  }
  spawn('openbox', [], { env: { ...env, DISPLAY: display }, stdio: 'ignore' }).on('error', () => {});
  return display;
}

// `umask`: the office runs with this file mode mask (as "002" for a user with
// a group of their own), else the suite's. `twoMonitors`: a screen of two
// monitors (MONITOR each), which turns the office's Presenter Console on.
export async function startImpress({ umask, twoMonitors = false } = {}) {
  const started = Date.now() - 1000;
  const marker = `polanvik-impress-${process.pid}-${Date.now()}`;
  const root = mkdtempSync(path.join(tmpdir(), 'polanvik-impress-'));
  const home = path.join(root, 'home');
  const profile = `file://${root}/profile`;
  const pipe = `polanvik_test_${process.pid}`;
  const display = await startX(marker, twoMonitors);
  const env = {
    ...process.env,
    HOME: home,
    DISPLAY: display,
    POLANVIK_TEST_MARK: marker,
    SAL_USE_VCLPLUGIN: 'gen',
  };
  delete env.XDG_CONFIG_HOME;
  const officeArgs = [`-env:UserInstallation=${profile}`, '--norestore', '--nologo', '--nodefault'];
  const launchArgs = [...officeArgs, `--accept=pipe,name=${pipe};urp;StarOffice.ComponentContext`];
  const launch = () =>
    (umask
      ? spawn('/bin/sh', ['-c', `umask ${umask} && exec soffice "$@"`, 'soffice', ...launchArgs], { env, stdio: 'ignore' })
      : spawn('soffice', launchArgs, { env, stdio: 'ignore' })
    ).on('error', () => {});
  launch();
  const pids = new Set();
  // Every command is safe to repeat. One that died on a signal (not one that
  // failed) is run once more, and the signal is said either way.
  const py = async (...args) => {
    for (let attempt = 1; ; attempt++) {
      try {
        const { stdout } = await run(PYTHON, [OFFICE_PY, pipe, ...args], { env, timeout: 60000 });
        return stdout;
      } catch (e) {
        if (e.signal) e.message += ` (killed by ${e.signal}${e.killed ? ', timed out' : ''})`;
        else e.message += ` (exit status ${e.code})`;
        if (!e.signal || e.killed || attempt === 2) throw e;
        process.stderr.write(`office.py ${args.join(' ')}: ${e.signal}, running it again\n`);
      }
    }
  };
  const impress = {
    marker,
    env,
    root,
    pipe,
    display,
    py,
    // The running soffice.bin of this office.
    officePid() {
      const p = markedProcesses(marker).find((x) => x.comm === 'soffice.bin');
      if (p) pids.add(p.pid);
      return p ? p.pid : 0;
    },
    // Writes a deck of `count` slides; the expected title and notes of each.
    async makeDeck(file, count) {
      const out = await py('make', file, String(count));
      return out.trim().split('\n').map((l) => JSON.parse(l));
    },
    // Writes a 16:9 deck whose slide N shows a rectangle in the middle in the
    // colour at N of what it returns ([r, g, b] each).
    async makeColourDeck(file, count) {
      const out = await py('colours', file, String(count));
      return out.trim().split('\n').map((l) => JSON.parse(l));
    },
    edit: () => py('edit'),
    customShow: (name, slides) => py('customshow', name, slides.join(',')),
    hideSlide: (n) => py('hide', String(n)),
    // Opens the deck in a normal window through the launcher, as a user would.
    async open(file) {
      await run('soffice', [...officeArgs, file], { env, timeout: 30000 });
    },
    // A new office after the last one was killed: what the killed one left
    // behind (its profile lock, the deck's lock file, its pipe) would make the
    // new one ask questions or hang.
    async relaunch() {
      rmSync(path.join(root, 'profile', '.lock'), { force: true });
      for (const f of readdirSync(root)) if (f.startsWith('.~lock.')) rmSync(path.join(root, f), { force: true });
      rmSync(`/tmp/OSL_PIPE_${process.getuid()}_${pipe}`, { force: true });
      launch();
      await py('ready');
    },
    // `file`: the show of the open deck with this file name, else of the first.
    // The Start Center, as the launcher alone shows it.
    async startCenter() {
      await run('soffice', officeArgs.filter((a) => a !== '--nodefault'), { env, timeout: 30000 });
    },
    startShow: (file) => py('start', ...(file ? [path.basename(file)] : [])),
    stopShow: () => py('stop'),
    openDrawing: () => py('drawing'),
    closeAll: () => py('close'),
    goto: (n) => py('goto', String(n)),
    index: async (file) => Number((await py('index', ...(file ? [path.basename(file)] : []))).trim()),
    // What the audience sees: the X screen's middle pixel as [r, g, b], and
    // whether the whole screen is black.
    screen() {
      const png = execFileSync('import', ['-display', display, '-window', 'root', 'png:-']);
      const read = (...args) => execFileSync('convert', ['png:-', ...args, 'info:-'], { input: png }).toString().split(' ').map(Number);
      const [max] = read('-colorspace', 'gray', '-format', '%[fx:maxima]');
      const middle = read('-gravity', 'center', '-crop', '1x1+0+0', '-format', '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]');
      return { black: max === 0, middle };
    },
    closeDeck: (file) => py('closedoc', path.basename(file)),
    async cleanup() {
      const uid = process.getuid();
      for (let round = 0; round < 20; round++) {
        const left = markedProcesses(marker);
        if (left.length === 0) break;
        for (const p of left) {
          try {
            process.kill(p.pid, 'SIGKILL');
          } catch {
            // already gone
          }
        }
        await sleep(100);
      }
      // Killed offices leave their sockets behind: the test's pipe and the
      // one polanvik asked each office of this suite to open.
      for (const name of [pipe, ...[...pids].map((p) => `polanvik_${p}`)])
        rmSync(`/tmp/OSL_PIPE_${uid}_${name}`, { force: true });
      // And each office's own instance pipe, named by a hash of its profile:
      // one made since the suite started that no live socket is bound to.
      const bound = readFileSync('/proc/net/unix', 'latin1');
      for (const name of readdirSync('/tmp')) {
        if (!name.startsWith(`OSL_PIPE_${uid}_SingleOfficeIPC_`)) continue;
        const file = path.join('/tmp', name);
        try {
          if (statSync(file).mtimeMs >= started && !bound.includes(` ${file}\n`)) rmSync(file, { force: true });
        } catch {
          // gone meanwhile
        }
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
  return impress;
}
