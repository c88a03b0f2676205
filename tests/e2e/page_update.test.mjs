// The desktop page's update banner and dialog, the installer download and quit,
// in headless Chromium against the page stand-in server.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  assetsTool, eventually, fetches, gate, launchBrowser, openPage, startPageServer, text, visible,
} from '../support/page_server.mjs';

const skip = assetsTool() ? false : 'POLANVIK_BUILD_DIR not set';
const signedIn = { polanvik_token: 't' };

function available(version, extra = {}) {
  return {
    json: {
      update_available: true, current_version: '1.1.2', latest_version: version,
      download_url: `https://example.test/polanvik-${version}.dmg`, release_notes: '', release_date: '', ...extra,
    },
  };
}
const upToDate = { json: { update_available: false, current_version: '1.1.2', latest_version: '1.1.2' } };

// The update check 3 s after load has been answered and handled.
async function afterFirstCheck(page, server) {
  const before = server.requestsTo('/api/check-update').length;
  await page.clock.runFor(3000);
  await eventually(() => server.requestsTo('/api/check-update').length, before + 1);
  await sleep(150); // room for the answer to be handled
}

describe('desktop page: updates and quitting', { skip }, () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await server?.close();
    await browser?.close();
  });
  beforeEach(async () => {
    await server?.close();
    server = await startPageServer();
  });

  test('the banner shows an available update that was not ignored', async () => {
    const cases = [
      { name: 'update', reply: available('1.2.0', { release_notes: '修复若干问题' }), storage: {}, shown: true, notes: '修复若干问题' },
      { name: 'no notes', reply: available('1.2.0'), storage: {}, shown: true, notes: '' },
      {
        name: 'notes with markup stay text',
        reply: available('1.2.0', { release_notes: '<b>粗体</b>\n<img src=x onerror="window.__pwned=1">' }),
        storage: {}, shown: true, notes: '<b>粗体</b>\n<img src=x onerror="window.__pwned=1">',
      },
      { name: 'ignored version', reply: available('1.2.0'), storage: { polanvik_ignored_version: '1.2.0' }, shown: false },
      { name: 'newer than ignored', reply: available('1.3.0'), storage: { polanvik_ignored_version: '1.2.0' }, shown: true, notes: '' },
      { name: 'no update', reply: upToDate, storage: {}, shown: false },
      { name: 'nothing remembered', reply: { json: { update_available: false } }, storage: {}, shown: false },
      { name: 'network failure', reply: { fail: true }, storage: {}, shown: false },
      { name: 'not JSON', reply: { status: 500, body: 'Internal Server Error' }, storage: {}, shown: false },
    ];
    for (const c of cases) {
      server.state.api['/api/check-update'] = c.reply;
      const page = await openPage(browser, server, { storage: { ...signedIn, ...c.storage } });
      await afterFirstCheck(page, server);
      assert.deepEqual(await fetches(page, '/api/check-update'), ['GET /api/check-update'], c.name);
      assert.equal(await eventually(visible(page, '#updateBanner'), c.shown), c.shown, c.name);
      if (c.shown) {
        const version = c.reply.json.latest_version;
        assert.equal(await page.locator('.banner-title').textContent(), `发现新版本 v${version}`, c.name);
        assert.equal(await page.locator('#bannerNotes').textContent(), c.notes, c.name);
        assert.equal(await page.locator('#bannerNotes').evaluate((n) => n.children.length), 0, c.name);
        assert.equal(await page.getByRole('button', { name: '立即更新' }).isVisible(), true);
        assert.equal(await page.getByRole('button', { name: '忽略此版本' }).isVisible(), true);
      }
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await page.context().close();
    }
  });

  test('ignoring a version keeps its banner away across reloads, not a newer one', async () => {
    server.state.api['/api/check-update'] = available('1.2.0');
    const page = await openPage(browser, server, { storage: signedIn });
    await afterFirstCheck(page, server);
    assert.equal(await eventually(visible(page, '#updateBanner'), true), true);
    await page.getByRole('button', { name: '忽略此版本' }).click();
    assert.equal(await page.locator('#updateBanner').isVisible(), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('polanvik_ignored_version')), '1.2.0');

    await page.reload();
    await afterFirstCheck(page, server);
    assert.equal(await page.locator('#updateBanner').isVisible(), false);
    // The dialog still offers the ignored version.
    await page.getByRole('button', { name: '检查更新' }).click();
    assert.equal(await eventually(() => page.locator('#modalBody .version-new').textContent().catch(() => null), 'v1.2.0'), 'v1.2.0');
    await page.locator('.modal-close').click();

    server.state.api['/api/check-update'] = available('1.3.0');
    await page.reload();
    await afterFirstCheck(page, server);
    assert.equal(await eventually(visible(page, '#updateBanner'), true), true);
    assert.equal(await page.locator('#bannerVersion').textContent(), 'v1.3.0');
    await page.context().close();
  });

  test('the update dialog: checking, then one of its outcomes', async () => {
    const cases = [
      {
        name: 'update with date and notes',
        reply: available('1.2.0', { release_date: '2026-12-01', release_notes: '新功能\n<i>修复</i>' }),
        want: ['当前版本', 'v1.1.2', '→', '最新版本', 'v1.2.0', '发布日期：2026-12-01', '新功能\n<i>修复</i>', '立即更新'],
      },
      {
        name: 'update without date or notes',
        reply: available('1.2.0'),
        want: ['当前版本', 'v1.1.2', '→', '最新版本', 'v1.2.0', '暂无更新说明', '立即更新'],
      },
      { name: 'up to date', reply: upToDate, want: ['当前版本', 'v1.1.2', '✓ 已是最新版本'] },
      {
        name: 'server check failed, nothing remembered',
        reply: { json: { update_available: false, error: 'check failed' } },
        want: ['当前版本', 'v--', '✓ 已是最新版本'],
      },
      { name: 'network failure', reply: { fail: true }, want: ['检查失败，请稍后重试'] },
      { name: 'not JSON', reply: { body: '<html>gateway</html>', type: 'text/html' }, want: ['检查失败，请稍后重试'] },
    ];
    // The leaf texts of the dialog's body, in document order.
    const leaves = (page) => page.locator('#modalBody').evaluate((b) => [...b.querySelectorAll('*')]
      .filter((e) => e.children.length === 0).map((e) => e.textContent));
    const page = await openPage(browser, server, { storage: signedIn });
    const modal = page.locator('#updateModal');
    assert.equal(await modal.isVisible(), false);
    for (const c of cases) {
      const answer = gate();
      server.state.api['/api/check-update'] = { ...c.reply, hold: answer.hold };
      await page.getByRole('button', { name: '检查更新' }).click();
      assert.equal(await modal.isVisible(), true, c.name);
      assert.equal(await page.locator('#modalTitle').textContent(), '版本更新');
      assert.equal(await page.locator('#modalBody').textContent(), '正在检查更新...', c.name);
      answer.release();
      const got = await eventually(() => leaves(page), c.want);
      assert.deepEqual(got, c.want, c.name);
      assert.equal(await page.locator('#modalBody i').count(), 0, c.name);
      await page.locator('.modal-close').click();
      assert.equal(await modal.isVisible(), false, c.name);
    }
    const forced = await fetches(page, '/api/check-update');
    assert.deepEqual(forced, Array(cases.length).fill('GET /api/check-update?force=true'));

    // A click on the backdrop closes it too; the card itself does not.
    server.state.api['/api/check-update'] = upToDate;
    await page.getByRole('button', { name: '检查更新' }).click();
    await page.locator('#modalBody').click();
    assert.equal(await modal.isVisible(), true);
    await page.mouse.click(5, 5);
    assert.equal(await modal.isVisible(), false);
    const blur = await page.locator('.modal-backdrop').evaluate((b) => getComputedStyle(b).backdropFilter);
    assert.match(blur, /blur/);
    await page.context().close();
  });

  test('an answer for a closed dialog does not overwrite a newer check', async () => {
    const page = await openPage(browser, server, { storage: signedIn });
    const first = gate();
    server.state.api['/api/check-update'] = { ...available('9.9.9'), hold: first.hold };
    await page.getByRole('button', { name: '检查更新' }).click();
    await page.locator('.modal-close').click();
    server.state.api['/api/check-update'] = upToDate;
    await page.getByRole('button', { name: '检查更新' }).click();
    assert.equal(await eventually(() => page.locator('.up-to-date').count(), 1), 1);
    first.release();
    await eventually(() => server.requestsTo('/api/check-update').length, 2);
    await sleep(200); // room for the stale answer to arrive
    assert.equal(await page.locator('.up-to-date').count(), 1);
    assert.equal(await page.locator('.version-new').count(), 0);
    await page.context().close();
  });

  test('download from the banner or the dialog: progress, then the installing screen', async () => {
    for (const from of ['banner', 'dialog']) {
      server.state.api['/api/check-update'] = available('1.2.0');
      const page = await openPage(browser, server, { storage: signedIn });
      let button;
      if (from === 'banner') {
        await afterFirstCheck(page, server);
        button = page.locator('#bannerUpdateBtn');
      } else {
        await page.getByRole('button', { name: '检查更新' }).click();
        button = page.locator('#modalUpdateBtn');
      }
      await eventually(() => button.isVisible(), true);
      const answer = gate();
      server.state.api['/api/update-download'] = { json: { status: 'downloading' }, hold: answer.hold };
      await button.click();
      assert.equal(await button.textContent(), '正在下载...', from);
      assert.equal(await button.isDisabled(), true, from);
      answer.release();
      assert.equal(await eventually(() => button.textContent(), '下载完成，即将退出...'), '下载完成，即将退出...', from);
      assert.deepEqual(server.requestsTo('/api/update-download').map((r) => r.method), ['POST'], from);

      await page.clock.runFor(1999);
      assert.equal(await button.isVisible(), true, from);
      await page.clock.runFor(1);
      const body = await eventually(() => page.locator('body').innerText(), '正在启动安装程序...');
      assert.equal(body, '正在启动安装程序...', from);
      assert.equal(await page.locator('.final-screen').evaluate((e) => getComputedStyle(e).color), 'rgb(136, 136, 136)');
      // The screen is final: the poll stops.
      const polls = (await fetches(page, '/api/status')).length;
      await page.clock.runFor(9000);
      assert.equal((await fetches(page, '/api/status')).length, polls, from);
      assert.equal(await page.locator('body').innerText(), '正在启动安装程序...');
      await page.context().close();
      server.state.requests.length = 0;
    }
  });

  test('a failed or refused download can be tried again', async () => {
    server.state.api['/api/check-update'] = available('1.2.0');
    const page = await openPage(browser, server, { storage: signedIn });
    await afterFirstCheck(page, server);
    const button = page.locator('#bannerUpdateBtn');
    for (const reply of [{ fail: true }, { json: { error: 'no update available' } }]) {
      server.state.api['/api/update-download'] = reply;
      await button.click();
      assert.equal(await eventually(() => button.textContent(), '下载失败，请重试'), '下载失败，请重试', JSON.stringify(reply));
      assert.equal(await button.isDisabled(), false);
    }
    await page.clock.runFor(3000);
    assert.equal(await page.locator('#updateBanner').isVisible(), true);
    server.state.api['/api/update-download'] = { json: { status: 'downloading' } };
    await button.click();
    assert.equal(await eventually(() => button.textContent(), '下载完成，即将退出...'), '下载完成，即将退出...');
    await page.context().close();
  });

  test('quit asks first, then shows the closing screen; a failure is an alert', async () => {
    const page = await openPage(browser, server, { storage: signedIn });
    const dialogs = [];
    let answer = false;
    page.on('dialog', async (d) => {
      dialogs.push([d.type(), d.message()]);
      if (d.type() === 'confirm' && answer) await d.accept();
      else await d.dismiss();
    });
    const quit = page.getByRole('button', { name: '关闭客户端' });

    await quit.click();
    assert.deepEqual(dialogs, [['confirm', '确定要关闭珀岚客户端吗？']]);
    assert.equal(server.requestsTo('/api/quit').length, 0);

    answer = true;
    server.state.api['/api/quit'] = { fail: true };
    await quit.click();
    await eventually(() => dialogs.length, 3);
    assert.deepEqual(dialogs.slice(1), [['confirm', '确定要关闭珀岚客户端吗？'], ['alert', '关闭失败，请手动结束进程']]);
    assert.equal(await page.locator('#mainArea').isVisible(), true);

    server.state.api['/api/quit'] = { json: { ok: true } };
    await quit.click();
    const body = await eventually(() => page.locator('body').innerText(), '客户端已关闭，可以安全关闭此页面');
    assert.equal(body, '客户端已关闭，可以安全关闭此页面');
    assert.deepEqual(server.requestsTo('/api/quit').at(-1).method, 'GET');
    assert.equal(await page.locator('.final-screen').evaluate((e) => getComputedStyle(e).color), 'rgb(136, 136, 136)');
    await page.context().close();
  });
});
