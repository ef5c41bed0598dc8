// The real binary for the beat sync tests: started with a config of the test's own in a temporary
// HOME, read through its dashboard API, stopped with SIGTERM.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const BIN = process.env.BEATFORGE_BIN;
const KICK = process.env.BEATFORGE_KICK;
if (!BIN || !fs.existsSync(BIN)) throw new Error('BEATFORGE_BIN must name the built beatforge binary');
if (!KICK || !fs.existsSync(KICK)) throw new Error('BEATFORGE_KICK must name the kick track');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The beats come from the music itself: its beat grid once the tracker has locked on the kick
// loop, its bass onsets until then.
export const fromTheAudio = (source) => source === 'audio' || source === 'onsets';
export async function waitFor(what, predicate, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await predicate();
    if (last) return last;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The show on the kick track with no hardware, no director and `syncYaml` as its sync section.
export function startShow(syncYaml) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'bf-sync-'));
  fs.mkdirSync(path.join(home, '.beatforge'));
  fs.writeFileSync(path.join(home, '.beatforge', 'config.yaml'),
    `config_version: 4\nsetup_completed: true\nsync:\n${syncYaml}`);
  const child = spawn(BIN, ['--no-window', '--no-terminal', '--no-dmx', '--no-govee', '--no-midi', '--no-director',
    '--audio-file', KICK], { env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: home }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  child.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return child;
}

export async function stopShow(child) {
  child.kill('SIGTERM');
  assert.equal(await child.exited, 0, child.output);
}

export async function api(urlPath) {
  const res = await fetch(`http://127.0.0.1:17873${urlPath}`);
  return res.json();
}
export async function logEntries() {
  try {
    return await api('/api/log?limit=500');
  } catch {
    return [];
  }
}
export async function log() {
  return (await logEntries()).map((e) => e.message);
}
