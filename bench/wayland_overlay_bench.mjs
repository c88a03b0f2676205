// The Wayland overlay program under headless sway: how long a line takes from
// being read to the frame that shows it being committed (the program's own
// time, from its --trace lines), and what it costs at rest (CPU over 10 s and
// resident memory with the dot shown on a 1280x720 output).
//
//   POLANVIK_BUILD_DIR=build node bench/wayland_overlay_bench.mjs [--moves N]
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startSway } from '../tests/support/sway.mjs';

const buildDir = process.env.POLANVIK_BUILD_DIR ?? path.resolve('build');
const program = path.join(buildDir, 'src/overlay_program/polanvik-overlay-wayland');
const moves = Number(process.argv[process.argv.indexOf('--moves') + 1]) || 2000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const ticks = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(f[11]) + Number(f[12]); // utime + stime, clock ticks (100 Hz)
};
const rssKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);

const sway = await startSway();
try {
  const overlay = spawn(program, ['--trace'], { env: { ...process.env, ...sway.env }, stdio: ['pipe', 'ignore', 'pipe'] });
  const frames = []; // line read → committed: waiting for the next frame included
  const own = []; // drawing began → committed: the program's own time
  let buf = '';
  overlay.stderr.on('data', (d) => {
    buf += d;
    const lines = buf.split('\n');
    buf = lines.pop();
    for (const l of lines) {
      const m = l.match(/^frame (\d+) (\d+) (\d+)$/);
      if (m) {
        frames.push(Number(BigInt(m[3]) - BigInt(m[1])) / 1e6);
        own.push(Number(BigInt(m[3]) - BigInt(m[2])) / 1e6);
      }
    }
  });
  overlay.stdin.write('show 0.5 0.5\n');
  await sleep(500);
  frames.length = 0;
  own.length = 0;
  // A phone sends moves at about 60 per second; half again as fast here.
  for (let i = 0; i < moves; ++i) {
    overlay.stdin.write(`move ${(0.1 + 0.8 * ((i % 100) / 100)).toFixed(4)} ${(0.3 + 0.4 * ((i % 37) / 37)).toFixed(4)}\n`);
    await sleep(11);
  }
  await sleep(500);
  const figures = (v) =>
    `p50 ${percentile(v, 50).toFixed(3)} ms, p99 ${percentile(v, 99).toFixed(3)} ms, max ${Math.max(...v).toFixed(3)} ms`;
  console.log(`${frames.length} frames for ${moves} moves (later moves replace one that waits)`);
  console.log(`  line read → frame committed, the wait for the compositor's frame included: ${figures(frames)}`);
  console.log(`  drawing → committed, the program's own time: ${figures(own)}`);
  console.log(`FIGURE wayland_laser_line_to_commit_p99_ms ${percentile(frames, 99).toFixed(3)}`);
  console.log(`FIGURE wayland_laser_own_p99_ms ${percentile(own, 99).toFixed(3)}`);

  const before = ticks(overlay.pid);
  await sleep(10000);
  const cpu = ((ticks(overlay.pid) - before) / 100 / 10) * 100;
  const rss = rssKiB(overlay.pid);
  console.log(`idle with the dot shown: CPU ${cpu.toFixed(2)} % over 10 s, resident ${(rss / 1024).toFixed(1)} MiB`);
  console.log(`FIGURE wayland_overlay_idle_cpu_pct ${cpu.toFixed(2)}`);
  console.log(`FIGURE wayland_overlay_rss_mib ${(rss / 1024).toFixed(1)}`);
  overlay.stdin.end('quit\n');
} finally {
  await sway.stop();
}
