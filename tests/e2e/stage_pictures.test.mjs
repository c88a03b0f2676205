// Slide pictures and the blank screen for a web remote that asks for them,
// against the real program showing the demo: ws clients as phones, raw HTTP
// requests for the pictures, rsvg-convert to look at what came back.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { request, startApp } from './api_fixture.mjs';
import { lanPhone } from '../support/core_desk.mjs';
import { waitFor } from '../support/polanvik.mjs';

const NO_CLOUD = { host: '127.0.0.1:9', ca: '/dev/null' };

// A joined phone that said stage_hello; resolves with it and its first stage.
async function stagePhone(app) {
  const phone = await lanPhone(app.portNumber, app.code);
  assert.equal((await phone.nextJSON()).type, 'joined');
  phone.send({ type: 'stage_hello' });
  const stage = await phone.nextJSON();
  assert.equal(stage.type, 'stage');
  return { phone, stage: stage.payload };
}

// A goto, and both its updates: the short answer, then the full one, which is
// made off the link's thread and can come after a pong sent meanwhile. Taking
// both leaves nothing late to be mistaken for the next answer.
async function gotoSettled(phone, index) {
  phone.send({ type: 'slide_cmd', payload: { action: 'goto', index } });
  const updates = [await phone.nextJSON(), await phone.nextJSON()];
  assert.ok(updates.every((m) => m.type === 'slide_update' && m.payload.currentSlide === index),
    JSON.stringify(updates));
}

const slidePath = (n, { w = 320, deck, token }) =>
  `/api/stage/slide/${n}?w=${w}&deck=${encodeURIComponent(deck)}&token=${encodeURIComponent(token)}`;

// The colour of one pixel of a picture, as ImageMagick names it ("srgb(37,99,235)").
function pixel(png, x, y) {
  return execFileSync('convert', ['png:-', '-format', `%[pixel:p{${x},${y}}]`, 'info:-'], { input: png }).toString();
}

