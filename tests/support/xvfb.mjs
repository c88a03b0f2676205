// Xvfb on a display number it picks itself (-displayfd), so suites never race
// each other for a free one.
import { spawn as spawnProcess } from 'node:child_process';

// width x height x 24, no TCP. noreset keeps what one client set on the root
// (monitors, properties) after it disconnects. `spawn` lets a suite track the
// process its own way. Resolves to { proc, display }.
export async function spawnXvfb({ width, height, noreset = false, env = process.env, spawn = spawnProcess }) {
  const args = ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'];
  if (noreset) args.push('-noreset');
  const proc = spawn('Xvfb', args, { env, stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    proc.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { proc, display: `:${number}` };
}
