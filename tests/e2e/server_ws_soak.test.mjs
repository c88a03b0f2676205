// The phone link held up under load and neglect, against the real program:
// a long run (clocks moved by libfaketime), many idle phones, phones that
// vanish or never read, and HTTP clients that never finish a request. Each
// case is bounded to about a minute and talks to loopback only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import WebSocket from 'ws';
import { startPolanvik, waitFor, scratchDir } from '../support/polanvik.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startWithCode(options) {
  const run = startPolanvik(options);
  const port = await run.port();
  const info = await (await fetch(`http://127.0.0.1:${port}/api/server-info`)).json();
  return { run, port, code: info.code };
}

async function status(port) {
  return (await fetch(`http://127.0.0.1:${port}/api/status`)).json();
}

// The program's open descriptors, threads and resident memory (KiB).
function usage(pid) {
  const s = readFileSync(`/proc/${pid}/status`, 'utf8');
  return {
    fds: readdirSync(`/proc/${pid}/fd`).length,
    threads: Number(s.match(/^Threads:\s+(\d+)/m)[1]),
    rssKiB: Number(s.match(/^VmRSS:\s+(\d+)/m)[1]),
  };
}

// Loopback addresses other than 127.0.0.1, so that many clients do not all
// count against one address's connection limit.
const from = (i) => `127.0.0.${2 + (i % 40)}`;

