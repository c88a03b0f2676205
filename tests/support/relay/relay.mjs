// A stand-in for the cloud relay: a TLS WebSocket server on loopback that
// accepts "/api/ws?code=X&role=desktop" and "role=phone", passes messages
// between the desktop and the phone of one code and tells the desktop
// "disconnected" when its phone leaves. Tests can make it misbehave: drop or
// refuse connections, stall the TLS or WebSocket handshake, serve another
// certificate, cut a frame in half.
//
// As a module: `const relay = await startRelay({ certDir })`.
// As a program: `node relay.mjs --dir CERTDIR [--cert server] [--host 127.0.0.1] [--port 0]` prints
// one JSON event per line on stdout (the first is {"event":"listening","port":N}),
// takes one JSON command per line on stdin and exits when stdin closes.
import { EventEmitter } from 'node:events';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

const MODES = new Set([
  'normal', // serve
  'reset', // accept TCP, then close it at once
  'stall_tls', // accept TCP, never answer the TLS handshake
  'stall_ws', // finish TLS, never answer the WebSocket upgrade
  'reject_ws', // answer the upgrade with 403
]);

export async function startRelay({ certDir, cert = 'server', host = '127.0.0.1', port = 0 } = {}) {
  const events = new EventEmitter();
  const emit = (event, fields = {}) => events.emit('event', { event, ...fields });
  const tlsOptions = (name) => ({
    cert: readFileSync(path.join(certDir, `${name}.pem`)),
    key: readFileSync(path.join(certDir, `${name}.key`)),
  });

  let mode = 'normal';
  let dropOnJoin = false;
  const sockets = new Set(); // every raw TCP socket, for drop and stop
  const held = new Set(); // stalled sockets
  const rooms = new Map(); // code -> { desktop, phone }
  const room = (code) => {
    if (!rooms.has(code)) rooms.set(code, { desktop: null, phone: null });
    return rooms.get(code);
  };

  const httpsServer = https.createServer(tlsOptions(cert), (req, res) => {
    res.writeHead(404).end('not found\n');
  });
  httpsServer.on('tlsClientError', (err) => emit('tls_error', { message: err.message }));
  const wss = new WebSocketServer({ noServer: true });

  httpsServer.on('upgrade', (req, socket, head) => {
    if (mode === 'stall_ws') {
      held.add(socket);
      emit('stalled', { stage: 'ws' });
      return;
    }
    if (mode === 'reject_ws') {
      socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    const url = new URL(req.url, 'https://relay');
    const code = url.searchParams.get('code') || '';
    const role = url.searchParams.get('role') || '';
    if (url.pathname !== '/api/ws' || !code || (role !== 'desktop' && role !== 'phone')) {
      socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => serve(ws, role, code, req));
  });

  function serve(ws, role, code, req) {
    const r = room(code);
    const old = r[role];
    r[role] = ws;
    if (old) old.terminate();
    emit('open', { role, code, url: req.url, headers: req.headers, servername: req.socket.servername || '' });
    ws.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      emit('message', { role, code, data: text, binary: isBinary });
      if (role === 'desktop') {
        let type;
        try {
          type = JSON.parse(text).type;
        } catch {
          type = undefined;
        }
        if (type === 'join') {
          if (dropOnJoin) ws._socket.destroy();
          return; // registration, not for the phone
        }
        if (r.phone === null) return;
        r.phone.send(text);
      } else if (r.desktop !== null) {
        r.desktop.send(text);
      }
    });
    ws.on('close', () => {
      if (r[role] === ws) r[role] = null;
      emit('close', { role, code });
      if (role === 'phone' && r[role] === null && r.desktop !== null) {
        r.desktop.send(JSON.stringify({ type: 'disconnected' }));
      }
    });
    // ws answers pings itself; the event shows the desktop's keep-alive.
    ws.on('ping', () => emit('ping', { role, code }));
    ws.on('error', () => {});
  }

  const onConnection = (socket) => {
    sockets.add(socket);
    socket.on('close', () => {
      sockets.delete(socket);
      held.delete(socket);
    });
    socket.on('error', () => {});
    emit('tcp');
    if (mode === 'reset') {
      socket.resetAndDestroy();
    } else if (mode === 'stall_tls') {
      held.add(socket);
      emit('stalled', { stage: 'tls' });
    } else {
      httpsServer.emit('connection', socket);
    }
  };
  const listen = (p) =>
    new Promise((resolve, reject) => {
      const l = net.createServer(onConnection);
      l.once('error', reject);
      l.listen(p, host, () => resolve(l));
    });
  let listener = await listen(port);
  const boundPort = listener.address().port;

  const desktops = (code) =>
    [...rooms.entries()]
      .filter(([c, r]) => r.desktop !== null && (code === undefined || c === code))
      .map(([, r]) => r.desktop);

  const relay = {
    port: boundPort,
    events,
    setMode(m) {
      if (!MODES.has(m)) throw new Error(`unknown mode ${m}`);
      mode = m;
    },
    setCert(name) {
      httpsServer.setSecureContext(tlsOptions(name));
    },
    setDropOnJoin(on) {
      dropOnJoin = on;
    },
    // Stops listening, so that new connections are refused; open ones stay.
    down() {
      listener.close();
    },
    async up() {
      listener = await listen(boundPort);
    },
    // Cuts every connection without a close frame.
    drop() {
      for (const s of sockets) s.destroy();
    },
    // Ends every WebSocket with a close frame.
    closeAll(code = 1000) {
      for (const r of rooms.values()) {
        for (const ws of [r.desktop, r.phone]) if (ws) ws.close(code);
      }
    },
    // Sends a frame to the desktop of `code` (every desktop when undefined), as
    // if a phone had sent it.
    sendToDesktop(code, data, binary = false) {
      for (const ws of desktops(code)) ws.send(binary ? Buffer.from(data) : data, { binary });
    },
    // Starts a text frame announcing 1000 bytes, sends 3 of them and cuts the connection.
    truncate(code) {
      for (const ws of desktops(code)) {
        ws._socket.write(Buffer.from([0x81, 0x7e, 0x03, 0xe8, 0x7b, 0x22, 0x74]));
        ws._socket.destroy();
      }
    },
    // Round trips "ping" -> "pong" with the desktop of `code`, one after the
    // other; returns each in milliseconds.
    async pingRoundTrips(code, count) {
      const [ws] = desktops(code);
      if (!ws) throw new Error('no desktop connected');
      const times = [];
      for (let i = 0; i < count; i++) {
        const start = process.hrtime.bigint();
        const pong = new Promise((resolve, reject) => {
          const onMessage = (data) => {
            if (data.toString() !== '{"type":"pong"}') return;
            ws.off('message', onMessage);
            ws.off('close', reject);
            resolve();
          };
          ws.on('message', onMessage);
          ws.once('close', reject);
        });
        ws.send('{"type":"ping"}');
        await pong;
        times.push(Number(process.hrtime.bigint() - start) / 1e6);
      }
      return times;
    },
    async stop() {
      for (const s of sockets) s.destroy();
      listener.close();
      wss.close();
      httpsServer.close();
    },
  };
  return relay;
}

