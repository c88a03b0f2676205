// polanvik driving a real LibreOffice Impress through its UNO helper: one
// office for the whole suite (it is slow to start), under Xvfb with openbox.
// What the office shows is read back by the test's own UNO script, never
// through polanvik. In order: reasons it refuses to drive the office, the
// detection, phone commands, a change made on the computer, the show ended,
// a hung office, and the office killed mid-talk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startPolanvik, binary, waitFor } from '../support/polanvik.mjs';
import { lanPhone, getJSON, logMessages, sleep } from '../support/core_desk.mjs';
import { startImpress, markedProcesses, missingPrerequisite, squatPipe } from '../support/impress/impress.mjs';

const helper = path.join(path.dirname(binary), 'polanvik-uno');
const missing = missingPrerequisite() ?? (existsSync(helper) ? null : `${helper} not built (no LibreOffice SDK)`);
const opts = { skip: missing ?? false };

let impress, slides, app, port, phone;

before(async () => {
  if (missing) return;
  impress = await startImpress();
  slides = await impress.makeDeck(path.join(impress.root, 'deck.odp'), 12);
});

after(async () => {
  if (process.env.IMPRESS_TEST_LOG && app) console.log(app.stderr);
  await phone?.close();
  await app?.stop('SIGKILL');
  await impress?.cleanup();
});

const run = (extra = {}) => startPolanvik({ ...extra, env: impress.env });
// polanvik's helper processes still alive (they inherit the suite's marker).
const helpers = () => markedProcesses(impress.marker).filter((p) => p.comm === 'polanvik-uno');
const status = () => getJSON(`http://127.0.0.1:${port}/api/status`);

// The wire leaves out an empty title or notes.
const full = (i, direction) => {
  const { title, notes } = slides[i];
  const payload = { currentSlide: i, totalSlides: 12, direction };
  if (title) payload.title = title;
  if (notes) payload.notes = notes;
  return JSON.stringify({ type: 'slide_update', payload: { ...payload, hasPPT: true } });
};
const short = (i, direction) =>
  JSON.stringify({ type: 'slide_update', payload: { currentSlide: i, totalSlides: 12, direction, hasPPT: true } });

test('refuses to drive the office, saying why', opts, async (t) => {
  const officePid = await waitFor(() => impress.officePid(), 30000, 'soffice.bin');
  const pipeFile = `/tmp/OSL_PIPE_${process.getuid()}_polanvik_${officePid}`;
  // A copy of the program with no helper beside it.
  const lone = mkdtempSync(path.join(tmpdir(), 'polanvik-nohelper-'));
  copyFileSync(binary, path.join(lone, 'polanvik'));
  let squatter;
  const cases = [
    // First: once polanvik has asked, the office's own pipe sits there.
    {
      name: 'a pipe other users could connect to',
      // Listened on where the office's pipe for polanvik goes, and opened to
      // everyone. (A socket nobody listens on is a dead one, and removed.)
      setup: async () => (squatter = await squatPipe(pipeFile)),
      teardown: () => squatter.stop(),
      reason: `refusing pipe ${pipeFile}: writable by other users`,
    },
    {
      name: 'no helper beside the program',
      bin: path.join(lone, 'polanvik'),
      reason: 'polanvik-uno not found (install polanvik-libreoffice, or build with the LibreOffice SDK, libreoffice-dev)',
    },
    {
      name: 'office with a drawing and no presentation',
      setup: () => impress.openDrawing(),
      teardown: () => impress.closeAll(),
      reason: 'no presentation open in LibreOffice',
    },
  ];
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        await c.setup?.();
        const probe = run(c.bin ? { bin: c.bin } : {});
        try {
          await probe.waitLog(/LibreOffice Impress 不可用: .*/, 15000);
          const lines = logMessages(probe.stderr).filter((l) => l.includes('不可用'));
          assert.deepEqual(lines, [`[UNO] LibreOffice Impress 不可用: ${c.reason}`]);
          assert.ok(!probe.stderr.includes('(UNO 模式)'), probe.stderr);
        } finally {
          await probe.stop('SIGKILL');
          await c.teardown?.();
        }
        await waitFor(() => helpers().length === 0, 5000, 'no polanvik-uno left behind');
      });
    }
  } finally {
    rmSync(lone, { recursive: true, force: true });
  }
});

