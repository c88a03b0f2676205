// The web remote against a real LibreOffice Impress (Xvfb and openbox, one
// office for the suite): a phone that opens the page while the deck is open
// but its show is not running sees the slide's title and notes, and the show
// stays where the presenter left it (not started, not pulled back).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { startPolanvik, binary, waitFor } from '../support/polanvik.mjs';
import { getJSON } from '../support/core_desk.mjs';
import { startImpress, missingPrerequisite } from '../support/impress/impress.mjs';
import { launchPhoneBrowser, openPhone, sentOf, waitText } from '../support/remote_phone.mjs';

const helper = path.join(path.dirname(binary), 'polanvik-uno');
const missing = missingPrerequisite() ?? (existsSync(helper) ? null : `${helper} not built (no LibreOffice SDK)`);
const opts = { skip: missing ?? false };

let impress, slides, app, port, code, browser;

before(async () => {
  if (missing) return;
  impress = await startImpress();
  slides = await impress.makeDeck(path.join(impress.root, 'deck.odp'), 6);
  await impress.open(path.join(impress.root, 'deck.odp'));
  app = startPolanvik({ env: impress.env });
  port = await app.port();
  await app.waitLog(/已连接: LibreOffice Impress \(共 6 页\)/, 30000);
  code = (await getJSON(`http://127.0.0.1:${port}/api/server-info`)).code;
  browser = await launchPhoneBrowser();
});

after(async () => {
  if (process.env.IMPRESS_TEST_LOG && app) console.log(app.stderr);
  await browser?.close();
  await app?.stop('SIGKILL');
  await impress?.cleanup();
});

// The page as a phone opens it; `slide` is 0-based.
async function expectPage(page, slide) {
  const { title, notes } = slides[slide];
  await waitText(page, '#slideNo', `${slide + 1} / 6`, 10000);
  await waitText(page, '#title', title || `第 ${slide + 1} 页`, 10000);
  await waitText(page, '#notes', notes || '（本页没有备注）', 10000);
}

test('a phone joining while the show is not running sees the title and notes, and no show starts', opts, async () => {
  assert.equal(await impress.index(), -1, 'no show before the phone comes');
  const page = await openPhone(browser, `http://127.0.0.1:${port}/remote#${code}`);
  const t0 = Date.now();
  await expectPage(page, 0);
  console.log(`join to title and notes on the page: ${Date.now() - t0} ms`);
  assert.deepEqual(sentOf(page, 'slide_cmd'), [], 'joining sends no command');
  assert.equal(sentOf(page, 'state_request').length, 1);
  // Long enough for a show that was started to exist.
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(await impress.index(), -1, 'still no show');
  assert.ok(!app.stderr.includes('收到翻页指令'), app.stderr);
  await page.context().close();
});

test('a phone rejoining while the show runs is told where it is and moves nothing', opts, async () => {
  await impress.startShow();
  await impress.goto(2); // the slide without a title
  const page = await openPhone(browser, `http://127.0.0.1:${port}/remote#${code}`);
  await expectPage(page, 2);
  assert.equal(await impress.index(), 2);
  // The show moves on the computer; a new join reads it there.
  await impress.goto(4);
  await expectPage(page, 4);
  await page.reload();
  await expectPage(page, 4);
  assert.equal(await impress.index(), 4);
  assert.deepEqual(sentOf(page, 'slide_cmd'), []);
  await page.context().close();
});
