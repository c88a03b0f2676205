// LibreOffice Impress through polanvik-uno, measured against a real office
// under Xvfb (the same set-up as tests/e2e/linux_impress.test.mjs):
//   1. phone "next"/"prev" → the show's index changed (read by the bench's own
//      UNO watcher, polling every 0.5 ms), p50/p99 over --rounds commands. A
//      step can stay on its slide, as a key press does: right after the show
//      starts the office takes its first presses for the first slide itself.
//      Such a step is counted apart and not timed;
//   2. a change made on the computer → the full slide_update at the phone,
//      p50/worst over --changes moves;
//   3. Start of a 100-slide deck: the helper's state read once connected (what
//      Start costs), the helper started cold (spawn, connect, state), and
//      polanvik from spawn to its "已连接" line.
// Prints figures (FIGURE lines for bench/run.sh); never fails on speed.
//   POLANVIK_BIN=build/polanvik node bench/uno_impress_bench.mjs [--rounds 200] [--changes 40]
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startPolanvik, binary } from '../tests/support/polanvik.mjs';
import { lanPhone, getJSON } from '../tests/support/core_desk.mjs';
import { startImpress, PYTHON, OFFICE_PY } from '../tests/support/impress/impress.mjs';
import { arg, pct, now, impressMissing } from './support.mjs';

const rounds = arg('--rounds', 200);
const changes = arg('--changes', 40);
const missing = impressMissing();
const helper = path.join(path.dirname(binary), 'polanvik-uno');
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const fmt = (x) => x.toFixed(2);

// Lines from a child, awaited one by one.
function lines(stream) {
  const queue = [];
  const waiters = [];
  createInterface({ input: stream }).on('line', (l) => {
    const at = now();
    if (waiters.length) waiters.shift()({ line: l, at });
    else queue.push({ line: l, at });
  });
  const take = (timeoutMs = 10000) =>
    queue.length
      ? Promise.resolve(queue.shift())
      : new Promise((res, rej) => {
          const waiter = (v) => {
            clearTimeout(t);
            res(v);
          };
          // A wait given up leaves no taker behind for the next line.
          const t = setTimeout(() => {
            waiters.splice(waiters.indexOf(waiter), 1);
            rej(new Error('no line in time'));
          }, timeoutMs);
          waiters.push(waiter);
        });
  // The lines already there, taken.
  take.drain = () => queue.splice(0);
  return take;
}

