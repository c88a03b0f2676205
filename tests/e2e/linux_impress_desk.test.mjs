// polanvik and a real LibreOffice Impress on a presenter's desk rather than
// the test's: a deck with on-click effects, an office started under umask 002.
// Offices run under Xvfb with openbox; what the show does is read back by the
// test's own UNO script (office.py), never through polanvik.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, readFileSync, rmSync, statSync } from 'node:fs';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startPolanvik, binary, waitFor } from '../support/polanvik.mjs';
import { lanPhone, getJSON, sleep } from '../support/core_desk.mjs';
import { sameColor } from '../support/remote_phone.mjs';
import { startImpress, missingPrerequisite, MONITOR, PYTHON, squatPipe } from '../support/impress/impress.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const helper = path.join(path.dirname(binary), 'polanvik-uno');
const missing = missingPrerequisite() ?? (existsSync(helper) ? null : `${helper} not built (no LibreOffice SDK)`);
const opts = { skip: missing ?? false };

const apps = [];

after(async () => {
  for (const app of apps) {
    if (process.env.IMPRESS_TEST_LOG) console.log(app.stderr);
    await app.stop('SIGKILL');
  }
});

// An office of its own for each case: polanvik drives the first office of
// this user that has a presentation open, so a case's polanvik ends with it
// rather than drive the next case's office too.
async function withOffice(options, body) {
  const office = await startImpress(options);
  const first = apps.length;
  try {
    await office.py('ready');
    await body(office);
  } finally {
    for (const app of apps.slice(first)) {
      if (process.env.IMPRESS_TEST_LOG) console.log(app.stderr);
      await app.stop('SIGKILL');
    }
    apps.splice(first);
    await office.cleanup();
  }
}

// `slides` null: whatever is adopted, if anything.
async function adopt(office, slides) {
  const app = startPolanvik({ env: office.env });
  apps.push(app);
  const port = await app.port();
  if (slides !== null) await app.waitLog(new RegExp(`已连接: LibreOffice Impress \\(共 ${slides} 页\\)`), 30000);
  const info = await getJSON(`http://127.0.0.1:${port}/api/server-info`);
  const phone = await lanPhone(port, info.code);
  assert.equal((await phone.nextJSON()).type, 'joined');
  return { app, port, phone };
}

// The deck's slides have neither titles nor notes: the full update after a
// command reads like its short answer.
const update = (currentSlide, direction) =>
  JSON.stringify({ type: 'slide_update', payload: { currentSlide, totalSlides: 3, direction, hasPPT: true } });

test('next and prev step through on-click effects like a clicker; the phone hears only slide changes', opts, () =>
  withOffice({}, async (office) => {
    const deck = path.join(office.root, 'clicks.fodp');
    copyFileSync(path.join(here, '../support/impress/clicks.fodp'), deck);
    await office.open(deck);
    await office.startShow();
    const { app, phone } = await adopt(office, 3);
    // Each step: the slide on show afterwards, and what the phone hears of it
    // (the short answer, then the full update; nothing for a step within a slide).
    const moved = (i, direction) => [update(i, direction), update(i, direction)];
    const steps = [
      { action: 'next', index: 1, heard: moved(1, 1) },
      { action: 'next', index: 1, heard: [] }, // the first point appears
      { action: 'next', index: 1, heard: [] }, // the second point appears
      { action: 'next', index: 2, heard: moved(2, 1) },
      // Back onto the second slide as it was left, both points shown.
      { action: 'prev', index: 1, heard: moved(1, -1) },
      { action: 'prev', index: 1, heard: [] }, // the second point goes again
      { action: 'prev', index: 1, heard: [] }, // and the first
      { action: 'prev', index: 0, heard: moved(0, -1) },
    ];
    for (const [n, { action, index, heard }] of steps.entries()) {
      phone.send({ type: 'slide_cmd', payload: { action } });
      const got = [];
      for (let i = 0; i < heard.length; i++) got.push(await phone.next());
      // The command is done once the log says so: whatever it sent came before.
      await app.waitLog(new RegExp(`(\\[SlideCmd\\] 操作成功[^]*){${n + 1}}`), 10000);
      assert.deepEqual(got, heard, `step ${n}: ${action}`);
      assert.equal(await office.index(), index, `the show itself after step ${n}: ${action}`);
    }
    // Go to slide N still jumps to the slide.
    phone.send({ type: 'slide_cmd', payload: { action: 'goto', index: 2 } });
    assert.deepEqual([await phone.next(), await phone.next()], moved(2, 1));
    assert.equal(await office.index(), 2);
    assert.deepEqual(await phone.untilPong(), [], 'no update for a step within a slide came late');
    await phone.close();
  }),
);

