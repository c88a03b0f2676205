// The web remote's stage view against a real LibreOffice Impress (Xvfb and
// openbox): each slide holds a rectangle of its own colour in the middle, so
// the page's pictures are read by their pixels; the blank buttons checked on
// the X screen. Headless Chromium with a phone's screen and touch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { startPolanvik, binary, scratchDir, waitFor } from '../support/polanvik.mjs';
import { getJSON } from '../support/core_desk.mjs';
import { startImpress, missingPrerequisite } from '../support/impress/impress.mjs';
import { launchPhoneBrowser, openPhone, sameColor, shownColor, waitText } from '../support/remote_phone.mjs';

const helper = path.join(path.dirname(binary), 'polanvik-uno');
const missing = missingPrerequisite() ?? (existsSync(helper) ? null : `${helper} not built (no LibreOffice SDK)`);
const opts = { skip: missing ?? false };

let impress, colours, app, port, code, browser;

before(async () => {
  if (missing) return;
  impress = await startImpress({ umask: '002' });
  colours = await impress.makeColourDeck(path.join(impress.root, 'deck.odp'), 5);
  await impress.open(path.join(impress.root, 'deck.odp'));
  app = startPolanvik({ env: { ...impress.env, TMPDIR: scratchDir('polanvik-stage-tmp-') } });
  port = await app.port();
  await app.waitLog(/已连接: LibreOffice Impress \(共 5 页\)/, 30000);
  code = (await getJSON(`http://127.0.0.1:${port}/api/server-info`)).code;
  browser = await launchPhoneBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop('SIGKILL');
  await impress?.cleanup();
});

// The X screen's middle pixel, and whether the whole screen is black.
function screen() {
  const png = execFileSync('import', ['-display', impress.display, '-window', 'root', 'png:-']);
  const [max] = execFileSync('convert', ['png:-', '-colorspace', 'gray', '-format', '%[fx:maxima]', 'info:-'], { input: png }).toString().split(' ').map(Number);
  return { black: max === 0 };
}

test('the page shows the office\'s slide and the next one by their colours, and blanks the audience screen', opts, async () => {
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
  const at = Number((await waitText(page, '#slideNo', /^\d+ \/ 5$/)).split(' ')[0]) - 1;
  await shows('#curImg', at, 'on joining');
  await shows('#nextImg', at + 1, 'next on joining');
  // Next from the phone: the pictures follow.
  await page.tap('#next');
  await waitText(page, '#slideNo', `${at + 2} / 5`);
  await waitFor(async () => (await impress.index()) === at + 1, 30000, 'the office on the next slide');
  await shows('#curImg', at + 1, 'after next');
  await shows('#nextImg', at + 2, 'next after next');
  // Blank black and back from the page's buttons, seen on the X screen.
  await page.tap('#black');
  await waitFor(() => screen().black, 15000, 'an all black screen');
  await waitText(page, '#cover', '观众看到：黑屏');
  await page.tap('#unblank');
  await waitFor(() => !screen().black, 15000, 'the slide back');
  assert.equal(await page.locator('#cover').isVisible(), false);
  assert.equal(await impress.index(), at + 1);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
