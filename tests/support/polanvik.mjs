// Starts the built polanvik binary for end-to-end tests and watches its output.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, chmodSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '..', '..');
export const binary = process.env.POLANVIK_BIN || join(repoRoot, 'build', 'polanvik');

// Whether the build under test carries sanitizers: their allocators hold freed
// memory back on purpose, so resident-size figures mean nothing there (leaks
// are LeakSanitizer's to find).
export function sanitizedBuild(buildDir = process.env.POLANVIK_BUILD_DIR ?? join(repoRoot, 'build')) {
  const cache = join(buildDir, 'CMakeCache.txt');
  if (!existsSync(cache)) return false;
  return /^POLANVIK_SANITIZE:STRING=\S/m.test(readFileSync(cache, 'utf8'));
}

// A fresh directory under the temporary one, removed when the test process
// ends (programs killed on purpose cannot tidy up what they wrote there).
const scratch = [];
process.on('exit', () => {
  for (const dir of scratch) rmSync(dir, { recursive: true, force: true });
});
export function scratchDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  scratch.push(dir);
  return dir;
}

// A directory to put first on PATH with an xdg-open that only records what it was asked to open.
// withOpener false: the directory holds no xdg-open at all, from before the start.
export function fakeOpener(withOpener = true) {
  const dir = scratchDir('polanvik-bin-');
  const log = join(dir, 'opened.log');
  if (withOpener) {
    writeFileSync(join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n`);
    chmodSync(join(dir, 'xdg-open'), 0o755);
  }
  return { dir, opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []) };
}

export function startPolanvik({ args = ['-port', '0'], env = {}, pathPrefix = [], withOpener = true, bin = binary } = {}) {
  const opener = fakeOpener(withOpener);
  const child = spawn(bin, args, {
    env: {
      ...process.env,
      // Nothing listens here: the relay client fails fast instead of resolving a real host.
      POLANVIK_CLOUD_HOST: '127.0.0.1:9',
      // An X11 session unless the test says otherwise, also when the tests
      // themselves run inside a Wayland desktop.
      WAYLAND_DISPLAY: '',
      XDG_SESSION_TYPE: '',
      XDG_CURRENT_DESKTOP: '',
      ...env,
      PATH: [...pathPrefix, opener.dir, env.PATH ?? process.env.PATH].join(':'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = {
    child,
    opener,
    stdout: '',
    stderr: '',
    exit: new Promise((res) => child.on('exit', (code, signal) => res({ code, signal }))),
    // Resolves with the match once the log (stderr) matches `re`.
    waitLog(re, timeoutMs = 15000) {
      return waitFor(() => run.stderr.match(re), timeoutMs, () => `log ${re}\n--- stderr:\n${run.stderr}`);
    },
    async port() {
      const m = await run.waitLog(/HTTP 服务器启动在 :(\d+)/);
      return Number(m[1]);
    },
    async url(path = '/') {
      return `http://127.0.0.1:${await run.port()}${path}`;
    },
    stop(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      return run.exit;
    },
  };
  child.stdout.on('data', (d) => (run.stdout += d));
  child.stderr.on('data', (d) => (run.stderr += d));
  return run;
}

// `what` names the condition in the timeout's error; a function is asked only then.
export async function waitFor(fn, timeoutMs = 10000, what = 'condition') {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Holds a TCP port busy on every address, as another program would.
export function holdPort(port) {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.once('error', rej);
    srv.listen({ port, host: '::', ipv6Only: false }, () => res(srv));
  });
}

export async function freePort() {
  const srv = await holdPort(0);
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// A base port P whose fallbacks P+1 .. P+15 are free right now.
export async function freePortRange(span = 16) {
  for (let attempt = 0; attempt < 50; attempt++) {
    const base = 20000 + Math.floor(Math.random() * 40000);
    const held = [];
    try {
      for (let i = 0; i < span; i++) held.push(await holdPort(base + i));
      return base;
    } catch {
      // taken; try another range
    } finally {
      await Promise.all(held.map((s) => new Promise((r) => s.close(r))));
    }
  }
  throw new Error('no free port range');
}