// Whether a socket is still bound at `file` (listening, or connected to).
const bound = (file) => readFileSync('/proc/net/unix', 'latin1').includes(` ${file}\n`);

// The office makes the pipe polanvik asks for with its own umask; under 002
// (the default for a user with a group of their own) it would be
// group-writable, and the office keeps it as long as it runs.
test('UNO mode through a pipe only this user can write to, under either umask, closed when polanvik stops', opts, async (t) => {
  for (const umask of ['022', '002']) {
    await t.test(`umask ${umask}`, () =>
      withOffice({ umask }, async (office) => {
        const deck = path.join(office.root, 'deck.odp');
        await office.makeDeck(deck, 4);
        await office.open(deck);
        await office.startShow();
        const app = startPolanvik({ env: office.env });
        apps.push(app);
        await app.waitLog(/已连接: LibreOffice Impress \(共 4 页\)/, 30000);
        assert.ok(app.stderr.includes('检测到演示文稿 (UNO 模式): LibreOffice Impress'), app.stderr);
        const pipe = `/tmp/OSL_PIPE_${process.getuid()}_polanvik_${office.officePid()}`;
        const mode = statSync(pipe).mode & 0o777;
        assert.equal(mode & 0o022, 0, `pipe mode ${mode.toString(8)}`);
        assert.ok(bound(pipe));
        await app.stop('SIGTERM');
        await waitFor(() => !bound(pipe), 10000, 'the office closed the pipe polanvik asked for');
      }),
    );
  }
});

// An office killed without a word leaves its pipe's socket file behind, and
// process ids come round again: a new office can have the old one's.
test('a dead pipe of a killed office whose process id this office now has does not keep UNO away', opts, async (t) => {
  for (const mode of [0o755, 0o775]) {
    await t.test(`left with mode ${mode.toString(8)}`, () =>
      withOffice({}, async (office) => {
        const deck = path.join(office.root, 'deck.odp');
        await office.makeDeck(deck, 4);
        await office.open(deck);
        const pipe = `/tmp/OSL_PIPE_${process.getuid()}_polanvik_${office.officePid()}`;
        execFileSync(PYTHON, ['-c', 'import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.close()', pipe]);
        chmodSync(pipe, mode);
        assert.ok(existsSync(pipe) && !bound(pipe));
        const app = startPolanvik({ env: office.env });
        apps.push(app);
        await app.waitLog(/已连接: LibreOffice Impress \(共 4 页\)/, 30000);
        assert.ok(!app.stderr.includes('键盘模式'), app.stderr);
        assert.ok(bound(pipe), 'the office listens on the pipe again');
        assert.equal(statSync(pipe).mode & 0o022, 0);
      }),
    );
  }
});

// The phone's next full slide_update (title and notes read) that says the
// deck has `total` slides, and shows slide `at` when given.
async function untilTotal(phone, total, at) {
  for (;;) {
    const m = await phone.nextJSON(15000);
    if (m.type !== 'slide_update' || m.payload.totalSlides !== total || !('notes' in m.payload)) continue;
    if (at === undefined || m.payload.currentSlide === at) return m.payload;
  }
}

