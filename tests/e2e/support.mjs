// Shared set-up of the dashboard's browser tests: a private network namespace (only a loopback
// inside, so nothing leaves the machine and port 17873 is always free), a temporary HOME, the real
// beatforge binary and Debian's chromium driven by playwright-core, both inside that namespace.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, closeSync, cpSync, createWriteStream, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export const XSS = "<img src=x onerror=alert(1)>";
export const CHROMIUM = process.env.BEATFORGE_CHROMIUM || "/usr/bin/chromium";

export function outputDir() {
  const dir = process.env.BEATFORGE_E2E_OUT || join(process.cwd(), "e2e-output");
  mkdirSync(dir, { recursive: true });
  return dir;
}

function need(cond, message) {
  if (!cond) throw new Error(message);
}

export function requirePeers() {
  need(process.env.BEATFORGE_BIN && existsSync(process.env.BEATFORGE_BIN), "BEATFORGE_BIN must name the built beatforge binary");
  need(process.env.BEATFORGE_WEB_ROOT && existsSync(join(process.env.BEATFORGE_WEB_ROOT, "templates", "index.html")),
    "BEATFORGE_WEB_ROOT must hold the built page (the web_ui CMake target)");
  need(existsSync(CHROMIUM), `${CHROMIUM} is missing: install the Debian package chromium (scripts/setup)`);
  need(spawnSync("ip", ["-V"]).status === 0, "the ip command is missing: install the Debian package iproute2");
  need(process.getuid?.() === 0, "the browser tests create network namespaces and must run as root");
}

export const JACK_RIG = process.env.BEATFORGE_JACK_RIG || fileURLToPath(new URL("../rigs/jack_server.sh", import.meta.url));

/** What a case with a JACK server needs besides the program. */
export function requireJackPeers() {
  need(spawnSync("sh", ["-c", "command -v jackd"]).status === 0, "jackd is missing: install the Debian package jackd2 (scripts/setup)");
  need(existsSync(JACK_RIG), `the JACK rig ${JACK_RIG} is missing`);
}

/** What the MIDI cases need besides the program: a JACK server and the fake pad. */
export function requireMidiPeers() {
  requireJackPeers();
  need(process.env.BEATFORGE_FAKE_PAD && existsSync(process.env.BEATFORGE_FAKE_PAD),
    "BEATFORGE_FAKE_PAD must name the built fake MIDI pad (the fake_midi_pad CMake target)");
}

