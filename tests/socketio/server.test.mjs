// The dashboard server of the real binary, driven by the official socket.io-client, curl and
// Node's own HTTP/WebSocket peers. Runs inside a private network namespace (run_in_netns.sh),
// so port 17873 starts free and every address is this machine's own loopback.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { io } from 'socket.io-client';
import WebSocket from 'ws';

const BIN = process.env.BEATFORGE_BIN;
if (!BIN || !fs.existsSync(BIN)) throw new Error('BEATFORGE_BIN must name the built beatforge binary');
try {
  execFileSync('curl', ['--version']);
} catch {
  throw new Error('curl is missing: install the package curl');
}

const API_KEY = 'sk-ant-api03-dashboardtest-SECRET-7f3a9c';
const SNAPSHOT_KEYS = [
  'tick', 'smoothed', 'beat_energy', 'beat_hue', 'agc_baseline', 'lull_factor', 'superbeat_active',
  'convergence_factor', 'buildup_factor', 'par_hue', 'combined_energy', 'director', 'dmx_snapshot',
  'govee_colors', 'dmx_status', 'govee_status', 'show_running', 'engine_playing', 'blackout_held', 'audio_device', 'uptime',
  'midi', 'sync', 'recent_log', 'notifications',
];

const running = new Set();
after(() => {
  for (const child of running) child.kill('SIGKILL');
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, predicate, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const value = await predicate();
    if (value) return value;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function freshHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'bf-sio-'));
}

function runtimeFile(home, name) {
  try {
    const text = fs.readFileSync(path.join(home, '.beatforge', name), 'utf8').trim();
    return /^\d+$/.test(text) ? Number(text) : null;
  } catch {
    return null;
  }
}

// Starts the program headless and resolves once it published its pid and port.
async function startBeatforge(home, extraEnv = {}) {
  const child = spawn(BIN, ['--no-window', '--no-terminal', '--no-dmx', '--no-govee', '--no-midi', '--no-director'], {
    env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: home, ANTHROPIC_API_KEY: API_KEY, ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => { running.delete(child); resolve({ code, signal }); }));
  const port = await waitFor('the server.port file', () => runtimeFile(home, 'server.pid') === child.pid && runtimeFile(home, 'server.port'));
  return { child, port, home };
}

async function stop(instance) {
  instance.child.kill('SIGTERM');
  return instance.child.exited;
}

function curl(args) {
  // -s: quiet, -i: headers in the output; never follow redirects.
  const out = execFileSync('curl', ['-s', '-i', '--max-time', '10', ...args], { maxBuffer: 32 * 1024 * 1024 });
  const text = out.toString('utf8');
  const status = Number(/^HTTP\/1\.1 (\d+)/.exec(text)?.[1]);
  const split = text.indexOf('\r\n\r\n');
  return { status, headers: text.slice(0, split).toLowerCase(), body: text.slice(split + 4), raw: text };
}

async function getJson(port, urlPath) {
  const res = await fetch(`http://127.0.0.1:${port}${urlPath}`);
  return { status: res.status, body: await res.json() };
}

async function logMessages(port) {
  const { body } = await getJson(port, '/api/state');
  return body.recent_log.map((e) => e.message);
}

// Counts "state_update" events over `ms` on one client.
async function countUpdates(port, options, ms = 3000) {
  const socket = io(`http://127.0.0.1:${port}`, { forceNew: true, reconnection: false, ...options });
  const updates = [];
  socket.on('state_update', (payload) => updates.push(payload));
  await waitFor('the socket to connect', () => socket.connected, 10000);
  await waitFor('the first state_update', () => updates.length > 0, 5000);
  const start = updates.length;
  await sleep(ms);
  const transport = socket.io.engine.transport.name;
  const socketId = socket.id;
  const count = updates.length - start;
  socket.close();
  return { count, last: updates[updates.length - 1], transport, socketId };
}

let shared;
async function sharedServer() {
  if (!shared) shared = await startBeatforge(freshHome());
  return shared;
}

