// Regenerates logo.png from logo.svg and the mini-program placeholder picture.
// Needs Chromium (rasterises the SVG) and ImageMagick. Run: node assets/make-images.mjs
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const scratch = mkdtempSync(join(tmpdir(), 'polanvik-assets-'));
try {
  const context = await chromium.launchPersistentContext(join(scratch, 'profile'), {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
    viewport: { width: 512, height: 512 },
  });
  const page = await context.newPage();
  const svg = readFileSync(join(here, 'logo.svg'), 'utf8');
  await page.setContent(`<html><body style="margin:0">${svg}</body></html>`);
  const shot = join(scratch, 'logo-rgba.png');
  await page.screenshot({ path: shot, clip: { x: 0, y: 0, width: 512, height: 512 } });
  await context.close();
  // 8-bit RGB, no alpha, not interlaced.
  execFileSync('convert', [shot, '-background', '#4f46e5', '-flatten', '-alpha', 'off', '-depth', '8',
    '-interlace', 'none', '-define', 'png:color-type=2', '-strip', join(here, 'logo.png')]);

  // Stand-in until the real code of the phone client is given to the build
  // with -DPOLANVIK_MINI_PROGRAM_CODE=<file>.
  execFileSync('convert', ['-size', '258x258', 'xc:#f4f4f5',
    '-fill', 'none', '-stroke', '#a1a1aa', '-strokewidth', '3', '-draw', 'circle 129,129 129,12',
    '-stroke', 'none', '-fill', '#3f3f46', '-font', 'DejaVu-Sans-Bold', '-pointsize', '22',
    '-gravity', 'center', '-annotate', '+0-22', 'PLACEHOLDER',
    '-font', 'DejaVu-Sans', '-pointsize', '14', '-annotate', '+0+8', 'mini-program code',
    '-annotate', '+0+28', 'not built in',
    '-colorspace', 'sRGB', '-type', 'TrueColor', '-interlace', 'none', '-quality', '90', '-strip',
    join(here, 'mini-program-code-placeholder.jpg')]);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
