// One run of the program driving an emulated Keynote deck, with a phone on the
// LAN and a phone at the relay stand-in: demo mode first, then the first
// detection, slide changes made on the desktop, phone commands answered with
// the new slide's title and notes, a LAN command racing the slide poll, and a
// presenter that stops answering.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { startPolanvik, repoRoot, waitFor, scratchDir } from '../support/polanvik.mjs';
import { startRelay } from '../support/relay/relay.mjs';
import { makeDesk, keynoteDeck, lanPhone, relayPhone, getJSON, logMessages, sleep, favour } from '../support/core_desk.mjs';

const SLIDE_POLL_SETTLE_MS = 2000; // four poll periods: long enough for an unwanted update to show

const full = (current, direction) =>
  JSON.stringify({
    type: 'slide_update',
    payload: {
      currentSlide: current,
      totalSlides: 12,
      direction,
      title: `Slide ${current + 1}`,
      notes: `Notes for slide ${current + 1}`,
      hasPPT: true,
    },
  });
const demo = (current, direction) =>
  JSON.stringify({
    type: 'slide_update',
    payload: {
      currentSlide: current,
      totalSlides: 10,
      direction,
      title: `Demo Slide ${current + 1}`,
      notes: `Demo notes for slide ${current + 1}. 这是第 ${current + 1} 页的演示备注。`,
      hasPPT: false,
    },
  });
const short = (current, direction, hasPPT = true) =>
  JSON.stringify({ type: 'slide_update', payload: { currentSlide: current, totalSlides: hasPPT ? 12 : 10, direction, hasPPT } });

let certDir, relay, desk, app, port, code, lan, cloud;
const relayFrames = [];

before(async () => {
  certDir = scratchDir('core-ca-');
  execFileSync('sh', [path.join(repoRoot, 'tests/support/relay/make-test-ca.sh'), certDir]);
  relay = await startRelay({ certDir });
  relay.events.on('event', (e) => {
    if (e.event === 'message' && e.role === 'desktop') relayFrames.push(e.data);
  });
  const opened = new Promise((res) =>
    relay.events.on('event', (e) => e.event === 'open' && e.role === 'desktop' && res(e)),
  );
  // Keynote is not there yet; the first detection waits at the gate.
  desk = makeDesk({ state: { apps: {}, frontmost: 'Finder' }, gate: true, slowNextMs: 1000 });
  app = startPolanvik({
    env: { ...desk.env, POLANVIK_CLOUD_HOST: `127.0.0.1:${relay.port}`, SSL_CERT_FILE: path.join(certDir, 'ca.pem') },
    pathPrefix: desk.pathPrefix,
  });
  favour(app);
  port = await app.port();
  code = (await opened).code;
});

after(async () => {
  // CORE_TEST_LOG=<file> keeps the program's log and the probes' pgrep calls for a post-mortem.
  if (process.env.CORE_TEST_LOG && app)
    writeFileSync(process.env.CORE_TEST_LOG, `${app.stderr}\n--- pgrep\n${desk.pgrepCalls().join('\n')}\n`);
  await app?.stop('SIGKILL');
  await relay?.stop();
  desk?.cleanup();
});

const status = () => getJSON(`http://127.0.0.1:${port}/api/status`);