for (const [name, options, transport] of [
  ['default options (polling, then the WebSocket upgrade)', {}, 'websocket'],
  ["transports ['polling']", { transports: ['polling'] }, 'polling'],
  ["transports ['websocket']", { transports: ['websocket'] }, 'websocket'],
]) {
  test(`socket.io-client with ${name} receives state_update about ten times a second`, async () => {
    const { port } = await sharedServer();
    const result = await countUpdates(port, options);
    assert.equal(result.transport, transport);
    assert.ok(result.socketId, 'the connect reply carries a socket id');
    // About 30 in 3 s; generous bounds, this is no timing test.
    assert.ok(result.count >= 20 && result.count <= 40, `got ${result.count} updates in 3 s`);
    assert.deepEqual(Object.keys(result.last), [...SNAPSHOT_KEYS, 'logo']);
    assert.equal(result.last.logo.length, 5);
    for (const row of result.last.logo) assert.equal(row.length, result.last.logo[0].length);
  });
}

test('the first instance listens on 17873 and logs its address', async () => {
  const { port } = await sharedServer();
  assert.equal(port, 17873);
  assert.ok((await logMessages(port)).includes('🌐 Web dashboard: http://localhost:17873'));
});

test('foreign Host is 421 on every kind of request', async () => {
  const { port } = await sharedServer();
  for (const target of ['/api/state', '/', '/static/x.js', '/socket.io/?EIO=4&transport=polling']) {
    for (const host of ['evil.example', `evil.example:${port}`, `localhost.evil.example:${port}`]) {
      const res = curl(['-H', `Host: ${host}`, `http://127.0.0.1:${port}${target}`]);
      assert.equal(res.status, 421, `${target} with Host ${host}`);
    }
  }
  // Loopback names with any port pass: that is how an SSH tunnel or a local forwarder arrives.
  for (const host of [`localhost:${port}`, 'localhost:8080', '127.0.0.1']) {
    assert.equal(curl(['-H', `Host: ${host}`, `http://127.0.0.1:${port}/api/health`]).status, 200, host);
  }
  // Two Host headers (curl would send only one): no first-one-wins.
  const twoHosts = await new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.end(
      `GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nHost: evil.com:${port}\r\nConnection: close\r\n\r\n`));
    let reply = '';
    socket.on('data', (d) => (reply += d)).on('end', () => resolve(reply)).on('error', reject);
  });
  assert.match(twoHosts, /^HTTP\/1\.1 400 /);
});

test('a foreign Origin cannot change state and the process stays up', async () => {
  const { port, child } = await sharedServer();
  for (const route of ['/api/app/quit', '/api/config/reset', '/api/state']) {
    const res = curl(['-X', 'POST', '-H', 'Origin: http://evil.example', '-H', 'Content-Type: application/json',
      '--data', '{}', `http://127.0.0.1:${port}${route}`]);
    assert.equal(res.status, 403, route);
  }
  assert.equal(curl(['-X', 'POST', '-H', 'Origin: null', `http://127.0.0.1:${port}/api/app/quit`]).status, 403);
  await sleep(300);
  assert.equal(child.exitCode, null);
  assert.equal((await getJson(port, '/api/health')).body.app, 'beatforge');
  // No CORS headers anywhere.
  const res = curl(['-H', `Origin: http://localhost:${port}`, `http://127.0.0.1:${port}/api/state`]);
  assert.ok(!res.headers.includes('access-control-'), res.headers);
});

test('a foreign Origin is refused on the Socket.IO handshake and upgrade', async () => {
  const { port } = await sharedServer();
  const polling = curl(['-H', 'Origin: http://evil.example', `http://127.0.0.1:${port}/socket.io/?EIO=4&transport=polling`]);
  assert.equal(polling.status, 403);
  const own = curl(['-H', `Origin: http://localhost:${port}`, `http://127.0.0.1:${port}/socket.io/?EIO=4&transport=polling`]);
  assert.equal(own.status, 200);
  assert.match(own.body, /^0\{"sid":"[A-Za-z0-9_-]{20,}","upgrades":\["websocket"\]/);

  const status = await new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/socket.io/?EIO=4&transport=websocket`, { origin: 'http://evil.example' });
    ws.on('unexpected-response', (_req, res) => resolve(res.statusCode));
    ws.on('open', () => { ws.close(); resolve('opened'); });
    ws.on('error', () => {});
  });
  assert.equal(status, 403);
});

test('Engine.IO answers the protocol errors', async () => {
  const { port } = await sharedServer();
  const cases = [
    ['/socket.io/?EIO=3&transport=polling', 400, '{"code":5,"message":"Unsupported protocol version"}'],
    ['/socket.io/?EIO=4&transport=carrier-pigeon', 400, '{"code":0,"message":"Transport unknown"}'],
    ['/socket.io/?EIO=4&transport=polling&sid=unknown', 400, '{"code":1,"message":"Session ID unknown"}'],
  ];
  for (const [target, status, body] of cases) {
    const res = curl([`http://127.0.0.1:${port}${target}`]);
    assert.equal(res.status, status, target);
    assert.equal(res.body, body, target);
  }
  const post = curl(['-X', 'POST', '--data', '40', `http://127.0.0.1:${port}/socket.io/?EIO=4&transport=polling`]);
  assert.equal(post.status, 400);
});

