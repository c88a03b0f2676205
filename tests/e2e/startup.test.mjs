import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import net from 'node:net';
import { startPolanvik, holdPort, freePortRange, binary } from '../support/polanvik.mjs';

function rawRequest(port, text) {
  return new Promise((res, rej) => {
    const sock = net.connect(port, '127.0.0.1', () => sock.end(text));
    let data = '';
    sock.on('data', (d) => (data += d));
    sock.on('end', () => res(data));
    sock.on('error', rej);
  });
}

test('log lines carry date, time, file and line; the banner goes to standard output', async () => {
  const run = startPolanvik();
  const port = await run.port();
  await run.stop();
  const first = run.stderr.split('\n')[0];
  assert.match(first, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cpp:\d+: 珀岚 Polanvik V1\.1\.2 启动中\.\.\.$/);
  for (const line of run.stderr.split('\n').filter(Boolean)) {
    assert.match(line, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} [\w.]+:\d+: /, line);
  }
  const lines = run.stdout.split('\n');
  assert.equal(lines[0], '');
  assert.equal(lines[1], `  ╔${'═'.repeat(47)}╗`);
  assert.equal(lines[2], '  ║           珀岚 Polanvik V1.1.2                ║');
  assert.match(lines[4], new RegExp(`^  ║  连接页面: http://[\\d.]+:${port}\\s+║$`));
  assert.match(lines[5], /^  ║  投屏码:   \d{3}-\d{3} {28}║$/);
  assert.equal(lines[6], '  ║  云中继:   wss://127.0.0.1:9/api/ws   ║');
  assert.equal(lines[7], `  ║  演示文稿: 后台检测中...${' '.repeat(26)} ║`);
  assert.equal(lines[9], '');
  assert.doesNotMatch(run.stdout, /启动中/);
});

test('unrouted paths get the 404 reply; unclean paths are redirected', async () => {
  const run = startPolanvik();
  const port = await run.port();
  try {
    const notFound = await rawRequest(port, 'GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    assert.match(notFound, /^HTTP\/1\.1 404 Not Found\r\n/);
    assert.match(notFound, /\r\nContent-Type: text\/plain; charset=utf-8\r\n/);
    assert.match(notFound, /\r\nX-Content-Type-Options: nosniff\r\n/);
    assert.ok(notFound.endsWith('\r\n\r\n404 page not found\n'));

    const moved = await rawRequest(port, 'GET /api/../api//status?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    assert.match(moved, /^HTTP\/1\.1 301 /);
    assert.match(moved, /\r\nLocation: \/api\/status\?x=1\r\n/);

    const bad = await rawRequest(port, 'NONSENSE\r\n\r\n');
    assert.match(bad, /^HTTP\/1\.1 400 /);
  } finally {
    await run.stop();
  }
});

test('SIGTERM shuts down in order with exit status 0; SIGINT too', async (t) => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    await t.test(signal, async () => {
      const run = startPolanvik();
      const port = await run.port();
      const { code } = await run.stop(signal);
      assert.equal(code, 0);
      assert.match(run.stderr, /: 正在关闭服务器\.\.\.\n/);
      assert.doesNotMatch(run.stderr, /服务器错误/);
      // The listener is gone.
      await assert.rejects(rawRequest(port, 'GET / HTTP/1.1\r\n\r\n'));
    });
  }
});

test('a second signal during shutdown changes nothing', async () => {
  const run = startPolanvik();
  await run.port();
  run.child.kill('SIGTERM');
  run.child.kill('SIGTERM');
  const { code } = await run.exit;
  assert.equal(code, 0);
  assert.equal(run.stderr.match(/正在关闭服务器/g).length, 1);
});

