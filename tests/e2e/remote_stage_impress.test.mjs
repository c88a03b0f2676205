// The web remote's stage view against a real LibreOffice Impress (Xvfb and
// openbox) with a deck of 100 slides: each holds a rectangle of its own colour
// in the middle, so the page's pictures are read by their pixels; the blank
// buttons checked on the X screen; the browse grid loaded as it scrolls.
// Headless Chromium with a phone's screen and touch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { startPolanvik, binary, scratchDir, waitFor } from '../support/polanvik.mjs';
import { getJSON } from '../support/core_desk.mjs';
import { startImpress, missingPrerequisite } from '../support/impress/impress.mjs';
import { launchPhoneBrowser, openPhone, sameColor, shownColor, waitText } from '../support/remote_phone.mjs';

const helper = path.join(path.dirname(binary), 'polanvik-uno');
const missing = missingPrerequisite() ?? (existsSync(helper) ? null : `${helper} not built (no LibreOffice SDK)`);
const opts = { skip: missing ?? false };
const SLIDES = 100;

let impress, colours, app, port, code, browser;

before(async () => {
  if (missing) return;
  impress = await startImpress({ umask: '002' });
  colours = await impress.makeColourDeck(path.join(impress.root, 'deck.odp'), SLIDES);
  await impress.open(path.join(impress.root, 'deck.odp'));
  app = startPolanvik({ env: { ...impress.env, TMPDIR: scratchDir('polanvik-stage-tmp-') } });
  port = await app.port();
  await app.waitLog(/已连接: LibreOffice Impress \(共 100 页\)/, 30000);
  code = (await getJSON(`http://127.0.0.1:${port}/api/server-info`)).code;
  browser = await launchPhoneBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop('SIGKILL');
  await impress?.cleanup();
});

const screen = () => impress.screen();

test('the page shows the office\'s slide and the next one by their colours', opts, async () => {
  const page = await openPhone(browser, `http://127.0.0.1:${port}/remote#${code}`);
  const state = () => page.evaluate(async () => {
    const t0 = Date.now();
    const r = await fetch(slideURL(cur, 256));
    return JSON.stringify({ status: r.status, text: r.status === 200 ? '' : await r.text(), ms: Date.now() - t0, stage, live: stageLive, cur: document.getElementById('curImg').dataset, pad: document.getElementById('pad').className });
  });
  const shows = async (selector, n, what) => {
    const box = selector === '#curImg' ? '#pad' : '#nextBox';
    await page.waitForFunction((b) => document.querySelector(b).classList.contains('pic'), box, { timeout: 30000 })
      .catch(async (e) => { e.message += ` ${what}: ${await state()}`; throw e; });
    return waitFor(async () => sameColor(await shownColor(page, selector, 0.5, 0.5), colours[n]), 30000, `${what}: slide ${n + 1}'s colour`)
    .catch(async (e) => { e.message += ` (shows ${await shownColor(page, selector, 0.5, 0.5)}, want ${colours[n]})`; throw e; });
  };
  await waitText(page, '#connText', '已连接');
  const at = Number((await waitText(page, '#slideNo', /^\d+ \/ 100$/)).split(' ')[0]) - 1;
  await shows('#curImg', at, 'on joining');
  await shows('#nextImg', at + 1, 'next on joining');
  // Next from the phone: the pictures follow.
  await page.tap('#next');
  await waitText(page, '#slideNo', `${at + 2} / 100`);
  await waitFor(async () => (await impress.index()) === at + 1, 30000, 'the office on the next slide');
  // The show this started, on the audience's screen: the deck had opened a
  // moment before, and a step taken while the office was still setting the
  // show up once left it black for good.
  await waitFor(() => sameColor(screen().middle, colours[at + 1]), 15000, 'the next slide on the X screen')
    .catch((e) => { e.message += ` (the screen's middle is ${screen().middle}, want ${colours[at + 1]})`; throw e; });
  await shows('#curImg', at + 1, 'after next');
  await shows('#nextImg', at + 2, 'next after next');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the page blanks the audience screen and brings the slide back', opts, async () => {
  const page = await openPhone(browser, `http://127.0.0.1:${port}/remote#${code}`);
  await waitText(page, '#connText', '已连接');
  await page.waitForFunction(() => document.getElementById('pad').classList.contains('pic'), null, { timeout: 30000 });
  const at = await impress.index();
  // Blank black and back from the page's buttons, seen on the X screen.
  await page.tap('#black');
  await waitFor(() => screen().black, 15000, 'an all black screen')
    .catch(async (e) => {
      e.message += ` (the screen's middle is ${screen().middle}; the page says ${await page.locator('#cover').textContent()}; the office at ${await impress.index()})\n--- log:\n${app.stderr.split('\n').slice(-25).join('\n')}`;
      throw e;
    });
  await waitText(page, '#cover', '观众看到：黑屏');
  await page.tap('#unblank');
  await waitFor(async () => !(await page.locator('#cover').isVisible()), 15000, 'the page no longer says blank');
  assert.equal(await impress.index(), at);
  assert.deepEqual(page.problems, []);
  await waitFor(() => sameColor(screen().middle, colours[at]), 15000, 'the slide back on the X screen');
  await page.context().close();
});

