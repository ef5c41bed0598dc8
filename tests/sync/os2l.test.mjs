// OS2L against the real binary: a third-party client (npm "os2l", DNS-SD off) plays the DJ
// software, raw sockets play the broken ones. Runs inside a private network namespace
// (run_in_netns.sh), so ports 9996 and 17873 start free and nothing leaves the machine.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { createRequire } from 'node:module';
import path from 'node:path';
import { api, fromTheAudio, log, sleep, startShow, stopShow, waitFor } from './harness.mjs';

// The client library opens a multicast DNS socket as it loads, for DNS-SD, which these tests
// leave off: its DNS-SD helper is replaced before it loads, so nothing else keeps Node running.
const require = createRequire(import.meta.url);
const bonjour = require.resolve('bonjour', { paths: [path.dirname(require.resolve('os2l'))] });
require.cache[bonjour] = {
  id: bonjour, filename: bonjour, loaded: true,
  exports: () => ({ findOne() { throw new Error('DNS-SD is off in these tests'); } }),
};
const { OS2LClient } = require('os2l');
const OS2L_PORT = 9996;

let show;
before(async () => {
  show = startShow('  os2l:\n    commands: {"1": strobe_multiplier}\n');
  await waitFor('the OS2L server', async () => (await log()).includes(`OS2L: listening on 127.0.0.1:${OS2L_PORT}`));
});
after(() => stopShow(show));

async function sync() {
  return (await api('/api/state')).sync;
}

async function connectClient() {
  const client = new OS2LClient({ host: '127.0.0.1', port: OS2L_PORT, useDNS_SD: false, autoReconnect: false });
  client.feedback = [];
  client.on('feedback', (name, state) => client.feedback.push(`${name}=${state}`));
  client.on('error', () => {});
  await client.connect();
  return client;
}

// Beats on a grid at `bpm` from now, each sent up to `jitterMs` early or late.
async function playBeats(client, bpm, count, jitterMs, firstPos = 1) {
  const period = 60000 / bpm;
  const start = performance.now();
  for (let i = 0; i < count; i++) {
    const due = start + i * period + (Math.random() * 2 - 1) * jitterMs;
    await sleep(Math.max(0, due - performance.now()));
    client.beat(false, firstPos + i, bpm);
  }
}

test('the DJ software\'s beats lock the clock, follow a tempo change and give way to the audio after silence', async () => {
  const client = await connectClient();
  await waitFor('the client in the status', async () => (await sync()).os2l.clients.length === 1);
  assert.ok(fromTheAudio((await sync()).source));

  await playBeats(client, 128, 12, 5);
  let status = await sync();
  assert.equal(status.source, 'os2l', JSON.stringify(status));
  assert.equal(status.locked, true);
  assert.ok(Math.abs(status.bpm - 128) < 0.5, `bpm ${status.bpm}`);

  await sleep(60000 / 128 / 2);  // the new tempo starts off the old grid
  await playBeats(client, 140, 6, 5, 13);
  status = await sync();
  assert.equal(status.source, 'os2l');
  assert.ok(Math.abs(status.bpm - 140) < 0.5, `bpm ${status.bpm}`);

  // Silence: the audio leads again two seconds after the last beat.
  const lastBeat = Date.now();
  await waitFor('the audio to lead again', async () => fromTheAudio((await sync()).source), 6000);
  assert.ok(Date.now() - lastBeat >= 1900, `gave way after ${Date.now() - lastBeat} ms`);
  status = await sync();
  assert.equal(status.os2l_beats.locked, false);
  assert.ok(status.os2l.messages >= 18);
  client.close();
});

test('buttons fire their actions, commands move faders, and the client hears the states back', async () => {
  const client = await connectClient();
  // A new client is told the states first.
  await waitFor('the first feedback', () => client.feedback.includes('blackout=off') && client.feedback.includes('engine_play=on'));

  client.buttonOn('Blackout');
  await waitFor('the blackout', async () => (await api('/api/state')).blackout_held === true);
  await waitFor('blackout feedback', () => client.feedback.includes('blackout=on'));
  client.buttonOff('blackout');
  await waitFor('the blackout released', async () => (await api('/api/state')).blackout_held === false);
  await waitFor('blackout off feedback', () => client.feedback.lastIndexOf('blackout=off') > client.feedback.indexOf('blackout=on'));

  client.buttonOn('engine_pause');
  await waitFor('the pause', async () => (await api('/api/state')).engine_playing === false);
  await waitFor('play off feedback', () => client.feedback.includes('engine_play=off'));
  client.buttonOn('ENGINE_PLAY');
  await waitFor('play again', async () => (await api('/api/state')).engine_playing === true);

  client.buttonOn('full_flash');
  await waitFor('the flash', async () => (await log()).includes('\u26A1 MANUAL FLASH'));
  client.buttonOn('engine_stop');
  await waitFor('the stop', async () => (await log()).includes('\u25A0 ENGINE STOPPED'));
  client.buttonOn('engine_play');
  await waitFor('play after the stop', async () => (await api('/api/state')).engine_playing === true);

  client.command(1, 50);  // mapped to the strobe multiplier (0-2): half way
  await waitFor('the fader', async () => (await api('/api/state')).director.overrides.strobe_multiplier === 1);
  client.close();
});

// A raw connection that sends `chunks` (each its own write) and says whether the server closed it.
async function rawClient(chunks) {
  const socket = net.connect(OS2L_PORT, '127.0.0.1');
  await new Promise((resolve, reject) => { socket.on('connect', resolve); socket.on('error', reject); });
  let closed = false;
  socket.on('close', () => { closed = true; });
  socket.on('error', () => {});
  for (const chunk of chunks) {
    socket.write(chunk);
    await sleep(20);
  }
  return { socket, closed: () => closed };
}

test('broken streams neither stop the server nor the show', async () => {
  const beat = (pos) => JSON.stringify({ evt: 'beat', change: false, pos, bpm: 120 });
  const cases = [
    { name: 'junk', chunks: ['hello\r\n\x00\xff]]', beat(1)], counts: 1 },
    { name: 'a 10 KiB object', chunks: [`{"evt":"beat","pad":"${'x'.repeat(10 * 1024)}"}`, beat(1)], counts: 1 },
    { name: 'objects split across writes', chunks: [beat(1).slice(0, 9), beat(1).slice(9) + beat(2).slice(0, 20), beat(2).slice(20)], counts: 2 },
    { name: 'many objects in one packet', chunks: [Array.from({ length: 50 }, (_, i) => beat(i)).join('')], counts: 50 },
  ];
  for (const c of cases) {
    const before = (await sync()).os2l.messages;
    const { socket } = await rawClient(c.chunks);
    await waitFor(`${c.name}: its beats counted`, async () => (await sync()).os2l.messages >= before + c.counts);
    socket.destroy();
  }
  const flood = await rawClient([Array.from({ length: 1500 }, (_, i) => beat(i)).join('')]);
  await waitFor('the flooding client closed', () => flood.closed());
  await waitFor('the flood logged', async () => (await log()).some((l) => l.includes('more than 1000 messages in a second')));
  assert.ok((await log()).some((l) => l.includes('sent data that is not OS2L')));

  // Still serving, and the show still runs.
  const client = await connectClient();
  await waitFor('a new client', async () => (await sync()).os2l.clients.length === 1);
  client.close();
  const health = await api('/api/health');
  assert.ok(health);
  assert.equal((await api('/api/state')).show_running, true);
});
