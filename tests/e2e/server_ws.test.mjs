// The phone's local WebSocket against the real program: the `ws` package
// plays the phones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startPolanvik, waitFor } from '../support/polanvik.mjs';

const FAILED_JOINED =
  '{"type":"joined","payload":{"success":false,"state":{"currentSlide":0,"totalSlides":0,' +
  '"slideDirection":0,"laserX":0,"laserY":0,"laserActive":false,"phoneConnected":false,' +
  '"hasPPT":false,"timestamp":0},"error":"Room code is invalid or expired"}}';

function shortUpdate(current, direction) {
  return (
    `{"type":"slide_update","payload":{"currentSlide":${current},"totalSlides":10,` +
    `"direction":${direction},"hasPPT":false}}`
  );
}
// What follows a command that reached the presenter: the demo slide in full.
function fullUpdate(current, direction) {
  const n = current + 1;
  return JSON.stringify({
    type: 'slide_update',
    payload: {
      currentSlide: current,
      totalSlides: 10,
      direction,
      title: `Demo Slide ${n}`,
      notes: `Demo notes for slide ${n}. 这是第 ${n} 页的演示备注。`,
      hasPPT: false,
    },
  });
}

// A phone: every incoming message is queued as text; next() takes the oldest.
class Phone {
  constructor(port, query) {
    this.messages = [];
    this.waiters = [];
    this.ws = new WebSocket(`ws://127.0.0.1:${port}/ws${query}`);
    this.ws.on('message', (data) => {
      this.messages.push(data.toString());
      this.waiters.splice(0).forEach((w) => w());
    });
    this.closed = new Promise((res) => this.ws.on('close', (code, reason) => res({ code, reason: String(reason) })));
    this.ws.on('error', () => {});
    this.opened = new Promise((res, rej) => {
      this.ws.once('open', res);
      this.ws.once('error', rej);
      this.ws.once('unexpected-response', (_req, resp) => rej(new Error(`HTTP ${resp.statusCode}`)));
    });
  }
  async next(timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    while (this.messages.length === 0) {
      if (Date.now() > end) throw new Error('no message within the time limit');
      await new Promise((res) => {
        this.waiters.push(res);
        setTimeout(res, 50);
      });
    }
    return this.messages.shift();
  }
  send(obj) {
    this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  }
  // Everything that arrives before the answer to a "ping".
  async untilPong() {
    this.send({ type: 'ping' });
    const before = [];
    for (let m = await this.next(); m !== '{"type":"pong"}'; m = await this.next()) before.push(m);
    return before;
  }
  close() {
    this.ws.close(1000);
    return this.closed;
  }
}

async function startWithCode() {
  const run = startPolanvik();
  const port = await run.port();
  const info = await (await fetch(`http://127.0.0.1:${port}/api/server-info`)).json();
  assert.match(info.code, /^\d{6}$/);
  return { run, port, code: info.code };
}

async function joinPhone(port, code) {
  const p = new Phone(port, `?code=${code}`);
  const joined = JSON.parse(await p.next());
  assert.equal(joined.type, 'joined');
  assert.equal(joined.payload.success, true);
  return { phone: p, joined };
}

async function status(port) {
  return (await fetch(`http://127.0.0.1:${port}/api/status`)).json();
}

function wrongCode(code, i) {
  return String((Number(code) + 1 + i) % 1000000).padStart(6, '0');
}

test('join paths: missing code, wrong code, right code', async () => {
  const { run, port, code } = await startWithCode();
  try {
    for (const query of ['', '?code=', '?x=1']) {
      const p = new Phone(port, query);
      assert.equal(
        await p.next(),
        '{"type":"error","payload":{"code":"MISSING_CODE","message":"Room code is required"}}',
      );
      const end = await p.closed;
      assert.equal(end.code, 1006, 'closed at once, without a close frame');
    }

    const wrong = new Phone(port, `?code=${wrongCode(code, 0)}`);
    assert.equal(await wrong.next(), FAILED_JOINED);
    assert.equal((await wrong.closed).code, 1006);

    const { phone, joined } = await joinPhone(port, code);
    assert.equal(joined.payload.roomCode, code);
    const s = joined.payload.state;
    assert.deepEqual(
      { ...s, timestamp: 0 },
      {
        currentSlide: 0,
        totalSlides: 10,
        slideDirection: 1,
        laserX: 0.5,
        laserY: 0.5,
        laserActive: false,
        phoneConnected: true,
        hasPPT: false,
        timestamp: 0,
      },
    );
    assert.ok(Math.abs(s.timestamp - Date.now()) < 60000, 'timestamp is Unix milliseconds');
    await run.waitLog(new RegExp(`: Phone connected to room ${code}\\n`));
    assert.equal((await status(port)).connected, true);
    assert.deepEqual(await phone.untilPong(), []);
    await phone.close();
  } finally {
    await run.stop();
  }
});

