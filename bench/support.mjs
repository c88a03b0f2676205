// What the JavaScript benchmarks share: their options, the clock, percentiles,
// and whether a real Impress can be driven here.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { binary } from '../tests/support/polanvik.mjs';
import { missingPrerequisite } from '../tests/support/impress/impress.mjs';

// The number after `--name` on the command line, else `dflt`.
export const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : dflt;
};

export const now = () => Number(process.hrtime.bigint()) / 1e6;

// The p-th percentile of `xs` (nearest rank).
export const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

// Why a real Impress cannot be driven here (no office, no helper), or null.
export const impressMissing = () => {
  const helper = path.join(path.dirname(binary), 'polanvik-uno');
  return missingPrerequisite() ?? (existsSync(helper) ? null : `${helper} not built`);
};
