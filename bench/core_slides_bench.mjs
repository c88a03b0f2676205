// Slide figures of the whole program with the osascript emulator, a Keynote
// stand-in and a LAN phone:
//  (a) "slide_cmd" from the phone to the emulator's state changing (and to the
//      phone's short "slide_update");
//  (b) a slide change made on the desktop (the emulator's state file) to the
//      phone's "slide_update" (goal: at worst one poll period plus one read);
//  (c) "slide_cmd" to the full "slide_update" with the new slide's title and
//      notes, beside the emulator's own time for the same five scripts (the
//      command, then position, count, title and notes) run one after another;
//  (d) CPU used over 30 s by the idle program with a connected deck, its own and
//      that of the scripts it runs (the slide poll's cost), and the same with
//      the presentation application gone (every read fails).
// Lines "FIGURE key value" feed bench/run.sh's table.
// Prints figures; never fails on speed.
//
//   POLANVIK_BIN=build-core/polanvik node bench/core_slides_bench.mjs [--rounds N] [--idle S] [--favour]
//   --favour runs the program at a raised priority, as the end-to-end tests do,
//   for figures less bent by other work on a busy machine.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { loadavg } from 'node:os';
import { performance } from 'node:perf_hooks';
import { startPolanvik } from '../tests/support/polanvik.mjs';
import { makeDesk, keynoteDeck, lanPhone, getJSON, sleep, favour } from '../tests/support/core_desk.mjs';
import { arg, pct } from './support.mjs';

const ROUNDS = arg('--rounds', 30);
const IDLE_S = arg('--idle', 30);

const summary = (v) =>
  v.length === 0 ? 'n=0' : `n=${v.length}  min ${pct(v, 0.0001).toFixed(0)}  p50 ${pct(v, 50).toFixed(0)}  p90 ${pct(v, 90).toFixed(0)}  max ${pct(v, 100).toFixed(0)} ms`;
const jitter = (lo, hi) => sleep(lo + Math.random() * (hi - lo));

// utime, stime, cutime, cstime of a process, in seconds.
function cpu(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
  const tick = 100; // USER_HZ on Linux
  return { self: (Number(f[11]) + Number(f[12])) / tick, children: (Number(f[13]) + Number(f[14])) / tick };
}