test('phones join in demo mode; relay commands come back with the demo slide', async () => {
  lan = await lanPhone(port, code);
  const lanJoined = await lan.nextJSON();
  assert.equal(lanJoined.payload.state.hasPPT, false);

  cloud = await relayPhone(relay.port, code, path.join(certDir, 'ca.pem'));
  cloud.send({ type: 'join' });
  const joined = await cloud.nextJSON();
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
  assert.equal(joined.payload.state.timestamp, lanJoined.payload.state.timestamp, "the room's own timestamp");

  // Each command's refresh reads the demo presenter; two quick commands may
  // share one read, so the last update is the one to check.
  cloud.send({ type: 'slide_cmd', payload: { action: 'goto', index: 5 } });
  cloud.send({ type: 'slide_cmd', payload: { action: 'next' } });
  await app.waitLog(/\[SlideCmd\] 收到翻页指令: 跳转到 5, app=NullPresenter \(Demo\)\n/);
  await app.waitLog(/\[SlideCmd\] 收到翻页指令: 下一页, app=NullPresenter \(Demo\)\n[^\n]*\[SlideCmd\] 操作成功\n/);
  for (const phone of [cloud, lan]) {
    let last;
    do last = await phone.next();
    while (JSON.parse(last).payload.currentSlide !== 6);
    assert.equal(last, demo(6, 1));
  }
  await sleep(SLIDE_POLL_SETTLE_MS);
  assert.deepEqual(await cloud.untilPong(), [], 'the poll stays idle in demo mode');
  assert.deepEqual(await lan.untilPong(), []);
  const s = await status();
  assert.equal(s.hasPPT, false);
  assert.equal(s.currentSlide, 6, 'the room follows the demo presenter');
});

test('demo mode: what each LAN command does, by its log lines and its answers', async () => {
  // The room and the demo presenter stand at 6 from the test before.
  const cases = [
    {
      cmd: { action: 'goto' },
      lines: ['[SlideCmd] 收到翻页指令: 跳转到 0, app=NullPresenter (Demo)', '[SlideCmd] 操作成功'],
      answers: [short(0, -1, false), demo(0, -1)],
    },
    {
      cmd: { action: 'prev' },
      lines: ['[SlideCmd] 收到翻页指令: 上一页, app=NullPresenter (Demo)', '[SlideCmd] 操作成功'],
      answers: [short(0, -1, false), demo(0, -1)],
    },
    // Exact and case-sensitive: anything else runs nothing and still reports success.
    { cmd: { action: 'first' }, lines: ['[SlideCmd] 操作成功'], answers: [short(0, -1, false)] },
    { cmd: { action: 'Next' }, lines: ['[SlideCmd] 操作成功'], answers: [short(0, -1, false)] },
  ];
  for (const { cmd, lines, answers } of cases) {
    const from = logMessages(app.stderr).length;
    lan.send({ type: 'slide_cmd', payload: cmd });
    const got = [];
    for (const _ of answers) got.push(await lan.next());
    await sleep(300);
    got.push(...(await lan.untilPong()));
    assert.deepEqual(got, answers, JSON.stringify(cmd));
    const logged = logMessages(app.stderr).slice(from).filter((l) => l.startsWith('[SlideCmd]'));
    assert.deepEqual(logged, lines, JSON.stringify(cmd));
    assert.deepEqual(await cloud.untilPong(), answers.slice(1), 'the relay phone hears the full update only');
  }
});