// Two decks in one office: the one whose show runs is driven, else the one in
// front; decided again when a show starts or a deck is closed.
test('two decks open: the running show wins, then the deck left open', opts, () =>
  withOffice({}, async (office) => {
    const first = path.join(office.root, 'first.odp');
    const second = path.join(office.root, 'second.odp');
    const firstSlides = await office.makeDeck(first, 4);
    await office.makeDeck(second, 6);
    await office.open(first);
    await office.open(second);
    // No show yet: the deck opened last is in front.
    const { app, phone } = await adopt(office, 6);
    await office.startShow(first);
    assert.equal((await untilTotal(phone, 4)).currentSlide, 0);
    // Told once: a second full update of the same slide would come within milliseconds.
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual((await phone.untilPong()).filter((m) => JSON.parse(m).type === 'slide_update'), []);
    phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
    // Title and notes come from the driven deck.
    const { title, notes } = firstSlides[1];
    assert.deepEqual(await untilTotal(phone, 4, 1), { currentSlide: 1, totalSlides: 4, direction: 1, title, notes, hasPPT: true });
    assert.equal(await office.index(first), 1);
    assert.equal(await office.index(second), -1, 'the deck in front was left alone');
    // The deck of the show closed: the other one is driven, not the demo.
    await office.closeDeck(first);
    const left = await untilTotal(phone, 6);
    assert.equal(left.hasPPT, true);
    phone.send({ type: 'slide_cmd', payload: { action: 'goto', index: 3 } });
    await untilTotal(phone, 6, 3);
    assert.equal(await office.index(second), 3);
    assert.ok(!app.stderr.includes('演示文稿已不可用'), app.stderr);
    await phone.close();
  }),
);

// A custom show, or a deck with hidden slides, plays a list of slides of its
// own: the phone sees what the show shows, its count and each slide's own title
// and notes.
const ownLists = [
  { name: 'a custom show of slides 4, 5 and 1', order: [3, 4, 0], prepare: (office) => office.customShow('short', [3, 4, 0]) },
  { name: 'the first slide hidden', order: [1, 2, 3, 4], prepare: (office) => office.hideSlide(0) },
];
for (const { name, order, prepare } of ownLists) {
  test(`${name}: the count, titles and notes are those of the slides the show plays`, opts, () =>
    withOffice({}, async (office) => {
      const deck = path.join(office.root, 'deck.odp');
      const slides = await office.makeDeck(deck, 5);
      await office.open(deck);
      await prepare(office);
      await office.startShow();
      const { phone } = await adopt(office, order.length);
      // An empty title is left out of the update.
      const shown = (i, direction) => {
        const { title, notes } = slides[order[i]];
        return { currentSlide: i, totalSlides: order.length, direction, ...(title && { title }), notes, hasPPT: true };
      };
      phone.send({ type: 'state_request' });
      assert.deepEqual(await untilTotal(phone, order.length), shown(0, 0));
      for (const [index, direction] of [[1, 1], [2, 1], [0, -1]]) {
        phone.send({ type: 'slide_cmd', payload: { action: 'goto', index } });
        assert.deepEqual(await untilTotal(phone, order.length, index), shown(index, direction));
        assert.equal(await office.index(), index);
      }
      // The show ended: the deck's own pages again.
      await office.stopShow();
      const { currentSlide, title = '', notes } = await untilTotal(phone, slides.length);
      assert.deepEqual({ title, notes }, slides[currentSlide]);
      await phone.close();
    }),
  );
}