// The keyboard probe is refused so that the scripted presenter is measured
// even when the machine is too busy for it to answer within the race's 3 s.
const desk = makeDesk({
  state: {
    apps: { Keynote: keynoteDeck(12, 1) },
    frontmost: 'Keynote',
    faults: [{ match: '"Keynote" to return name', mode: 'fail', stderr: 'not now\n' }],
  },
});
desk.startStandIn('Keynote');
desk.allowKeynote(20);
const app = startPolanvik({ env: desk.env, pathPrefix: desk.pathPrefix });
if (process.argv.includes('--favour')) favour(app);
console.log(`load average at start: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);

try {
  await app.waitLog(/已连接: Keynote \(共 12 页\)\n/, 120000);
  const port = await app.port();
  const { code } = await getJSON(`http://127.0.0.1:${port}/api/server-info`);
  const phone = await lanPhone(port, code);
  const arrivals = []; // [time, message]
  phone.ws.on('message', (d) => arrivals.push([performance.now(), JSON.parse(d.toString())]));
  await phone.next();
  await sleep(1500);

  // (a) Alternating next and prev between the first two slides.
  const toState = [];
  const toAck = [];
  for (let i = 0; i < ROUNDS; i++) {
    await jitter(600, 1100);
    const before = desk.readState().apps.Keynote.current;
    const from = arrivals.length;
    const t0 = performance.now();
    phone.send({ type: 'slide_cmd', payload: { action: before === 1 ? 'next' : 'prev' } });
    for (;;) {
      let now;
      try {
        now = desk.readState().apps.Keynote.current;
      } catch {
        now = before; // caught between write and rename
      }
      if (now !== before) break;
      await new Promise((r) => setImmediate(r));
    }
    toState.push(performance.now() - t0);
    for (; !arrivals.slice(from).some(([, m]) => m.type === 'slide_update'); ) await sleep(1);
    toAck.push(arrivals.slice(from).find(([, m]) => m.type === 'slide_update')[0] - t0);
  }
  console.log(`(a) slide_cmd to the emulator's state changing:    ${summary(toState)}`);
  console.log(`    slide_cmd to the phone's short slide_update:   ${summary(toAck)}`);

  // (b) Desktop-side moves at random moments against the 500 ms poll.
  await sleep(1500);
  const toPhone = [];
  let current = desk.readState().apps.Keynote.current;
  for (let i = 0; i < ROUNDS; i++) {
    await jitter(300, 1300);
    const target = (current % 12) + 1;
    const from = arrivals.length;
    const t0 = await desk.updateStateTimed((s) => {
      s.apps.Keynote.current = target;
    });
    current = target;
    const deadline = performance.now() + 10000;
    let hit;
    while (!(hit = arrivals.slice(from).find(([, m]) => m.type === 'slide_update' && m.payload.currentSlide === target - 1))) {
      if (performance.now() > deadline) break;
      await sleep(1);
    }
    if (hit) toPhone.push(hit[0] - t0);
    else console.log(`    round ${i}: no slide_update within 10 s`);
  }
  console.log(`(b) desktop change to the phone's slide_update:    ${summary(toPhone)}`);
  console.log(`FIGURE desk_change_median_ms ${pct(toPhone, 50).toFixed(1)}`);
  console.log(`FIGURE desk_change_max_ms ${pct(toPhone, 100).toFixed(1)}`);

  // (c) Taps answered with title and notes, against the emulator's own time for
  //     the command and one read.
  desk.updateState('state.apps.Keynote.current = 1;');
  await sleep(1500);
  const osascript = path.join(desk.pathPrefix[0], 'osascript');
  const ownEnv = { ...process.env, ...desk.env, OSASCRIPT_LOG: path.join(desk.dir, 'own.log') };
  const runOwn = (script) => {
    const t0 = performance.now();
    const r = spawnSync(osascript, ['-e', script], { env: ownEnv });
    if (r.status !== 0) throw new Error(`emulator: ${r.stderr}`);
    return performance.now() - t0;
  };
  const toFull = [];
  const own = [];
  const readOnly = [];
  for (let i = 0; i < ROUNDS; i++) {
    await jitter(600, 1100);
    const before = desk.readState().apps.Keynote.current;
    const action = before === 1 ? 'next' : 'prev';
    const target = action === 'next' ? before : before - 2; // 0-based
    const from = arrivals.length;
    const scriptsFrom = desk.scripts().length;
    const t0 = performance.now();
    phone.send({ type: 'slide_cmd', payload: { action } });
    const deadline = t0 + 10000;
    let hit;
    while (!(hit = arrivals.slice(from).find(([, m]) => m.type === 'slide_update' && 'title' in m.payload && m.payload.currentSlide === target))) {
      if (performance.now() > deadline) break;
      await sleep(1);
    }
    if (!hit) {
      console.log(`    round ${i}: no full slide_update within 10 s; (c) given up`);
      break;
    }
    toFull.push(hit[0] - t0);
    await sleep(50);
    const ran = desk.scripts().slice(scriptsFrom);
    // The same command once more: the deck swings between the first and third slides.
    const again = ran.find((x) => x.includes(action === 'next' ? 'show next slide' : 'show previous slide'));
    const reads = ['return current slide index', 'count of slides', 'set slideName', 'set noteText'].map((k) =>
      ran.findLast((x) => x.includes(k)),
    );
    if (reads.some((x) => !x)) throw new Error('the refresh did not run its four reads');
    let readMs = 0;
    const cmdMs = runOwn(again);
    for (const r of reads) readMs += runOwn(r);
    own.push(cmdMs + readMs);
    readOnly.push(readMs);
  }
  console.log(`(c) slide_cmd to the phone's full slide_update:    ${summary(toFull)}`);
  console.log(`    the emulator alone, command and one read:      ${summary(own)}`);
  if (toFull.length) {
    console.log(`FIGURE tap_full_median_ms ${pct(toFull, 50).toFixed(1)}`);
    console.log(`FIGURE tap_full_max_ms ${pct(toFull, 100).toFixed(1)}`);
    console.log(`FIGURE emulator_cmd_read_ms ${pct(own, 50).toFixed(1)}`);
    console.log(`FIGURE emulator_read_ms ${pct(readOnly, 50).toFixed(1)}`);
  }

  // (d) Idle with the deck connected and the phone joined.
  await sleep(2000);
  const scripts0 = desk.scripts().length;
  const c0 = cpu(app.child.pid);
  const t0 = performance.now();
  await sleep(IDLE_S * 1000);
  const c1 = cpu(app.child.pid);
  const secs = (performance.now() - t0) / 1000;
  const runs = desk.scripts().length - scripts0;
  const selfPct = (100 * (c1.self - c0.self)) / secs;
  const childPct = (100 * (c1.children - c0.children)) / secs;
  console.log(`(d) idle over ${secs.toFixed(1)} s with a connected deck:`);
  console.log(`    program ${(c1.self - c0.self).toFixed(2)} s CPU (${selfPct.toFixed(2)} % of one core)`);
  console.log(
    `    its script runs ${(c1.children - c0.children).toFixed(2)} s CPU (${childPct.toFixed(2)} %), ` +
      `${runs} runs (${(runs / secs).toFixed(2)}/s)`,
  );
  const perMinute = (a, b, secs) => ((b.self + b.children - a.self - a.children) * 60 * 1000) / secs;
  console.log(`FIGURE deck_cpu_ms_per_min ${perMinute(c0, c1, secs).toFixed(0)}`);

  // The same with the application gone: every position read fails.
  desk.updateState(`state.faults = [{ match: 'current slide index', mode: 'fail', stderr: 'Keynote got an error\\n' }];`);
  await sleep(2500);
  const q0 = cpu(app.child.pid);
  const qt0 = performance.now();
  const qScripts0 = desk.scripts().length;
  await sleep(IDLE_S * 1000);
  const q1 = cpu(app.child.pid);
  const qSecs = (performance.now() - qt0) / 1000;
  console.log(
    `    with the application gone: ${((q1.self + q1.children - q0.self - q0.children)).toFixed(2)} s CPU over ${qSecs.toFixed(1)} s, ` +
      `${desk.scripts().length - qScripts0} runs`,
  );
  console.log(`FIGURE quit_cpu_ms_per_min ${perMinute(q0, q1, qSecs).toFixed(0)}`);
  await phone.close();
} finally {
  console.log(`load average at end: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  await app.stop('SIGKILL');
  desk.cleanup();
}
