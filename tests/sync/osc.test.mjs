// The OSC remote against the real binary: the npm client "osc" plays the tablet app (typed
// arguments, bundles), Debian's oscsend the command line. Runs inside a private network namespace
// (run_in_netns.sh), so ports 8000 and 17873 start free and nothing leaves the machine.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import dgram from 'node:dgram';
import { createRequire } from 'node:module';
import { promisify } from 'node:util';
import { api, fromTheAudio, log, logEntries, sleep, startShow, stopShow, waitFor } from './harness.mjs';

const osc = createRequire(import.meta.url)('osc');
const OSC_PORT = 8000;

let show;
let remote;
before(async () => {
  show = startShow(`  osc:\n    enabled: true\n    port: ${OSC_PORT}\n`);
  await waitFor('the OSC server', async () => (await log()).includes(`OSC: listening on 127.0.0.1:${OSC_PORT}`));
  remote = new osc.UDPPort({ localAddress: '127.0.0.1', localPort: 0, remoteAddress: '127.0.0.1',
    remotePort: OSC_PORT, metadata: true });
  const ready = new Promise((resolve, reject) => { remote.once('ready', resolve); remote.once('error', reject); });
  remote.open();
  await ready;
});
after(async () => {
  remote?.close();
  await stopShow(show);
});

const state = () => api('/api/state');
async function oscStatus() {
  return (await api('/api/sync')).osc;
}
// The newest log entry, to read what was logged after it (the log keeps the last 500 only, and the
// audio's beats fill it, so a count would not do).
async function logMark() {
  return (await logEntries()).at(-1);
}
async function linesSince(mark) {
  const entries = await logEntries();
  const same = (e) => e.tick === mark.tick && e.timestamp === mark.timestamp && e.message === mark.message;
  return entries.slice(entries.findLastIndex(same) + 1).map((e) => e.message);
}
// The lines the remote's actions write; the audio's beat lines come and go on their own.
const actionLines = (lines) => lines.filter((l) => !l.startsWith('\u25CF BEAT') && !l.startsWith('\u26A1 SUPERBEAT'));

// Messages with typed arguments, each sent by the npm client or by oscsend.
const f = (value) => ({ type: 'f', value });
const i = (value) => ({ type: 'i', value });
const d = (value) => ({ type: 'd', value });
const s = (value) => ({ type: 's', value });
const T = { type: 'T', value: true };
const F = { type: 'F', value: false };
const msg = (address, ...args) => ({ address, args });
const bundle = (...packets) => ({ timeTag: osc.timeTag(0), packets });
const lastAddress = (packet) => (packet.packets ? lastAddress(packet.packets.at(-1)) : packet.address);

const execFileP = promisify(execFile);
async function send(packet, via = 'npm') {
  if (via === 'npm') {
    remote.send(packet);
    return;
  }
  // oscsend takes the type tags as one word, then the values of the types that have one.
  const types = packet.args.map((a) => a.type).join('');
  const values = packet.args.filter((a) => !'TFNI'.includes(a.type)).map((a) => String(a.value));
  await execFileP('oscsend', ['localhost', String(OSC_PORT), packet.address, ...(types ? [types, ...values] : [])]);
}

const STOPPED = '\u25A0 ENGINE STOPPED';
const FLASH = '\u26A1 MANUAL FLASH';
const BLACKOUT = '\u2B1B BLACKOUT';
const RELEASED = '\u2B1B Blackout released (Blackout)';
const playing = (st) => st.engine_playing === true;
const paused = (st) => st.engine_playing === false;
const dark = (st) => st.blackout_held === true;
const lit = (st) => st.blackout_held === false;
const fader = (name, value) => (st) => Math.abs(st.director.overrides[name] - value) < 1e-6;

