// Shared pieces of the local API and page suites: the HTTPS cloud stand-in
// (update manifest, installer, sign-in), the program pointed at it, raw HTTP
// requests with full control of the headers, and the presentation stand-ins.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, readFileSync, renameSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { repoRoot, startPolanvik, waitFor, scratchDir } from '../support/polanvik.mjs';

// ---- the cloud stand-in ------------------------------------------------------

export async function startCloud() {
  const dir = scratchDir('polanvik-api-cloud-');
  execFileSync('sh', [join(repoRoot, 'tests/support/cloud/make-test-ca.sh'), dir]);
  const cloud = {
    dir,
    ca: join(dir, 'ca.pem'),
    // What each path answers; see tests/support/cloud/server.mjs.
    setRoutes(routes) {
      writeFileSync(join(dir, 'routes.json.tmp'), JSON.stringify(routes));
      renameSync(join(dir, 'routes.json.tmp'), join(dir, 'routes.json'));
    },
    // Every request so far, as "METHOD /path".
    requests() {
      const log = join(dir, 'requests.log');
      return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
    },
  };
  cloud.setRoutes({});
  const child = spawn('node', [join(repoRoot, 'tests/support/cloud/server.mjs'), dir], { stdio: ['pipe', 'ignore', 'inherit'] });
  const exited = new Promise((res) => child.on('exit', res));
  await waitFor(() => existsSync(join(dir, 'port')), 30000, 'cloud stand-in port');
  cloud.port = Number(readFileSync(join(dir, 'port'), 'utf8'));
  cloud.host = `127.0.0.1:${cloud.port}`;
  cloud.close = () => {
    child.stdin.end();
    return exited;
  };
  // The stand-in's key as Chromium names it, so that the browser trusts this one certificate.
  cloud.spki = execFileSync('sh', ['-c',
    `openssl x509 -in '${join(dir, 'server.pem')}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`,
  ]).toString().trim();
  return cloud;
}

export function manifestRoute(version, { notes = '', date = '', url = '' } = {}) {
  const body = { version, release_date: date, release_notes: notes, macos: { url }, windows: { url: 'https://example.invalid/w.exe' } };
  return { '/downloads/version.json': { body: JSON.stringify(body) } };
}

// The cloud's sign-in answer; the preflight (OPTIONS) gets the same headers.
export function loginRoute(answer) {
  return {
    '/api/auth/login/password': {
      headers: {
        'Content-Type': 'application/json',
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Methods': 'POST, OPTIONS',
        'Access-Control-Allow-Headers': 'Content-Type',
      },
      body: JSON.stringify(answer),
    },
  };
}

// ---- the program ---------------------------------------------------------------

// The program against the stand-in; resolves once it serves, with its port,
// the room code of its banner and the LAN address of its banner.
export async function startApp(cloud, { env = {}, pathPrefix = [], args } = {}) {
  const tmp = scratchDir('polanvik-api-tmp-');
  const run = startPolanvik({
    args,
    env: { POLANVIK_CLOUD_HOST: cloud.host, SSL_CERT_FILE: cloud.ca, TMPDIR: tmp, ...env },
    pathPrefix,
  });
  run.tmp = tmp;
  // A log line that never comes says where the program's threads and children were.
  const waitLog = run.waitLog;
  run.waitLog = (re, timeoutMs) => waitLog(re, timeoutMs).catch((e) => {
    e.message += `\n--- process:\n${processState(run.child.pid)}`;
    throw e;
  });
  run.portNumber = await run.port();
  const banner = await waitFor(() => run.stdout.match(/连接页面: http:\/\/([^:]+):\d+[\s\S]*投屏码: +(\d{3})-(\d{3}) /), 15000, 'banner');
  run.lanIP = banner[1];
  run.code = banner[2] + banner[3];
  run.origin = `http://127.0.0.1:${run.portNumber}`;
  return run;
}

function processState(pid) {
  try {
    return execFileSync('sh', ['-c',
      `grep State /proc/${pid}/status; for t in /proc/${pid}/task/*; do echo "$t $(cat $t/wchan)"; done; ps -o pid,stat,wchan:20,args --ppid ${pid}; true`,
    ]).toString();
  } catch (e) {
    return `unavailable: ${e.message}`;
  }
}

// ---- raw HTTP ----------------------------------------------------------------------

// One request on its own connection, exactly as given: `host` null sends no
// Host header. Resolves with the parsed reply once the server closes.
export function request(port, path, { method = 'GET', host, headers = {}, body = '', address = '127.0.0.1', localAddress } = {}) {
  const hostLine = host === null ? '' : `Host: ${host ?? `127.0.0.1:${port}`}\r\n`;
  let text = `${method} ${path} HTTP/1.1\r\n${hostLine}`;
  for (const [k, v] of Object.entries(headers)) text += `${k}: ${v}\r\n`;
  if (body) text += `Content-Length: ${Buffer.byteLength(body)}\r\n`;
  text += `Connection: close\r\n\r\n${body}`;
  return new Promise((res, rej) => {
    const chunks = [];
    const sock = net.connect({ port, host: address, localAddress }, () => sock.write(text));
    sock.on('data', (d) => chunks.push(d));
    sock.on('end', () => res(parseReply(Buffer.concat(chunks))));
    sock.on('error', rej);
  });
}