const impress = await startImpress();
let app, phone, watcher;
try {
  const deck = path.join(impress.root, 'deck100.odp');
  await impress.makeDeck(deck, 100);
  await impress.open(deck);
  await impress.startShow();

  // 3. Start of the 100-slide deck.
  const starts = [];
  const colds = [];
  for (let i = 0; i < 5; i++) {
    const t0 = now();
    const h = spawn(helper, [], { stdio: ['pipe', 'pipe', 'ignore'] });
    const next = lines(h.stdout);
    await next(); // ready
    h.stdin.write(`{"id":1,"op":"connect","pipe":"${impress.pipe}","waitMs":2000}\n`);
    await next();
    h.stdin.write('{"id":2,"op":"state"}\n');
    const first = await next();
    colds.push(first.at - t0);
    for (let j = 0; j < 10; j++) {
      const s0 = now();
      h.stdin.write(`{"id":${3 + j},"op":"state"}\n`);
      const r = await next();
      starts.push(r.at - s0);
      if (JSON.parse(r.line).count !== 100) throw new Error(`state: ${r.line}`);
    }
    h.stdin.end();
    await new Promise((r) => h.on('exit', r));
  }
  const t0 = now();
  app = startPolanvik({ env: impress.env });
  await app.waitLog(/已连接: LibreOffice Impress \(共 100 页\)/, 30000);
  const adopted = now() - t0;
  console.log(`Start of a 100-slide deck (load ${load()}):`);
  console.log(`  state read once connected: p50 ${fmt(pct(starts, 50))} ms, worst ${fmt(Math.max(...starts))} ms (${starts.length} reads)`);
  console.log(`  helper cold (spawn, connect, state): p50 ${fmt(pct(colds, 50))} ms, worst ${fmt(Math.max(...colds))} ms`);
  console.log(`  polanvik spawn → "已连接" line: ${fmt(adopted)} ms`);
  console.log(`FIGURE uno_start_p50_ms ${fmt(pct(starts, 50))}`);
  console.log(`FIGURE uno_start_cold_p50_ms ${fmt(pct(colds, 50))}`);

  const port = await app.port();
  const info = await getJSON(`http://127.0.0.1:${port}/api/server-info`);
  phone = await lanPhone(port, info.code);
  await phone.next(); // joined
  watcher = spawn(PYTHON, [OFFICE_PY, impress.pipe, 'serve'], { env: impress.env, stdio: ['pipe', 'pipe', 'inherit'] });
  const watched = lines(watcher.stdout);
  let index = Number((await watched(30000)).line.split(' ')[1]);

  // 1. Phone command → the show's index changed.
  const moves = [];
  let stayed = 0;
  const lastIndex = () => {
    for (const l of watched.drain()) index = Number(l.line.split(' ')[1]);
  };
  for (let i = 0; i < rounds; i++) {
    lastIndex();
    const forward = index < 1 || (index < 98 && Math.floor(i / 40) % 2 === 0);
    const s0 = now();
    phone.send({ type: 'slide_cmd', payload: { action: forward ? 'next' : 'prev' } });
    let seen;
    try {
      seen = await watched(1000);
    } catch {
      stayed++;
    }
    if (seen) {
      moves.push(seen.at - s0);
      index = Number(seen.line.split(' ')[1]);
    }
    // The short answer and the full update, or nothing for a step within the slide.
    await phone.untilPong();
  }
  if (moves.length) {
    console.log(`phone command → show index changed (load ${load()}): p50 ${fmt(pct(moves, 50))} ms, p99 ${fmt(pct(moves, 99))} ms, worst ${fmt(Math.max(...moves))} ms over ${moves.length}; ${stayed} stayed on their slide`);
    console.log(`FIGURE uno_next_p50_ms ${fmt(pct(moves, 50))}`);
    console.log(`FIGURE uno_next_p99_ms ${fmt(pct(moves, 99))}`);
  } else {
    // The show this bench started through UNO can be one the office never
    // runs (started while the deck was still opening): said, not averaged.
    console.log(`phone command → show index changed: not measured, all ${stayed} steps stayed on their slide (a show that does not run)`);
  }

  // 2. Change on the computer → full slide_update at the phone.
  await phone.untilPong();
  await new Promise((r) => setTimeout(r, 500));
  lastIndex();
  const pushes = [];
  for (let i = 0; i < changes; i++) {
    const to = (index + 7) % 100;
    const s0 = now();
    watcher.stdin.write(`goto ${to}\n`);
    for (;;) {
      const m = JSON.parse(await phone.next(5000));
      if (m.type === 'slide_update' && m.payload.currentSlide === to && 'notes' in m.payload) break;
    }
    pushes.push(now() - s0);
    await watched(); // its index line
    index = to;
    await new Promise((r) => setTimeout(r, 50));
  }
  console.log(`computer change → full slide_update (load ${load()}): p50 ${fmt(pct(pushes, 50))} ms, worst ${fmt(Math.max(...pushes))} ms over ${pushes.length}`);
  console.log(`FIGURE uno_push_p50_ms ${fmt(pct(pushes, 50))}`);
  console.log(`FIGURE uno_push_worst_ms ${fmt(Math.max(...pushes))}`);
} finally {
  watcher?.kill('SIGKILL');
  await phone?.close();
  await app?.stop('SIGKILL');
  await impress.cleanup();
}
