// The first detection's side roads with the real program: the accessibility
// notice, a long deck racing the keyboard probe, and a presentation opened later.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPolanvik } from '../support/polanvik.mjs';
import { makeDesk, keynoteDeck, lanPhone, getJSON, logMessages, favour } from '../support/core_desk.mjs';

const NOTICE = [
  '='.repeat(60),
  '  ⚠️  辅助功能权限未授权',
  '  键盘模式需要辅助功能权限才能控制演示文稿。',
  '  请前往: 系统设置 → 隐私与安全性 → 辅助功能',
  '  添加并启用「珀岚」应用。',
  '  (AppleScript 模式不需要此权限)',
  '='.repeat(60),
];
const SEARCHING = '正在后台检测演示文稿（支持 PowerPoint / Keynote / WPS）...';
const NOTHING = '未检测到演示文稿（Demo 模式，稍后打开将自动检测）';

const noticeCases = [
  { name: 'System Events refuses the probe', state: { apps: {}, accessibility: false }, emulator: true, notice: true },
  { name: 'System Events answers', state: { apps: {}, accessibility: true }, emulator: true, notice: false },
  // No osascript at all (any desktop but macOS): nothing to ask about, quietly.
  { name: 'no osascript on PATH', state: { apps: {} }, emulator: false, notice: false },
];

for (const c of noticeCases) {
  test(`accessibility check: ${c.name}`, async (t) => {
    const desk = makeDesk({ state: c.state });
    const app = startPolanvik({ env: desk.env, pathPrefix: c.emulator ? desk.pathPrefix : [] });
    t.after(async () => {
      await app.stop('SIGKILL');
      desk.cleanup();
    });
    // Detection goes ahead whatever the check said, and finds nothing here.
    await app.waitLog(new RegExp(NOTHING.replace(/[()（）.]/g, '\\$&')), 60000);
    const logs = logMessages(app.stderr);
    const from = logs.indexOf(SEARCHING);
    const to = logs.indexOf(NOTHING);
    assert.ok(from >= 0 && from < to, logs.join('\n'));
    const between = logs.slice(from + 1, to).filter((l) => l === '='.repeat(60) || l.startsWith('  '));
    assert.deepEqual(between, c.notice ? NOTICE : []);
    if (c.notice) {
      const at = logs.indexOf(NOTICE[0]);
      assert.deepEqual(logs.slice(at, at + 7), NOTICE, 'seven lines in a row');
    }
    const probes = desk.scripts().filter((s) => s.includes('first process whose frontmost is true'));
    assert.equal(probes.length, c.emulator ? 1 : 0, 'one probe per run');
  });
}

test('a deck of 60 slides wins the race in AppleScript mode, read once', async (t) => {
  // The keyboard probe answers at once; the scripted one has its 3 s more to
  // win, which a start that read every slide's title and notes (twice) missed.
  const desk = makeDesk({ state: { apps: { Keynote: keynoteDeck(60, 42) }, frontmost: 'Keynote' } });
  desk.startStandIn('Keynote');
  desk.allowKeynote(1000);
  const app = startPolanvik({ env: desk.env, pathPrefix: desk.pathPrefix });
  favour(app);
  t.after(async () => {
    await app.stop('SIGKILL');
    desk.cleanup();
  });

  await app.waitLog(/已连接: Keynote \(共 60 页\)\n/, 60000);
  assert.ok(app.stderr.includes('检测到演示文稿 (AppleScript 模式): Keynote\n'));
  const scripts = desk.scripts();
  const count = (text) => scripts.filter((s) => s.includes(text)).length;
  assert.equal(count('return count of slides'), 1, 'one start, by the probe');
  assert.equal(count('set slideName to name of slide'), 1);
  assert.equal(count('set slideName to name of slide 42 of'), 1, 'the title of the slide on show only');
  assert.equal(count('notes of slide 42 of'), 1);

  const port = await app.port();
  const status = await getJSON(`http://127.0.0.1:${port}/api/status`);
  assert.deepEqual(
    { hasPPT: status.hasPPT, pptApp: status.pptApp, currentSlide: status.currentSlide, totalSlides: status.totalSlides },
    { hasPPT: true, pptApp: 'Keynote', currentSlide: 41, totalSlides: 60 },
  );
});

test('a presentation opened after the first detection is adopted by the rescan', async (t) => {
  const desk = makeDesk({ state: { apps: {} } });
  const app = startPolanvik({ env: desk.env, pathPrefix: desk.pathPrefix });
  favour(app);
  t.after(async () => {
    await app.stop('SIGKILL');
    desk.cleanup();
  });
  const port = await app.port();
  const info = await getJSON(`http://127.0.0.1:${port}/api/server-info`);
  const phone = await lanPhone(port, info.code);
  assert.equal((await phone.nextJSON()).type, 'joined');
  await app.waitLog(/未检测到演示文稿/, 60000);

  // Keynote opens now; the keyboard probe is refused so the scripted one wins on any machine.
  desk.updateState(`
    state.apps.Keynote = ${JSON.stringify(keynoteDeck(3, 2))};
    state.faults = [{ match: '"Keynote" to return name', mode: 'fail', stderr: 'not now\\n' }];`);
  desk.startStandIn('Keynote');
  desk.allowKeynote(6); // a few rounds' worth: only the rescan looks any more
  await app.waitLog(/自动检测到演示文稿: Keynote \(共 3 页\)\n/, 60000);
  assert.equal(
    await phone.next(),
    JSON.stringify({
      type: 'slide_update',
      payload: { currentSlide: 1, totalSlides: 3, direction: 1, title: 'Slide 2', notes: 'Notes for slide 2', hasPPT: true },
    }),
  );
  const status = await getJSON(`http://127.0.0.1:${port}/api/status`);
  assert.deepEqual(
    { hasPPT: status.hasPPT, currentSlide: status.currentSlide, totalSlides: status.totalSlides },
    { hasPPT: true, currentSlide: 1, totalSlides: 3 },
  );
  assert.ok(!app.stderr.includes('已连接:'), 'the first detection had ended');
  await phone.close();
});
