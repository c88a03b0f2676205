// The desktop page served by the real program, in headless Chromium: the
// status rows for demo mode, a LAN phone and a connected deck, the update
// banner and dialog against the cloud stand-in's manifest, the installer
// download, quitting, and screenshots of the signed-in page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';
import { eventually, openPage, text, visible } from '../support/page_server.mjs';
import {
  deck, detectionSettled, exited, launchTrustingBrowser, manifestRoute, pageTarget, presentationDesk, scriptedPowerPoint, startApp, startCloud,
} from './api_fixture.mjs';

const signedIn = { polanvik_token: 't', polanvik_phone: '', polanvik_name: '演示者' };

// The status poll has run once more and its answer is shown.
async function nextPoll(page, want) {
  await page.clock.runFor(3000);
  return eventually(text(page, '#pptStatus'), want);
}

// The leaf texts of the update dialog, in document order.
const dialogLeaves = (page) => page.locator('#modalBody').evaluate((b) => [...b.querySelectorAll('*')]
  .filter((e) => e.children.length === 0).map((e) => e.textContent));

async function dialogOutcome(page, want) {
  await page.getByRole('button', { name: '检查更新' }).click();
  const got = await eventually(() => dialogLeaves(page), want, 30000);
  await page.locator('.modal-close').click();
  return got;
}