// Sends the packet and waits until the show `holds` and the log has `line` after it.
async function sendAndWait(what, packet, { holds = () => true, line, via } = {}) {
  const mark = await logMark();
  await send(packet, via);
  await waitFor(what, async () => holds(await state()) && (!line || (await linesSince(mark)).includes(line)));
}
// Playing, blackout off: where every case starts.
const resume = () => sendAndWait('the show playing again', msg('/beatforge/play'), { holds: (st) => playing(st) && lit(st) });

test('the remote\'s address and port are in the status before any message', async () => {
  const status = await oscStatus();
  assert.deepEqual(status, { enabled: true, listening: true, error: '', lan: false, address: `127.0.0.1:${OSC_PORT}`, port: OSC_PORT,
    packets: 0, unknown: 0, ignored: 0, last_address: '' });
});

test('each address acts on the show, with any number type, from either sender, and a bundle acts twice', async () => {
  // In order: each case starts where the one before left the show.
  const cases = [
    { send: msg('/beatforge/pause'), holds: paused, line: 'PAUSE' },
    { send: msg('/beatforge/play', i(1)), holds: playing, line: 'PLAY' },
    { send: msg('/beatforge/pause', d(0.75)), holds: paused, line: 'PAUSE' },
    { send: msg('/beatforge/play', T), holds: playing, line: 'PLAY' },
    { send: msg('/beatforge/pause', T), via: 'oscsend', holds: paused, line: 'PAUSE' },
    { send: msg('/beatforge/play'), via: 'oscsend', holds: playing, line: 'PLAY' },
    { send: msg('/beatforge/blackout'), holds: dark, line: BLACKOUT },
    { send: msg('/beatforge/blackout'), holds: lit, line: RELEASED },
    { send: msg('/beatforge/blackout', f(1)), holds: dark, line: BLACKOUT },
    { send: msg('/beatforge/blackout', i(0)), holds: lit, line: RELEASED },
    { send: msg('/beatforge/blackout', T), holds: dark, line: BLACKOUT },
    { send: msg('/beatforge/blackout', F), holds: lit, line: RELEASED },
    { send: msg('/beatforge/blackout', i(1)), via: 'oscsend', holds: dark, line: BLACKOUT },
    { send: msg('/beatforge/blackout', f(0.25)), via: 'oscsend', holds: lit, line: RELEASED },
    { send: msg('/beatforge/flash'), line: FLASH },
    { send: msg('/beatforge/flash', f(1)), via: 'oscsend', line: FLASH },
    { send: msg('/beatforge/stop'), holds: paused, line: STOPPED },
    { send: msg('/beatforge/play', f(0.5)), holds: playing, line: 'PLAY' },
    { send: msg('/beatforge/stop', d(1)), via: 'oscsend', holds: paused, line: STOPPED },
    { send: msg('/beatforge/play'), holds: playing, line: 'PLAY' },
    // A fader's 0-1 spans its action's range.
    { send: msg('/beatforge/fader/strobe_multiplier', f(0.5)), holds: fader('strobe_multiplier', 1) },
    { send: msg('/beatforge/fader/movement_multiplier', d(0.25)), holds: fader('movement_multiplier', 0.85) },
    { send: msg('/beatforge/fader/cct_warm_cool_bias', i(0)), holds: fader('cct_warm_cool_bias', -1) },
    { send: msg('/beatforge/fader/frost_amount', T), holds: fader('frost_amount', 1) },
    { send: msg('/beatforge/fader/movement_multiplier', f(1)), via: 'oscsend', holds: fader('movement_multiplier', 2.5) },
    { send: msg('/beatforge/fader/iris_response', f(0.25)), via: 'oscsend', holds: fader('iris_response', 0.25) },
    // Without a director nothing shows it; the status shows it arrived.
    { send: msg('/beatforge/director/toggle') },
    { send: bundle(msg('/beatforge/fader/zoom_pulse_amount', f(0.75)), msg('/beatforge/flash')),
      holds: fader('zoom_pulse_amount', 0.75), line: FLASH },
  ];
  for (const c of cases) {
    const what = `${lastAddress(c.send)} ${JSON.stringify(c.send.args ?? 'bundle')} via ${c.via ?? 'npm'}`;
    const { packets } = await oscStatus();
    await sendAndWait(what, c.send, c);
    const status = await waitFor(`${what} counted`, async () => {
      const st = await oscStatus();
      return st.packets > packets && st;
    });
    assert.equal(status.packets, packets + 1, what);
    assert.equal(status.last_address, lastAddress(c.send), what);
  }
  const status = await oscStatus();
  assert.equal(status.unknown, 0);
  assert.equal(status.ignored, 0);
});