test('the first detection adopts Keynote at slide index 2 of 12 and tells both phones', async () => {
  // The rescan keeps probing meanwhile, one detection of 8 s after another.
  // Open the gate right after one of its probe rounds, let through only the two
  // probes of the first detection, and refuse the keyboard probe's check so the
  // scripted presenter wins however slow the machine is.
  const pgreps = desk.pgrepCalls().length;
  await waitFor(() => desk.pgrepCalls().length >= pgreps + 5, 30000, 'a rescan probe round');
  for (let seen = -1; seen !== desk.pgrepCalls().length; await sleep(1000)) seen = desk.pgrepCalls().length;
  desk.updateState(`
    state.apps.Keynote = ${JSON.stringify(keynoteDeck(12, 3))};
    state.frontmost = 'Keynote';
    state.faults = [{ match: '"Keynote" to return name', mode: 'fail', stderr: 'not now\\n' }];`);
  desk.startStandIn('Keynote');
  desk.allowKeynote(2);
  const framesBefore = relayFrames.length;
  desk.openGate();

  await app.waitLog(/检测到演示文稿 \(AppleScript 模式\): Keynote\n/, 60000);
  await app.waitLog(/已连接: Keynote \(共 12 页\)\n/, 60000);
  assert.equal(await lan.next(), full(2, 1));
  assert.equal(await cloud.next(), full(2, 1));
  assert.deepEqual(relayFrames.slice(framesBefore), [full(2, 1)]);

  const s = await status();
  assert.deepEqual(
    { hasPPT: s.hasPPT, pptApp: s.pptApp, currentSlide: s.currentSlide, totalSlides: s.totalSlides },
    { hasPPT: true, pptApp: 'Keynote', currentSlide: 2, totalSlides: 12 },
  );
  const logs = logMessages(app.stderr);
  assert.ok(!logs.some((l) => l.includes('辅助功能权限')), 'no accessibility notice when System Events answers');
  assert.ok(!logs.some((l) => l.startsWith('自动检测到演示文稿')), 'the rescan adopted nothing');

  // The poll right after the adoption sees what the room says: nothing more goes out.
  await sleep(SLIDE_POLL_SETTLE_MS);
  assert.deepEqual(await lan.untilPong(), []);
  assert.deepEqual(await cloud.untilPong(), []);
});

test('a relay phone joining now gets the presenter position', async () => {
  cloud.send({ type: 'join' });
  const joined = await cloud.nextJSON();
  assert.equal(joined.type, 'joined');
  const st = joined.payload.state;
  assert.deepEqual(
    {
      currentSlide: st.currentSlide,
      totalSlides: st.totalSlides,
      hasPPT: st.hasPPT,
      phoneConnected: st.phoneConnected,
      slideDirection: st.slideDirection,
    },
    { currentSlide: 2, totalSlides: 12, hasPPT: true, phoneConnected: true, slideDirection: 1 },
  );
  assert.deepEqual({ laserX: st.laserX, laserY: st.laserY, laserActive: st.laserActive }, { laserX: 0.5, laserY: 0.5, laserActive: false });
});

test('a presenter operation that fails is logged with its error', async () => {
  desk.updateState(`state.faults.push({ match: 'show previous slide', mode: 'fail', stderr: 'Keynote got an error: busy\\n' });`);
  cloud.send({ type: 'slide_cmd', payload: { action: 'prev' } });
  await app.waitLog(/\[SlideCmd\] 收到翻页指令: 上一页, app=Keynote\n[^\n]*PPT 操作失败: osascript error: Keynote got an error: busy\n/);
  desk.updateState(`state.faults.pop();`);
  assert.equal(desk.readState().apps.Keynote.current, 3);
  assert.deepEqual(await cloud.untilPong(), []);
});

test('slides moved on the desktop reach both phones, forward and back', async () => {
  const cases = [
    { to: 4, want: full(3, 1) }, // 1-based in the emulator
    { to: 2, want: full(1, -1) },
  ];
  for (const { to, want } of cases) {
    desk.updateState(`state.apps.Keynote.current = ${to};`);
    assert.equal(await lan.next(), want);
    assert.equal(await cloud.next(), want);
    assert.equal((await status()).currentSlide, to - 1);
  }
  await sleep(SLIDE_POLL_SETTLE_MS);
  assert.deepEqual(await lan.untilPong(), []);
  assert.deepEqual(await cloud.untilPong(), []);
});

