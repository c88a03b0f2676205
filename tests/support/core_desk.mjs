// A desk for end-to-end tests of the application core: the osascript emulator
// behind a thin wrapper, a pgrep wrapper, stand-in presentation processes, a
// phone on the LAN and a phone at the relay stand-in.
//
// The wrappers let a test decide when things happen instead of hoping for the
// machine's timing:
//  - the accessibility probe (the first thing the first detection runs) waits
//    until openGate(), so the first detection starts when the test says;
//  - "pgrep -i Keynote" finds the Keynote stand-in only while passes remain
//    (allowKeynote(n)); every other process name is reported absent. So exactly
//    the detection that the test lets through can see the deck, whatever the
//    3 s rescan does meanwhile;
//  - optionally, a Keynote "next" script holds its answer back for a while after
//    the emulator has moved the deck, which widens the window between the
//    presenter's move and the room's step to a whole second.
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { setPriority, tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { repoRoot, waitFor } from './polanvik.mjs';

export const EMULATOR = path.join(repoRoot, 'tests/support/osascript');
export const FRONTMOST_SCRIPT =
  'tell application "System Events" to return name of first process whose frontmost is true';

// A Keynote deck: slide i (1-based) is titled "Slide i" with notes "Notes for slide i".
export function keynoteDeck(count, current, playing = true) {
  const slides = [];
  for (let i = 1; i <= count; i++) slides.push({ title: `Slide ${i}`, notes: `Notes for slide ${i}` });
  return { slides, current, playing };
}

const sh = (s) => `'${s.replaceAll("'", "'\\''")}'`;

export function makeDesk({ state = { apps: {} }, gate = false, slowNextMs = 0 } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'polanvik-desk-'));
  const bin = path.join(dir, 'bin');
  execFileSync('mkdir', ['-p', bin]);
  const statePath = path.join(dir, 'state.json');
  const scriptLog = path.join(dir, 'scripts.log');
  const pgrepLog = path.join(dir, 'pgrep.log');
  const gateFile = path.join(dir, 'gate-open');
  writeFileSync(statePath, JSON.stringify(state));
  if (!gate) writeFileSync(gateFile, '');

  // Only a slowed "next" falls through to the run-then-sleep below.
  const slow = slowNextMs > 0 ? `  *'show next slide'*) ;;\n` : '';
  writeFileSync(
    path.join(bin, 'osascript'),
    `#!/bin/sh
if [ "$2" = ${sh(FRONTMOST_SCRIPT)} ]; then
  while [ ! -e ${sh(gateFile)} ]; do sleep 0.05; done
fi
case "$2" in
${slow}  *) exec ${sh(EMULATOR)} "$@" ;;
esac
${sh(EMULATOR)} "$@"
rc=$?
sleep ${slowNextMs / 1000}
exit $rc
`,
  );
  writeFileSync(
    path.join(bin, 'pgrep'),
    `#!/bin/sh
printf '%s %s\\n' "$(date +%s.%N)" "$*" >> ${sh(pgrepLog)}
[ "$1 $2" = "-i Keynote" ] || exit 1
for pass in ${sh(dir)}/keynote-pass.*; do
  [ -e "$pass" ] && mv "$pass" ${sh(dir)}/used-"\${pass##*.}" 2>/dev/null && exec /usr/bin/pgrep "$@"
done
exit 1
`,
  );
  chmodSync(path.join(bin, 'osascript'), 0o755);
  chmodSync(path.join(bin, 'pgrep'), 0o755);

  const standIns = [];
  let passes = 0;
  const desk = {
    dir,
    statePath,
    pathPrefix: [bin],
    env: { OSASCRIPT_STATE: statePath, OSASCRIPT_LOG: scriptLog },
    openGate: () => writeFileSync(gateFile, ''),
    // Lets the next n "pgrep -i Keynote" calls see the stand-in.
    allowKeynote(n) {
      for (let i = 0; i < n; i++) writeFileSync(path.join(dir, `keynote-pass.${passes++}`), '');
    },
    pgrepCalls: () => (existsSync(pgrepLog) ? readFileSync(pgrepLog, 'utf8').split('\n').filter(Boolean) : []),
    scripts: () =>
      existsSync(scriptLog) ? readFileSync(scriptLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [],
    readState: () => JSON.parse(readFileSync(statePath, 'utf8')),
    // Changes the state under the emulator's own lock, so that no script run
    // in flight writes an older state back over the change.
    updateState(change) {
      const program = `
        const fs = require('fs');
        const [file, change] = process.argv.slice(1);
        const state = JSON.parse(fs.readFileSync(file, 'utf8'));
        new Function('state', change)(state);
        fs.writeFileSync(file + '.desk', JSON.stringify(state));
        fs.renameSync(file + '.desk', file);`;
      execFileSync('flock', [`${statePath}.lock`, process.execPath, '-e', program, statePath, change]);
    },
    // The same, awaited, for benchmarks: resolves with the performance.now()
    // time at which the changed state replaced the old one.
    async updateStateTimed(change) {
      const holder = spawn('flock', [`${statePath}.lock`, 'sh', '-c', 'echo locked; read done'], {
        stdio: ['pipe', 'pipe', 'ignore'],
      });
      await new Promise((res, rej) => {
        holder.stdout.once('data', res);
        holder.once('error', rej);
      });
      const state = JSON.parse(readFileSync(statePath, 'utf8'));
      change(state);
      writeFileSync(`${statePath}.desk`, JSON.stringify(state));
      renameSync(`${statePath}.desk`, statePath);
      const at = performance.now();
      holder.stdin.end('\n');
      await new Promise((res) => holder.once('exit', res));
      return at;
    },
    // A copy of sleep running under `name`, as a presentation application would.
    startStandIn(name) {
      const file = path.join(dir, name);
      copyFileSync('/bin/sleep', file);
      chmodSync(file, 0o755);
      const child = spawn(file, ['3600'], { stdio: 'ignore' });
      standIns.push(child);
      return child;
    },
    cleanup() {
      for (const c of standIns) c.kill('SIGKILL');
      // Script runs of a killed program may still be writing here.
      rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
  return desk;
}

// The message text of each log line, without date, time, file and line.
export function logMessages(stderr) {
  return stderr
    .split('\n')
    .map((l) => l.match(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d [^ :]+:\d+: (.*)$/))
    .filter(Boolean)
    .map((m) => m[1]);
}

// A phone: incoming messages queue up as text; next() takes the oldest.
class QueuedPhone {
  constructor(ws) {
    this.ws = ws;
    this.messages = [];
    ws.on('message', (d) => this.messages.push(d.toString()));
    ws.on('error', () => {});
    this.closed = new Promise((res) => ws.on('close', res));
    this.opened = new Promise((res, rej) => {
      ws.once('open', res);
      ws.once('error', rej);
      ws.once('unexpected-response', (_req, r) => rej(new Error(`HTTP ${r.statusCode}`)));
    });
  }
  send(obj) {
    this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  }
  next(timeoutMs = 20000) {
    return waitFor(() => this.messages.shift(), timeoutMs, 'a message for the phone');
  }
  async nextJSON(timeoutMs) {
    return JSON.parse(await this.next(timeoutMs));
  }
  // Everything that arrives before the answer to a "ping" sent now.
  async untilPong(timeoutMs = 20000) {
    this.send({ type: 'ping' });
    const before = [];
    for (let m = await this.next(timeoutMs); m !== '{"type":"pong"}'; m = await this.next(timeoutMs)) before.push(m);
    return before;
  }
  close() {
    this.ws.close(1000);
    return this.closed;
  }
}

export async function lanPhone(port, code) {
  const p = new QueuedPhone(new WebSocket(`ws://127.0.0.1:${port}/ws?code=${code}`));
  await p.opened;
  return p;
}

export async function relayPhone(relayPort, code, caFile) {
  const p = new QueuedPhone(
    new WebSocket(`wss://127.0.0.1:${relayPort}/api/ws?code=${code}&role=phone`, { ca: readFileSync(caFile) }),
  );
  await p.opened;
  return p;
}

export async function getJSON(url) {
  const res = await fetch(url);
  return res.json();
}

// The program's script runs race the detection's 8 s and the poll's 500 ms;
// on a machine busy with builds, give them (the program and every child it
// starts from now on) the CPU first. Without the right to do so, nothing changes.
export function favour(run) {
  try {
    setPriority(run.child.pid, -10);
  } catch {
    // not permitted: run at the normal priority
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