// Stop is the last action a frame applies: once its line is there, whatever the messages before
// it fired has been applied and logged.
async function stopBarrier(mark) {
  await send(msg('/beatforge/stop'));
  return waitFor('the stop after the messages', async () => {
    const lines = await linesSince(mark);
    return lines.includes(STOPPED) && lines;
  });
}
// Where a stop would hide the fault: a blackout, then its release a frame later.
async function blackoutBarrier(mark) {
  await sendAndWait('the blackout after the messages', msg('/beatforge/blackout'), { holds: dark, line: BLACKOUT });
  await sendAndWait('its release', msg('/beatforge/blackout'), { holds: lit, line: RELEASED });
  return linesSince(mark);
}

test('buttons let go, a blackout told its own state and arguments of the wrong type leave the show as it was', async () => {
  const strobe = msg('/beatforge/fader/strobe_multiplier');
  const cases = [
    { name: 'buttons let go', sends: [msg('/beatforge/pause', f(0)), msg('/beatforge/flash', f(0.2)),
      msg('/beatforge/director/toggle', F), msg('/beatforge/flash', F)],
    barrier: stopBarrier, kept: lit, barrierLines: [STOPPED] },
    { name: 'stop let go', sends: [msg('/beatforge/stop', i(0)), msg('/beatforge/stop', d(0.1))],
      barrier: blackoutBarrier, kept: playing, barrierLines: [BLACKOUT, RELEASED] },
    { name: 'play let go while paused', first: [msg('/beatforge/pause'), paused],
      sends: [msg('/beatforge/play', f(0)), msg('/beatforge/play', F)],
      barrier: blackoutBarrier, kept: paused, barrierLines: [BLACKOUT, RELEASED] },
    { name: 'blackout off while off', sends: [msg('/beatforge/blackout', F), msg('/beatforge/blackout', f(0.1))],
      barrier: stopBarrier, kept: lit, barrierLines: [STOPPED] },
    { name: 'blackout on while on', first: [msg('/beatforge/blackout', T), dark],
      sends: [msg('/beatforge/blackout', f(1)), msg('/beatforge/blackout', i(7))],
      barrier: stopBarrier, kept: dark, barrierLines: [STOPPED] },
    { name: 'wrong types', ignored: 6,
      sends: [{ ...strobe, args: [s('loud')] }, strobe, { ...strobe, args: [f(0.1), f(0.9)] },
        msg('/beatforge/flash', s('now')), msg('/beatforge/blackout', s('on')), msg('/beatforge/tap', s('x'))],
      barrier: stopBarrier, kept: lit, barrierLines: [STOPPED] },
    { name: 'a string for a fader from oscsend', ignored: 1, via: 'oscsend',
      sends: [{ ...strobe, args: [s('loud')] }], barrier: stopBarrier, kept: lit, barrierLines: [STOPPED] },
  ];
  await resume();
  await sendAndWait('the strobe fader', msg('/beatforge/fader/strobe_multiplier', f(0.25)),
    { holds: fader('strobe_multiplier', 0.5) });
  for (const c of cases) {
    if (c.first) await sendAndWait(`${c.name}: first`, c.first[0], { holds: c.first[1] });
    const before = await state();
    const counters = await oscStatus();
    const mark = await logMark();
    for (const packet of c.sends) await send(packet, c.via);
    const lines = actionLines(await c.barrier(mark));
    assert.deepEqual(lines, c.barrierLines, `${c.name}: the log`);
    const after = await state();
    assert.ok(c.kept(after), `${c.name}: the show changed`);
    assert.deepEqual(after.director.overrides, before.director.overrides, `${c.name}: the faders`);
    const status = await oscStatus();
    assert.equal(status.ignored, counters.ignored + (c.ignored ?? 0), `${c.name}: ignored`);
    assert.equal(status.unknown, counters.unknown, `${c.name}: unknown`);
    await resume();
  }
});