test('path traversal out of the static folder is 404', async () => {
  const { port } = await sharedServer();
  for (const target of ['/static/../../../etc/passwd', '/static/%2e%2e/%2e%2e/etc/passwd', '/static/..%2F..%2Fetc%2Fpasswd',
    '/static/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd', '/static/.%2e/web/docs/mac_audio_setup.md', '/docs/..%2F..%2Fetc%2Fpasswd']) {
    const res = curl(['--path-as-is', `http://127.0.0.1:${port}${target}`]);
    assert.equal(res.status, 404, target);
    assert.ok(!res.body.includes('root:'), target);
  }
});

test('bodies over 1 MiB are 413 and headers over 8 KiB are refused', async () => {
  const { port } = await sharedServer();
  const big = path.join(freshHome(), 'big.json');
  fs.writeFileSync(big, '{"x":"' + 'a'.repeat(2 * 1024 * 1024) + '"}');
  const res = curl(['-X', 'POST', '-H', 'Content-Type: application/json', '--data-binary', `@${big}`,
    `http://127.0.0.1:${port}/api/config/reset`]);
  assert.equal(res.status, 413);
  const headers = curl(['-H', `X-Big: ${'h'.repeat(9000)}`, `http://127.0.0.1:${port}/api/state`]);
  assert.equal(headers.status, 431);
  assert.equal((await getJson(port, '/api/health')).status, 200);
});

test('every response carries the no-cache headers, including errors and static files', async () => {
  const { port } = await sharedServer();
  const targets = [['/api/state'], ['/api/nothing-here'], ['/'], ['/docs/mac-audio-setup'], ['/static/none.js'],
    ['-H', 'Host: evil.example', '/api/state'], ['/socket.io/?EIO=4&transport=polling']];
  for (const args of targets) {
    const target = args[args.length - 1];
    const res = curl([...args.slice(0, -1), `http://127.0.0.1:${port}${target}`]);
    assert.match(res.headers, /cache-control: no-store, must-revalidate/, target);
    assert.match(res.headers, /pragma: no-cache/, target);
    assert.match(res.headers, /expires: 0/, target);
  }
});

test('the help pages and the page answer even without the page build', async () => {
  const { port } = await sharedServer();
  for (const target of ['/', '/docs/mac-audio-setup', '/docs/windows-audio-setup']) {
    const res = curl([`http://127.0.0.1:${port}${target}`]);
    assert.equal(res.status, 200, target);
    assert.match(res.headers, /content-type: text\/html/, target);
  }
});

test('no response ever contains the API key', async () => {
  const { port } = await sharedServer();
  const bodies = [];
  for (const target of ['/', '/api/state', '/api/health', '/api/config', '/api/log', '/api/settings',
    '/api/director/status', '/docs/mac-audio-setup', '/socket.io/?EIO=4&transport=polling']) {
    bodies.push(curl([`http://127.0.0.1:${port}${target}`]).raw);
  }
  const { last } = await countUpdates(port, { transports: ['websocket'] }, 300);
  bodies.push(JSON.stringify(last));
  for (const body of bodies) assert.ok(!body.includes(API_KEY) && !body.includes('SECRET-7f3a9c'));
});