function parseReply(raw) {
  const split = raw.indexOf('\r\n\r\n');
  if (split < 0) throw new Error(`no complete reply: ${JSON.stringify(raw.toString())}`);
  const [statusLine, ...lines] = raw.subarray(0, split).toString('latin1').split('\r\n');
  const status = Number(statusLine.split(' ')[1]);
  const headers = lines.map((l) => [l.slice(0, l.indexOf(':')), l.slice(l.indexOf(':') + 1).trim()]);
  const body = raw.subarray(split + 4);
  return {
    statusLine,
    status,
    headers,
    header: (name) => headers.find(([k]) => k.toLowerCase() === name.toLowerCase())?.[1],
    body,
    text: body.toString('utf8'),
  };
}

// The reply's headers that the routes choose, in order: the library's own
// framing headers (length, connection, date) left out.
export function chosenHeaders(reply) {
  return reply.headers.filter(([k]) => !['content-length', 'connection', 'date'].includes(k.toLowerCase()));
}

// ---- presentation stand-ins --------------------------------------------------------

// The osascript emulator first on PATH with a state file, and a process that
// `pgrep -i` finds under `name` (a renamed copy of sleep) once started.
export function presentationDesk(state) {
  const dir = scratchDir('polanvik-api-desk-');
  const bin = join(dir, 'bin');
  execFileSync('mkdir', ['-p', bin]);
  symlinkSync(join(repoRoot, 'tests/support/osascript'), join(bin, 'osascript'));
  const desk = {
    bin,
    env: { OSASCRIPT_STATE: join(dir, 'state.json'), OSASCRIPT_LOG: join(dir, 'scripts.log') },
    standIns: [],
    setState(s) {
      writeFileSync(join(dir, 'state.tmp'), JSON.stringify(s));
      renameSync(join(dir, 'state.tmp'), join(dir, 'state.json'));
    },
    startApp(name) {
      const exe = join(dir, name);
      if (!existsSync(exe)) {
        copyFileSync('/bin/sleep', exe);
        chmodSync(exe, 0o755);
      }
      const child = spawn(exe, ['600'], { stdio: 'ignore' });
      desk.standIns.push(child);
      return child;
    },
    stop() {
      for (const c of desk.standIns) c.kill('SIGKILL');
    },
    // Every script the emulator ran, in order.
    scripts() {
      const log = join(dir, 'scripts.log');
      return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
    },
  };
  desk.setState(state);
  return desk;
}

export function deck(n, current = 1) {
  const slides = Array.from({ length: n }, (_, i) => ({ title: `第 ${i + 1} 页`, notes: `备注 ${i + 1}` }));
  return { slides, current, playing: true };
}

// PowerPoint with `doc` open, reachable by script only: the keyboard probe's
// check fails, so the scripted presenter wins however slow the machine is.
// (PowerPoint is the first application both probes try, so stand-ins that
// other suites run under other names cannot win either.)
export function scriptedPowerPoint(doc) {
  return scriptedOnly('Microsoft PowerPoint', doc);
}

export function scriptedOnly(app, doc) {
  return {
    apps: { [app]: doc },
    faults: [{ match: `"${app}" to return name`, mode: 'fail', stderr: 'execution error (-600)\n' }],
  };
}

// Waits until no detection is under way: no slide-count script for `quietMs`
// (each detection's scripted probe starts with one; the slide poll reads the
// count only after a move).
export async function detectionSettled(desk, quietMs = 4000) {
  const counts = () => desk.scripts().filter((s) => s.includes('count of slides')).length;
  let last = counts();
  let since = Date.now();
  await waitFor(() => {
    const now = counts();
    if (now !== last) {
      last = now;
      since = Date.now();
    }
    return Date.now() - since >= quietMs;
  }, 60000, 'detection to settle');
}

// Decodes a QR code picture with zbarimg.
export function decodeQR(png) {
  const dir = scratchDir('polanvik-api-qr-');
  const file = join(dir, 'qr.png');
  writeFileSync(file, png);
  return execFileSync('zbarimg', ['--nodbus', '--raw', '-q', file]).toString().trim();
}

// Width, height, bit depth, colour type and interlace of a PNG.
export function pngHeader(png) {
  if (!png.subarray(0, 8).equals(Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]))) return null;
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20), depth: png[24], colour: png[25], interlace: png[28] };
}

// The first start-of-frame of a JPEG: its marker, height, width and component count.
export function jpegFrame(jpg) {
  if (jpg[0] !== 0xff || jpg[1] !== 0xd8) return null;
  for (let i = 2; i + 9 < jpg.length;) {
    if (jpg[i] !== 0xff) return null;
    const marker = jpg[i + 1];
    const len = jpg.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { marker, height: jpg.readUInt16BE(i + 5), width: jpg.readUInt16BE(i + 7), components: jpg[i + 9] };
    }
    i += 2 + len;
  }
  return null;
}

// ---- the browser -------------------------------------------------------------------

// Headless Chromium as the page tests run it, trusting the cloud stand-in's
// certificate (by its key) so that the page's sign-in reaches it over HTTPS.
export async function launchTrustingBrowser(cloud, extraArgs = []) {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-sync',
      `--ignore-certificate-errors-spki-list=${cloud.spki}`, ...extraArgs],
  });
}

// The program as the page test helpers name a server.
export const pageTarget = (app) => ({ url: `${app.origin}/`, origin: app.origin });

// The program's exit, or a failure after `ms`.
export function exited(app, ms, what) {
  let timer;
  const late = new Promise((_, rej) => {
    timer = setTimeout(() => rej(new Error(`no exit within ${ms} ms: ${what}\n--- stderr:\n${app.stderr}`)), ms);
  });
  return Promise.race([app.exit, late]).finally(() => clearTimeout(timer));
}
