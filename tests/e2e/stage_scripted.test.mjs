// Slide pictures from Keynote and PowerPoint on a Mac, as the real program
// makes them here: the osascript emulator acts the applications and writes
// each deck's export as real PNG files, the way each names them. ws clients as
// phones, raw HTTP for the pictures, ImageMagick to read their pixels, and
// headless Chromium for the page on stage.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { presentationDesk, request, scriptedOnly, startApp } from './api_fixture.mjs';
import { lanPhone, sleep } from '../support/core_desk.mjs';
import { waitFor } from '../support/polanvik.mjs';
import { launchPhoneBrowser, openPhone, sameColor, shownColor, waitText } from '../support/remote_phone.mjs';

const NO_CLOUD = { host: '127.0.0.1:9', ca: '/dev/null' };
const COLOURS = [[220, 38, 38], [37, 99, 235], [22, 163, 74], [234, 179, 8], [147, 51, 234], [8, 145, 178]];

// Six slides, each its own colour; the emulator's pictures carry a white
// square at the bottom right.
function colouredDeck(name) {
  const slides = COLOURS.map((color, i) => ({ title: `Slide ${i + 1}`, notes: `Notes ${i + 1}`, color }));
  return { name, slides, current: 1, playing: true };
}

// A phone's messages one by one; `until` skips those that do not match.
async function until(phone, match, what) {
  for (;;) {
    const m = await phone.nextJSON().catch((e) => { e.message += ` (waiting for ${what})`; throw e; });
    if (match(m)) return m;
  }
}

async function stagePhone(app) {
  const phone = await lanPhone(app.portNumber, app.code);
  assert.equal((await phone.nextJSON()).type, 'joined');
  phone.send({ type: 'stage_hello' });
  const stage = await until(phone, (m) => m.type === 'stage', 'stage');
  return { phone, stage: stage.payload };
}

const slidePath = (n, { w = 320, deck, token }) =>
  `/api/stage/slide/${n}?w=${w}&deck=${encodeURIComponent(deck)}&token=${encodeURIComponent(token)}`;

// [r, g, b] of one pixel, and the picture's size.
function pixel(png, x, y) {
  const text = execFileSync('convert', ['png:-', '-format', `%[pixel:p{${x},${y}}]`, 'info:-'], { input: png }).toString();
  return text.match(/\d+/g).map(Number);
}
const size = (png) => execFileSync('identify', ['-format', '%w %h', 'png:-'], { input: png }).toString();

// Changes the emulator's state under its own lock, so that no script run in
// flight writes an older state back over the change.
function updateState(desk, change) {
  const file = desk.env.OSASCRIPT_STATE;
  const program = `
    const fs = require('fs');
    const [file, change] = process.argv.slice(1);
    const state = JSON.parse(fs.readFileSync(file, 'utf8'));
    new Function('state', change)(state);
    fs.writeFileSync(file + '.t', JSON.stringify(state));
    fs.renameSync(file + '.t', file);`;
  execFileSync('flock', [`${file}.lock`, process.execPath, '-e', program, file, change]);
}

const exportsRun = (desk) => desk.scripts().filter((s) => s.includes('as slide images') || s.includes('save as PNG')).length;

// The program with `app` open in the emulator, started as users have it (umask 002).
async function startWith(app, processName, doc) {
  const desk = presentationDesk(scriptedOnly(app, doc));
  desk.startApp(processName);
  const old = process.umask(0o002);
  let run;
  try {
    run = await startApp(NO_CLOUD, { env: desk.env, pathPrefix: [desk.bin] });
  } finally {
    process.umask(old);
  }
  await run.waitLog(new RegExp(`(已连接|自动检测到演示文稿): ${app} \\(共 ${doc.slides.length} 页\\)`), 60000);
  return { desk, app: run };
}