test('slow clients do not hold up the push: a stalled WebSocket reader still leaves others at 10 Hz', async () => {
  const { port } = await sharedServer();
  // Opens the socket, joins "/", then never reads again.
  const stalled = net.connect(port, '127.0.0.1');
  await new Promise((r) => stalled.on('connect', r));
  stalled.write(`GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
    'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
    'Sec-WebSocket-Version: 13\r\n\r\n');
  stalled.write(Buffer.from([0x81, 0x82, 1, 2, 3, 4, '4'.charCodeAt(0) ^ 1, '0'.charCodeAt(0) ^ 2]));
  stalled.pause();
  const { count } = await countUpdates(port, { transports: ['websocket'] });
  assert.ok(count >= 20 && count <= 40, `got ${count}`);
  stalled.destroy();
});

test('connections that never send a request cannot lock the page out', async () => {
  const { port } = await sharedServer();
  const page = io(`http://127.0.0.1:${port}`, { forceNew: true, reconnection: false, transports: ['websocket'] });
  let updates = 0;
  page.on('state_update', () => updates++);
  await waitFor('the page to receive state', () => updates > 0, 10000);

  // More silent connections than the server keeps (512).
  const silent = [];
  for (let i = 0; i < 600; i++) {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('error', () => {});
    silent.push(new Promise((resolve) => socket.once('connect', () => resolve(socket)).once('close', () => resolve(socket))));
  }
  const sockets = await Promise.all(silent);
  try {
    // Refused for a minute before: now the oldest silent connection makes room at once.
    const health = curl([`http://127.0.0.1:${port}/api/health`]);
    assert.equal(health.status, 200);
    assert.equal(JSON.parse(health.body).app, 'beatforge');
    const before = updates;
    await waitFor('the open page to keep its push', () => updates > before + 3, 10000);
    assert.ok(page.connected);
  } finally {
    for (const socket of sockets) socket.destroy();
    page.close();
  }
});

test('a client reconnects after the server restarts, and a second instance reclaims the first', async () => {
  const first = await sharedServer();
  const socket = io(`http://127.0.0.1:${first.port}`, { forceNew: true, reconnectionDelay: 200, reconnectionDelayMax: 500 });
  let connects = 0;
  let updates = 0;
  socket.on('connect', () => connects++);
  socket.on('state_update', () => updates++);
  await waitFor('the first connect', () => connects === 1);

  // Same HOME: the new instance proves the old one is Beatforge, ends it and takes 17873.
  const second = await startBeatforge(first.home);
  shared = second;
  const exit = await Promise.race([first.child.exited, sleep(10000).then(() => 'still running')]);
  assert.notEqual(exit, 'still running');
  assert.equal(second.port, 17873);
  assert.ok((await logMessages(second.port)).includes(
    `Reclaimed orphaned beatforge process (PID ${first.child.pid}) that was holding port 17873.`));

  await waitFor('the client to reconnect', () => connects >= 2, 20000);
  const before = updates;
  await waitFor('updates from the new server', () => updates > before + 5, 5000);
  socket.close();
});

test('a port held by another program makes the server fall back and say so', async () => {
  await stop(await sharedServer());
  shared = null;
  const holder = net.createServer(() => {});
  await new Promise((r) => holder.listen(17873, '127.0.0.1', r));
  try {
    const instance = await startBeatforge(freshHome());
    assert.notEqual(instance.port, 17873);
    assert.ok((await logMessages(instance.port)).includes(
      `🌐 Web dashboard: http://localhost:${instance.port} (default 17873 was in use; fell back to ${instance.port})`));
    const result = await countUpdates(instance.port, {}, 1000);
    assert.ok(result.count > 0);
    await stop(instance);
    assert.equal(runtimeFile(instance.home, 'server.pid'), null);
    assert.equal(runtimeFile(instance.home, 'server.port'), null);
  } finally {
    holder.close();
  }
});

test('an impostor answering the health route with something else is never killed', async () => {
  // A separate process, as a real foreign program would be.
  const impostor = spawn(process.execPath, ['-e', `
    const http = require('http');
    const s = http.createServer((req, res) => { res.setHeader('content-type', 'application/json'); res.end(JSON.stringify({app: 'other', ok: true})); });
    s.listen(0, '127.0.0.1', () => console.log(s.address().port));
  `], { stdio: ['ignore', 'pipe', 'inherit'] });
  running.add(impostor);
  const impostorPort = await new Promise((r) => impostor.stdout.once('data', (d) => r(Number(String(d).trim()))));
  const home = freshHome();
  fs.mkdirSync(path.join(home, '.beatforge'), { recursive: true });
  fs.writeFileSync(path.join(home, '.beatforge', 'server.pid'), String(impostor.pid));
  fs.writeFileSync(path.join(home, '.beatforge', 'server.port'), String(impostorPort));

  const instance = await startBeatforge(home);
  const messages = await logMessages(instance.port);
  assert.ok(!messages.some((m) => m.startsWith('Reclaimed orphaned')));
  assert.equal(impostor.exitCode, null);
  const answer = await fetch(`http://127.0.0.1:${impostorPort}/api/health`).then((r) => r.json());
  assert.equal(answer.app, 'other');
  assert.equal(runtimeFile(home, 'server.pid'), instance.child.pid);
  await stop(instance);
  impostor.kill();
});