test('the browse grid of a big deck loads what is in view, the rest when scrolled to, at most 4 pictures at a time', opts, async () => {
  const page = await openPhone(browser, `http://127.0.0.1:${port}/remote#${code}`);
  const isSlide = (r) => r.url().includes('/api/stage/slide/');
  const open = new Set();
  page.on('request', (r) => { if (isSlide(r)) open.add(r); });
  for (const end of ['requestfinished', 'requestfailed']) page.on(end, (r) => open.delete(r));
  // No slide picture asked for over a while.
  const quiet = (what) => waitFor(async () => {
    if (open.size) return false;
    await new Promise((r) => setTimeout(r, 700));
    return open.size === 0;
  }, 60000, what);
  await waitText(page, '#connText', '已连接');
  await page.waitForFunction(() => document.getElementById('pad').classList.contains('pic'), null, { timeout: 30000 });
  await quiet('the stage pictures in');
  // The grid's pictures, as the browser timed them (an entry is made once its answer is in).
  const t0 = await page.evaluate(() => performance.now());
  const grid = (w) => page.evaluate(([from, width]) => performance.getEntriesByType('resource')
    .map((e) => ({ url: new URL(e.name), start: e.startTime, end: e.responseEnd }))
    .filter((e) => e.start >= from && e.url.pathname.startsWith('/api/stage/slide/') && e.url.searchParams.get('w') === String(width))
    .map((e) => ({ n: Number(e.url.pathname.split('/').pop()), start: e.start, end: e.end })), [t0, w]);
  // The slides whose thumbnails are in the grid's view, or within `margin` px of it.
  const near = (margin) => page.evaluate((m) => {
    const box = document.getElementById('grid').getBoundingClientRect();
    return [...document.querySelectorAll('#grid button')].map((b, i) => [i, b.getBoundingClientRect()])
      .filter(([, r]) => r.bottom > box.top - m && r.top < box.bottom + m).map(([i]) => i);
  }, margin);
  const allLoaded = (slides) => waitFor(async () => {
    const l = await page.evaluate(() => [...document.querySelectorAll('#grid img')].map((img) => img.complete && img.naturalWidth > 0));
    return slides.every((i) => l[i]);
  }, 60000, `thumbnails of slides ${slides.map((i) => i + 1)}`);

  await page.tap('#slideNo');
  await waitText(page, '#pickTitle', '浏览幻灯片（只在手机上，不影响投影）');
  assert.equal(await page.locator('#grid button').count(), SLIDES);
  const w = await page.evaluate(() => widthFor(document.querySelector('#grid button')));
  // The grid's view is on the phone's screen, and each thumbnail in it whole
  // and on top (a thumbnail is its slide's only way in): nothing covers a
  // point near its corners, nor the sheet's title.
  const covered = await page.evaluate(() => {
    const g = document.getElementById('grid').getBoundingClientRect();
    const bad = [];
    if (g.top < 0 || g.bottom > innerHeight) bad.push(`the grid from ${g.top} to ${g.bottom} px`);
    const check = (el, name) => {
      const r = el.getBoundingClientRect();
      for (const [x, y] of [[r.left + 12, r.top + 6], [r.right - 12, r.top + 6], [r.left + 12, r.bottom - 6], [r.right - 12, r.bottom - 6]]) {
        const hit = document.elementFromPoint(x, y);
        if (!el.contains(hit)) bad.push(`${name} at ${Math.round(x)},${Math.round(y)} under ${hit?.id || hit?.textContent}`);
      }
    };
    check(document.getElementById('pickTitle'), 'the title');
    document.querySelectorAll('#grid button').forEach((b, i) => {
      const r = b.getBoundingClientRect();
      if (r.top >= g.top && r.bottom <= g.bottom) check(b, `slide ${i + 1}`);
    });
    return bad;
  });
  assert.deepEqual(covered, []);
  const inView = await near(0);
  assert.ok(inView.length >= 6 && inView.at(-1) < SLIDES / 2, `the first screen: ${inView}`);
  await allLoaded(inView);
  await quiet('the first screen\'s pictures in');
  const first = (await grid(w)).map((e) => e.n);
  const reach = await near(160);
  assert.deepEqual(first.filter((n) => !reach.includes(n)), [], `nothing asked for far below the first screen: ${first}`);

  // Scrolled to the end: the last slides come; those scrolled over are never asked for.
  await page.evaluate(() => { const g = document.getElementById('grid'); g.scrollTop = g.scrollHeight; });
  const bottom = await near(0);
  assert.ok(bottom.includes(SLIDES - 1), `${bottom}`);
  await allLoaded(bottom);
  await quiet('the last screen\'s pictures in');
  const spans = await grid(w);
  const asked = spans.map((e) => e.n);
  assert.ok(!asked.includes(SLIDES / 2), `slide ${SLIDES / 2 + 1}, scrolled over, never asked for: ${asked}`);
  assert.equal(new Set(asked).size, asked.length, `each thumbnail asked for once: ${asked}`);
  const last = `#grid button:nth-child(${SLIDES})`;
  assert.ok(sameColor(await shownColor(page, last, 0.5, 0.5), colours[SLIDES - 1]), 'the last thumbnail is the last slide');

  // At most 4 in flight at any moment: the most answers still awaited when one is asked for.
  const most = Math.max(...spans.map((a) => spans.filter((b) => b.start <= a.start && a.start < b.end).length));
  assert.ok(most <= 4 && most >= 2, `pictures asked for at once: ${most}`);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