test('slide commands at both ends of the deck move the demo presenter and answer short', async () => {
  const { run, port, code } = await startWithCode();
  try {
    const { phone } = await joinPhone(port, code);
    // The full update's direction is the command's, and the room keeps it.
    const steps = [
      [{ action: 'prev' }, shortUpdate(0, 1), fullUpdate(0, -1)],
      [{ action: 'next' }, shortUpdate(1, 1), fullUpdate(1, 1)],
      [{ action: 'goto', index: 9 }, shortUpdate(9, 1), fullUpdate(9, 1)],
      [{ action: 'next' }, shortUpdate(9, 1), fullUpdate(9, 1)],
      [{ action: 'goto', index: 9 }, shortUpdate(9, -1), fullUpdate(9, -1)],
      [{ action: 'goto', index: 10 }, shortUpdate(9, -1), fullUpdate(9, 1)],
      [{ action: 'first' }, shortUpdate(9, 1)],
      [{ action: 'goto', index: 0 }, shortUpdate(0, -1), fullUpdate(0, -1)],
    ];
    for (const [payload, ...want] of steps) {
      phone.send({ type: 'slide_cmd', payload });
      for (const w of want) assert.equal(await phone.next(), w, JSON.stringify(payload));
    }
    phone.send({ type: 'slide_cmd', payload: { action: 'goto', index: 2.5 } });
    assert.deepEqual(await phone.untilPong(), [], 'a fractional index is dropped without reply');
    await run.waitLog(/\[SlideCmd\] 收到翻页指令: 下一页, app=NullPresenter \(Demo\)\n/);
    await run.waitLog(/\[SlideCmd\] 收到翻页指令: 跳转到 9, app=NullPresenter \(Demo\)\n/);
    await run.waitLog(/\[SlideCmd\] 操作成功\n/);
    const st = await status(port);
    assert.equal(st.currentSlide, 0);
    await phone.close();
  } finally {
    await run.stop();
  }
});

test('laser messages show in the room state; only the slot holder\'s end clears the slot and the laser', async () => {
  const { run, port, code } = await startWithCode();
  try {
    const { phone: first } = await joinPhone(port, code);
    first.send({ type: 'laser_move', payload: { x: 0.25, y: 1e-7 } });
    assert.deepEqual(await first.untilPong(), []);

    const { phone: second, joined } = await joinPhone(port, code);
    assert.equal(joined.payload.state.laserX, 0.25);
    assert.equal(joined.payload.state.laserY, 1e-7);
    assert.equal(joined.payload.state.laserActive, true);

    // The short answer to the first phone's command goes to the slot holder.
    first.send({ type: 'slide_cmd', payload: { action: 'next' } });
    assert.equal(await second.next(), shortUpdate(1, 1));
    assert.equal(await second.next(), fullUpdate(1, 1));
    assert.deepEqual(await first.untilPong(), []);

    // The displaced phone's end leaves the live phone in the slot (a Wi-Fi
    // blip: the phone reconnects before its old session ends).
    second.send({ type: 'laser_active', payload: { active: true } });
    assert.deepEqual(await second.untilPong(), []);
    await first.close();
    await run.waitLog(new RegExp(`: Phone disconnected from room ${code}\\n`));
    await run.waitLog(/: WebSocket read error: websocket: close 1000 \(normal\)\n/);
    assert.equal((await status(port)).connected, true);
    second.send({ type: 'slide_cmd', payload: { action: 'next' } });
    assert.equal(await second.next(), shortUpdate(2, 1), 'the live phone still gets its answers');

    // The live phone's own end empties the slot and switches the laser off.
    await second.close();
    await waitFor(async () => (await status(port)).connected === false, 10000, 'slot emptied');
    const { phone: third, joined: again } = await joinPhone(port, code);
    assert.equal(again.payload.state.laserActive, false);
    assert.equal(again.payload.state.currentSlide, 2);
    await third.close();
  } finally {
    await run.stop();
  }
});