test('taps half a second apart lead the beat at 120 BPM while they come, then the audio leads again', async () => {
  assert.ok(fromTheAudio((await state()).sync.source));
  // Any press form taps.
  const taps = [msg('/beatforge/tap'), msg('/beatforge/tap', f(1)), msg('/beatforge/tap', T), msg('/beatforge/tap', i(1))];
  let tapping = true;
  const tapper = (async () => {
    for (let n = 0; tapping && n < 40; n++) {
      remote.send(taps[n % taps.length]);
      await sleep(500);
    }
  })();
  try {
    const sync = await waitFor('the taps to lead', async () => {
      const st = (await state()).sync;
      return st.source === 'tap' && st;
    });
    assert.ok(Math.abs(sync.bpm - 120) < 2, `bpm ${sync.bpm}`);
    assert.equal(sync.locked, true);
  } finally {
    tapping = false;
    await tapper;
  }
  await waitFor('the audio to lead again', async () => fromTheAudio((await state()).sync.source));
  assert.equal((await oscStatus()).last_address, '/beatforge/tap');
});

test('unknown addresses and junk are counted without a log line each, and the remote and the show go on', async () => {
  const unknown = [msg('/beatforge/nonsense'), msg('/other/app/fader1', f(0.5)), msg('/beatforge/fader/no_such_fader', f(0.5)),
    msg('/beatforge/fader/blackout', f(1)), msg('/beatforge/flash/extra'), msg('/BEATFORGE/FLASH')];
  const rounds = 20;
  const before = await oscStatus();
  const mark = await logMark();
  for (let n = 0; n < rounds; n++) {
    for (const packet of unknown) remote.send(packet);
    await waitFor('the round counted', async () => (await oscStatus()).unknown === before.unknown + (n + 1) * unknown.length);
  }
  const after = await oscStatus();
  assert.equal(after.packets, before.packets + rounds * unknown.length);
  assert.equal(after.ignored, before.ignored);
  assert.equal(after.last_address, before.last_address, 'an unknown address is not ours');
  assert.deepEqual(actionLines(await linesSince(mark)), [], 'log lines for unknown messages');

  // Datagrams that are not OSC.
  const socket = dgram.createSocket('udp4');
  const junk = [Buffer.from('hello\n'), Buffer.alloc(3), Buffer.from('#bundle\0\0\0\0\0\0\0\0\x01\0\0\0\xff'),
    Buffer.from([0x2f, 0x61, 0, 0, 0x2c, 0x69, 0, 0, 1])];
  for (const datagram of junk) await new Promise((resolve) => socket.send(datagram, OSC_PORT, '127.0.0.1', resolve));
  socket.close();
  await waitFor('the junk counted', async () => (await oscStatus()).packets === after.packets + junk.length);
  assert.equal((await oscStatus()).ignored, after.ignored + junk.length, 'junk is ignored');

  // Still listening, and the show still runs.
  await sendAndWait('a message after all that', msg('/beatforge/fader/strobe_multiplier', f(1)),
    { holds: fader('strobe_multiplier', 2) });
  await sendAndWait('a flash after all that', msg('/beatforge/flash'), { line: FLASH, via: 'oscsend' });
  assert.ok(await api('/api/health'));
  const st = await state();
  assert.equal(st.show_running, true);
  assert.equal(playing(st), true);
  assert.equal((await oscStatus()).listening, true);
});
