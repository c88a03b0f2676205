// Time from navigation start to the room code shown on the desktop page, in
// headless Chromium against the real program. Prints figures; never fails on
// speed.
//
//   POLANVIK_BIN=build/polanvik node bench/api_page_load_bench.mjs [loads]
import { chromium } from 'playwright-core';
import { startPolanvik } from '../tests/support/polanvik.mjs';

const loads = Number(process.argv[2] ?? 20);

// In the page: the moment (ms since navigation start) the room code turns
// from its placeholder into digits.
function watchRoomCode() {
  new MutationObserver((_, observer) => {
    const code = document.getElementById('roomCode');
    if (code && /^\d{3}-\d{3}$/.test(code.textContent)) {
      window.__codeShownAt = performance.now();
      observer.disconnect();
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const app = startPolanvik();
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--no-first-run', '--disable-sync'],
});
try {
  const url = await app.url('/');
  const shown = [];
  const loaded = [];
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(watchRoomCode);
    await page.goto(url);
    await page.waitForFunction(() => window.__codeShownAt !== undefined, null, { timeout: 30000 });
    shown.push(await page.evaluate(() => window.__codeShownAt));
    loaded.push(await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd));
    await context.close();
  }
  const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, min ${Math.min(...xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms`;
  console.log(`page loads: ${loads} (each in a fresh browser context), load average ${(await import('node:os')).loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  console.log(`navigation start -> room code shown: ${fmt(shown)}`);
  console.log(`navigation start -> load event end:  ${fmt(loaded)}`);
  console.log(`first load (cold): room code shown after ${shown[0].toFixed(1)} ms`);
} finally {
  await browser.close();
  await app.stop();
}