// LibreOffice's one process shows the Start Center, Writer and Draw too:
// arrow keys sent there would move nothing. Only a deck opened later is taken.
test('the Start Center or a drawing is no presentation; a deck opened later is driven through UNO', opts, () =>
  withOffice({}, async (office) => {
    const deck = path.join(office.root, 'deck.odp');
    await office.makeDeck(deck, 5);
    const desks = [
      { name: 'the Start Center', show: () => office.startCenter() },
      // Writer is not installed here; a drawing is another module of the same process.
      { name: 'a Draw document', show: () => office.openDrawing() },
    ];
    for (const desk of desks) {
      await desk.show();
      const app = startPolanvik({ env: office.env });
      apps.push(app);
      await app.waitLog(/未检测到演示文稿/, 30000);
      assert.ok(!app.stderr.includes('键盘模式'), `${desk.name}:\n${app.stderr}`);
      if (desk === desks.at(-1)) {
        await office.open(deck);
        await app.waitLog(/自动检测到演示文稿: LibreOffice Impress \(共 5 页\)/, 30000);
        assert.ok(app.stderr.includes('检测到演示文稿 (UNO 模式): LibreOffice Impress'), app.stderr);
      }
      await app.stop('SIGKILL');
    }
  }),
);

// The presenter opens the deck and at once taps Next on the phone: the show
// starts while the office is still setting the deck's window up. A step taken
// then once left the show black for good on the audience's screen.
test('a next tapped as the deck opens starts the show on screen, at slide 2', opts, () =>
  withOffice({}, async (office) => {
    const deck = path.join(office.root, 'colours.odp');
    const colours = await office.makeColourDeck(deck, 4);
    await office.open(deck);
    const { phone } = await adopt(office, 4);
    phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
    await waitFor(async () => (await office.index()) === 1, 15000, 'the show at slide 2');
    await waitFor(() => sameColor(office.screen().middle, colours[1]), 15000, 'slide 2 on the X screen')
      .catch((e) => { e.message += ` (the screen's middle is ${office.screen().middle}, want ${colours[1]})`; throw e; });
    await phone.close();
  }),
);

// Arrow keys first, because the office's pipe could not be used yet; once it
// can, the rescan hands the deck over to UNO (titles, notes, count).
test('adopted in keyboard mode, upgraded to UNO once the office answers', opts, () =>
  withOffice({}, async (office) => {
    const deck = path.join(office.root, 'deck.odp');
    const slides = await office.makeDeck(deck, 5);
    await office.open(deck);
    // A socket someone else could write to squats where the office's pipe for
    // polanvik goes: UNO is refused while it is there.
    const pipeFile = `/tmp/OSL_PIPE_${process.getuid()}_polanvik_${office.officePid()}`;
    const squatter = await squatPipe(pipeFile);
    try {
      const { app, port, phone } = await adopt(office, null);
      await app.waitLog(/检测到演示文稿 \(键盘模式\): LibreOffice/, 30000);
      assert.equal((await getJSON(`http://127.0.0.1:${port}/api/status`)).pptApp, 'LibreOffice (键盘模式)');
      squatter.stop();
      await app.waitLog(/已连接: LibreOffice Impress \(共 5 页\)/, 30000);
      const st = await getJSON(`http://127.0.0.1:${port}/api/status`);
      assert.equal(st.pptApp, 'LibreOffice Impress');
      assert.equal(st.totalSlides, 5);
      assert.equal((await untilTotal(phone, 5)).currentSlide, 0);
      phone.send({ type: 'slide_cmd', payload: { action: 'goto', index: 1 } });
      const { title, notes } = slides[1];
      assert.deepEqual(await untilTotal(phone, 5, 1), { currentSlide: 1, totalSlides: 5, direction: 1, title, notes, hasPPT: true });
      assert.equal(await office.index(), 1);
      await phone.close();
    } finally {
      squatter.stop();
    }
  }),
);