test('a LAN "next": the short answer, then title and notes of the new slide to both phones', async () => {
  // The emulator holds its answer to "next" back for a second after moving the
  // deck, so several poll ticks fall between the presenter's move and the room's step.
  const scriptsBefore = desk.scripts().length;
  lan.send({ type: 'slide_cmd', payload: { action: 'next' } });
  assert.equal(await lan.next(), short(2, 1));
  assert.equal(await lan.next(), full(2, 1));
  assert.equal(await cloud.next(), full(2, 1));
  await app.waitLog(/\[SlideCmd\] 收到翻页指令: 下一页, app=Keynote\n[^\n]*\[SlideCmd\] 操作成功\n/);
  await sleep(SLIDE_POLL_SETTLE_MS);
  assert.deepEqual(await lan.untilPong(), []);
  assert.deepEqual(await cloud.untilPong(), []);
  assert.equal(desk.readState().apps.Keynote.current, 3);
  assert.equal((await status()).currentSlide, 2);
  // Title and notes of the new slide were read once, by the refresh; the poll
  // found presenter and room in agreement and read only the position.
  const later = desk.scripts().slice(scriptsBefore);
  assert.equal(later.filter((s) => s.includes('set slideName to name of slide 3 of')).length, 1);
  assert.equal(later.filter((s) => s.includes('notes of slide 3 of')).length, 1);
  assert.equal(later.filter((s) => s.includes('return count of slides')).length, 1);
});

test('relay commands are answered with the full update at once, a goto to where it is too', async () => {
  const cases = [
    { cmd: { action: 'prev' }, want: full(1, -1) },
    { cmd: { action: 'goto', index: 6 }, want: full(6, 1) },
    // What a phone asks when it wants the slide it is on told again.
    { cmd: { action: 'goto', index: 6 }, want: full(6, -1) },
  ];
  for (const { cmd, want } of cases) {
    cloud.send({ type: 'slide_cmd', payload: cmd });
    assert.equal(await cloud.next(), want, JSON.stringify(cmd));
    assert.equal(await lan.next(), want);
  }
  lan.send({ type: 'slide_cmd', payload: { action: 'goto', index: 6 } });
  assert.equal(await lan.next(), short(6, -1));
  assert.equal(await lan.next(), full(6, -1));
  assert.equal(await cloud.next(), full(6, -1));
  await sleep(SLIDE_POLL_SETTLE_MS);
  assert.deepEqual(await lan.untilPong(), []);
  assert.deepEqual(await cloud.untilPong(), []);
});

test('a presenter that cannot say its slide keeps the poll quiet and the rescan idle', async () => {
  desk.updateState(`
    state.faults.push({ match: 'return current slide index', mode: 'fail', stderr: 'Keynote got an error\\n' });
    state.apps.Keynote.current = 10;`);
  const logLines = logMessages(app.stderr).length;
  const pgreps = desk.pgrepCalls().length;
  const scriptsBefore = desk.scripts().length;
  await sleep(3 * SLIDE_POLL_SETTLE_MS); // two rescan periods, a dozen poll ticks
  assert.deepEqual(logMessages(app.stderr).slice(logLines), [], 'no log lines');
  assert.deepEqual(await lan.untilPong(), []);
  assert.deepEqual(await cloud.untilPong(), []);
  assert.equal(desk.pgrepCalls().length, pgreps, 'the rescan probes nothing');
  const later = desk.scripts().slice(scriptsBefore);
  // Every 2 s while it fails, not every 500 ms: 3 or 4 reads in 6 s.
  assert.ok(later.length >= 2 && later.length <= 4, `the poll kept asking, slower (${later.length} scripts)`);
  assert.ok(later.every((s) => s.includes('return current slide index')), 'only the failing read ran');
  const s = await status();
  assert.equal(s.hasPPT, true);
  assert.equal(s.currentSlide, 6);

  // Once the presenter answers again, the poll catches up.
  desk.updateState(`state.faults = [];`);
  assert.equal(await lan.next(), full(9, 1));
  assert.equal(await cloud.next(), full(9, 1));
});

test('the program keeps serving and stops cleanly', async () => {
  const s = await status();
  assert.equal(s.connected, true);
  assert.deepEqual(await app.stop('SIGTERM'), { code: 0, signal: null });
  await waitFor(() => app.stderr.includes('正在关闭服务器...'), 5000, 'shutdown line');
});
