// The relay stand-in stopped without closing anything (SIGSTOP), as a relay
// looks behind a slept laptop or a NAT that forgot the link: the program
// notices the silence through its keep-alive, says so in "/api/status", and
// redials, all within a minute.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { startPolanvik, repoRoot, waitFor } from '../support/polanvik.mjs';

let certDir;
before(() => {
  certDir = mkdtempSync(path.join(tmpdir(), 'relay-ca-'));
  execFileSync('sh', [path.join(repoRoot, 'tests/support/relay/make-test-ca.sh'), certDir]);
});
after(() => rmSync(certDir, { recursive: true, force: true }));

// The stand-in as a process of its own, so that it can be stopped.
function relayProcess() {
  const child = spawn(process.execPath, [path.join(repoRoot, 'tests/support/relay/relay.mjs'), '--dir', certDir], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const events = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    try {
      events.push(JSON.parse(line));
    } catch {}
  });
  return {
    child,
    events,
    waitEvent: (match, from = 0, timeoutMs = 15000) =>
      waitFor(() => events.slice(from).find(match), timeoutMs, `relay event after #${from}`),
    kill() {
      child.kill('SIGCONT');
      child.kill('SIGKILL');
    },
  };
}

async function cloudConnected(app) {
  const res = await fetch(await app.url('/api/status'));
  return (await res.json()).cloudConnected;
}

test('a relay that stops answering is noticed and redialled within a minute', async (t) => {
  const relay = relayProcess();
  let app;
  t.after(async () => {
    relay.kill();
    await app?.stop('SIGKILL');
  });
  const { port } = await relay.waitEvent((e) => e.event === 'listening');
  app = startPolanvik({
    env: { POLANVIK_CLOUD_HOST: `127.0.0.1:${port}`, SSL_CERT_FILE: path.join(certDir, 'ca.pem') },
  });
  const isOpen = (e) => e.event === 'open' && e.role === 'desktop';
  const { code } = await relay.waitEvent(isOpen);
  await waitFor(() => cloudConnected(app), 5000, 'cloudConnected');

  const stopped = Date.now();
  relay.child.kill('SIGSTOP');
  const from = relay.events.length;
  await app.waitLog(
    /\[CloudRelay\] 连接断开: read error: The socket was closed due to a timeout, 3秒后重连\.\.\./,
    60000,
  );
  const noticed = Date.now() - stopped;
  assert.equal(await cloudConnected(app), false);
  relay.child.kill('SIGCONT');

  const again = await relay.waitEvent(isOpen, from, 60000 - noticed);
  const redialled = Date.now() - stopped;
  console.log(`silent relay noticed after ${noticed} ms, redialled after ${redialled} ms`);
  assert.ok(redialled < 60000, `redialled after ${redialled} ms`);
  assert.ok(redialled - noticed >= 2900, `redialled ${redialled - noticed} ms after the cut`);
  assert.equal(again.code, code);
  const join = await relay.waitEvent((e) => e.event === 'message' && e.role === 'desktop', from);
  assert.equal(join.data, `{"type":"join","payload":{"code":"${code}"}}`);
  await waitFor(() => cloudConnected(app), 5000, 'cloudConnected again');
});