describe('stage pictures against the demo', () => {
  let app;
  before(async () => {
    app = await startApp(NO_CLOUD);
  });
  after(async () => {
    await app?.stop();
  });

  test('only a phone that asked hears of the stage; the mini program sees the same bytes as before', async () => {
    const plain = await lanPhone(app.portNumber, app.code);
    assert.equal((await plain.nextJSON()).type, 'joined');
    // Both updates waited for, so that neither is taken for a stage message below.
    await gotoSettled(plain, 1);
    assert.deepEqual(await plain.untilPong(), []);

    // A stage phone takes the room and blanks: the other phone hears nothing of it.
    const { phone, stage } = await stagePhone(app);
    assert.match(stage.token, /^[0-9a-f]{32}$/);
    assert.deepEqual({ ...stage, token: undefined, deck: undefined },
      { token: undefined, deck: undefined, source: 'demo', next: true, blank: 'none', canBlank: true, totalSlides: 10 });
    phone.send({ type: 'blank', payload: { mode: 'black' } });
    assert.equal((await phone.nextJSON()).payload.blank, 'black');
    phone.send({ type: 'blank', payload: { mode: 'none' } });
    assert.equal((await phone.nextJSON()).payload.blank, 'none');
    assert.deepEqual(await plain.untilPong(), []);
    await plain.close();
    await phone.close();
  });

  test('a picture looks like the slide, at the width asked, for the holder of the token only', async () => {
    const { phone, stage } = await stagePhone(app);
    const r = await request(app.portNumber, slidePath(2, { w: 320, ...stage }));
    assert.equal(r.status, 200, r.text);
    assert.equal(r.header('Content-Type'), 'image/svg+xml');
    assert.equal(r.header('Cache-Control'), 'private, max-age=3600');
    assert.ok(r.text.includes('>Demo Slide 3<'), r.text);
    const png = execFileSync('rsvg-convert', ['-f', 'png'], { input: r.body });
    assert.equal(execFileSync('identify', ['-format', '%w %h', 'png:-'], { input: png }).toString(), '320 180');
    // The slide's accent band across the top, white paper below.
    assert.equal(pixel(png, 160, 10), 'srgb(22,163,74)');
    assert.equal(pixel(png, 300, 170), 'srgb(255,255,255)');
    // Another slide is another picture.
    const other = await request(app.portNumber, slidePath(3, { w: 320, ...stage }));
    assert.ok(other.text.includes('>Demo Slide 4<'));
    assert.ok(!app.stderr.includes(stage.token), 'the token is never logged');
    await phone.close();
  });

  test('each bad request gets its status', async () => {
    const { phone, stage } = await stagePhone(app);
    const { deck, token } = stage;
    const cases = [
      ['bad N', `/api/stage/slide/abc?w=320&deck=${deck}&token=${token}`, 400],
      ['negative N', `/api/stage/slide/-1?w=320&deck=${deck}&token=${token}`, 400],
      ['N with a sign', `/api/stage/slide/+1?w=320&deck=${deck}&token=${token}`, 400],
      ['huge N', `/api/stage/slide/99999999999999?w=320&deck=${deck}&token=${token}`, 400],
      ['W 0', slidePath(1, { w: 0, deck, token }), 400],
      ['W 100000', slidePath(1, { w: 100000, deck, token }), 400],
      ['W 63', slidePath(1, { w: 63, deck, token }), 400],
      ['W missing', `/api/stage/slide/1?deck=${deck}&token=${token}`, 400],
      ['W 2048', slidePath(1, { w: 2048, deck, token }), 200],
      ['no such slide', slidePath(10, { deck, token }), 404],
      ['old deck', slidePath(1, { deck: `${deck}x`, token }), 409],
      ['wrong token', slidePath(1, { deck, token: token.replace(/^./, (c) => (c === 'a' ? 'b' : 'a')) }), 403],
      ['no token', `/api/stage/slide/1?w=320&deck=${deck}`, 403],
      ['wrong token and bad W', slidePath(1, { w: 0, deck, token: '0'.repeat(32) }), 403],
      ['no N', `/api/stage/slide/?w=320&deck=${deck}&token=${token}`, 404],
    ];
    for (const [what, path, status] of cases) {
      const r = await request(app.portNumber, path);
      assert.equal(r.status, status, `${what}: ${r.text}`);
    }
    // A foreign Host (a rebinding page) is refused before anything else.
    const foreign = await request(app.portNumber, slidePath(1, stage), { host: `evil.example:${app.portNumber}` });
    assert.equal(foreign.status, 403);
    await phone.close();
  });

  test('a peer without the room code gets no stage and no picture; a displaced or closed session\'s token dies', async () => {
    const stranger = await lanPhone(app.portNumber, '000000' === app.code ? '111111' : '000000');
    stranger.send({ type: 'stage_hello' });
    const refused = await stranger.nextJSON();
    assert.equal(refused.type, 'joined');
    assert.equal(refused.payload.success, false);
    await stranger.closed;
    assert.equal(stranger.messages.length, 0);

    const first = await stagePhone(app);
    assert.equal((await request(app.portNumber, slidePath(0, first.stage))).status, 200);
    const second = await stagePhone(app);
    assert.notEqual(second.stage.token, first.stage.token);
    assert.equal((await request(app.portNumber, slidePath(0, first.stage))).status, 403, 'displaced');
    assert.equal((await request(app.portNumber, slidePath(0, second.stage))).status, 200);
    await second.phone.close();
    await waitFor(async () => (await request(app.portNumber, slidePath(0, second.stage))).status === 403, 5000, 'closed');
    await first.phone.close();
  });

  test('a next on a blank screen brings the slide back without moving', async () => {
    const { phone } = await stagePhone(app);
    await gotoSettled(phone, 4);
    assert.deepEqual(await phone.untilPong(), []);
    phone.send({ type: 'blank', payload: { mode: 'white' } });
    assert.equal((await phone.nextJSON()).payload.blank, 'white');
    phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
    const back = await phone.nextJSON();
    assert.equal(back.type, 'stage');
    assert.equal(back.payload.blank, 'none');
    assert.deepEqual(await phone.untilPong(), []);
    const st = JSON.parse((await request(app.portNumber, '/api/status')).text);
    assert.equal(st.currentSlide, 4);
    phone.send({ type: 'blank', payload: { mode: 'grey' } });
    assert.deepEqual(await phone.nextJSON(), { type: 'stage_error', payload: { message: 'unknown blank mode' } });
    await phone.close();
  });

  test('a flood of picture requests is bounded and the link keeps answering pings', async () => {
    const { phone, stage } = await stagePhone(app);
    const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });
    const get = (path) => new Promise((res, rej) => {
      http.get({ host: '127.0.0.1', port: app.portNumber, path, agent }, (r) => {
        r.resume();
        r.on('end', () => res(r.statusCode));
      }).on('error', rej);
    });
    const flood = [];
    for (let i = 0; i < 400; i++) flood.push(get(slidePath(i % 10, { w: 64 + (i % 1900), ...stage })));
    let pongs = 0;
    for (let i = 0; i < 20; i++) {
      assert.deepEqual(await phone.untilPong(), []);
      pongs++;
    }
    const statuses = await Promise.all(flood);
    agent.destroy();
    assert.equal(pongs, 20);
    assert.ok(statuses.every((s) => s === 200 || s === 503), statuses.join(' '));
    assert.ok(statuses.filter((s) => s === 200).length > 0);
    // Still serving afterwards.
    assert.equal((await request(app.portNumber, slidePath(5, stage))).status, 200);
    await phone.close();
  });
});