test('detection adopts LibreOffice Impress with its count and the slide on show', opts, async () => {
  await impress.open(path.join(impress.root, 'deck.odp'));
  await impress.startShow();
  await impress.goto(4);
  app = run();
  port = await app.port();
  const t0 = Date.now();
  await app.waitLog(/已连接: LibreOffice Impress \(共 12 页\)/, 20000);
  console.log(`detection to adoption: ${Date.now() - t0} ms`);
  const lines = logMessages(app.stderr);
  assert.ok(lines.includes('检测到演示文稿 (UNO 模式): LibreOffice Impress'), app.stderr);
  const st = await status();
  assert.equal(st.hasPPT, true);
  assert.equal(st.pptApp, 'LibreOffice Impress');
  assert.equal(st.totalSlides, 12);
  assert.equal(st.currentSlide, 4);
});

test("a LAN phone's next, prev and goto move the real show, answered with titles and notes", opts, async () => {
  const info = await getJSON(`http://127.0.0.1:${port}/api/server-info`);
  phone = await lanPhone(port, info.code);
  assert.equal((await phone.nextJSON()).type, 'joined');
  const cases = [
    // CJK notes with a quote, a backslash and two lines.
    { cmd: { action: 'goto', index: 1 }, index: 1, direction: -1 },
    { cmd: { action: 'next' }, index: 2, direction: 1 }, // the empty title
    { cmd: { action: 'next' }, index: 3, direction: 1 },
    { cmd: { action: 'next' }, index: 4, direction: 1 }, // a title with a quote and a backslash
    { cmd: { action: 'prev' }, index: 3, direction: -1 },
    { cmd: { action: 'goto', index: 11 }, index: 11, direction: 1 },
  ];
  for (const { cmd, index, direction } of cases) {
    phone.send({ type: 'slide_cmd', payload: cmd });
    const got = [await phone.next(), await phone.next()];
    assert.deepEqual(got, [short(index, direction), full(index, direction)], JSON.stringify(cmd));
    assert.equal(await impress.index(), index, `the show itself after ${JSON.stringify(cmd)}`);
  }
  assert.deepEqual(await phone.untilPong(), [], 'one full update per command, no echo of the change event');
});

test('a change made on the computer reaches the phone at once as a full update', opts, async () => {
  for (const [to, direction] of [
    [6, -1],
    [7, 1],
    [1, -1],
  ]) {
    const t0 = Date.now();
    await impress.goto(to);
    assert.equal(await phone.next(5000), full(to, direction));
    console.log(`computer change to ${to}: slide_update ${Date.now() - t0} ms after the script started`);
  }
  assert.deepEqual(await phone.untilPong(), []);
});

test('with the show ended, next starts it again', opts, async () => {
  await impress.stopShow();
  // The end reads as the first slide.
  assert.equal(await phone.next(5000), full(0, -1));
  phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
  assert.deepEqual([await phone.next(), await phone.next()], [short(1, 1), full(1, 1)]);
  assert.equal(await impress.index(), 1);
});

test('a hung office costs one call its 3 s deadline, then the helper starts afresh', opts, async () => {
  const officePid = impress.officePid();
  const helperBefore = helpers().map((p) => p.pid);
  process.kill(officePid, 'SIGSTOP');
  try {
    const t0 = Date.now();
    phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
    // The command's own short answer comes once the call has given up.
    await app.waitLog(/PPT 操作失败: .*/, 10000);
    const took = Date.now() - t0;
    console.log(`stopped office: the failing command took ${took} ms`);
    assert.ok(app.stderr.includes('[UNO] LibreOffice 在 3000 毫秒内没有应答，已结束 polanvik-uno'), app.stderr);
    for (const pid of helperBefore) assert.ok(!helpers().some((p) => p.pid === pid), 'the hung helper is gone');
  } finally {
    process.kill(officePid, 'SIGCONT');
  }
  await phone.untilPong();
  // The failed next moved nothing on screen: neither may the room.
  const onScreen = await impress.index();
  await waitFor(async () => (await status()).currentSlide === onScreen, 10000, `the room at slide ${onScreen}, as the screen`);
  phone.send({ type: 'slide_cmd', payload: { action: 'goto', index: 5 } });
  await waitFor(async () => (await impress.index()) === 5, 10000, 'the show at slide 5 again');
});