test('the browser is asked to open the page on the bound port', async () => {
  const run = startPolanvik();
  const port = await run.port();
  await run.waitLog(/HTTP 服务器启动在/);
  const deadline = Date.now() + 5000;
  while (run.opener.opened().length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  await run.stop();
  assert.deepEqual(run.opener.opened(), [`http://127.0.0.1:${port}`]);
});

test('no browser opener: the failure is logged and the program serves on', async () => {
  // Only the test's own directory on PATH, and no xdg-open in it.
  // Removing it after the start would race the program's own first spawn.
  const run = startPolanvik({ env: { PATH: '/nonexistent' }, withOpener: false });
  const port = await run.port();
  await run.waitLog(/无法打开浏览器: .+/);
  const reply = await rawRequest(port, 'GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n');
  assert.match(reply, /404 page not found/);
  assert.equal((await run.stop()).code, 0);
});

test('port fallback tries P, P+1, P+3, P+6, P+10, P+15', async (t) => {
  const cases = [
    { busy: [0], want: 1 },
    { busy: [0, 1, 3], want: 6 },
    { busy: [0, 1, 3, 6, 10], want: 15 },
  ];
  for (const c of cases) {
    await t.test(`busy ${c.busy.join(',')} -> P+${c.want}`, async () => {
      const base = await freePortRange();
      const held = await Promise.all(c.busy.map((i) => holdPort(base + i)));
      try {
        const run = startPolanvik({ args: ['-port', String(base)] });
        const port = await run.port();
        await run.stop();
        assert.equal(port, base + c.want);
        assert.match(run.stderr, new RegExp(`: 端口 ${base} 被占用，尝试其他端口\\.\\.\\.\\n`));
        assert.match(run.stderr, new RegExp(`: 使用备用端口 ${base + c.want}\\n`));
        assert.match(run.stdout, new RegExp(`http://[\\d.]+:${base + c.want} `));
        assert.deepEqual(run.opener.opened(), [`http://127.0.0.1:${base + c.want}`].slice(0, run.opener.opened().length));
      } finally {
        await Promise.all(held.map((s) => new Promise((r) => s.close(r))));
      }
    });
  }
});

test('all six ports busy: fatal line naming P+15, no banner, exit status 1', async () => {
  const base = await freePortRange();
  const held = await Promise.all([0, 1, 3, 6, 10, 15].map((i) => holdPort(base + i)));
  try {
    const run = startPolanvik({ args: ['-port', String(base)] });
    const { code } = await run.exit;
    assert.equal(code, 1);
    assert.match(run.stderr, new RegExp(`: 无法找到可用端口: listen tcp :${base + 15}: bind: address already in use\\n$`));
    assert.equal(run.stdout, '');
  } finally {
    await Promise.all(held.map((s) => new Promise((r) => s.close(r))));
  }
});

test('command-line faults exit 2 with the usage; help exits 0', () => {
  const usage = `Usage of ${binary}:\n  -port int\n    \tHTTP/WebSocket server port (default 18421)\n`;
  const cases = [
    { args: ['-port', 'abc'], status: 2, err: `invalid value "abc" for flag -port: parse error\n${usage}` },
    { args: ['-nope'], status: 2, err: `flag provided but not defined: -nope\n${usage}` },
    { args: ['--port'], status: 2, err: `flag needs an argument: -port\n${usage}` },
    { args: ['-h'], status: 0, err: usage },
    { args: ['--help'], status: 0, err: usage },
  ];
  for (const c of cases) {
    const r = spawnSync(binary, c.args, { encoding: 'utf8', timeout: 10000 });
    assert.equal(r.status, c.status, c.args.join(' '));
    assert.equal(r.stdout, '');
    // The start line comes first; the parser's output follows it.
    assert.ok(r.stderr.endsWith(c.err), r.stderr);
  }
});

test('the program survives a page request and a phone joining right after start, run after run', async () => {
  const { default: WebSocket } = await import('ws');
  for (let i = 0; i < 20; i++) {
    const run = startPolanvik();
    const port = await run.port();
    const info = await (await fetch(`http://127.0.0.1:${port}/api/server-info`)).json();
    const first = await new Promise((res, rej) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?code=${info.code}`);
      ws.once('message', (m) => {
        ws.close();
        res(String(m));
      });
      ws.once('error', rej);
    });
    assert.match(first, /^\{"type":"joined","payload":\{"success":true,/);
    await new Promise((r) => setTimeout(r, 50));
    const { code, signal } = await run.stop();
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, `run ${i}:\n${run.stderr}`);
  }
});