// A phone joined with `ws`, which answers the program's pings by itself.
function phone(port, code, i) {
  return new Promise((res, rej) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?code=${code}`, { localAddress: from(i) });
    ws.once('message', (m) => {
      const v = JSON.parse(m.toString());
      if (v.payload?.success) res(ws);
      else rej(new Error(`not joined: ${m}`));
    });
    ws.once('error', rej);
  });
}

function closed(ws) {
  return ws.readyState === WebSocket.CLOSED ? Promise.resolve() : new Promise((r) => ws.once('close', r));
}

// A phone that joins over a raw socket and then goes silent: it answers no
// ping and sends no close, like one that walked out of the Wi-Fi.
function vanishingPhone(port, code) {
  return new Promise((res, rej) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress: '127.0.0.99' }, () => {
      s.write(
        `GET /ws?code=${code} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n` +
          'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
          'Sec-WebSocket-Version: 13\r\n\r\n',
      );
    });
    let got = '';
    s.on('data', (d) => {
      got += d.toString('latin1');
      if (got.includes('"success":true')) res(s);
    });
    s.on('error', rej);
  });
}

function libfaketime() {
  for (const dir of ['/usr/lib', ...readdirSync('/usr/lib').map((d) => join('/usr/lib', d))]) {
    const lib = join(dir, 'faketime', 'libfaketimeMT.so.1');
    if (existsSync(lib)) return lib;
  }
  return null;
}

test('the room shown at start admits phones for the whole run (clocks moved past 30 minutes)', async (t) => {
  const lib = libfaketime();
  if (!lib) return t.skip('libfaketime is not installed');
  const offset = join(scratchDir('polanvik-faketime-'), 'offset');
  writeFileSync(offset, '+0\n');
  const { run, port, code } = await startWithCode({
    env: { LD_PRELOAD: lib, FAKETIME_TIMESTAMP_FILE: offset, FAKETIME_NO_CACHE: '1' },
  });
  try {
    const first = await phone(port, code, 0);
    first.close();
    await closed(first);
    for (const jump of ['+31m', '+2h', '+3d']) {
      writeFileSync(offset, `${jump}\n`);
      await sleep(300);
      const late = await phone(port, code, 1);
      assert.equal((await status(port)).connected, true, `joined with clocks at ${jump}`);
      late.close();
      await closed(late);
    }
    assert.doesNotMatch(run.stderr, /Room code is invalid/);
  } finally {
    await run.stop();
  }
});

test('1,000 idle phones are held past the keep-alive; a vanished one is noticed; all gone, the program is back where it started', async () => {
  // Each phone holds a descriptor here and in the program.
  const limit = Number(execFileSync('sh', ['-c', 'ulimit -Sn']).toString().trim()) || 1024;
  const count = Math.min(1000, limit - 200);
  const { run, port, code } = await startWithCode();
  const pid = run.child.pid;
  try {
    await status(port);
    await sleep(500);
    const start = usage(pid);

    const vanished = await vanishingPhone(port, code);
    const vanishedAt = Date.now();
    const phones = [];
    for (let i = 0; i < count; i += 50) {
      phones.push(...(await Promise.all(Array.from({ length: Math.min(50, count - i) }, (_, k) => phone(port, code, i + k)))));
    }
    const held = usage(pid);

    // The silent phone's session ends by the keep-alive within a minute; the
    // idle ones answer the pings and stay.
    await run.waitLog(/: WebSocket read error: .*time.*\n/, 60000);
    const noticedMs = Date.now() - vanishedAt;
    assert.ok(noticedMs < 60000, `noticed after ${noticedMs} ms`);
    assert.equal(phones.filter((p) => p.readyState !== WebSocket.OPEN).length, 0, 'idle phones stay');
    const t0 = Date.now();
    assert.equal((await status(port)).connected, true);
    const statusMs = Date.now() - t0;

    await Promise.all(phones.map((p) => (p.close(), closed(p))));
    vanished.destroy();
    await waitFor(() => usage(pid).fds <= start.fds, 20000, 'descriptors given back');
    await waitFor(async () => (await status(port)).connected === false, 10000, 'slot emptied');
    const end = usage(pid);

    // Memory the allocator keeps for reuse is not a leak: a second round of
    // as many phones must fit in it.
    const again = [];
    for (let i = 0; i < count; i += 50) {
      again.push(...(await Promise.all(Array.from({ length: Math.min(50, count - i) }, (_, k) => phone(port, code, i + k)))));
    }
    await Promise.all(again.map((p) => (p.close(), closed(p))));
    await waitFor(() => usage(pid).fds <= start.fds, 20000, 'descriptors given back again');
    // The presenter probes' child-process waits come and go beside the phones.
    await waitFor(() => usage(pid).threads <= start.threads, 10000, 'threads back to the start');
    const end2 = usage(pid);
    console.log(
      `phones ${count}: start ${JSON.stringify(start)}, held ${JSON.stringify(held)}, ` +
        `end ${JSON.stringify(end)}, after a second round ${JSON.stringify(end2)}; ` +
        `vanished phone noticed after ${noticedMs} ms; /api/status with ${count} phones in ${statusMs} ms`,
    );
    assert.ok(end2.fds <= start.fds, `descriptors ${start.fds} -> ${end2.fds}`);
    assert.ok(end2.threads <= start.threads, `threads ${start.threads} -> ${end2.threads}`);
    assert.ok(end.rssKiB < start.rssKiB + 32 * 1024, `RSS ${start.rssKiB} -> ${end.rssKiB} KiB`);
    assert.ok(end2.rssKiB < end.rssKiB + 4 * 1024, `RSS grew again: ${end.rssKiB} -> ${end2.rssKiB} KiB`);
  } finally {
    await run.stop();
  }
});

test('500 HTTP clients that never finish a request are dropped by the deadline', async () => {
  const { run, port } = await startWithCode();
  const pid = run.child.pid;
  try {
    const start = usage(pid);
    const began = Date.now();
    const ends = [];
    const sockets = [];
    for (let i = 0; i < 500; i++) {
      const s = net.connect({ port, host: '127.0.0.1', localAddress: from(i) });
      // Half say nothing; half send a header a byte at a time, never ending it.
      if (i % 2) {
        const header = 'GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: ';
        let k = 0;
        const drip = setInterval(() => (k < header.length ? s.write(header[k++]) : s.write('y')), 1000);
        s.on('close', () => clearInterval(drip));
      }
      s.on('error', () => {});
      ends.push(new Promise((r) => s.on('close', () => r(Date.now() - began))));
      sockets.push(s);
    }
    await sleep(1000);
    const held = usage(pid);
    const t0 = Date.now();
    assert.equal((await status(port)).connected, false, 'the API answers meanwhile');
    const statusMs = Date.now() - t0;

    const closedAfter = await Promise.race([Promise.all(ends), sleep(45000).then(() => null)]);
    assert.ok(closedAfter, 'every slow client was dropped within 45 s');
    await waitFor(() => usage(pid).fds <= start.fds, 10000, 'descriptors given back');
    console.log(
      `slow clients 500: fds ${start.fds} -> ${held.fds} -> ${usage(pid).fds}; ` +
        `dropped between ${Math.min(...closedAfter)} and ${Math.max(...closedAfter)} ms; ` +
        `/api/status meanwhile in ${statusMs} ms`,
    );
    assert.ok(Math.min(...closedAfter) >= 25000, 'not before the deadline');
  } finally {
    await run.stop();
  }
});

test('a phone that never reads while another sends commands is dropped; memory stays bounded', async () => {
  const { run, port, code } = await startWithCode();
  const pid = run.child.pid;
  try {
    const sender = await phone(port, code, 0);
    const stalled = await phone(port, code, 1); // holds the slot: every short answer goes to it
    stalled._socket.pause();
    const start = usage(pid);

    const commands = 300000;
    let peak = start.rssKiB;
    for (let sent = 0; sent < commands && stalled.readyState === WebSocket.OPEN; ) {
      for (let k = 0; k < 2000; k++, sent++) sender.send('{"type":"slide_cmd","payload":{"action":"next"}}');
      // Wait for the sender's commands to be taken in before sending more.
      await new Promise((r) => {
        sender.send('{"type":"ping"}');
        sender.once('message', r);
      });
      peak = Math.max(peak, usage(pid).rssKiB);
      if (/send queue over/.test(run.stderr)) break;
    }
    await run.waitLog(/: WebSocket read error: send queue over 1048576 bytes: phone not reading\n/, 30000);
    await run.waitLog(/: Phone disconnected from room \d+\n/);
    const t0 = Date.now();
    assert.equal((await status(port)).connected, false, 'the dropped phone held the slot');
    const statusMs = Date.now() - t0;
    console.log(
      `stalled phone: RSS ${start.rssKiB} KiB at start, peak ${peak} KiB; /api/status in ${statusMs} ms`,
    );
    assert.ok(peak < start.rssKiB + 64 * 1024, `RSS grew from ${start.rssKiB} to ${peak} KiB`);
    sender.close();
  } finally {
    await run.stop();
  }
});
