// Slide pictures for the web remote's stage view, measured against a real
// LibreOffice Impress under Xvfb (the set-up of tests/e2e/stage_impress.test.mjs):
//   1. a slide change made on the computer → the new current picture (1080 px)
//      at the phone: slide_update seen, then the picture fetched; p50/p99 with
//      the cache warm (made ahead when the slide changed), and a cold export;
//   2. the grid of a 100-slide deck at 160 px, four requests at a time as the
//      page asks: the first screen (12) and all 100;
//   3. ping round trips on the phone link, idle and while pictures stream.
// Prints figures (FIGURE lines for bench/run.sh); never fails on speed.
//   POLANVIK_BIN=build/polanvik node bench/stage_bench.mjs [--changes 40] [--pings 200]
import http from 'node:http';
import path from 'node:path';
import { startPolanvik, scratchDir } from '../tests/support/polanvik.mjs';
import { lanPhone, getJSON } from '../tests/support/core_desk.mjs';
import { startImpress } from '../tests/support/impress/impress.mjs';
import { arg, pct, now, impressMissing } from './support.mjs';

const changes = arg('--changes', 40);
const pings = arg('--pings', 200);
const missing = impressMissing();
if (missing) {
  console.log(`skipped: ${missing}`);
  process.exit(0);
}

const f = (x) => x.toFixed(1);

const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
let port;
const get = (p) =>
  new Promise((res, rej) => {
    http.get({ host: '127.0.0.1', port, path: p, agent }, (r) => {
      const chunks = [];
      r.on('data', (c) => chunks.push(c));
      r.on('end', () => res({ status: r.statusCode, bytes: Buffer.concat(chunks).length }));
    }).on('error', rej);
  });

const impress = await startImpress();
let app;
try {
  const deck = path.join(impress.root, 'deck.odp');
  await impress.makeColourDeck(deck, 100);
  await impress.open(deck);
  app = startPolanvik({ env: { ...impress.env, TMPDIR: scratchDir('polanvik-stage-bench-') } });
  port = await app.port();
  await app.waitLog(/已连接: LibreOffice Impress \(共 100 页\)/, 60000);
  const { code } = await getJSON(`http://127.0.0.1:${port}/api/server-info`);
  const phone = await lanPhone(port, code);
  await phone.nextJSON(); // joined
  phone.send({ type: 'stage_hello' });
  const stage = (await phone.nextJSON(30000)).payload;
  const slide = (n, w) => get(`/api/stage/slide/${n}?w=${w}&deck=${stage.deck}&token=${stage.token}`);
  await impress.startShow();

  // 1. computer change → picture. The page asks for the current slide at 1080
  // and the next at 540, which tells the program the widths to make ahead.
  await slide(0, 1080);
  await slide(1, 540);
  const warm = [];
  let last = 0;
  for (let i = 1; i <= changes; i++) {
    const target = i % 50;
    phone.messages.length = 0;
    const t0 = now();
    await impress.goto(target);
    for (;;) {
      const m = await phone.nextJSON(20000);
      if (m.type === 'slide_update' && m.payload.currentSlide === target) break;
    }
    // The page asks at once; the slide after it was made ahead at the previous change.
    const r = await slide(target, 1080);
    if (r.status === 200) warm.push(now() - t0);
    last = target;
  }
  const cold = [];
  for (let i = 0; i < 10; i++) {
    const t0 = now();
    const r = await slide((last + 20 + i) % 100, 1080 - 1 - i); // a width never asked: exported now
    if (r.status === 200) cold.push(now() - t0);
  }
  console.log(`computer change → current picture at 1080 px (warm): p50 ${f(pct(warm, 50))} ms, p99 ${f(pct(warm, 99))} ms over ${warm.length}`);
  console.log(`cold export at 1080 px: p50 ${f(pct(cold, 50))} ms, worst ${f(Math.max(...cold))} ms over ${cold.length}`);
  console.log('FIGURE stage_change_to_picture_p50_ms', f(pct(warm, 50)));
  console.log('FIGURE stage_change_to_picture_p99_ms', f(pct(warm, 99)));
  console.log('FIGURE stage_cold_export_1080_p50_ms', f(pct(cold, 50)));

  // 2. the grid, four at a time.
  const t0 = now();
  let firstScreen = 0;
  let done = 0;
  let next = 0;
  const worker = async () => {
    while (next < 100) {
      const n = next++;
      await slide(n, 160);
      done++;
      if (done === 12 && !firstScreen) firstScreen = now() - t0;
    }
  };
  await Promise.all([worker(), worker(), worker(), worker()]);
  const all = now() - t0;
  console.log(`grid of 100 slides at 160 px: first screen (12) ${f(firstScreen)} ms, all ${f(all)} ms`);
  console.log('FIGURE stage_grid_first_screen_ms', f(firstScreen));
  console.log('FIGURE stage_grid_all_ms', f(all));

  // 3. pings idle, then while pictures stream.
  const ping = async () => {
    const t = now();
    await phone.untilPong(20000);
    return now() - t;
  };
  const idle = [];
  for (let i = 0; i < pings; i++) idle.push(await ping());
  let streaming = true;
  let streamed = 0;
  const stream = (async () => {
    for (let w = 2048; streaming; w = w > 1200 ? w - 1 : 2048) {
      const r = await slide(w % 100, w);
      if (r.status === 200) streamed++;
    }
  })();
  const busy = [];
  for (let i = 0; i < pings; i++) busy.push(await ping());
  streaming = false;
  await stream;
  const ratio = pct(busy, 99) / pct(idle, 99);
  console.log(`ping p99: idle ${f(pct(idle, 99))} ms, while ${streamed} pictures of 1200-2048 px streamed ${f(pct(busy, 99))} ms (×${ratio.toFixed(2)})`);
  console.log('FIGURE stage_ping_idle_p99_ms', f(pct(idle, 99)));
  console.log('FIGURE stage_ping_streaming_p99_ms', f(pct(busy, 99)));
  await phone.close();
} finally {
  agent.destroy();
  await app?.stop('SIGKILL');
  await impress.cleanup();
}
