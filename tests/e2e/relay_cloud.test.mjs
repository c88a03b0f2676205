// The program's cloud relay connection against the TLS relay stand-in, with
// the real timing (3 s between attempts). The `ws` package plays the phone at
// the relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { startPolanvik, repoRoot, waitFor } from '../support/polanvik.mjs';
import { startRelay } from '../support/relay/relay.mjs';

let certDir;
before(() => {
  certDir = mkdtempSync(path.join(tmpdir(), 'relay-ca-'));
  execFileSync('sh', [path.join(repoRoot, 'tests/support/relay/make-test-ca.sh'), certDir]);
});
after(() => rmSync(certDir, { recursive: true, force: true }));

// The relay stand-in with every event it reports kept in order.
async function relayWithEvents(options = {}) {
  const relay = await startRelay({ certDir, ...options });
  relay.list = [];
  relay.events.on('event', (e) => relay.list.push(e));
  relay.waitEvent = (match, from = 0, timeoutMs = 15000) =>
    waitFor(() => relay.list.slice(from).find(match), timeoutMs, `relay event after #${from}`);
  relay.desktopFrames = (from = 0) =>
    relay.list.slice(from).filter((e) => e.event === 'message' && e.role === 'desktop').map((e) => e.data);
  return relay;
}

function startAgainst(relay) {
  return startPolanvik({
    env: { POLANVIK_CLOUD_HOST: `127.0.0.1:${relay.port}`, SSL_CERT_FILE: path.join(certDir, 'ca.pem') },
  });
}

const count = (text, needle) => text.split(needle).length - 1;

async function status(app) {
  const res = await fetch(await app.url('/api/status'));
  return res.json();
}

// A phone at the relay; messages queue up as text.
function phoneAt(relay, code) {
  const ws = new WebSocket(`wss://127.0.0.1:${relay.port}/api/ws?code=${code}&role=phone`, {
    ca: readFileSync(path.join(certDir, 'ca.pem')),
  });
  const messages = [];
  ws.on('message', (d) => messages.push(d.toString()));
  ws.on('error', () => {});
  return {
    ws,
    opened: new Promise((res, rej) => {
      ws.once('open', res);
      ws.once('error', rej);
    }),
    send: (obj) => ws.send(JSON.stringify(obj)),
    next: () => waitFor(() => messages.shift(), 10000, 'a message for the phone'),
  };
}

