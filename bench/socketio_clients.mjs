// N official socket.io-client connections (forceNew) to a running dashboard; measures the
// interval between consecutive "state_update" events per client and prints percentiles.
// usage: node bench/socketio_clients.mjs PORT [CLIENTS=50] [SECONDS=10] [TRANSPORT=websocket|polling|default]
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'socketio', 'package.json'));
const { io } = require('socket.io-client');

const [port, clients = '50', seconds = '10', transport = 'websocket'] = process.argv.slice(2);
if (!port) {
  console.error('usage: node bench/socketio_clients.mjs PORT [CLIENTS] [SECONDS] [TRANSPORT]');
  process.exit(2);
}
const options = transport === 'default' ? {} : { transports: [transport] };
const intervals = [];
let events = 0;
const sockets = [];
for (let i = 0; i < Number(clients); i++) {
  const socket = io(`http://127.0.0.1:${port}`, { forceNew: true, ...options });
  let last = 0;
  socket.on('state_update', () => {
    const now = performance.now();
    if (last) intervals.push(now - last);
    last = now;
    events++;
  });
  sockets.push(socket);
}
// Let every client connect and settle before measuring.
await new Promise((r) => setTimeout(r, 2000));
intervals.length = 0;
events = 0;
await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
for (const s of sockets) s.close();
intervals.sort((a, b) => a - b);
const pct = (p) => intervals[Math.min(intervals.length - 1, Math.floor((p / 100) * intervals.length))]?.toFixed(1);
const connected = sockets.filter((s) => s.id).length;
console.log(JSON.stringify({
  clients: Number(clients), transport, seconds: Number(seconds), events,
  rate_per_client: +(events / Number(clients) / Number(seconds)).toFixed(2),
  interval_ms: { p50: pct(50), p95: pct(95), p99: pct(99), max: intervals.at(-1)?.toFixed(1) },
  // How far a push came after its 100 ms period: what a viewer sees as a stutter.
  late_ms: { p99: (Number(pct(99)) - 100).toFixed(1), max: (intervals.at(-1) - 100).toFixed(1) },
}));
process.exit(0);