async function main() {
  const args = process.argv.slice(2);
  const opt = (name, dflt) => {
    const i = args.indexOf(`--${name}`);
    return i >= 0 ? args[i + 1] : dflt;
  };
  const relay = await startRelay({
    certDir: opt('dir'),
    cert: opt('cert', 'server'),
    host: opt('host', '127.0.0.1'),
    port: Number(opt('port', '0')),
  });
  const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
  let quiet = false; // only command results, for long soak runs
  relay.events.on('event', (e) => {
    if (!quiet) out(e);
  });
  out({ event: 'listening', port: relay.port });

  const commands = {
    mode: (c) => relay.setMode(c.mode),
    quiet: (c) => {
      quiet = Boolean(c.on);
    },
    cert: (c) => relay.setCert(c.name),
    drop_on_join: (c) => relay.setDropOnJoin(Boolean(c.on)),
    down: () => relay.down(),
    up: () => relay.up(),
    drop: () => relay.drop(),
    close: (c) => relay.closeAll(c.code ?? 1000),
    send: (c) => relay.sendToDesktop(c.code, c.data, Boolean(c.binary)),
    truncate: (c) => relay.truncate(c.code),
    ping_rtt: async (c) => out({ event: 'rtt', id: c.id, ms: await relay.pingRoundTrips(c.code, c.count) }),
  };
  const rl = createInterface({ input: process.stdin });
  for await (const line of rl) {
    if (!line.trim()) continue;
    let c;
    try {
      c = JSON.parse(line);
      const fn = commands[c.cmd];
      if (!fn) throw new Error(`unknown command ${c.cmd}`);
      await fn(c);
      out({ event: 'done', cmd: c.cmd, id: c.id });
    } catch (err) {
      out({ event: 'failed', cmd: c?.cmd, id: c?.id, message: err.message });
    }
  }
  await relay.stop();
  process.exit(0);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  main().catch((err) => {
    process.stderr.write(`relay: ${err.stack}\n`);
    process.exit(1);
  });
}