describe('stage pictures from Keynote and PowerPoint (osascript emulator)', () => {
  const apps = [
    // [application, its process, the stage's source, the deck's name]
    ['Keynote', 'Keynote', 'keynote', 'Q3 "Plan" 2024'],
    ['Microsoft PowerPoint', 'PowerPoint', 'powerpoint', undefined],
  ];
  for (const [name, processName, source, deckName] of apps) {
    test(`${name}: slide N's picture for the joined phone, exported once into a private folder, again when the deck changes`, async () => {
      const { desk, app } = await startWith(name, processName, colouredDeck(deckName));
      try {
        const { phone, stage } = await stagePhone(app);
        assert.deepEqual({ ...stage, token: undefined, deck: undefined },
          { token: undefined, deck: undefined, source, next: true, blank: 'none', canBlank: true, totalSlides: 6 });
        for (const n of [0, 2, 5, 1]) {
          const r = await request(app.portNumber, slidePath(n, stage));
          assert.equal(r.status, 200, `slide ${n + 1}: ${r.text}`);
          assert.equal(r.header('Content-Type'), 'image/png');
          assert.equal(size(r.body), '320 180');
          assert.deepEqual(pixel(r.body, 60, 40), COLOURS[n], `slide ${n + 1}`);
          assert.deepEqual(pixel(r.body, 310, 170), [255, 255, 255]);
        }
        assert.equal((await request(app.portNumber, slidePath(6, stage))).status, 404);
        assert.equal(exportsRun(desk), 1, 'the deck is exported once');

        // The pictures are in one folder only this user can enter.
        const folders = readdirSync(app.tmp).filter((f) => f.startsWith('polanvik-slides-'));
        assert.equal(folders.length, 1, readdirSync(app.tmp).join(' '));
        assert.equal(statSync(join(app.tmp, folders[0])).mode & 0o777, 0o700);

        // An unsaved edit: a slide change once the stamp is read again (at most
        // every few seconds) names a new deck, whose pictures are exported
        // again; the old deck's address is refused.
        updateState(desk, `const d = state.apps[${JSON.stringify(name)}]; d.modified = true; d.slides[1].color = [250, 120, 200];`);
        let renewed;
        const giveUp = Date.now() + 30000;
        for (let i = 0; !renewed; i++) {
          assert.ok(Date.now() < giveUp, 'a new deck after slide changes for 30 s');
          phone.send({ type: 'slide_cmd', payload: { action: 'goto', index: 2 + (i % 2) } });
          for (const m of await phone.untilPong()) {
            if (JSON.parse(m).type === 'stage') renewed = JSON.parse(m).payload;
          }
          if (!renewed) await sleep(500);
        }
        assert.notEqual(renewed.deck, stage.deck);
        assert.equal(renewed.token, stage.token);
        assert.equal((await request(app.portNumber, slidePath(1, stage))).status, 409);
        const r = await request(app.portNumber, slidePath(1, renewed));
        assert.equal(r.status, 200, r.text);
        assert.deepEqual(pixel(r.body, 60, 40), [250, 120, 200]);
        assert.equal(exportsRun(desk), 2);
        assert.ok(!app.stderr.includes(stage.token), 'the token is never logged');
        await phone.close();
      } finally {
        await app.stop();
        desk.stop();
      }
      assert.deepEqual(readdirSync(app.tmp).filter((f) => f.startsWith('polanvik-slides-')), [], 'removed at the end');
    });
  }

  test('a failed export answers 503 at once, and slide commands and pings go on', async () => {
    const doc = colouredDeck('Talk');
    const state = scriptedOnly('Keynote', doc);
    state.faults.push({ match: 'as slide images', mode: 'fail', stderr: 'Keynote got an error: The document could not be exported. (-10000)\n' });
    const desk = presentationDesk(state);
    desk.startApp('Keynote');
    const app = await startApp(NO_CLOUD, { env: desk.env, pathPrefix: [desk.bin] });
    try {
      await app.waitLog(/(已连接|自动检测到演示文稿): Keynote \(共 6 页\)/, 60000);
      const { phone, stage } = await stagePhone(app);
      assert.equal(stage.source, 'keynote');
      for (const n of [0, 1, 0]) {
        const r = await request(app.portNumber, slidePath(n, stage));
        assert.equal(r.status, 503);
        assert.match(r.header('Content-Type'), /^text\/plain/);
        assert.match(r.text, /could not be exported/);
      }
      assert.equal(exportsRun(desk), 1, 'not tried again at once');
      phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
      const update = await until(phone, (m) => m.type === 'slide_update', 'the slide update');
      assert.equal(update.payload.currentSlide, 1);
      await phone.untilPong();
      await phone.close();
    } finally {
      await app.stop();
      desk.stop();
    }
  });

  describe('the web remote on stage', () => {
    let browser;
    before(async () => {
      browser = await launchPhoneBrowser();
    });
    after(async () => {
      await browser?.close();
    });

    test('Keynote: the page shows the slide on screen and the next one, following the show', async () => {
      const { desk, app } = await startWith('Keynote', 'Keynote', colouredDeck('Talk'));
      try {
        const page = await openPhone(browser, `${app.origin}/remote#${app.code}`);
        await waitText(page, '#connText', '已连接');
        await page.waitForFunction(() => document.body.classList.contains('stage')
          && document.getElementById('pad').classList.contains('pic')
          && document.getElementById('nextBox').classList.contains('pic'), null, { timeout: 20000 });
        for (const [tap, slide] of [[null, 0], ['#next', 1], ['#next', 2], ['#prev', 1]]) {
          if (tap) await page.tap(tap);
          await waitText(page, '#slideNo', `${slide + 1} / 6`);
          for (const [selector, n] of [['#curImg', slide], ['#nextImg', slide + 1]]) {
            await waitFor(async () => sameColor(await shownColor(page, selector, 0.4, 0.5), COLOURS[n]), 15000,
              `${selector}: slide ${n + 1}`);
          }
          await waitText(page, '#stTitle', `Slide ${slide + 1}`);
        }
        assert.deepEqual(page.problems, []);
        await page.context().close();
      } finally {
        await app.stop();
        desk.stop();
      }
    });
  });
});