/** Polls `probe` until it returns a truthy value; fails with `what` after the deadline. */
export async function waitFor(what, probe, timeoutMs = 20000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

let counter = 0;

/**
 * A loopback-only network namespace; removed by the returned cleanup. With `multicast` its
 * loopback carries multicast too (as tests/socketio/run_in_netns.sh --multicast sets it up), so a Govee
 * scan to 239.255.255.250 reaches fake lights in the namespace and nothing else.
 */
export function makeNetns({ multicast = false } = {}) {
  const name = `bf-e2e-${process.pid}-${++counter}`;
  const ip = (...args) => {
    const r = spawnSync("ip", args, { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`ip ${args.join(" ")}: ${r.stderr}`);
  };
  ip("netns", "add", name);
  const remove = () => spawnSync("ip", ["netns", "del", name]);
  try {
    ip("-n", name, "link", "set", "lo", "up");
    if (multicast) {
      ip("-n", name, "link", "set", "lo", "multicast", "on");
      ip("-n", name, "route", "add", "default", "dev", "lo");
      // Multicast leaves with a real source address, so answers come back to 127.0.0.1.
      ip("-n", name, "route", "add", "239.0.0.0/8", "dev", "lo", "src", "127.0.0.1");
    }
  } catch (e) {
    remove();
    throw e;
  }
  return { name, remove };
}

export const OLA_RIG = process.env.BEATFORGE_OLA_RIG || fileURLToPath(new URL("../rigs/ola_node.sh", import.meta.url));

/**
 * olad as an Art-Net node on a private veth pair (tests/rigs/ola_node.sh), with its dummy RDM
 * responders in mode "rdm". The program and the browser run in `ctl`, the controller's
 * namespace; `ip` is the node's address. `rdmGet` and `rdmSet` ask a responder with OLA's own RDM tools.
 */
export function startOlaNode(mode = "rdm") {
  need(spawnSync("sh", ["-c", "command -v olad"]).status === 0, "olad is missing: install the Debian package ola (scripts/setup)");
  const dir = mkdtempSync(join(tmpdir(), "bf-e2e-ola-"));
  const r = spawnSync("bash", [OLA_RIG, "start", dir, `e${process.pid % 100000}${++counter}`, mode], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`the OLA rig did not start: ${r.stderr}${r.stdout}`);
  const ctl = /ctl=(\S+)/.exec(r.stdout)[1];
  const node = /node=(\S+)/.exec(r.stdout)[1];
  return {
    name: ctl,
    ip: "10.250.0.2",
    rdmGet: (uid, pid) => spawnSync("ip", ["netns", "exec", node, "ola_rdm_get", "-u", "0", "--uid", uid, pid], { encoding: "utf8" }).stdout,
    rdmSet: (uid, pid, value) => {
      const r = spawnSync("ip", ["netns", "exec", node, "ola_rdm_set", "-u", "0", "--uid", uid, pid, String(value)], { encoding: "utf8" });
      if (r.status !== 0) throw new Error(`ola_rdm_set ${uid} ${pid} ${value}: ${r.stderr}${r.stdout}`);
    },
    remove: () => {
      spawnSync("bash", [OLA_RIG, "stop", dir]);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * Waits until no connection of a closed server lingers in TIME_WAIT on its port inside the
 * namespace (at most the kernel's 60 s). The dashboard's free-port probe binds without address
 * reuse, so on Linux such remnants make a restart move to another port.
 */
export async function waitPortQuiet(netns, port) {
  await waitFor(`port ${port} to leave TIME_WAIT`, () => {
    const r = spawnSync("ip", ["netns", "exec", netns, "ss", "-Htan", "state", "time-wait", `( sport = :${port} )`], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`ss failed: ${r.stderr}`);
    return r.stdout.trim() === "";
  }, 120000, 500);
}

/** A temporary HOME; `files` maps paths below it to their contents. */
export function makeHome(files = {}) {
  const home = mkdtempSync(join(tmpdir(), "bf-e2e-home-"));
  for (const [rel, content] of Object.entries(files)) {
    mkdirSync(join(home, rel, ".."), { recursive: true });
    writeFileSync(join(home, rel), content);
  }
  return { home, remove: () => rmSync(home, { recursive: true, force: true }) };
}

/** A copy of the built web root, so a test can put its own help documents beside the page. */
export function makeWebRoot(docs) {
  const root = mkdtempSync(join(tmpdir(), "bf-e2e-web-"));
  cpSync(process.env.BEATFORGE_WEB_ROOT, root, { recursive: true });
  mkdirSync(join(root, "docs"), { recursive: true });
  for (const [name, content] of Object.entries(docs)) writeFileSync(join(root, "docs", name), content);
  return { root, remove: () => rmSync(root, { recursive: true, force: true }) };
}

/** A WAV file with a steady kick and hi-hat at 120 BPM, made with sox. */
export function makeBeatWav(dir) {
  const path = join(dir, "beat.wav");
  const r = spawnSync("sox", ["-n", "-r", "44100", "-c", "2", "-b", "16", path,
    "synth", "0.5", "sine", "55", "sine", "7000", "fade", "0", "0.5", "0.42", "repeat", "239"], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`sox failed (install the Debian package sox): ${r.stderr}`);
  return path;
}

/**
 * A JACK server with the dummy driver under a name of its own (tests/rigs/jack_server.sh).
 * JACK talks over local sockets, so clients in any network namespace reach it by that name.
 */
export function startJack(logName = "jack") {
  const dir = mkdtempSync(join(tmpdir(), "bf-e2e-jack-"));
  // The rig's output goes to a file: a pipe would stay open in the jackd it leaves running.
  const logPath = join(outputDir(), `${logName}.log`);
  const fd = openSync(logPath, "a");
  const r = spawnSync(JACK_RIG, ["start", dir], { stdio: ["ignore", fd, fd], timeout: 60000 });
  closeSync(fd);
  const stop = () => {
    spawnSync(JACK_RIG, ["stop", dir], { stdio: "ignore", timeout: 60000 });
    rmSync(dir, { recursive: true, force: true });
  };
  const nameFile = join(dir, "jack.name");
  const name = r.status === 0 && existsSync(nameFile) ? readFileSync(nameFile, "utf8").trim() : "";
  if (!name) {
    stop();
    throw new Error(`${JACK_RIG} start did not bring up a JACK server (${r.error?.message ?? `status ${r.status}`}); see ${logName}.log`);
  }
  return { name, stop };
}

/**
 * The fake MIDI pad: a JACK MIDI output port under the client name `name`. Resolves once it says
 * "ready"; `send("note 36 100")` resolves once the pad has sent the message.
 */
export async function startFakePad(name, jackServer) {
  const log = createWriteStream(join(outputDir(), "fake-pad.log"), { flags: "a" });
  const proc = spawn(process.env.BEATFORGE_FAKE_PAD, [name], {
    env: { PATH: process.env.PATH, JACK_DEFAULT_SERVER: jackServer, JACK_NO_START_SERVER: "1" },
    stdio: ["pipe", "pipe", "pipe"],
  });
  proc.stderr.pipe(log, { end: false });
  // A write to a pad that died is reported by the next wait, not as an unhandled error.
  proc.stdin.on("error", () => {});
  let out = "";
  let exited = null;
  const exit = new Promise((resolve) => proc.on("exit", (code, signal) => resolve((exited = { code, signal }))));
  proc.on("error", (e) => (exited ??= { error: e.message }));
  proc.stdout.setEncoding("utf8").on("data", (d) => (out += d));
  const count = (word) => out.split("\n").filter((l) => l.trim() === word).length;
  const alive = () => {
    if (exited) throw new Error(`the fake pad exited (${JSON.stringify(exited)}); see fake-pad.log`);
  };
  try {
    await waitFor(`the fake pad "${name}" to open its port`, () => (alive(), count("ready") > 0), 20000);
  } catch (e) {
    proc.kill("SIGKILL");
    log.end();
    throw e;
  }
  let sent = 0;
  return {
    async send(message) {
      const want = ++sent;
      proc.stdin.write(`${message}\n`);
      await waitFor(`the fake pad to send "${message}"`, () => (alive(), count("sent") >= want), 10000);
    },
    async stop() {
      if (!exited) {
        proc.stdin.end();
        const term = setTimeout(() => proc.kill("SIGTERM"), 5000);
        const kill = setTimeout(() => proc.kill("SIGKILL"), 15000);
        await exit;
        clearTimeout(term);
        clearTimeout(kill);
      }
      log.end();
    },
  };
}

/** What the audio cases need: a PulseAudio server and its client tools (the program records with parec). */
export function requireAudioPeers() {
  for (const [tool, pkg] of [["pulseaudio", "pulseaudio"], ["pactl", "pulseaudio-utils"], ["parec", "pulseaudio-utils"]]) {
    need(spawnSync("sh", ["-c", `command -v ${tool}`]).status === 0, `${tool} is missing: install the Debian package ${pkg} (scripts/setup)`);
  }
}

/** Ends a child: SIGTERM, then SIGKILL after `graceMs`; resolves once it has exited. */
async function endChild(proc, exit, exited, graceMs = 5000) {
  if (exited()) return;
  proc.kill("SIGTERM");
  const killer = setTimeout(() => proc.kill("SIGKILL"), graceMs);
  await exit;
  clearTimeout(killer);
}

/**
 * A private PulseAudio server whose only sink is a null sink "bf_null" ("BF_Null"): what plays on
 * it comes back on its monitor source bf_null.monitor. It lives in `home` (its HOME and
 * XDG_RUNTIME_DIR), which the program must get as its own so that it finds this server; the
 * socket is a local one, so a program inside a network namespace reaches it. Resolves once
 * `pactl info` answers.
 */
export async function startPulse(home, logName = "pulseaudio") {
  // A client never starts a server of its own when this one is gone.
  mkdirSync(join(home, ".config", "pulse"), { recursive: true });
  writeFileSync(join(home, ".config", "pulse", "client.conf"), "autospawn = no\n");
  const env = { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: home, LANG: "C.UTF-8" };
  return startPeer("pulseaudio", ["--daemonize=no", "--exit-idle-time=-1", "-n", "--load=module-native-protocol-unix",
    "--load=module-null-sink sink_name=bf_null sink_properties=device.description=BF_Null"], env, logName,
    "the PulseAudio server to answer pactl", () => spawnSync("pactl", ["info"], { env, timeout: 5000 }).status === 0);
}

/**
 * A JACK client with one audio output port (jack_metro) under the client name `name` on the
 * server `jackServer`. Resolves once its port is listed.
 */
export async function startJackClient(name, jackServer) {
  const env = { PATH: process.env.PATH, JACK_DEFAULT_SERVER: jackServer, JACK_NO_START_SERVER: "1" };
  return startPeer("jack_metro", ["-n", name, "-b", "120"], env, "jack-client",
    `the JACK client "${name}" to list its port`, () => {
      const r = spawnSync("jack_lsp", ["-s", jackServer], { env, encoding: "utf8", timeout: 5000 });
      return r.status === 0 && r.stdout.split("\n").some((l) => l.startsWith(`${name}:`));
    });
}

// A peer program logging into `${logName}.log`; resolves with its stop function once `ready()`
// holds, and fails at once when the program exits first.
async function startPeer(program, args, env, logName, what, ready) {
  const log = createWriteStream(join(outputDir(), `${logName}.log`), { flags: "a" });
  const proc = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  proc.stdout.pipe(log, { end: false });
  proc.stderr.pipe(log, { end: false });
  let exited = null;
  const exit = new Promise((resolve) => proc.on("exit", (code, signal) => resolve((exited = { code, signal }))));
  proc.on("error", (e) => (exited ??= { error: e.message }));
  const stop = async () => {
    await endChild(proc, exit, () => exited);
    log.end();
  };
  try {
    await waitFor(what, () => {
      if (exited) throw new Error(`${program} exited (${JSON.stringify(exited)}); see ${logName}.log`);
      return ready();
    }, 20000, 100);
  } catch (e) {
    await stop();
    throw e;
  }
  return { stop };
}

const QUIET_FLAGS = ["--no-window", "--no-terminal", "--no-director", "--no-govee", "--no-midi"];

/**
 * Starts the real program inside the namespace and waits until its dashboard has published its
 * port. `stop()` ends it (SIGTERM, then SIGKILL) and waits for the exit. `midi` keeps its MIDI
 * part on, `director` its AI director, `govee` its Govee lights (the namespace must carry
 * multicast); `env` adds to its environment (e.g. JACK_DEFAULT_SERVER).
 */
export async function startBeatforge({
  netns, home, webRoot, args = [], logName = "beatforge", midi = false, director = false, govee = false, env: extraEnv = {},
}) {
  const log = createWriteStream(join(outputDir(), `${logName}.log`), { flags: "a" });
  const portFile = join(home, ".beatforge", "server.port");
  rmSync(portFile, { force: true });
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_RUNTIME_DIR: home,
    BEATFORGE_WEB_ROOT: webRoot ?? process.env.BEATFORGE_WEB_ROOT,
    LANG: "C.UTF-8",
  };
  // Sanitizer builds keep their settings (the asan and tsan presets set these for their tests).
  for (const k of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"]) if (process.env[k]) env[k] = process.env[k];
  // A test never lets a JACK client start a sound server of its own.
  if (midi) env.JACK_NO_START_SERVER = "1";
  // The Bluetooth wake-up of Govee lights finds no system bus: no real light is ever asked.
  if (govee) env.DBUS_SYSTEM_BUS_ADDRESS = `unix:path=${join(home, "no-system-bus")}`;
  Object.assign(env, extraEnv);
  const kept = [midi && "--no-midi", director && "--no-director", govee && "--no-govee"];
  const flags = QUIET_FLAGS.filter((f) => !kept.includes(f));
  const proc = spawn("ip", ["netns", "exec", netns, process.env.BEATFORGE_BIN, ...flags, ...args], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  proc.stdout.pipe(log, { end: false });
  proc.stderr.pipe(log, { end: false });
  let exited = null;
  const exit = new Promise((resolve) => proc.on("exit", (code, signal) => resolve((exited = { code, signal }))));
  const port = await waitFor("the dashboard's server.port file", () => {
    if (exited) throw new Error(`beatforge exited early (${JSON.stringify(exited)}); see ${logName}.log`);
    if (!existsSync(portFile)) return null;
    const n = parseInt(readFileSync(portFile, "utf8").trim(), 10);
    return n > 0 ? n : null;
  }, 30000);
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    pid: proc.pid,
    /** Resolves with {code, signal} when the program ends by itself. */
    exited: exit,
    async stop() {
      if (!exited) {
        proc.kill("SIGTERM");
        const killer = setTimeout(() => proc.kill("SIGKILL"), 15000);
        await exit;
        clearTimeout(killer);
      }
      log.end();
      return exited;
    },
  };
}

/**
 * A helper program (`argv`) run inside the namespace. Its first line on stdout is the port it
 * listens on; the lines after it are left to the caller. Its stdin stays open for the caller's
 * commands; when it closes, the program ends, so it never outlives the test process.
 */
async function startInNetns(netns, argv, what) {
  const proc = spawn("ip", ["netns", "exec", netns, ...argv], {
    env: { PATH: process.env.PATH },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  let exited = null;
  const exit = new Promise((resolve) => proc.on("exit", (code, signal) => resolve((exited = { code, signal }))));
  proc.stdout.setEncoding("utf8").on("data", (d) => (out += d));
  proc.stderr.setEncoding("utf8").on("data", (d) => (err += d));
  proc.stdin.on("error", () => {});
  const lines = () => out.split("\n").slice(0, -1);
  const close = async () => {
    if (!exited) {
      proc.stdin.end();
      const killer = setTimeout(() => proc.kill("SIGKILL"), 5000);
      await exit;
      clearTimeout(killer);
    }
  };
  try {
    const port = await waitFor(`${what}'s port`, () => {
      if (exited) throw new Error(`${what} exited early (${JSON.stringify(exited)}): ${err}`);
      const n = parseInt(lines()[0], 10);
      return n > 0 ? n : null;
    }, 10000);
    return {
      port,
      /** Complete lines printed after the port. */
      lines: () => lines().slice(1),
      write: (line) => proc.stdin.write(`${line}\n`),
      alive: () => {
        if (exited) throw new Error(`${what} exited (${JSON.stringify(exited)}): ${err}`);
      },
      close,
    };
  } catch (e) {
    proc.kill("SIGKILL");
    await exit;
    throw e;
  }
}

/** A Node program (`script`, an ES module) run as startInNetns runs a helper program. */
function startNodeInNetns(netns, script, args, what) {
  return startInNetns(netns, [process.execPath, "--input-type=module", "-e", script, ...args], what);
}

const FAKE_GOVEE_LIGHTS = fileURLToPath(new URL("./fake_govee_lights.mjs", import.meta.url));

/**
 * Fake Govee lights (fake_govee_lights.mjs) inside a namespace that carries multicast, one per
 * {ip, sku, mac} of `lights` (ip 127.0.0.N); resolves once all are bound. `commands(ip)` lists the
 * commands that light received so far ({cmd, data}), `scans(ip)` how many scans it answered.
 */
export async function startFakeGoveeLights(netns, lights) {
  const what = "the fake Govee lights";
  const node = await startInNetns(netns, [process.execPath, FAKE_GOVEE_LIGHTS, JSON.stringify(lights)], what);
  const records = () => node.lines().map(parseJson).filter(Boolean);
  return {
    commands: (ip) => records().filter((r) => r.ip === ip).map((r) => r.command?.msg ?? { raw: r.raw }),
    scans: (ip) => records().filter((r) => r.scan === ip).length,
    alive: node.alive,
    close: node.close,
  };
}

// A plain TCP forwarder, like the local end of `ssh -L`: each connection to 127.0.0.1:<its port> is
// piped to 127.0.0.1:<target>.
const FORWARDER = `
import { connect, createServer } from "node:net";
const target = Number(process.argv[1]);
const server = createServer((client) => {
  const upstream = connect(target, "127.0.0.1");
  const drop = () => { client.destroy(); upstream.destroy(); };
  client.on("error", drop).on("close", drop);
  upstream.on("error", drop).on("close", drop);
  client.pipe(upstream).pipe(client);
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
process.stdin.resume().on("end", () => process.exit(0));
`;

/** Starts the forwarder inside the namespace, pointing at `targetPort`; resolves once it listens. */
export async function startForwarder(netns, targetPort) {
  const node = await startNodeInNetns(netns, FORWARDER, [String(targetPort)], "the forwarder");
  return { port: node.port, close: node.close };
}

// DJ software speaking OS2L: one TCP connection to 127.0.0.1:<port>. Its first line is the
// connection's own port (the server lists the client as 127.0.0.1:<that port>). Each JSON line on its
// stdin is a command, acknowledged with {"ack": n}: {"bpm": 128} sends beats at that tempo until the
// next command ({} stops them), each timed from the first so that the grid does not drift. What the
// server sends back is read and dropped.
const OS2L_CLIENT = `
import { connect } from "node:net";
import { createInterface } from "node:readline";
const socket = connect(Number(process.argv[1]), "127.0.0.1", () => console.log(socket.localPort));
socket.on("error", (e) => { console.error(e.message); process.exit(1); });
socket.on("close", () => process.exit(0));
socket.resume();
let timer;
let pos = 0;
let commands = 0;
createInterface({ input: process.stdin })
  .on("line", (line) => {
    const c = JSON.parse(line);
    clearTimeout(timer);
    if (c.bpm > 0) {
      const period = 60000 / c.bpm;
      const start = performance.now();
      let n = 0;
      const beat = () => {
        socket.write(JSON.stringify({ evt: "beat", change: false, pos: pos++, bpm: c.bpm }));
        timer = setTimeout(beat, start + ++n * period - performance.now());
      };
      beat();
    }
    console.log(JSON.stringify({ ack: ++commands }));
  })
  .on("close", () => socket.end());
`;

/**
 * DJ software connected over OS2L to the program's server on `port` inside the namespace; resolves
 * once connected. `beats(bpm)` starts a steady beat, `stop()` ends it (both resolve once the client
 * took the command); `close()` hangs up.
 */
export async function startOs2lClient(netns, port) {
  const what = "the OS2L client";
  const node = await startNodeInNetns(netns, OS2L_CLIENT, [String(port)], what);
  const { command } = commander(node, what);
  return {
    address: `127.0.0.1:${node.port}`,
    beats: (bpm) => command({ bpm }),
    stop: () => command({}),
    close: node.close,
  };
}

// An outside HTTP service stood in for on 127.0.0.1 (the Anthropic API, the analytics ingestion,
// the download and catalog servers). It answers from a table of routes, {method, path, status, body, type}
// (`base64: true` when body is binary given as base64),
// matched on method and path (the query does not count; anything else is a 404), and prints each
// request it received as a JSON line, its body un-gzipped. Each JSON line on its stdin is a
// command: a route replaces the one for its method and path; every command is acknowledged with
// {"ack": n} once in force, after the records of all requests received before it.
const FAKE_SERVICE = `
import { createServer } from "node:http";
import { createInterface } from "node:readline";
import { gunzipSync } from "node:zlib";
const routes = new Map();
const setRoute = (r) => routes.set(r.method + " " + r.path, r);
JSON.parse(process.argv[1]).forEach(setRoute);
const server = createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    let body = Buffer.concat(chunks);
    try {
      if (/gzip/i.test(req.headers["content-encoding"] ?? "")) body = gunzipSync(body);
    } catch {
      body = Buffer.from("<body is not gzip>");
    }
    const url = new URL(req.url, "http://fake");
    console.log(JSON.stringify({ request: { method: req.method, path: url.pathname, query: url.search, headers: req.headers, body: body.toString("utf8") } }));
    const route = routes.get(req.method + " " + url.pathname);
    const payload = !route ? '{"error":"not found"}' : route.base64 ? Buffer.from(route.body, "base64") : typeof route.body === "string" ? route.body : JSON.stringify(route.body);
    res.writeHead(route ? route.status : 404, { "Content-Type": route?.type ?? "application/json", "Content-Length": Buffer.byteLength(payload) });
    res.end(payload);
  });
});
let commands = 0;
createInterface({ input: process.stdin })
  .on("line", (line) => {
    const c = JSON.parse(line);
    if (c.path) setRoute(c);
    console.log(JSON.stringify({ ack: ++commands }));
  })
  .on("close", () => process.exit(0));
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
`;

function parseJson(textValue) {
  try {
    return JSON.parse(textValue);
  } catch {
    return null;
  }
}

/**
 * Starts a fake service inside the namespace with its `routes`; resolves once it listens.
 * `requests()` lists what it received so far ({method, path, query, headers, body, json}).
 */
export async function startFakeService(netns, routes, what = "the fake service") {
  return recordingService(await startNodeInNetns(netns, FAKE_SERVICE, [JSON.stringify(routes)], what), what);
}

/**
 * The fake Anthropic Messages API program (tests/support/fake_messages_api.cpp): it checks each
 * request as the service does and answers with the decision it was last given. Same interface as
 * startFakeService; `answer` takes its commands ({decision}, {status, body}, {stall: true}).
 */
export async function startMessagesApi(netns, decision) {
  const program = process.env.BEATFORGE_FAKE_MESSAGES_API;
  need(program && existsSync(program), "BEATFORGE_FAKE_MESSAGES_API must name the built fake (the fake_messages_api CMake target)");
  const what = "the fake Messages API";
  const service = recordingService(await startInNetns(netns, [program], what), what);
  if (decision) await service.answer({ decision });
  return service;
}

/**
 * The JSON lines a helper program printed, and `command(c)`: sends it one JSON command and resolves
 * once the helper acknowledged it with {"ack": n}.
 */
function commander(node, what) {
  const records = () => node.lines().map(parseJson).filter(Boolean);
  let commands = 0;
  const command = async (c) => {
    const n = ++commands;
    node.write(JSON.stringify(c));
    await waitFor(`${what} to take a command`, () => (node.alive(), records().some((r) => r.ack === n)), 10000);
  };
  return { records, command };
}

/** A helper program that prints each request it receives as {"request": …} and acknowledges commands. */
function recordingService(node, what) {
  const { records, command } = commander(node, what);
  return {
    port: node.port,
    url: `http://127.0.0.1:${node.port}`,
    requests: () => records().filter((r) => r.request).map(({ request }) => ({ ...request, json: parseJson(request.body) })),
    /** Replaces an answer (a route of the fake service; a command of the Messages API fake). */
    answer: (c) => command(c),
    /** Resolves once every request received so far is listed by `requests()`. */
    settle: () => command({}),
    close: node.close,
  };
}

/**
 * Chromium inside the namespace: a wrapper script enters it before starting the browser.
 * playwright gives every launch a fresh profile directory of its own.
 */
export async function launchBrowser(netns) {
  const { chromium } = await import("playwright-core").catch(() => {
    throw new Error("playwright-core is missing: run `npm ci` in tests/e2e (scripts/setup does)");
  });
  const dir = mkdtempSync(join(tmpdir(), "bf-e2e-chromium-"));
  const wrapper = join(dir, "chromium-in-netns");
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${netns} ${CHROMIUM} "$@"\n`);
  chmodSync(wrapper, 0o755);
  const browser = await chromium
    .launch({
      executablePath: wrapper,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync"],
    })
    .catch((e) => {
      rmSync(dir, { recursive: true, force: true });
      throw e;
    });
  return {
    browser,
    async close() {
      await browser.close().catch(() => {});
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * Watches a page for what must never happen: page errors, console errors and JavaScript dialogs
 * (an alert would mean that markup from the server ran). `allowNetworkErrors` lets a test accept
 * the connection failures of a planned server outage.
 */
export function watchPage(page) {
  const problems = [];
  let allowNetworkErrors = false;
  const NETWORK = /ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE|ERR_CONNECTION_CLOSED|WebSocket connection to .* failed|WebSocket is closed/;
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    if (allowNetworkErrors && NETWORK.test(m.text())) return;
    problems.push(`console error: ${m.text()} ${JSON.stringify(m.location())}`);
  });
  page.on("dialog", (d) => {
    problems.push(`unexpected dialog: ${d.type()} ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  return {
    problems,
    set allowNetworkErrors(v) {
      allowNetworkErrors = v;
    },
  };
}

/** GET a JSON route from inside the page (the test process is outside the namespace). */
export function getJson(page, path) {
  return page.evaluate(async (p) => {
    const r = await fetch(p, { cache: "no-store" });
    return { status: r.status, body: await r.json() };
  }, path);
}
