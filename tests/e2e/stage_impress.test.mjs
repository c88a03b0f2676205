// Slide pictures and the blank screen against a real LibreOffice Impress
// (Xvfb and openbox, one office for the suite, the office under umask 002):
// each slide holds a rectangle of its own colour in the middle, so a picture
// is checked by its pixels; the blank screen by a screenshot of the X screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { startPolanvik, binary, scratchDir, waitFor } from '../support/polanvik.mjs';
import { getJSON, lanPhone } from '../support/core_desk.mjs';
import { request } from './api_fixture.mjs';
import { startImpress, missingPrerequisite } from '../support/impress/impress.mjs';

const helper = path.join(path.dirname(binary), 'polanvik-uno');
const missing = missingPrerequisite() ?? (existsSync(helper) ? null : `${helper} not built (no LibreOffice SDK)`);
const opts = { skip: missing ?? false };

let impress, colours, app, port, code, tmp;

before(async () => {
  if (missing) return;
  impress = await startImpress({ umask: '002' });
  colours = await impress.makeColourDeck(path.join(impress.root, 'deck.odp'), 6);
  await impress.open(path.join(impress.root, 'deck.odp'));
  tmp = scratchDir('polanvik-stage-tmp-');
  app = startPolanvik({ env: { ...impress.env, TMPDIR: tmp } });
  port = await app.port();
  await app.waitLog(/已连接: LibreOffice Impress \(共 6 页\)/, 30000);
  code = (await getJSON(`http://127.0.0.1:${port}/api/server-info`)).code;
});

after(async () => {
  if (process.env.IMPRESS_TEST_LOG && app) console.log(app.stderr);
  await app?.stop('SIGKILL');
  await impress?.cleanup();
});

async function stagePhone() {
  const phone = await lanPhone(port, code);
  assert.equal((await phone.nextJSON()).type, 'joined');
  phone.send({ type: 'stage_hello' });
  const stage = await phone.nextJSON(30000);
  assert.equal(stage.type, 'stage');
  return { phone, stage: stage.payload };
}

// Skips slide updates; the next stage message.
async function nextStage(phone, timeoutMs = 20000) {
  for (;;) {
    const m = await phone.nextJSON(timeoutMs);
    if (m.type === 'stage' || m.type === 'stage_error') return m;
  }
}

const slide = (n, { deck, token }, w = 640) => request(port, `/api/stage/slide/${n}?w=${w}&deck=${deck}&token=${token}`);

// [r, g, b] of one pixel (0..255) of a PNG.
function pixel(png, x, y) {
  const text = execFileSync('convert', ['png:-', '-depth', '8', '-format', `%[fx:int(255*p{${x},${y}}.r)] %[fx:int(255*p{${x},${y}}.g)] %[fx:int(255*p{${x},${y}}.b)]`, 'info:-'], { input: png }).toString();
  return text.split(' ').map(Number);
}
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 8);
const size = (png) => execFileSync('identify', ['-format', '%w %h', 'png:-'], { input: png }).toString();

// The X screen as a PNG, and its darkest and lightest grey (0..1).
function screen() {
  const png = execFileSync('import', ['-display', impress.display, '-window', 'root', 'png:-']);
  const [min, max] = execFileSync('convert', ['png:-', '-colorspace', 'gray', '-format', '%[fx:minima] %[fx:maxima]', 'info:-'], { input: png })
    .toString().split(' ').map(Number);
  return { png, min, max };
}

test('a slide picture shows that slide, at the width asked and the deck\'s aspect ratio', opts, async () => {
  const { phone, stage } = await stagePhone();
  assert.equal(stage.source, 'impress');
  assert.equal(stage.next, true);
  assert.equal(stage.totalSlides, 6);
  assert.equal(stage.canBlank, true);
  for (const n of [1, 2]) {
    const t0 = Date.now();
    const r = await slide(n, stage);
    assert.equal(r.status, 200, r.text);
    console.log(`# cold picture of slide ${n + 1} at 640 px: ${Date.now() - t0} ms, ${r.body.length} bytes`);
    assert.equal(r.header('Content-Type'), 'image/png');
    assert.equal(size(r.body), '640 360');
    const middle = pixel(r.body, 320, 180);
    assert.ok(near(middle, colours[n]), `slide ${n + 1}: ${middle} is not ${colours[n]}`);
    // Outside the rectangle: the slide's white.
    assert.ok(near(pixel(r.body, 20, 20), [255, 255, 255]), `slide ${n + 1} corner`);
  }
  assert.equal((await slide(6, stage)).status, 404);
  // The office wrote into a folder of the program's own, 0700, emptied after each picture.
  const dirs = readdirSync(tmp).filter((d) => d.startsWith('polanvik-slides-'));
  assert.equal(dirs.length, 1, dirs.join(' '));
  assert.equal(statSync(path.join(tmp, dirs[0])).mode & 0o777, 0o700);
  assert.deepEqual(readdirSync(path.join(tmp, dirs[0])), []);
  await phone.close();
});

test('an edit of the deck makes a new deck: the old pictures are not served', opts, async () => {
  const { phone, stage } = await stagePhone();
  assert.equal((await slide(0, stage)).status, 200);
  await impress.startShow();
  await impress.edit();
  await impress.goto(1); // a slide change reads the document's edit count
  const changed = await nextStage(phone);
  assert.notEqual(changed.payload.deck, stage.deck);
  assert.equal((await slide(0, stage)).status, 409);
  assert.equal((await slide(0, changed.payload)).status, 200);
  await phone.close();
});

test('blank black, white and back on the audience screen; a next first brings the slide back', opts, async () => {
  const { phone } = await stagePhone();
  await impress.startShow();
  await impress.goto(3);
  await waitFor(() => near(pixel(screen().png, 640, 400), colours[3]), 15000, 'slide 4 on the screen');
  phone.send({ type: 'blank', payload: { mode: 'black' } });
  assert.equal((await nextStage(phone)).payload.blank, 'black');
  await waitFor(() => screen().max === 0, 10000, 'an all black screen');
  phone.send({ type: 'blank', payload: { mode: 'white' } });
  assert.equal((await nextStage(phone)).payload.blank, 'white');
  await waitFor(() => screen().min === 1, 10000, () => `an all white screen: ${JSON.stringify(screen().min)} ${screen().max} ${pixel(screen().png, 640, 400)}`);
  phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
  assert.equal((await nextStage(phone)).payload.blank, 'none');
  await waitFor(() => near(pixel(screen().png, 640, 400), colours[3]), 10000, 'slide 4 again');
  assert.equal(await impress.index(), 3, 'the next only brought the slide back');
  await phone.close();
});

test('a hung office: the picture request ends within its deadline, and pictures come back with the office', opts, async () => {
  const { phone, stage } = await stagePhone();
  const office = impress.officePid();
  process.kill(office, 'SIGSTOP');
  try {
    const t0 = Date.now();
    const r = await slide(4, stage, 500);
    const took = Date.now() - t0;
    console.log(`# picture from a hung office: ${r.status} after ${took} ms`);
    assert.equal(r.status, 503, r.text);
    // Pings stay answered meanwhile.
    assert.deepEqual((await phone.untilPong()).filter((m) => !m.includes('slide_update')), []);
  } finally {
    process.kill(office, 'SIGCONT');
  }
  await waitFor(async () => (await slide(4, stage, 500)).status === 200, 30000, 'a picture once the office answers');
  await phone.close();
});