test('bad input is logged or dropped and never ends another session', async () => {
  const { run, port, code } = await startWithCode();
  try {
    const { phone: bystander } = await joinPhone(port, code);
    const { phone } = await joinPhone(port, code);
    phone.send('not json');
    phone.send('[1,2]');
    phone.send('{"type":5}');
    phone.send({ type: 'Ping', payload: { z: 1, a: 'b' } });
    phone.send({ type: 'join' });
    phone.ws.send(Buffer.from('{"type":"ping"}'), { binary: true });
    assert.equal(await phone.next(), '{"type":"pong"}', 'binary frames are handled like text');
    await run.waitLog(/: Invalid message: .+\n/);
    await run.waitLog(/: Unknown message type: Ping \(payload: map\[a:b z:1\]\)\n/);
    await run.waitLog(new RegExp(`: \\[WS\\] Phone sent redundant join for room ${code} \\(already joined\\)\\n`));

    phone.send(`{"type":"ping","pad":"${'x'.repeat(70000)}"}`);
    const end = await phone.closed;
    assert.equal(end.code, 1009, 'a message over 64 KiB ends that session');
    await run.waitLog(/: WebSocket read error: websocket: read limit exceeded\n/);
    assert.deepEqual(await bystander.untilPong(), []);
    await bystander.close();
  } finally {
    await run.stop();
  }
});

test('session replies and replies from other sessions never corrupt a frame', async () => {
  const { run, port, code } = await startWithCode();
  try {
    const { phone: holder } = await joinPhone(port, code);
    const senders = [];
    for (let i = 0; i < 3; i++) senders.push((await joinPhone(port, code)).phone);
    // Re-take the slot so the holder gets every short answer.
    await holder.close();
    const { phone: target } = await joinPhone(port, code);
    const perSender = 200;
    const pings = 500;
    for (const s of senders) {
      for (let i = 0; i < perSender; i++) s.send({ type: 'slide_cmd', payload: { action: i % 2 ? 'next' : 'prev' } });
    }
    for (let i = 0; i < pings; i++) target.send({ type: 'ping' });
    let pongs = 0;
    let updates = 0;
    while (pongs < pings || updates < senders.length * perSender) {
      const m = await target.next();
      const v = JSON.parse(m);
      if (v.type === 'pong') pongs++;
      else {
        assert.equal(v.type, 'slide_update');
        assert.equal(v.payload.totalSlides, 10);
        // Full updates of the refreshes come too, as many as the reads.
        if (!('title' in v.payload)) updates++;
      }
    }
    assert.equal(pongs, pings);
    assert.equal(updates, senders.length * perSender);
    await Promise.all([target.close(), ...senders.map((s) => s.close())]);
  } finally {
    await run.stop();
  }
});

test('an address that keeps guessing codes is refused, even with the right code', async () => {
  const { run, port, code } = await startWithCode();
  try {
    // Two mistakes and then the right code: a normal phone gets in.
    for (let i = 0; i < 2; i++) {
      const p = new Phone(port, `?code=${wrongCode(code, i)}`);
      assert.equal(await p.next(), FAILED_JOINED);
    }
    const { phone } = await joinPhone(port, code);
    await phone.close();

    for (let i = 0; i < 10; i++) {
      const p = new Phone(port, `?code=${wrongCode(code, i)}`);
      assert.equal(await p.next(), FAILED_JOINED);
    }
    const refused = new Phone(port, `?code=${code}`);
    assert.equal(await refused.next(), FAILED_JOINED);
    assert.equal((await status(port)).connected, false);
  } finally {
    await run.stop();
  }
});