// Slides added or deleted while the show runs: the phone's count follows, and
// the talk goes on with the same deck (never the demo in between).
test('slides added or deleted during the show change the count the phone sees', opts, () =>
  withOffice({}, async (office) => {
    const deck = path.join(office.root, 'deck.odp');
    await office.makeDeck(deck, 4);
    await office.open(deck);
    await office.startShow();
    const { app, phone } = await adopt(office, 4);
    const edits = [
      { edit: () => office.py('addslide'), total: 5 },
      { edit: () => office.py('delslide', '3'), total: 4 },
      { edit: () => office.py('delslide', '3'), total: 3 },
    ];
    for (const { edit, total } of edits) {
      await edit();
      const m = await untilTotal(phone, total);
      assert.equal(m.hasPPT, true);
    }
    assert.ok(!app.stderr.includes('演示文稿已不可用'), app.stderr);
    await phone.close();
  }),
);

// The root window as RGB pixels: px(x, y) -> [r, g, b].
async function screenshot(env) {
  const W = 2 * MONITOR.width;
  const { stdout } = await run('import', ['-window', 'root', '-depth', '8', 'rgb:-'], {
    env,
    encoding: 'buffer',
    maxBuffer: W * MONITOR.height * 3 + 1024,
  });
  return (x, y) => [...stdout.subarray((y * W + x) * 3, (y * W + x) * 3 + 3)];
}

const GREEN = [0, 255, 102];
const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 3);
const centre = (monitor) => [monitor * MONITOR.width + MONITOR.width / 2, MONITOR.height / 2];

// Screenshots until the laser dot shows amid monitor `on` (0 left, 1 right)
// and not amid the other one.
async function expectDotOn(env, on, what) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const px = await screenshot(env);
    const here = px(...centre(on));
    const there = px(...centre(1 - on));
    if (near(here, GREEN) && !near(there, GREEN)) return;
    if (Date.now() > deadline) assert.fail(`${what}: amid it ${here}, amid the other monitor ${there}`);
    await sleep(100);
  }
}

// With two monitors the office shows the slide show on one and its Presenter
// Console (the presenter's own screen, a full-screen window of the same
// process) on the other. The dot belongs on the audience's.
test('the laser follows the slide show, not the Presenter Console, as the show starts and ends', opts, (t) =>
  withOffice({ twoMonitors: true }, async (office) => {
    const { env } = office;
    const deck = path.join(office.root, 'deck.odp');
    await office.makeDeck(deck, 4);
    await office.open(deck);
    // The deck's window on the right, where the console will go.
    const { stdout } = await run('xdotool', ['search', '--sync', '--onlyvisible', '--class', 'libreoffice-impress'], { env, timeout: 20000 });
    const deckWindow = stdout.trim().split('\n')[0];
    await run('xdotool', ['windowmove', deckWindow, String(MONITOR.width + 100), '100'], { env });
    const { app, phone } = await adopt(office, 4);
    await app.waitLog(/激光笔覆盖层已就绪/);
    phone.send({ type: 'laser_active', payload: { active: true, color: 'green' } });
    await expectDotOn(env, 1, "before the show, the dot on the deck window's monitor");

    await office.startShow();
    const started = Date.now();
    // Where the office put them: the slide (white) on the left, the console
    // (dark) on the right.
    await waitFor(
      async () => {
        const px = await screenshot(env);
        return px(20, MONITOR.height / 2).every((v) => v > 240) && px(MONITOR.width + 20, MONITOR.height / 2).every((v) => v < 128);
      },
      20000,
      'the show on the left monitor and the Presenter Console on the right',
    );
    await expectDotOn(env, 0, 'the dot on the show once it started');
    t.diagnostic(`dot on the show at most ${Date.now() - started} ms after the show ran`);
    // Switched off and on during the show: still the show's monitor.
    phone.send({ type: 'laser_active', payload: { active: false } });
    phone.send({ type: 'laser_active', payload: { active: true } });
    await expectDotOn(env, 0, 'the dot on the show after the laser came on again');

    await office.stopShow();
    const ended = Date.now();
    await expectDotOn(env, 1, 'the dot back on the deck window once the show ended');
    t.diagnostic(`dot back on the deck at most ${Date.now() - ended} ms after the show ended`);
    await phone.close();
  }),
);