describe('desktop page on the program: status, updates, quitting', () => {
  let cloud;
  let browser;
  before(async () => {
    cloud = await startCloud();
    browser = await launchTrustingBrowser(cloud);
  });
  after(async () => {
    await browser?.close();
    await cloud?.close();
  });

  test('demo mode, then a LAN phone joins and leaves', async () => {
    cloud.setRoutes({});
    const app = await startApp(cloud);
    try {
      const page = await openPage(browser, pageTarget(app), { storage: signedIn });
      assert.equal(await nextPoll(page, '正在检测 PowerPoint / Keynote...'), '正在检测 PowerPoint / Keynote...');
      assert.equal(await page.locator('#statusText').textContent(), '等待手机连接...');

      const phone = new WebSocket(`ws://127.0.0.1:${app.portNumber}/ws?code=${app.code}`);
      const joined = await new Promise((res, rej) => {
        phone.once('message', (m) => res(JSON.parse(m.toString())));
        phone.once('error', rej);
      });
      assert.equal(joined.payload.success, true);
      await page.clock.runFor(3000);
      assert.equal(await eventually(text(page, '#statusText'), '手机已连接'), '手机已连接');
      assert.equal(await page.locator('#statusDot').evaluate((d) => getComputedStyle(d).backgroundColor), 'rgb(0, 214, 114)');

      phone.close();
      let shown;
      for (let i = 0; i < 10 && shown !== '等待手机连接...'; i++) {
        await page.clock.runFor(3000);
        shown = await eventually(text(page, '#statusText'), '等待手机连接...', 2000);
      }
      assert.equal(shown, '等待手机连接...');

      // A forced check that fails with nothing stored: no version known.
      assert.deepEqual(await dialogOutcome(page, ['当前版本', 'v--', '✓ 已是最新版本']), ['当前版本', 'v--', '✓ 已是最新版本']);
      await page.context().close();
    } finally {
      await app.stop();
    }
  });

  test('an application without a presentation: "hasPPT" with 0 slides', async () => {
    const desk = presentationDesk({ apps: { 'Microsoft PowerPoint': {} } });
    desk.startApp('PowerPoint');
    const app = await startApp(cloud, { env: desk.env, pathPrefix: [desk.bin] });
    try {
      await app.waitLog(/(已连接|自动检测到演示文稿): Microsoft PowerPoint \(键盘模式\) \(共 0 页\)/, 60000);
      const page = await openPage(browser, pageTarget(app), { storage: signedIn });
      const want = '检测到 Microsoft PowerPoint (键盘模式) · 请打开演示文稿';
      assert.equal(await nextPoll(page, want), want);
      assert.equal(await page.locator('#pptStatus').evaluate((d) => d.classList.contains('found')), false);
      await page.context().close();
    } finally {
      await app.stop();
      desk.stop();
    }
  });

  test('a connected deck with a phone and an update; screenshots; a check that cannot reach the program', async () => {
    cloud.setRoutes(manifestRoute('1.2.0', { notes: '更稳定的云端连接', date: '2026-12-01', url: `https://${cloud.host}/app.dmg` }));
    const desk = presentationDesk(scriptedPowerPoint(deck(5, 3)));
    desk.startApp('PowerPoint');
    const app = await startApp(cloud, { env: desk.env, pathPrefix: [desk.bin] });
    let phone;
    try {
      await app.waitLog(/(已连接|自动检测到演示文稿): Microsoft PowerPoint \(共 5 页\)/, 60000);
      await app.waitLog(/\[update\] 新版本可用: 1\.2\.0/, 30000);
      await detectionSettled(desk);
      phone = new WebSocket(`ws://127.0.0.1:${app.portNumber}/ws?code=${app.code}`);
      await new Promise((res, rej) => {
        phone.once('message', res);
        phone.once('error', rej);
      });
      const outDir = join(process.env.POLANVIK_BUILD_DIR ?? join(process.cwd(), 'build'), 'test-artifacts');
      mkdirSync(outDir, { recursive: true });
      for (const [width, height] of [[1280, 800], [600, 900]]) {
        const page = await openPage(browser, pageTarget(app), { storage: signedIn, viewport: { width, height } });
        const want = '已检测到演示文稿 · 5 页 · Microsoft PowerPoint';
        assert.equal(await nextPoll(page, want), want);
        assert.equal(await page.locator('#pptStatus').evaluate((d) => d.classList.contains('found')), true);
        assert.equal(await page.locator('#statusText').textContent(), '手机已连接');
        assert.equal(await eventually(visible(page, '#updateBanner'), true), true);
        assert.equal(await page.locator('#bannerVersion').textContent(), 'v1.2.0');
        assert.equal(await page.locator('#bannerNotes').textContent(), '更稳定的云端连接');
        await eventually(() => page.locator('#qrImg').evaluate((i) => i.complete && i.naturalWidth > 0), true);
        const file = join(outDir, `app-page-signed-in-${width}.png`);
        await page.screenshot({ path: file, fullPage: true });
        assert.equal(readFileSync(file).readUInt32BE(16), width); // a PNG of the viewport's width
        await page.context().close();
      }

      // With the program gone, the dialog's check fails at the network level.
      const page = await openPage(browser, pageTarget(app), { storage: signedIn });
      await eventually(text(page, '#roomCode'), `${app.code.slice(0, 3)}-${app.code.slice(3)}`);
      assert.equal((await app.stop()).code, 0);
      assert.deepEqual(await dialogOutcome(page, ['检查失败，请稍后重试']), ['检查失败，请稍后重试']);
      await page.context().close();
    } finally {
      phone?.close();
      await app.stop();
      desk.stop();
    }
  });

  test('the banner, its dismissal across reloads, its return for a newer version; the dialog\'s outcomes', async () => {
    const installer = `https://${cloud.host}/app.dmg`;
    cloud.setRoutes(manifestRoute('1.2.0', { notes: '修复若干问题\n<b>加粗</b>', date: '2026-12-01', url: installer }));
    const app = await startApp(cloud);
    try {
      await app.waitLog(/\[update\] 新版本可用: 1\.2\.0/, 30000);
      const page = await openPage(browser, pageTarget(app), { storage: signedIn });
      const checks = () => page.evaluate(() => window.__fetches.filter((f) => f === 'GET /api/check-update').length);

      await page.clock.runFor(3000);
      assert.equal(await eventually(visible(page, '#updateBanner'), true), true);
      assert.equal(await page.locator('.banner-title').textContent(), '发现新版本 v1.2.0');
      assert.equal(await page.locator('#bannerNotes').textContent(), '修复若干问题\n<b>加粗</b>');
      assert.equal(await page.locator('#bannerNotes b').count(), 0);
      await page.getByRole('button', { name: '忽略此版本' }).click();
      assert.equal(await page.locator('#updateBanner').isVisible(), false);

      await page.reload();
      await page.clock.runFor(3000);
      await eventually(checks, 1);
      await sleep(300); // room for a wrong banner to show
      assert.equal(await page.locator('#updateBanner').isVisible(), false);

      // The dialog still offers the ignored version (a fresh check by the program).
      assert.deepEqual(await dialogOutcome(page, ['当前版本', 'v1.1.2', '→', '最新版本', 'v1.2.0', '发布日期：2026-12-01', '修复若干问题\n<b>加粗</b>', '立即更新']),
        ['当前版本', 'v1.1.2', '→', '最新版本', 'v1.2.0', '发布日期：2026-12-01', '修复若干问题\n<b>加粗</b>', '立即更新']);

      // A newer version, found by the dialog's check, brings the banner back.
      cloud.setRoutes(manifestRoute('1.3.0', { url: installer }));
      assert.deepEqual(await dialogOutcome(page, ['当前版本', 'v1.1.2', '→', '最新版本', 'v1.3.0', '暂无更新说明', '立即更新']),
        ['当前版本', 'v1.1.2', '→', '最新版本', 'v1.3.0', '暂无更新说明', '立即更新']);
      await page.reload();
      await page.clock.runFor(3000);
      assert.equal(await eventually(visible(page, '#updateBanner'), true), true);
      assert.equal(await page.locator('#bannerVersion').textContent(), 'v1.3.0');

      // The cloud cannot be reached: the stored result is shown again.
      cloud.setRoutes({});
      assert.deepEqual(await dialogOutcome(page, ['当前版本', 'v1.1.2', '→', '最新版本', 'v1.3.0', '暂无更新说明', '立即更新']),
        ['当前版本', 'v1.1.2', '→', '最新版本', 'v1.3.0', '暂无更新说明', '立即更新']);

      // Up to date.
      cloud.setRoutes(manifestRoute('1.1.2', { url: installer }));
      assert.deepEqual(await dialogOutcome(page, ['当前版本', 'v1.1.2', '✓ 已是最新版本']), ['当前版本', 'v1.1.2', '✓ 已是最新版本']);
      await page.context().close();
    } finally {
      await app.stop();
    }
  });

  test('"立即更新" in the dialog downloads and opens the installer; the program exits', async () => {
    const bytes = 'installer image for the page test\n'.repeat(500);
    cloud.setRoutes({ ...manifestRoute('1.2.0', { url: `https://${cloud.host}/app.dmg` }), '/app.dmg': { body: bytes } });
    const app = await startApp(cloud);
    const page = await openPage(browser, pageTarget(app), { storage: signedIn });
    await page.getByRole('button', { name: '检查更新' }).click();
    const btn = page.locator('#modalUpdateBtn');
    await btn.waitFor({ timeout: 30000 });
    await btn.click();
    assert.equal(await eventually(text(page, '#modalUpdateBtn'), '下载完成，即将退出...'), '下载完成，即将退出...');
    await page.clock.runFor(2000);
    assert.equal(await eventually(() => page.locator('body').textContent(), '正在启动安装程序...'), '正在启动安装程序...');

    const { code, signal } = await exited(app, 30000, 'exit after the installer opened');
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    assert.match(app.stderr, /\[update\] 安装器已启动，退出客户端/);
    const dmg = app.opener.opened().find((o) => o.endsWith('.dmg'));
    assert.equal(readFileSync(dmg, 'utf8'), bytes);
    await page.context().close();
  });

  test('quit asks first; confirmed, the closing screen shows and the program ends with status 0', async () => {
    cloud.setRoutes({});
    const app = await startApp(cloud);
    const page = await openPage(browser, pageTarget(app), { storage: signedIn });
    const asked = [];
    let answer = false;
    page.on('dialog', (d) => {
      asked.push(`${d.type()} ${d.message()}`);
      return answer ? d.accept() : d.dismiss();
    });
    await page.getByRole('button', { name: '关闭客户端' }).click();
    assert.deepEqual(asked, ['confirm 确定要关闭珀岚客户端吗？']);
    await sleep(700); // longer than the quit delay: a wrong quit would have ended it
    assert.equal(app.child.exitCode, null);
    assert.equal(await page.locator('#mainArea').isVisible(), true);

    answer = true;
    await page.getByRole('button', { name: '关闭客户端' }).click();
    const closing = '客户端已关闭，可以安全关闭此页面';
    assert.equal(await eventually(() => page.locator('body').textContent(), closing), closing);
    const { code, signal } = await exited(app, 15000, 'exit after quit');
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    assert.doesNotMatch(app.stderr, /正在关闭服务器/);
    assert.equal(asked.length, 2);
    await page.context().close();
  });
});