test('a phone at the relay joins, pings and turns slides; the desktop redials after a drop', async (t) => {
  const relay = await relayWithEvents();
  const app = startAgainst(relay);
  t.after(async () => {
    await app.stop('SIGKILL');
    await relay.stop();
  });

  const open = await relay.waitEvent((e) => e.event === 'open' && e.role === 'desktop');
  const code = open.code;
  assert.match(code, /^\d{6}$/);
  assert.equal(open.url, `/api/ws?code=${code}&role=desktop`);
  await waitFor(() => relay.desktopFrames().length > 0);
  assert.equal(relay.desktopFrames()[0], `{"type":"join","payload":{"code":"${code}"}}`);
  await app.waitLog(new RegExp(`\\[CloudRelay\\] 已连接云中继, 投屏码=${code}`));
  assert.ok(app.stdout.includes(`云中继:   wss://127.0.0.1:${relay.port}/api/ws   ║`), app.stdout);
  assert.equal((await status(app)).cloudConnected, true);

  // A LAN phone leaves its dot off-centre first; the relay phone's dot is its own.
  const lanUrl = (await app.url(`/ws?code=${code}`)).replace(/^http/, 'ws');
  const lan = new WebSocket(lanUrl);
  const lanMessages = [];
  lan.on('message', (d) => lanMessages.push(d.toString()));
  await new Promise((res, rej) => lan.once('open', res).once('error', rej));
  lan.send(JSON.stringify({ type: 'laser_move', payload: { x: 0.25, y: 0.75 } }));
  lan.send(JSON.stringify({ type: 'ping' }));
  await waitFor(() => lanMessages.includes('{"type":"pong"}'), 10000, 'pong on the LAN');
  lan.close();
  await app.waitLog(/Phone disconnected from room/);

  const phone = phoneAt(relay, code);
  await phone.opened;
  phone.send({ type: 'join' });
  const joined = JSON.parse(await phone.next());
  assert.equal(joined.type, 'joined');
  assert.equal(joined.payload.success, true);
  assert.equal(joined.payload.roomCode, code);
  assert.deepEqual(
    { ...joined.payload.state, timestamp: 0 },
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
  assert.equal((await status(app)).connected, true);

  phone.send({ type: 'ping' });
  assert.equal(await phone.next(), '{"type":"pong"}');

  phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
  await app.waitLog(/\[CloudRelay\] 收到翻页指令: next\n[^\n]*\[SlideCmd\] 收到翻页指令: 下一页/);
  await app.waitLog(/\[SlideCmd\] 操作成功/);

  phone.ws.close();
  await waitFor(() => count(app.stderr, '[CloudRelay] 手机已断开') >= 2, 10000, 'two disconnect lines');
  assert.equal((await status(app)).connected, false);

  // A lost relay connection: logged, cleaned up, redialled 3 s later with "join" first.
  const from = relay.list.length;
  const dropped = Date.now();
  relay.drop();
  await app.waitLog(/\[CloudRelay\] 连接断开: read error: [^\n]*, 3秒后重连\.\.\./);
  const again = await relay.waitEvent((e) => e.event === 'open' && e.role === 'desktop', from);
  assert.ok(Date.now() - dropped >= 2900, `redialled after ${Date.now() - dropped} ms`);
  assert.equal(again.code, code);
  await waitFor(() => relay.desktopFrames(from).length > 0);
  assert.equal(relay.desktopFrames(from)[0], `{"type":"join","payload":{"code":"${code}"}}`);

  // Shutdown closes the relay connection.
  const before = relay.list.length;
  assert.deepEqual(await app.stop('SIGTERM'), { code: 0, signal: null });
  await relay.waitEvent((e) => e.event === 'close' && e.role === 'desktop', before);
});

test('a relay with an untrusted certificate is refused and retried; a down relay too', async (t) => {
  const relay = await relayWithEvents({ cert: 'rogue' });
  const app = startAgainst(relay);
  t.after(async () => {
    await app.stop('SIGKILL');
    await relay.stop();
  });

  const refused =
    '[CloudRelay] 连接断开: dial failed: certificate verify failed (SSL routines): ' +
    'unable to get local issuer certificate, 3秒后重连...';
  await waitFor(() => count(app.stderr, refused) >= 2, 15000, 'two refused certificates');
  assert.ok(!relay.list.some((e) => e.event === 'open'));
  const s = await status(app);
  assert.equal(s.cloudConnected, false);

  relay.down();
  const times = [];
  const failures = () => count(app.stderr, '[CloudRelay] 连接断开: dial failed: Connection refused, 3秒后重连...');
  await waitFor(
    () => {
      if (failures() > times.length) times.push(Date.now());
      return times.length >= 2;
    },
    15000,
    'two refused connections',
  );
  assert.ok(times[1] - times[0] >= 2900, `attempts ${times[1] - times[0]} ms apart`);
  // One connecting line per attempt, each followed by its failure line.
  const unanswered = count(app.stderr, '[CloudRelay] 正在连接云中继: ') - count(app.stderr, '[CloudRelay] 连接断开: ');
  assert.ok(unanswered === 0 || unanswered === 1, `${unanswered} attempts without an outcome`);

  relay.setCert('server');
  await relay.up();
  await relay.waitEvent((e) => e.event === 'open' && e.role === 'desktop');
  await waitFor(async () => (await status(app)).cloudConnected === true, 5000, 'cloudConnected');
});