// Killed while the helper talks to it (the bridge breaks under the next call),
// and killed while no helper runs (the next call must not start a helper, nor
// ask a launcher to reach an office that is gone: that would start a new one).
// Between the two a new office opens the deck again and "rescan" adopts it.
test('LibreOffice killed mid-talk: back to the demo presenter, no crash, no helper left', opts, async (t) => {
  const cases = [
    { name: 'while the helper is connected', kill: (office) => process.kill(office, 'SIGKILL') },
    {
      name: 'while no helper runs',
      kill: (office) => {
        for (const h of helpers()) process.kill(h.pid, 'SIGKILL');
        process.kill(office, 'SIGKILL');
      },
    },
  ];
  for (const [n, c] of cases.entries()) {
    await t.test(c.name, async () => {
      if (n > 0) {
        // Adopted through UNO by the rescan, or first by its keys while the
        // new office was still busy opening the deck, then upgraded.
        const count = (re) => logMessages(app.stderr).filter((l) => re.test(l)).length;
        const uno = /^检测到演示文稿 \(UNO 模式\): LibreOffice Impress$/;
        const adopted = /^(自动检测到演示文稿|已连接): LibreOffice Impress \(共 12 页\)$/;
        const before = [count(uno), count(adopted)];
        await impress.relaunch();
        await impress.open(path.join(impress.root, 'deck.odp'));
        await impress.startShow();
        await waitFor(() => count(uno) > before[0] && count(adopted) > before[1], 30000, 'adopted again through UNO');
        await waitFor(async () => (await status()).pptApp === 'LibreOffice Impress', 5000, 'UNO in place');
      }
      await phone.untilPong();
      const officesBefore = markedProcesses(impress.marker).filter((p) => p.comm === 'soffice.bin').length;
      const logged = logMessages(app.stderr).filter((l) => l.startsWith('演示文稿已不可用')).length;
      c.kill(impress.officePid());
      await waitFor(
        () => logMessages(app.stderr).filter((l) => l.startsWith('演示文稿已不可用')).length > logged,
        10000,
        'the fallback log line',
      );
      assert.equal(
        logMessages(app.stderr).filter((l) => l.startsWith('演示文稿已不可用')).at(-1),
        '演示文稿已不可用: LibreOffice Impress（回到 Demo 模式，稍后打开将自动检测）',
      );
      const st = await waitFor(async () => {
        const s = await status();
        return s.hasPPT === false && s;
      }, 5000, 'demo mode');
      assert.equal(st.totalSlides, 10);
      // The demo deck's first slide, to the phone.
      let demo;
      do demo = JSON.parse(await phone.next(5000));
      while (demo.payload.hasPPT !== false);
      assert.deepEqual(demo.payload, {
        currentSlide: 0,
        totalSlides: 10,
        direction: 1,
        title: 'Demo Slide 1',
        notes: 'Demo notes for slide 1. 这是第 1 页的演示备注。',
        hasPPT: false,
      });
      await waitFor(() => helpers().length === 0, 5000, 'no polanvik-uno left behind');
      // Still serving, now the demo.
      phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
      assert.equal(JSON.parse(await phone.next()).payload.currentSlide, 1);
      await phone.untilPong();
      assert.equal(app.child.exitCode, null);
      await sleep(3500); // a rescan: nothing adopted, and no new office started
      assert.equal((await status()).hasPPT, false);
      const officesAfter = markedProcesses(impress.marker).filter((p) => p.comm === 'soffice.bin').length;
      assert.equal(officesAfter, officesBefore - 1);
    });
  }
});
