// The dashboard page in a real browser (Debian's chromium through playwright-core) against the
// real beatforge binary, each run in its own network namespace and temporary HOME.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  XSS, getJson, launchBrowser, makeBeatWav, makeHome, makeNetns, makeWebRoot, outputDir, requireAudioPeers, requireJackPeers,
  requireMidiPeers, requirePeers, startBeatforge, startFakeGoveeLights, startFakePad, startOlaNode, startFakeService, startMessagesApi, startForwarder, startJack, startJackClient, startOs2lClient, startPulse,
  waitFor, waitPortQuiet, watchPage,
} from "./support.mjs";

const SHOW_CONFIG = `config_version: 4
autoplay: true
setup_completed: true
dmx:
  enabled: true
  protocol: artnet
  nodes:
    - ip: 127.0.0.1
      universe: 0
fixtures:
  - name: Front Wash
    address: 1
    universe: 0
    role: mid_wash
    category: par
    channel_map: {1: dimmer, 2: rgb_r, 3: rgb_g, 4: rgb_b}
  - name: "Spot ${XSS}"
    address: 10
    universe: 0
    role: bass_mover
    category: moving_head
    channel_map: {1: pan, 2: tilt, 3: dimmer, 4: color_wheel}
govee:
  enabled: false
  devices: []
director:
  enabled: false
midi:
  enabled: false
`;

const HELP_DOC = `# Mac Audio Setup

Route your music through a loopback device. ${XSS}

- Open **Audio MIDI Setup**
- Create a [Multi-Output Device](javascript:alert(1))

See the [Windows guide](/docs/windows-audio-setup).
`;

async function openDashboard(browser, url, viewport = { width: 1400, height: 900 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const watch = watchPage(page);
  await page.goto(url);
  await page.locator('[data-link="live"]').waitFor({ timeout: 20000 });
  return { context, page, watch };
}

/** Opens the dashboard on the tab named `name`, once the first element matching `ready` shows. */
async function openDashboardTab(browser, url, viewport, name, ready) {
  const opened = await openDashboard(browser, url, viewport);
  await opened.page.getByRole("tab", { name }).click();
  await opened.page.locator(ready).first().waitFor();
  return opened;
}

/** Clicks a show control and returns the JSON its POST answered (which must be a 200). */
async function clickControl(page, id, path) {
  const [res] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === path && r.request().method() === "POST"),
    page.getByTestId(id).click(),
  ]);
  assert.equal(res.status(), 200, `${path} answered ${res.status()}`);
  return res.json();
}

/**
 * Hooks of one describe block: a namespace, a HOME (with `files`), optionally a web root with
 * help documents, the running program and a browser. The returned object fills in before the tests.
 * `midi` keeps the program's MIDI part on; `pad` names a fake MIDI pad on a JACK server of the
 * block's own, both started before the program so that it finds the pad at boot. `pulse` gives the
 * program a PulseAudio server of its own with a null sink; `jackClient` names a JACK client with an
 * audio output, which the audio library lists as an input only if it is there when the program starts.
 * `fakes` maps names to the routes of fake outside services (rig.fakes.<name>), started in the
 * namespace before the program, and `env(rig)` adds to the program's environment (their addresses).
 * `director` keeps the program's AI director on; `messagesApi` starts the fake Messages API
 * program (rig.messagesApi) answering with that decision. `goveeLights` ({ip, sku, mac} each) keeps
 * the program's Govee part on, in a namespace whose loopback carries multicast, with those fake
 * lights (rig.lights) answering its scans.
 */
function liveRig({
  files = {}, docs = null, args = () => [], logName, midi = false, director = false, pad = null, pulse = false, jackClient = null,
  fakes = {}, messagesApi = null, env: moreEnv = () => ({}), ola = null, goveeLights = null,
}) {
  const rig = {};
  before(async () => {
    requirePeers();
    if (pad) requireMidiPeers();
    if (jackClient) requireJackPeers();
    if (pulse) requireAudioPeers();
    // With an OLA node the program lives in the node's controller namespace.
    rig.netns = ola ? startOlaNode(ola) : makeNetns({ multicast: goveeLights !== null });
    rig.home = makeHome(files);
    rig.web = docs ? makeWebRoot(docs) : null;
    rig.fakes = {};
    for (const [name, routes] of Object.entries(fakes)) rig.fakes[name] = await startFakeService(rig.netns.name, routes, `the fake ${name}`);
    if (messagesApi) rig.messagesApi = await startMessagesApi(rig.netns.name, messagesApi);
    if (goveeLights) rig.lights = await startFakeGoveeLights(rig.netns.name, goveeLights);
    // Without a JACK server of the block the program gets a name that nothing answers to.
    const env = { JACK_DEFAULT_SERVER: `bf-e2e-none-${process.pid}` };
    if (pad || jackClient) {
      rig.jack = startJack(`${logName}-jack`);
      env.JACK_DEFAULT_SERVER = rig.jack.name;
    }
    if (pad) rig.pad = await startFakePad(pad, rig.jack.name);
    if (jackClient) rig.jackClient = await startJackClient(jackClient, rig.jack.name);
    if (pulse) rig.pulse = await startPulse(rig.home.home, `${logName}-pulse`);
    const audio = pulse || jackClient !== null;
    // A test never lets a JACK client start a sound server of its own.
    if (audio) env.JACK_NO_START_SERVER = "1";
    rig.app = await startBeatforge({
      netns: rig.netns.name, home: rig.home.home, webRoot: rig.web?.root, args: args(rig.home.home), logName,
      midi, director, govee: goveeLights !== null, env: { ...(midi || audio ? env : {}), ...moreEnv(rig) },
    });
    rig.chrome = await launchBrowser(rig.netns.name);
  });
  after(async () => {
    await rig.chrome?.close();
    await rig.app?.stop();
    await rig.pad?.stop();
    await rig.jackClient?.stop();
    rig.jack?.stop();
    await rig.pulse?.stop();
    for (const fake of Object.values(rig.fakes ?? {})) await fake.close();
    await rig.messagesApi?.close();
    await rig.lights?.close();
    rig.netns?.remove();
    rig.home?.remove();
    rig.web?.remove();
  });
  return rig;
}

describe("dashboard page on the live show", () => {
  const rig = liveRig({
    files: { ".beatforge/config.yaml": SHOW_CONFIG },
    docs: { "mac_audio_setup.md": HELP_DOC },
    args: (home) => ["--audio-file", makeBeatWav(home)],
    logName: "show",
  });

  test("loads without errors, takes at least 8 updates a second and draws the show", async () => {
    const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
    const frames = [];
    page.on("websocket", (ws) =>
      ws.on("framereceived", (f) => {
        if (typeof f.payload === "string" && f.payload.startsWith('42["state_update"')) frames.push(performance.now());
      }),
    );
    // The client may still be on long-polling; reload so the count sees the WebSocket from its start.
    await page.reload();
    await page.locator('[data-link="live"]').waitFor({ timeout: 20000 });
    await waitFor("30 state updates over the WebSocket", () => frames.length >= 30, 20000);
    const rate = ((frames.length - 1) * 1000) / (frames[frames.length - 1] - frames[0]);
    assert.ok(rate >= 8, `state updates arrived at ${rate.toFixed(1)}/s`);

    // The audio file drives the analysis: the frame counter the page shows moves on.
    const firstTick = Number(await page.getByTestId("tick").textContent());
    await waitFor("the page to show newer frames", async () => Number(await page.getByTestId("tick").textContent()) > firstTick);
    // The logo strip is the server's letter grid.
    assert.ok((await page.locator("pre.logo span").count()) > 20, "the logo frame is drawn");

    // Every fixture of the snapshot has a card, named as the server names it, markup as text.
    const { body: state } = await getJson(page, "/api/state");
    const names = Object.values(state.dmx_snapshot ?? {}).map((f) => f.name);
    const cards = await page.locator("[data-fixture] .fixture-name").allTextContents();
    assert.deepEqual(cards, names);
    assert.equal(await page.locator("main img").count(), 0, "no element was made from server text");

    await page.screenshot({ path: join(outputDir(), "dashboard-1400x900.png") });
    const phone = await rig.chrome.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const phonePage = await phone.newPage();
    const phoneWatch = watchPage(phonePage);
    await phonePage.goto(rig.app.url);
    await phonePage.locator('[data-link="live"]').waitFor({ timeout: 20000 });
    const overflow = await phonePage.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than a 390px phone`);
    await phonePage.screenshot({ path: join(outputDir(), "dashboard-390x844.png"), fullPage: true });
    assert.deepEqual(phoneWatch.problems, []);
    await phone.close();

    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test("Pause, Play, Stop, Blackout and Flash call their routes and the page follows the state", async () => {
    const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
    const click = (id, path) => clickControl(page, id, path);

    assert.deepEqual(await click("pause", "/api/engine/pause"), { status: "ok", running: false });
    await waitFor("engine_playing false in the state", async () => (await getJson(page, "/api/state")).body.engine_playing === false);
    await waitFor("the Pause button to show pressed", async () => (await page.getByTestId("pause").getAttribute("aria-pressed")) === "true");
    assert.equal(await page.getByTestId("play").getAttribute("aria-pressed"), "false");
    assert.equal(await page.getByTestId("engine-state").textContent(), "PAUSED");

    assert.deepEqual(await click("play", "/api/engine/play"), { status: "ok", running: true });
    await waitFor("the Play button to show pressed", async () => (await page.getByTestId("play").getAttribute("aria-pressed")) === "true");

    assert.deepEqual(await click("blackout", "/api/action/blackout"), { status: "ok", action: "blackout" });
    assert.deepEqual(await click("flash", "/api/action/flash"), { status: "ok", action: "flash" });
    await page.getByTestId("feedback").filter({ hasText: "Flash sent." }).waitFor();

    assert.deepEqual(await click("stop", "/api/engine/stop"), { status: "ok", running: false });
    await waitFor("engine_playing false after Stop", async () => (await getJson(page, "/api/state")).body.engine_playing === false);
    assert.deepEqual(await click("play", "/api/engine/play"), { status: "ok", running: true });

    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test("Blackout holds the rig dark until Blackout, Play or Flash releases it", async () => {
    const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
    const held = async (want) => {
      await waitFor(`blackout_held ${want} in the state`, async () => (await getJson(page, "/api/state")).body.blackout_held === want);
      await waitFor(`the Blackout button to show ${want ? "pressed" : "released"}`, async () =>
        (await page.getByTestId("blackout").getAttribute("aria-pressed")) === String(want));
    };
    await held(false);
    const releasers = [
      ["blackout", "/api/action/blackout"],
      ["play", "/api/engine/play"],
      ["flash", "/api/action/flash"],
    ];
    for (const [id, path] of releasers) {
      assert.equal((await clickControl(page, "blackout", "/api/action/blackout")).status, "ok");
      await held(true);
      await clickControl(page, id, path);
      await held(false);
    }
    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test("works through a port forward, as over `ssh -L` from another machine", async () => {
    // The page then names the server localhost:<forwarded port>, in Host and in Origin alike.
    const tunnel = await startForwarder(rig.netns.name, rig.app.port);
    try {
      const url = `http://localhost:${tunnel.port}`;
      const context = await rig.chrome.browser.newContext({ viewport: { width: 1400, height: 900 } });
      const page = await context.newPage();
      const watch = watchPage(page);
      // Updates must come over the WebSocket: a refused upgrade would leave the page on long-polling.
      let wsUpdates = 0;
      page.on("websocket", (ws) =>
        ws.on("framereceived", (f) => {
          if (typeof f.payload === "string" && f.payload.startsWith('42["state_update"')) wsUpdates++;
        }),
      );
      await page.goto(url);
      await page.locator('[data-link="live"]').waitFor({ timeout: 20000 });
      await waitFor("state updates over the forwarded WebSocket", () => wsUpdates >= 10);
      const firstTick = Number(await page.getByTestId("tick").textContent());
      await waitFor("the page to show newer frames", async () => Number(await page.getByTestId("tick").textContent()) > firstTick);

      const [res] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === "/api/engine/pause" && r.request().method() === "POST"),
        page.getByTestId("pause").click(),
      ]);
      assert.equal(await res.request().headerValue("origin"), url, "the control was sent with the forwarded origin");
      assert.deepEqual(await res.json(), { status: "ok", running: false });
      await waitFor("the page to show the pause", async () => (await page.getByTestId("engine-state").textContent()) === "PAUSED");
      assert.deepEqual(await clickControl(page, "play", "/api/engine/play"), { status: "ok", running: true });
      await waitFor("the Play button to show pressed", async () => (await page.getByTestId("play").getAttribute("aria-pressed")) === "true");

      assert.deepEqual(watch.problems, []);
      await context.close();
    } finally {
      await tunnel.close();
    }
  });

  test("Quit asks first; Cancel keeps the show running", async () => {
    const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
    let quitCalls = 0;
    page.on("request", (r) => new URL(r.url()).pathname === "/api/app/quit" && quitCalls++);
    await page.getByTestId("quit").click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(quitCalls, 0);
    assert.equal((await getJson(page, "/api/health")).body.app, "beatforge");
    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test("Help shows diagnostics and renders a guide's markdown as text, with unsafe links dropped", async () => {
    const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
    await page.getByRole("tab", { name: "Help" }).click();
    await waitFor("the diagnostics log tail", async () => ((await page.getByTestId("diagnostics-log").textContent()) ?? "").length > 0);
    await page.getByRole("link", { name: "Mac audio set-up" }).click();
    await page.waitForURL("**/docs/mac-audio-setup");
    await page.getByRole("heading", { name: "Mac Audio Setup" }).waitFor();
    const doc = page.locator(".markdown");
    assert.ok((await doc.textContent()).includes(XSS), "the document's markup is shown as text");
    assert.equal(await doc.locator("img").count(), 0);
    assert.equal(await doc.locator("strong").textContent(), "Audio MIDI Setup");
    const hrefs = await doc.locator("a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
    assert.deepEqual(hrefs, ["/docs/windows-audio-setup"]);
    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test("the first-run welcome continues through the server", async () => {
    const context = await rig.chrome.browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const watch = watchPage(page);
    // On Linux the permission gate never waits; the page is told it does, the continue is real.
    await page.route("**/api/permissions/state", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ first_run: true, platform: "linux" }) }),
    );
    await page.goto(rig.app.url);
    await page.getByRole("dialog").waitFor();
    const [res] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/api/permissions/continue"),
      page.getByTestId("welcome-continue").click(),
    ]);
    assert.equal(res.status(), 200);
    assert.equal((await res.json()).ok, true);
    await page.getByRole("dialog").waitFor({ state: "detached" });
    assert.deepEqual(watch.problems, []);
    await context.close();
  });
});

describe("dashboard page with a broken configuration", () => {
  // The file's name carries markup: it reaches the page in a notification and in a log line.
  const rig = liveRig({
    args: (home) => {
      const config = join(home, "show", `${XSS}.yaml`);
      mkdirSync(join(home, "show"), { recursive: true });
      writeFileSync(config, "fixtures: [\n  name: {unclosed\n");
      return ["--config", config];
    },
    logName: "broken-config",
  });

  test("server text with markup renders literally; the reset action and dismiss work", async () => {
    const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
    const unreadable = page.locator('[data-key="config_unreadable"]');
    await unreadable.waitFor();
    assert.ok((await unreadable.textContent()).includes(`${XSS}.yaml is not valid YAML.`));
    await waitFor("the log line naming the file", async () =>
      (await page.getByTestId("event-log").textContent()).includes(`${XSS}.yaml`));
    assert.equal(await page.locator("img").count(), 0, "no element was made from server text");
    await page.screenshot({ path: join(outputDir(), "dashboard-notifications-1400x900.png") });

    // The banner's action resets the configuration (after a confirmation).
    await unreadable.getByRole("button", { name: "Reset to defaults" }).click();
    const [reset] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/api/config/reset"),
      page.getByTestId("confirm-ok").click(),
    ]);
    assert.equal(reset.status(), 200);
    const restart = page.locator('[data-key="config_reset_restart"]');
    await restart.waitFor();
    await unreadable.waitFor({ state: "detached" });

    // Dismissing a banner: the server forgets it and the page drops it.
    const [dismiss] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/api/notifications/dismiss"),
      restart.getByTestId("dismiss").click(),
    ]);
    assert.deepEqual(await dismiss.json(), { ok: true });
    await restart.waitFor({ state: "detached" });
    const { body } = await getJson(page, "/api/notifications");
    assert.deepEqual(body.notifications.map((n) => n.key).filter((k) => k === "config_reset_restart"), []);

    assert.deepEqual(watch.problems, []);
    await context.close();
  });
});

describe("dashboard page across a server restart", () => {
  const rig = liveRig({ files: { ".beatforge/config.yaml": "config_version: 4\nsetup_completed: true\n" }, logName: "restart-1" });

  test("shows the lost connection and recovers by itself", async () => {
    const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
    const firstPid = rig.app.pid;
    const firstPort = rig.app.port;

    watch.allowNetworkErrors = true;
    await rig.app.stop();
    await page.locator('[data-link="lost"]').waitFor({ timeout: 20000 });
    assert.match(await page.getByTestId("link").textContent(), /Connection lost/);
    assert.ok(await page.getByTestId("pause").isDisabled(), "controls are off while the server is gone");
    await page.screenshot({ path: join(outputDir(), "dashboard-connection-lost.png") });

    // The restart must land on the same port for any page to follow it; the server's free-port probe
    // does not see past TIME_WAIT remnants of the old connections, so give them time to clear.
    await waitPortQuiet(rig.netns.name, firstPort);
    rig.app = await startBeatforge({ netns: rig.netns.name, home: rig.home.home, logName: "restart-2" });
    assert.notEqual(rig.app.pid, firstPid);
    // A page can only follow a server that comes back on the same address.
    assert.equal(rig.app.port, firstPort, "the restarted server came back on another port");
    await page.locator('[data-link="live"]').waitFor({ timeout: 30000 });
    watch.allowNetworkErrors = false;
    // Without a reload, the controls reach the new process.
    await waitFor("controls enabled again", async () => !(await page.getByTestId("pause").isDisabled()));
    const [res] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === "/api/engine/pause"),
      page.getByTestId("pause").click(),
    ]);
    assert.deepEqual(await res.json(), { status: "ok", running: false });
    await waitFor("the page to show the new server's pause", async () => (await page.getByTestId("engine-state").textContent()) === "PAUSED");
    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test("Quit, once confirmed, ends the program and the page says so", async () => {
    const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
    await page.getByTestId("quit").click();
    // The program may exit before its answer reaches the page; both must read as quit.
    watch.allowNetworkErrors = true;
    const [req] = await Promise.all([
      page.waitForRequest((r) => new URL(r.url()).pathname === "/api/app/quit" && r.method() === "POST"),
      page.getByTestId("confirm-ok").click(),
    ]);
    const res = await req.response().catch(() => null);
    if (res) assert.deepEqual(await res.json(), { ok: true });
    await page.getByTestId("link").filter({ hasText: "Beatforge has quit" }).waitFor();
    const status = await Promise.race([
      rig.app.exited,
      new Promise((_, reject) => setTimeout(() => reject(new Error("beatforge did not exit after Quit")), 30000)),
    ]);
    assert.deepEqual(status, { code: 0, signal: null });
    assert.ok(await page.getByTestId("play").isDisabled());
    assert.deepEqual(watch.problems, []);
    await context.close();
  });
});

const MIDI_CONFIG = (enabled) => `config_version: 4
setup_completed: true
midi:
  enabled: ${enabled}
  input_port: auto
  output_port: auto
`;
const PAD = "BF Test Pad";
const NO_LISTENER = "No MIDI input connected — enable MIDI in the settings above and restart";

const openMidiTab = (browser, url, viewport) => openDashboardTab(browser, url, viewport, "MIDI", "tr[data-action]");

/** The binding cell of an action's row, once it reads `want`. */
function waitBinding(page, action, want) {
  return page.locator(`tr[data-action="${action}"]`).getByTestId("binding").filter({ hasText: new RegExp(`^${want}$`) }).waitFor();
}

/** Clicks `click` and returns the answer to `method path` (which must be a 200). */
async function answerTo(page, method, path, click) {
  const [res] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === path && r.request().method() === method),
    click(),
  ]);
  assert.equal(res.status(), 200, `${method} ${path} answered ${res.status()}`);
  return res;
}

/**
 * Opens a tab on a 390×844 phone with `open(viewport)` and, once `ready(page)` has passed, checks
 * that it is no wider than the screen and ran without problems; keeps a full-page screenshot,
 * `<shot>-390x844.png` (the tab's name by default).
 */
async function fitsPhone(name, open, ready = async () => {}, shot = name.toLowerCase()) {
  const phone = await open({ width: 390, height: 844 });
  await ready(phone.page);
  const overflow = await phone.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the ${name} tab is ${overflow}px wider than a 390px phone`);
  await phone.page.screenshot({ path: join(outputDir(), `${shot}-390x844.png`), fullPage: true });
  assert.deepEqual(phone.watch.problems, []);
  await phone.context.close();
}

describe("MIDI tab", () => {
  describe("with a pad on JACK", () => {
    const rig = liveRig({ files: { ".beatforge/config.yaml": MIDI_CONFIG(true) }, midi: true, pad: PAD, logName: "midi" });

    test("lists the pad, shows its hits live, learns a binding, clears it and restores the defaults", async () => {
      const { context, page, watch } = await openMidiTab(rig.chrome.browser, rig.app.url);
      await page.getByTestId("midi-inputs").locator("li", { hasText: PAD }).first().waitFor();
      await page.locator('[data-testid="midi-connected"][data-connected="true"]').waitFor();
      assert.ok((await page.getByTestId("midi-device").textContent()).includes(PAD), "the device is the pad");
      assert.equal(await page.getByTestId("learn-unavailable").count(), 0);

      // A hit on the pad's first pad reaches the ticker, named with its action, and the show.
      await rig.pad.send("note 36 100");
      const newest = page.getByTestId("midi-ticker").locator("li").first();
      await newest.filter({ hasText: "note 36 · 100" }).waitFor();
      assert.equal(await newest.textContent(), "note 36 · 100 → Blackout (panic)");
      await waitFor("the pad's blackout in the show", async () => (await getJson(page, "/api/state")).body.blackout_held === true);

      const flash = page.locator('tr[data-action="full_flash"]');
      const label = flash.locator("td").first();
      assert.equal(await label.textContent(), "Manual full flash");
      assert.ok(await label.getAttribute("title"), "the action's tooltip is on its label");
      await waitBinding(page, "full_flash", "note 37");

      const armed = await answerTo(page, "POST", "/api/midi/learn", () => flash.getByTestId("learn").click());
      assert.deepEqual(await armed.json(), { ok: true, armed: "full_flash" });
      await page.getByTestId("learn-countdown").filter({ hasText: "Manual full flash" }).waitFor();
      await rig.pad.send("cc 20 64");
      await waitBinding(page, "full_flash", "cc 20");
      await page.getByTestId("learn-result").filter({ hasText: "Learned: cc 20" }).waitFor();
      await page.getByTestId("learn-countdown").waitFor({ state: "detached" });
      await newest.filter({ hasText: "cc 20 · 64" }).waitFor();
      const { body: status } = await getJson(page, "/api/midi/status");
      assert.equal(status.mapping.cc["20"], "full_flash");
      assert.equal(status.mapping.notes["37"], undefined, "the learn replaced the old binding");
      await page.screenshot({ path: join(outputDir(), "midi-1400x900.png") });

      await fitsPhone("MIDI", (viewport) => openMidiTab(rig.chrome.browser, rig.app.url, viewport), (p) => waitBinding(p, "full_flash", "cc 20"));

      await answerTo(page, "DELETE", "/api/midi/mapping/full_flash", () => flash.getByTestId("clear").click());
      await waitBinding(page, "full_flash", "—");

      await page.getByTestId("midi-restore").click();
      await page.getByRole("dialog").waitFor();
      const restored = await answerTo(page, "POST", "/api/midi/mapping/restore_defaults", () => page.getByTestId("confirm-ok").click());
      assert.equal((await restored.json()).ok, true);
      await waitBinding(page, "full_flash", "note 37");
      await waitBinding(page, "blackout", "note 36");

      assert.deepEqual(watch.problems, []);
      await context.close();
    });
  });

  describe("without a MIDI input", () => {
    const rig = liveRig({ files: { ".beatforge/config.yaml": MIDI_CONFIG(false) }, midi: true, logName: "midi-off" });

    test("Learn is off with the reason, the default mapping shows and the settings save for the next start", async () => {
      const { context, page, watch } = await openMidiTab(rig.chrome.browser, rig.app.url);
      assert.equal(await page.getByTestId("learn-unavailable").textContent(), NO_LISTENER);
      assert.equal(await page.getByTestId("midi-connected").getAttribute("data-connected"), "false");
      const learns = page.locator("tr[data-action]").getByTestId("learn");
      assert.ok((await learns.count()) > 0);
      for (const button of await learns.all()) {
        assert.ok(await button.isDisabled());
        assert.equal(await button.getAttribute("title"), NO_LISTENER);
      }
      for (const [action, binding] of [["blackout", "note 36"], ["full_flash", "note 37"]]) await waitBinding(page, action, binding);

      const enabled = page.getByTestId("midi-enabled");
      assert.equal(await enabled.isChecked(), false);
      await enabled.check();
      await page.getByTestId("midi-input-port").fill(`Pad ${XSS}`);
      const saved = await answerTo(page, "PUT", "/api/midi/config", () => page.getByTestId("midi-save").click());
      assert.equal(await saved.request().headerValue("content-type"), "application/json");
      assert.deepEqual(saved.request().postDataJSON(), { enabled: true, input_port: `Pad ${XSS}`, output_port: "auto" });
      assert.deepEqual(await saved.json(), { ok: true, restart_required: true });
      await page.getByTestId("midi-save-result").filter({ hasText: "Saved — restart Beatforge to apply" }).waitFor();
      assert.deepEqual((await getJson(page, "/api/midi/config")).body, { enabled: true, input_port: `Pad ${XSS}`, output_port: "auto" });
      await page.screenshot({ path: join(outputDir(), "midi-off-1400x900.png") });

      assert.deepEqual(watch.problems, []);
      await context.close();
    });
  });
});

const AUDIO_CONFIG = "config_version: 4\nsetup_completed: true\n";
// What the program records on Linux with "auto": the monitor of the private server's null sink.
const MONITOR = "PipeWire: bf_null.monitor";
// A JACK client name that runs script if it is ever parsed as markup; no parentheses, which the
// audio library would take as a pattern when it gathers the client's ports.
const JACK_XSS = "<img src=x onerror=alert`1`>";
const SETUP_TEXT = "Pick the input that carries the music: on Linux the monitor of your output. Test audio proves the routing.";

const openAudioTab = (browser, url, viewport) => openDashboardTab(browser, url, viewport, "Audio", '[data-testid="audio-entry"]');

function audioEntry(page, selector) {
  return page.locator(`[data-testid="audio-entry"][data-selector="${selector}"]`);
}

async function currentDevice(page, want) {
  await waitFor(`the page to show "${want}" as the current device`, async () => (await page.getByTestId("audio-current").textContent()) === want);
}

/**
 * Holds the next request to `path` until the page shows `progress` and nothing that would start
 * another engine operation is enabled, then lets it through; resolves with the answer (a 200).
 */
async function whileHeld(page, method, path, progress, click) {
  let seen = null;
  await page.route(`**${path}`, async (route) => {
    try {
      await page.getByTestId(progress).waitFor();
      await waitFor("the picker and the engine buttons to be off", async () =>
        (await page.locator('input[name="audio-input"]:enabled').count()) === 0 &&
        (await page.getByTestId("audio-apply").isDisabled()) && (await page.getByTestId("audio-test").isDisabled()), 10000);
      seen = true;
    } catch (e) {
      seen = e.message;
    }
    await route.continue();
  });
  try {
    const res = await answerTo(page, method, path, click);
    assert.equal(seen, true, `while ${path} ran: ${seen}`);
    await page.getByTestId(progress).waitFor({ state: "detached" });
    return res;
  } finally {
    await page.unroute(`**${path}`);
  }
}

/** Picks an input, presses "Use this input" and returns the switch's answer. */
async function switchInput(page, selector) {
  await audioEntry(page, selector).click();
  const res = await whileHeld(page, "POST", "/api/audio/backend", "audio-switching", () => page.getByTestId("audio-apply").click());
  assert.equal(await res.request().headerValue("content-type"), "application/json");
  assert.deepEqual(res.request().postDataJSON(), { backend: selector });
  return res.json();
}

async function inUse(page) {
  return page.locator('[data-testid="audio-entry"]:has([data-testid="audio-in-use"])').evaluateAll((els) => els.map((e) => e.dataset.selector));
}

describe("Audio tab", () => {
  describe("with PulseAudio", () => {
    const rig = liveRig({ files: { ".beatforge/config.yaml": AUDIO_CONFIG }, pulse: true, logName: "audio" });

    test("lists the inputs, switches to the pulse device and back to auto, and Test audio hears its tone", async () => {
      const { context, page, watch } = await openAudioTab(rig.chrome.browser, rig.app.url);
      const { body: listed } = await getJson(page, "/api/audio/devices");
      assert.equal(listed.backend, "auto");
      const names = [...new Set(listed.devices.map((d) => d.name))];
      assert.ok(names.includes("pulse"), `the audio library lists the pulse device: ${JSON.stringify(listed.devices)}`);
      const entries = page.getByTestId("audio-entry");
      assert.deepEqual(await entries.evaluateAll((els) => els.map((e) => e.dataset.selector)), ["auto", ...names.map((n) => `device:${n}`)]);
      assert.deepEqual(
        (await entries.locator(".choice-label").allTextContents()).slice(1),
        names.map((n) => listed.devices.find((d) => d.name === n).friendly_name),
      );
      await currentDevice(page, MONITOR);
      assert.deepEqual(await inUse(page), ["auto"]);
      assert.equal(await page.getByTestId("audio-meters").getByRole("meter").count(), 3);

      assert.deepEqual(await switchInput(page, "device:pulse"), { status: "ok", backend: "device:pulse", hot_swap: true, device_name: "pulse" });
      assert.equal(await page.getByTestId("audio-switch-result").textContent(), "Switched — now listening to pulse");
      await currentDevice(page, "pulse");
      assert.deepEqual(await inUse(page), ["device:pulse"]);
      assert.equal((await getJson(page, "/api/audio/devices")).body.backend, "device:pulse");

      assert.deepEqual(await switchInput(page, "auto"), { status: "ok", backend: "auto", hot_swap: true, device_name: MONITOR });
      assert.equal(await page.getByTestId("audio-switch-result").textContent(), `Switched — now listening to ${MONITOR}`);
      await currentDevice(page, MONITOR);
      assert.deepEqual(await inUse(page), ["auto"]);

      // The tone plays on the null sink, whose monitor the program records.
      const tested = await whileHeld(page, "POST", "/api/mac-audio/calibrate", "audio-testing", () => page.getByTestId("audio-test").click());
      assert.equal(tested.request().postData(), null, "the test tone is asked for without a body");
      const answer = await tested.json();
      const result = page.getByTestId("audio-test-result");
      assert.equal(answer.success, true, `the program did not hear its tone: ${JSON.stringify(answer)}`);
      assert.equal(await result.textContent(), "Heard the test tone — the input is live");
      assert.equal(await result.getAttribute("data-level"), "ok");
      await page.screenshot({ path: join(outputDir(), "audio-1400x900.png") });

      await fitsPhone("Audio", (viewport) => openAudioTab(rig.chrome.browser, rig.app.url, viewport), (p) => currentDevice(p, MONITOR));

      assert.deepEqual(watch.problems, []);
      await context.close();
    });

    test("a request the server never answers shows as a message and changes nothing", async () => {
      const { context, page, watch } = await openAudioTab(rig.chrome.browser, rig.app.url);
      watch.allowNetworkErrors = true;
      await page.route("**/api/audio/backend", (route) => route.abort("connectionrefused"));
      await page.route("**/api/mac-audio/calibrate", (route) => route.abort("connectionrefused"));
      const cases = [
        ["audio-apply", "audio-switch-result", "Not switched: The server cannot be reached.", () => audioEntry(page, "device:pulse").click()],
        ["audio-test", "audio-test-result", "The server cannot be reached.", () => {}],
      ];
      for (const [button, result, text, prepare] of cases) {
        await prepare();
        await page.getByTestId(button).click();
        await page.getByTestId(result).filter({ hasText: text }).waitFor();
        assert.equal(await page.getByTestId(result).getAttribute("data-level"), "error", button);
      }
      assert.deepEqual(await inUse(page), ["auto"]);
      assert.equal(await page.locator('input[name="audio-input"]:enabled').count(), await page.getByTestId("audio-entry").count());
      assert.equal((await getJson(page, "/api/audio/devices")).body.backend, "auto");
      assert.deepEqual(watch.problems, []);
      await context.close();
    });

    test("the set-up card dismisses and stays dismissed after a reload", async () => {
      const { context, page, watch } = await openAudioTab(rig.chrome.browser, rig.app.url);
      const card = page.getByTestId("audio-setup");
      await page.locator('[data-setup="shown"]').waitFor();
      assert.equal(await card.locator(".setup-text").textContent(), SETUP_TEXT);
      const dismissed = await answerTo(page, "POST", "/api/audio/wizard-dismissed", () => page.getByTestId("audio-setup-dismiss").click());
      assert.deepEqual(dismissed.request().postDataJSON(), { dismissed: true });
      assert.deepEqual(await dismissed.json(), { ok: true, dismissed: true });
      await card.waitFor({ state: "detached" });

      await page.reload();
      await page.getByRole("tab", { name: "Audio" }).click();
      await page.locator('[data-setup="hidden"]').waitFor();
      assert.equal(await card.count(), 0);
      assert.deepEqual((await getJson(page, "/api/audio/wizard-dismissed")).body, { dismissed: true });
      assert.deepEqual(watch.problems, []);
      await context.close();
    });

    test("on a Mac that hears nothing, the set-up banner rechecks, snoozes and goes away for good", async () => {
      const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
      // The program runs on Linux: its health answers are real but for the platform and the state.
      // The real answer is asked for from inside the page (the test process is outside the
      // namespace), under a query that this route lets through.
      const details = `No sound from BlackHole for 30 s. ${XSS}`;
      const patched = ["/api/mac-audio/health", "/api/mac-audio/refresh-devices"];
      await page.route((url) => patched.includes(url.pathname) && !url.searchParams.has("real"), async (route) => {
        try {
          const real = await page.evaluate(async ([path, method]) => {
            const r = await fetch(`${path}?real=1`, { method });
            return { status: r.status, body: await r.json() };
          }, [new URL(route.request().url()).pathname, route.request().method()]);
          await route.fulfill({ status: real.status, json: { ...real.body, is_macos: true, status: "no_signal", details } });
        } catch {
          // The page went away while its poll was held.
          await route.abort().catch(() => {});
        }
      });
      const banner = page.getByTestId("audio-mac-banner");
      const openTab = async () => {
        await page.getByRole("tab", { name: "Audio" }).click();
        await page.locator('.grid.audio:not([data-health="unknown"])').waitFor();
      };
      await openTab();
      assert.equal(await banner.locator(".banner-detail").textContent(), details);
      assert.equal(await page.locator("main img").count(), 0);

      const [rechecked] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === "/api/audio/devices"),
        answerTo(page, "POST", "/api/mac-audio/refresh-devices", () => banner.getByTestId("audio-recheck").click()),
      ]);
      assert.equal(rechecked.status(), 200);
      await banner.getByTestId("audio-mac-result").filter({ hasText: "Device list checked again." }).waitFor();

      const snoozed = await answerTo(page, "POST", "/api/mac-audio/snooze", () => banner.getByTestId("audio-snooze").click());
      assert.deepEqual(snoozed.request().postDataJSON(), { hours: 24 });
      assert.equal((await snoozed.json()).hours, 24);
      await banner.waitFor({ state: "detached" });
      await page.reload();
      await openTab();
      assert.equal(await banner.count(), 0, "the snooze holds after a reload");

      assert.equal(await page.evaluate(() => fetch("/api/mac-audio/unsnooze", { method: "POST" }).then((r) => r.status)), 200);
      await page.reload();
      await openTab();
      await banner.waitFor();
      const forever = await answerTo(page, "POST", "/api/mac-audio/snooze", () => banner.getByTestId("audio-dismiss-forever").click());
      assert.deepEqual(forever.request().postDataJSON(), { forever: true });
      await banner.waitFor({ state: "detached" });
      assert.equal((await getJson(page, "/api/mac-audio/health")).body.dismiss_forever, true);
      await page.reload();
      await openTab();
      assert.equal(await banner.count(), 0, "Don't show again holds after a reload");

      assert.equal(await page.evaluate(() => fetch("/api/mac-audio/unsnooze", { method: "POST" }).then((r) => r.status)), 200);
      assert.deepEqual(watch.problems, []);
      await page.unrouteAll({ behavior: "ignoreErrors" });
      await context.close();
    });
  });

  describe("with a JACK client named with markup", () => {
    const rig = liveRig({ files: { ".beatforge/config.yaml": AUDIO_CONFIG }, jackClient: JACK_XSS, logName: "audio-jack" });

    test("lists the client as an input and shows its name as text, also once switched to", async () => {
      const { context, page, watch } = await openAudioTab(rig.chrome.browser, rig.app.url);
      const client = audioEntry(page, `device:${JACK_XSS}`);
      await client.waitFor();
      assert.equal(await client.locator(".choice-label").textContent(), JACK_XSS);
      const answer = await switchInput(page, `device:${JACK_XSS}`);
      assert.deepEqual(answer, { status: "ok", backend: `device:${JACK_XSS}`, hot_swap: true, device_name: JACK_XSS });
      assert.equal(await page.getByTestId("audio-switch-result").textContent(), `Switched — now listening to ${JACK_XSS}`);
      await currentDevice(page, JACK_XSS);
      assert.equal(await page.locator("main img").count(), 0, "no element was made from a device name");
      await page.screenshot({ path: join(outputDir(), "audio-jack-1400x900.png") });
      assert.deepEqual(watch.problems, []);
      await context.close();
    });
  });
});

const SETTINGS_CONFIG = "config_version: 4\nsetup_completed: true\nautoplay: false\n";
// 40 characters in the shape of an Anthropic key; the first is saved, the second only typed and tested.
const API_KEY = "sk-ant-api03-e2eTestKeyAbcdefghijklmWXYZ";
const TYPED_KEY = "sk-ant-api03-typedNotSavedKey0123456QRST";
const MASKED = "sk-ant-...WXYZ";
// What the Anthropic API answers a key it does not know.
const KEY_REFUSED = { type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } };
const ANTHROPIC = [{ method: "GET", path: "/v1/models", status: 401, body: KEY_REFUSED }];
const ANALYTICS = [{ method: "POST", path: "/batch/", status: 200, body: { status: "Ok" } }];
// The download server is down until a test publishes a release.
const DOWNLOADS = [{ method: "GET", path: "/latest.json", status: 503, type: "text/html", body: "<html><body><h1>503 Service Unavailable</h1></body></html>" }];
const analyticsEnv = (rig) => ({ BEATFORGE_ANALYTICS_HOST: rig.fakes.analytics.url, BEATFORGE_ANALYTICS_TOKEN: "test-token" });

/** A program whose user has answered the usage question with `optIn`, reporting to a fake analytics service. */
function answeredRig(optIn, logName) {
  return liveRig({
    files: { ".beatforge/config.yaml": SETTINGS_CONFIG, ".beatforge/user_prefs.json": JSON.stringify({ telemetry_opt_in: optIn }) },
    fakes: { analytics: ANALYTICS },
    env: analyticsEnv,
    logName,
  });
}

const openSettingsTab = (browser, url, viewport) => openDashboardTab(browser, url, viewport, "Settings", '.grid.settings:not([data-usage="unknown"])');

/** Whether the page holds `secret` anywhere: its markup, its text or a field's value. */
function pageHolds(page, secret) {
  return page.evaluate((s) => document.documentElement.outerHTML.includes(s) || document.body.innerText.includes(s) ||
    [...document.querySelectorAll("input")].some((i) => i.value.includes(s)), secret);
}

/** The page's problems but for the failed loads of `paths`, which Chromium logs for every 4xx answer a case asks for. */
function problemsBesides(watch, paths) {
  return watch.problems.filter((p) => !(p.startsWith("console error: Failed to load resource") && paths.some((path) => p.includes(`${path}"`))));
}

/** Every event in the batches the analytics fake received, after checking each batch's envelope. */
function analyticsEvents(fake) {
  return fake.requests().flatMap((r) => {
    assert.equal(`${r.method} ${r.path}`, "POST /batch/");
    assert.match(r.headers["content-type"], /^application\/json/);
    assert.equal(r.json?.api_key, "test-token");
    for (const e of r.json.batch) {
      assert.match(e.distinct_id, /^[0-9a-f]{32}$/, e.event);
      assert.ok(!Number.isNaN(Date.parse(e.timestamp)) && /^\d{4}-\d\d-\d\dT/.test(e.timestamp), `${e.event}: ${e.timestamp}`);
    }
    return r.json.batch;
  });
}

/** Starts `click` and waits for the program to answer the page's POST to `path` (any status). */
async function postedTo(page, path, click) {
  const [res] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === path && r.request().method() === "POST"),
    click(),
  ]);
  return res;
}

/** Throws an error in the page, outside any handler of its own, and waits until the test sees it. */
async function throwInPage(page, watch) {
  const before = watch.problems.length;
  await page.evaluate(() => setTimeout(() => {
    throw new Error("boom-e2e");
  }, 0));
  await waitFor("the page error", () => watch.problems.length > before);
}

describe("Settings tab", () => {
  describe("before the usage question is answered", () => {
    const rig = liveRig({
      files: { ".beatforge/config.yaml": SETTINGS_CONFIG },
      fakes: { anthropic: ANTHROPIC, analytics: ANALYTICS, downloads: DOWNLOADS },
      env: (r) => ({ ...analyticsEnv(r), BEATFORGE_ANTHROPIC_BASE_URL: r.fakes.anthropic.url, BEATFORGE_DOWNLOAD_BASE_URL: r.fakes.downloads.url }),
      logName: "settings",
    });

    test("a saved API key shows only as its mask, is tested against the Anthropic API and can be removed", async () => {
      assert.equal(API_KEY.length, 40);
      // Key tests ask for the list of models; any other call to the fake is not theirs.
      const modelLookups = () => rig.fakes.anthropic.requests().filter((r) => r.path === "/v1/models");
      const { context, page, watch } = await openSettingsTab(rig.chrome.browser, rig.app.url);
      await page.locator('[data-panel="api-key"][data-loaded="yes"]').waitFor();
      assert.equal(await page.getByTestId("key-state").textContent(), "No key set");
      assert.ok(await page.getByTestId("key-test").isDisabled(), "without a key there is nothing to test");
      assert.equal(await page.getByTestId("key-remove").count(), 0);

      await page.getByTestId("key-input").fill(API_KEY);
      const saved = await answerTo(page, "POST", "/api/settings/api-key", () => page.getByTestId("key-save").click());
      assert.equal(await saved.request().headerValue("content-type"), "application/json");
      assert.deepEqual(saved.request().postDataJSON(), { key: API_KEY });
      assert.deepEqual(await saved.json(), { status: "ok" });
      await page.getByTestId("key-masked").filter({ hasText: MASKED }).waitFor();
      assert.equal(await page.getByTestId("key-masked").textContent(), MASKED);
      assert.equal(await page.getByTestId("key-source").textContent(), "saved on this computer");
      assert.equal(await page.getByTestId("key-result").textContent(), "Key saved.");
      assert.equal(await page.getByTestId("key-input").inputValue(), "", "the field forgets the key once saved");
      assert.equal(await pageHolds(page, API_KEY), false, "the page holds the full key nowhere");
      assert.deepEqual((await getJson(page, "/api/settings/api-key")).body, { set: true, source: "secrets", masked: MASKED });

      // With the field empty the key in effect is tested; the fake API refuses it.
      const tested = await answerTo(page, "POST", "/api/settings/api-key/test", () => page.getByTestId("key-test").click());
      assert.deepEqual(tested.request().postDataJSON(), {});
      assert.deepEqual(await tested.json(), { valid: false, error: "Invalid API key (401)" });
      assert.equal(await page.getByTestId("key-test-result").textContent(), "Invalid API key (401)");
      await rig.fakes.anthropic.settle();
      const asked = modelLookups();
      assert.deepEqual(asked.map((r) => `${r.method} ${r.path}${r.query}`), ["GET /v1/models?limit=1"]);
      assert.equal(asked[0].headers["x-api-key"], API_KEY);
      assert.equal(asked[0].headers["anthropic-version"], "2023-06-01");
      await page.screenshot({ path: join(outputDir(), "settings-1400x900.png") });

      // A typed key is tested as it is, and neither saved nor dropped from the field.
      await page.getByTestId("key-input").fill(TYPED_KEY);
      const typed = await answerTo(page, "POST", "/api/settings/api-key/test", () => page.getByTestId("key-test").click());
      assert.deepEqual(typed.request().postDataJSON(), { key: TYPED_KEY });
      await page.getByTestId("key-test-result").filter({ hasText: "Invalid API key (401)" }).waitFor();
      await rig.fakes.anthropic.settle();
      assert.deepEqual(modelLookups().map((r) => r.headers["x-api-key"]), [API_KEY, TYPED_KEY]);
      assert.equal(await page.getByTestId("key-input").inputValue(), TYPED_KEY);
      assert.equal((await getJson(page, "/api/settings/api-key")).body.masked, MASKED);

      // A key the server refuses: its reason is shown and the saved key stays.
      await page.getByTestId("key-input").evaluate((el) => {
        el.value = "sk-ant-api03-bell\u0007key";
        el.dispatchEvent(new Event("input", { bubbles: true }));
      });
      const refused = await postedTo(page, "/api/settings/api-key", () => page.getByTestId("key-save").click());
      assert.equal(refused.status(), 400);
      assert.deepEqual(await refused.json(), { error: "The key contains characters that cannot be used" });
      await page.getByTestId("key-result").filter({ hasText: "Not saved: The key contains characters that cannot be used" }).waitFor();
      assert.equal(await page.getByTestId("key-masked").textContent(), MASKED);

      await page.getByTestId("key-input").fill("");
      await page.getByTestId("key-remove").click();
      await page.getByRole("dialog").waitFor();
      const removed = await answerTo(page, "DELETE", "/api/settings/api-key", () => page.getByTestId("confirm-ok").click());
      assert.deepEqual(await removed.json(), { status: "ok" });
      await page.getByTestId("key-state").filter({ hasText: "No key set" }).waitFor();
      assert.equal(await page.getByTestId("key-remove").count(), 0);
      assert.ok(await page.getByTestId("key-test").isDisabled());
      assert.deepEqual((await getJson(page, "/api/settings/api-key")).body, { set: false, source: null, masked: null });

      await fitsPhone("Settings", (viewport) => openSettingsTab(rig.chrome.browser, rig.app.url, viewport));

      assert.deepEqual(problemsBesides(watch, ["/api/settings/api-key"]), []);
      await context.close();
    });

    test("the usage question is asked until answered, and the switch and the page's forwarding follow each answer at once", async () => {
      const { context, page, watch } = await openSettingsTab(rig.chrome.browser, rig.app.url);
      // Not asked yet: the page forwards, and the program holds the events until the answer.
      await page.locator('html[data-telemetry="on"]').waitFor();
      await page.locator('[data-usage="unanswered"]').waitFor();
      const question = page.getByTestId("usage-question");
      assert.equal(await question.getByRole("heading").textContent(), "Help improve Beatforge?");
      const says = await question.textContent();
      for (const part of ["Which features you use", "Errors that happen", "Never your audio, no names, no addresses"]) {
        assert.ok(says.includes(part), `the question says "${part}"`);
      }
      const usage = page.getByTestId("usage-switch");
      assert.equal(await usage.isChecked(), false);

      const declined = await answerTo(page, "POST", "/api/settings/telemetry", () => page.getByTestId("usage-decline").click());
      assert.deepEqual(declined.request().postDataJSON(), { enabled: false });
      assert.deepEqual(await declined.json(), { status: "ok", enabled: false });
      await question.waitFor({ state: "detached" });
      await page.locator('html[data-telemetry="off"]').waitFor();
      assert.equal(await usage.isChecked(), false);
      assert.deepEqual((await getJson(page, "/api/settings/telemetry")).body, { enabled: false, has_made_choice: true });

      // Declined: a tab switch posts nothing. The Settings tab's own request, sent after the
      // switches, tells that any post they caused would have been sent by then.
      const posted = [];
      page.on("request", (r) => new URL(r.url()).pathname.startsWith("/api/telemetry/") && posted.push(r.url()));
      await page.getByRole("tab", { name: "Help" }).click();
      await Promise.all([
        page.waitForRequest((r) => new URL(r.url()).pathname === "/api/settings/api-key"),
        page.getByRole("tab", { name: "Settings" }).click(),
      ]);
      assert.deepEqual(posted, []);

      await page.locator('[data-usage="answered"]').waitFor();
      const shared = await answerTo(page, "POST", "/api/settings/telemetry", () => usage.click());
      assert.deepEqual(shared.request().postDataJSON(), { enabled: true });
      assert.deepEqual(await shared.json(), { status: "ok", enabled: true });
      await page.locator('html[data-telemetry="on"]').waitFor();
      assert.ok(await usage.isChecked());
      const event = await answerTo(page, "POST", "/api/telemetry/event", () => page.getByRole("tab", { name: "Help" }).click());
      assert.deepEqual(event.request().postDataJSON(), { event: "nav.tab_switched", properties: { tab: "help" } });
      assert.deepEqual(await event.json(), { status: "ok" });

      // The answer holds for the next page load: no question, the switch on.
      await page.reload();
      await page.getByRole("tab", { name: "Settings" }).click();
      await page.locator('[data-usage="answered"]').waitFor();
      assert.equal(await question.count(), 0);
      await waitFor("the switch to show the saved answer", async () => (await usage.isEnabled()) && (await usage.isChecked()));

      assert.deepEqual(watch.problems, []);
      await context.close();
    });

    test("autoplay is written to config.yaml for the next start and leaves the running show alone", async () => {
      const { context, page, watch } = await openSettingsTab(rig.chrome.browser, rig.app.url);
      const autoplay = page.getByTestId("autoplay-switch");
      const config = () => readFileSync(join(rig.home.home, ".beatforge", "config.yaml"), "utf8");
      assert.match(await page.locator('[data-panel="startup"]').textContent(), /Takes effect from the next start\./);
      const playing = (await getJson(page, "/api/state")).body.engine_playing;
      for (const want of [true, false]) {
        await waitFor("the autoplay switch to be ready", () => autoplay.isEnabled());
        assert.equal(await autoplay.isChecked(), !want);
        const res = await answerTo(page, "POST", "/api/settings/autoplay", () => autoplay.click());
        assert.deepEqual(res.request().postDataJSON(), { enabled: want });
        assert.deepEqual(await res.json(), { status: "ok", enabled: want });
        await waitFor(`the switch to show autoplay ${want}`, async () => (await autoplay.isEnabled()) && (await autoplay.isChecked()) === want);
        assert.match(config(), new RegExp(`^autoplay: ${want}$`, "m"));
        assert.deepEqual((await getJson(page, "/api/settings/autoplay")).body, { enabled: want });
        assert.equal((await getJson(page, "/api/state")).body.engine_playing, playing, "the show neither starts nor stops");
        await page.reload();
        await page.getByRole("tab", { name: "Settings" }).click();
      }
      assert.deepEqual(watch.problems, []);
      await context.close();
    });

    test("updates are checked when the tab opens and again on request; a failure shows the server's reason", async () => {
      const manifestFetches = () => rig.fakes.downloads.requests().filter((r) => r.path === "/latest.json").length;
      const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
      const card = page.locator('[data-panel="updates"]');
      const status = page.getByTestId("update-status");
      const opened = await answerTo(page, "GET", "/api/updates/check", () => page.getByRole("tab", { name: "Settings" }).click());
      assert.equal(new URL(opened.url()).search, "", "opening the tab takes the server's recent answer");
      const down = await opened.json();
      assert.equal(down.latest, null);
      assert.equal(down.update_available, false);
      assert.equal(down.platform, "other");
      assert.ok(down.error, "the answer says why there is no release");
      await page.locator('[data-panel="updates"][data-state="done"]').waitFor();
      assert.equal(await status.textContent(), down.error);
      assert.equal(await page.getByTestId("update-current").textContent(), `Beatforge ${down.current}`);
      assert.equal(await page.getByTestId("update-linux").textContent(), "Updates for Linux come through your package manager.");

      // A release is published: the button fetches the manifest again.
      const release = { version: "v9.9.0", released: "2031-05-04", released_ts: 1935878400,
        platforms: { windows: { url: `${rig.fakes.downloads.url}/Beatforge-9.9.0-setup.exe`, size_bytes: 1024 } } };
      await rig.fakes.downloads.answer({ method: "GET", path: "/latest.json", status: 200, body: release });
      await rig.fakes.downloads.settle();
      const fetched = manifestFetches();
      const forced = await answerTo(page, "GET", "/api/updates/check", () => page.getByTestId("update-check").click());
      assert.equal(new URL(forced.url()).searchParams.get("force"), "1");
      const found = await forced.json();
      assert.deepEqual([found.latest, found.update_available, found.platform, found.download_url], ["9.9.0", false, "other", null]);
      await status.filter({ hasText: "Version 9.9.0 is available" }).waitFor();
      assert.equal(await page.getByTestId("update-released").textContent(), "Released 2031-05-04");
      assert.equal(await card.locator("a").count(), 0, "Linux gets no download link");
      assert.ok(await page.getByTestId("update-linux").isVisible());
      await rig.fakes.downloads.settle();
      assert.equal(manifestFetches(), fetched + 1, "the button fetched the manifest");

      // The same answer as on Windows, with a script address for the portable build: only the
      // installer becomes a link, opened in a new window without access to this page.
      await page.route((url) => url.pathname === "/api/updates/check" && !url.searchParams.has("real"), async (route) => {
        try {
          const real = await page.evaluate(() => fetch("/api/updates/check?real=1").then((r) => r.json()));
          await route.fulfill({ json: { ...real, platform: "windows", update_available: true, download_url: release.platforms.windows.url,
            install_kind: "installer", alt_url: "javascript:alert(1)" } });
        } catch {
          await route.abort().catch(() => {});
        }
      });
      await page.getByTestId("update-check").click();
      const download = page.getByTestId("update-download");
      await download.waitFor();
      assert.deepEqual(await card.locator("a").evaluateAll((as) => as.map((a) => [a.getAttribute("href"), a.target, a.rel])), [
        [release.platforms.windows.url, "_blank", "noopener noreferrer"],
      ]);
      assert.equal(await download.textContent(), "Download 9.9.0");
      await page.unrouteAll({ behavior: "ignoreErrors" });

      assert.deepEqual(watch.problems, []);
      await context.close();
    });
  });

  describe("with usage statistics shared", () => {
    const rig = answeredRig(true, "telemetry-shared");

    test("a page error and a tab switch reach the analytics service, at the latest when the program stops", async () => {
      const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
      await page.locator('html[data-telemetry="on"]').waitFor();
      const switched = await answerTo(page, "POST", "/api/telemetry/event", () => page.getByRole("tab", { name: "Help" }).click());
      assert.deepEqual(switched.request().postDataJSON(), { event: "nav.tab_switched", properties: { tab: "help" } });
      const reported = await postedTo(page, "/api/telemetry/exception", () => throwInPage(page, watch));
      assert.equal(reported.status(), 200);
      const sent = reported.request().postDataJSON();
      assert.deepEqual([sent.name, sent.message, sent.active_tab], ["Error", "boom-e2e", "help"]);
      assert.ok(Array.isArray(sent.frames));
      assert.deepEqual(watch.problems, ["page error: boom-e2e"]);
      await context.close();

      // SIGTERM makes the program send what its client still holds.
      assert.deepEqual(await rig.app.stop(), { code: 0, signal: null });
      await rig.fakes.analytics.settle();
      const events = analyticsEvents(rig.fakes.analytics);
      const exceptions = events.filter((e) => e.event === "$exception");
      assert.equal(exceptions.length, 1, JSON.stringify(events.map((e) => e.event)));
      const { properties } = exceptions[0];
      assert.equal(properties.$exception_source, "frontend");
      assert.equal(properties.$exception_list[0].value, "boom-e2e");
      assert.equal(properties.$exception_list[0].type, "Error");
      assert.equal(properties.active_tab, "help");
      assert.deepEqual(events.filter((e) => e.event === "nav.tab_switched").map((e) => e.properties.tab), ["help"]);
    });
  });

  describe("with usage statistics declined", () => {
    const rig = answeredRig(false, "telemetry-declined");

    test("page errors and tab switches send nothing, from the page or from the program", async () => {
      const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
      const posted = [];
      page.on("request", (r) => new URL(r.url()).pathname.startsWith("/api/telemetry/") && posted.push(r.postDataJSON()));
      await page.locator('html[data-telemetry="off"]').waitFor();
      await page.getByRole("tab", { name: "Settings" }).click();
      await page.locator('[data-usage="answered"]').waitFor();
      assert.equal(await page.getByTestId("usage-question").count(), 0);
      await waitFor("the usage switch to show the saved answer", () => page.getByTestId("usage-switch").isEnabled());
      assert.equal(await page.getByTestId("usage-switch").isChecked(), false);
      for (const name of ["Help", "MIDI", "Show"]) await page.getByRole("tab", { name }).click();
      await throwInPage(page, watch);

      // What a page posts regardless reaches the program, which drops it for this user. Sent
      // after the switches and the error, these are also the first posts the page made.
      const direct = [
        ["/api/telemetry/event", { event: "nav.tab_switched", properties: { tab: "midi" } }],
        ["/api/telemetry/exception", { name: "Error", message: "boom-direct" }],
      ];
      const statuses = await page.evaluate((posts) => Promise.all(posts.map(([path, body]) =>
        fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) }).then((r) => r.status))), direct);
      assert.deepEqual(statuses, [200, 200]);
      await waitFor("the direct posts to be seen", () => posted.length >= direct.length);
      assert.deepEqual(posted, direct.map(([, body]) => body), "the page itself posted nothing");
      assert.deepEqual(watch.problems, ["page error: boom-e2e"]);
      await context.close();

      assert.deepEqual(await rig.app.stop(), { code: 0, signal: null });
      await rig.fakes.analytics.settle();
      assert.deepEqual(rig.fakes.analytics.requests(), []);
    });
  });
});

const HAIKU = "claude-haiku-4-5-20251001";
const SONNET = "claude-sonnet-4-5";
const DIRECTOR_CONFIG = `config_version: 4
setup_completed: true
autoplay: true
dmx:
  enabled: false
fixtures: []
director:
  enabled: true
  model: ${HAIKU}
`;
// Music for the director's summaries: the example kick loop.
const KICK = fileURLToPath(new URL("../../resources/examples/kick.wav", import.meta.url));
// How the director's routes show API_KEY.
const DIRECTOR_MASKED = "sk-ant-\u2026WXYZ";
// A decision as Vexa writes it; the note's markup must stay text.
const DECISION = {
  hue_offset_bass: 0.1, strobe_multiplier: 1.5, mood: "fire", note: `<b>markup</b> stays text ${XSS}`, mood_color: "#ff4a1a", emotion: "Hype!",
};
// What the Messages API answers a call: the decision in a fenced block, as the model writes it.
// What the hype personality adds to the system prompt.
const HYPE_PROMPT = "This is a high-energy peak-time set.";

const openDirectorTab = (browser, url, viewport) => openDashboardTab(browser, url, viewport, "Director", '[data-panel="director-controls"][data-loaded="yes"]');

/** Waits until the gauge of `key` reads exactly `shown`, held or not as `held` says. */
function waitGauge(page, key, shown, held) {
  const exactly = new RegExp(`^${shown.replace(/[.+]/g, "\\$&")}$`);
  return page.locator(`[data-param="${key}"][data-held="${held}"]`).getByTestId("param-value").filter({ hasText: exactly }).waitFor();
}

describe("Director tab", () => {
  const rig = liveRig({
    files: { ".beatforge/config.yaml": DIRECTOR_CONFIG },
    args: () => ["--audio-file", KICK],
    director: true,
    messagesApi: DECISION,
    env: (r) => ({ ANTHROPIC_API_KEY: API_KEY, BEATFORGE_ANTHROPIC_BASE_URL: r.messagesApi.url }),
    logName: "director",
  });
  const calls = () => rig.messagesApi.requests();
  const userFile = (name) => readFileSync(join(rig.home.home, ".beatforge", name), "utf8");
  const directorSection = () => /^director:\n((?: {2}.*\n)*)/m.exec(userFile("config.yaml"))?.[1] ?? "";
  const liveDirector = async (page) => (await getJson(page, "/api/state")).body.director;
  const mood = (page) => page.getByTestId("director-mood").filter({ hasText: /^FIRE$/ });

  test("a decision from the Messages API shows: mood in its colour, note and emotion as text, backend and gauges; the key only masked", async () => {
    const { context, page, watch } = await openDirectorTab(rig.chrome.browser, rig.app.url);
    // The first call comes after the warm-up and the first music summary.
    await mood(page).waitFor({ timeout: 90000 });
    assert.equal(await mood(page).evaluate((el) => getComputedStyle(el).color), "rgb(255, 74, 26)");
    assert.equal(await page.getByTestId("director-note").textContent(), DECISION.note);
    assert.equal(await page.locator('[data-panel="director-vexa"] :is(b, img)').count(), 0, "no element was made from the note");
    assert.equal(await page.getByTestId("director-emotion").textContent(), "hype");
    assert.equal(await page.getByTestId("director-backend").textContent(), "Claude (haiku)");
    await page.getByTestId("director-status").filter({ hasText: /^(running|thinking…)$/ }).waitFor();
    for (const [key, shown] of [["strobe_multiplier", "1.50"], ["hue_offset_bass", "+0.10"]]) await waitGauge(page, key, shown, false);
    assert.equal(await page.locator('[data-param="strobe_multiplier"]').getByRole("meter").getAttribute("aria-valuenow"), "1.5");

    assert.equal(await page.getByTestId("director-key").textContent(), `Key: set (${DIRECTOR_MASKED})`);
    assert.equal(await page.getByTestId("director-model").inputValue(), HAIKU);
    assert.equal(await pageHolds(page, API_KEY), false, "the page holds the full key nowhere");
    assert.deepEqual((await getJson(page, "/api/director/config")).body,
      { enabled: true, has_api_key: true, api_key_masked: DIRECTOR_MASKED, active_path: "byok", model: HAIKU });

    await rig.messagesApi.settle();
    const sent = calls();
    assert.deepEqual([...new Set(sent.map((r) => `${r.method} ${r.path}${r.query}`))], ["POST /v1/messages"]);
    assert.equal(sent[0].headers["x-api-key"], API_KEY);
    assert.equal(sent[0].headers["anthropic-version"], "2023-06-01");
    assert.equal(sent[0].json.model, HAIKU);
    await page.screenshot({ path: join(outputDir(), "director-1400x900.png") });

    await fitsPhone("Director", (viewport) => openDirectorTab(rig.chrome.browser, rig.app.url, viewport), (p) => mood(p).waitFor());

    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test("presence, marathon, idle pause, on/off, held values, personality and model go through their routes and show in the tab", async () => {
    const { context, page, watch } = await openDashboard(rig.chrome.browser, rig.app.url);
    // The page's first input tells the server someone is there.
    const before = (await liveDirector(page)).last_user_interaction;
    const ping = await answerTo(page, "POST", "/api/director/interaction", () => page.getByRole("tab", { name: "Director" }).click());
    assert.deepEqual(await ping.json(), { ok: true });
    assert.ok((await liveDirector(page)).last_user_interaction > before, "the ping counts as presence");
    await page.locator('[data-panel="director-controls"][data-loaded="yes"]').waitFor();

    const marathon = [
      ["director-marathon-start", true, "yes", /^Marathon mode on until \d\d:\d\d\.$/],
      ["director-marathon-end", false, "no", /^Marathon mode ended\.$/],
    ];
    for (const [button, enabled, active, said] of marathon) {
      const res = await answerTo(page, "POST", "/api/director/marathon", () => page.getByTestId(button).click());
      assert.deepEqual(res.request().postDataJSON(), { enabled });
      const answer = await res.json();
      assert.equal(answer.ok, true);
      assert.equal(answer.marathon_until > 0, enabled, JSON.stringify(answer));
      await page.locator(`[data-testid="director-marathon"][data-active="${active}"]`).waitFor();
      await page.getByTestId("director-marathon-result").filter({ hasText: said }).waitFor();
      assert.equal((await liveDirector(page)).marathon_until, answer.marathon_until);
    }

    const idle = page.getByTestId("director-idle-select");
    await page.locator('[data-testid="director-idle"][data-loaded="yes"]').waitFor();
    assert.equal(await idle.inputValue(), "5400");
    const threshold = await answerTo(page, "PUT", "/api/director/idle-threshold", () => idle.selectOption("1800"));
    assert.deepEqual(threshold.request().postDataJSON(), { seconds: 1800 });
    assert.deepEqual(await threshold.json(), { ok: true, seconds: 1800 });
    await page.getByTestId("director-idle-result").filter({ hasText: "Saved." }).waitFor();
    assert.equal(await idle.inputValue(), "1800");
    assert.equal(JSON.parse(userFile("user_prefs.json")).idle_threshold_seconds, 1800);
    assert.equal((await getJson(page, "/api/director/idle-threshold")).body.seconds, 1800);

    // Off and on again: live, and written to config.yaml for the next start.
    const power = page.getByTestId("director-switch");
    for (const want of [false, true]) {
      await waitFor("the switch to be ready", () => power.isEnabled());
      assert.equal(await power.isChecked(), !want);
      const res = await answerTo(page, "PUT", "/api/director/config", () => power.click());
      assert.deepEqual(res.request().postDataJSON(), { enabled: want });
      assert.deepEqual(await res.json(), { ok: true });
      await waitFor(`the switch to show ${want ? "on" : "off"}`, async () => (await power.isEnabled()) && (await power.isChecked()) === want);
      await page.getByTestId("director-status").filter({ hasText: want ? /^(running|thinking…)$/ : /^off$/ }).waitFor();
      assert.match(directorSection(), new RegExp(`^  enabled: ${want}$`, "m"));
      const { body: config } = await getJson(page, "/api/director/config");
      assert.deepEqual([config.enabled, config.active_path], [want, want ? "byok" : "disabled"]);
    }

    // Held values: a slider's value is held until released, and the show uses it.
    const holds = [["strobe_multiplier", 1.8, "1.80"], ["hue_offset_bass", -0.25, "-0.25"]];
    for (const [key, value, shown] of holds) {
      const slider = page.locator(`[data-param="${key}"]`).getByTestId("param-slider");
      const res = await answerTo(page, "POST", "/api/director/override", () => slider.fill(String(value)));
      assert.deepEqual(res.request().postDataJSON(), { [key]: value });
      assert.deepEqual(await res.json(), { status: "ok", overrides: { [key]: value } });
      await waitGauge(page, key, shown, true);
      assert.equal((await getJson(page, "/api/director")).body.params[key], value, "the value in force is the held one");
    }
    const held = Object.fromEntries(holds.map(([key, value]) => [key, value]));
    assert.deepEqual((await liveDirector(page)).overrides, held);

    const picker = page.locator('[data-panel="director-personalities"]');
    const cards = picker.locator("[data-personality]");
    await cards.first().waitFor();
    assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.dataset.personality)), ["default", "hype", "chill", "underground"]);
    assert.equal(await picker.getAttribute("data-active"), "default");
    const activated = await answerTo(page, "POST", "/api/personalities/activate", () => picker.locator('[data-personality="hype"]').click());
    assert.deepEqual(activated.request().postDataJSON(), { id: "hype" });
    assert.deepEqual(await activated.json(), { ok: true, active: "hype" });
    await page.locator('[data-panel="director-personalities"][data-active="hype"]').waitFor();
    await page.getByTestId("director-persona-result").filter({ hasText: "Hype is directing now." }).waitFor();
    assert.deepEqual(await cards.evaluateAll((els) => els.filter((e) => e.getAttribute("aria-pressed") === "true").map((e) => e.dataset.personality)), ["hype"]);
    assert.equal((await getJson(page, "/api/personalities")).body.active, "hype");
    assert.equal(JSON.parse(userFile("user_prefs.json")).active_personality, "hype");

    await page.getByTestId("director-model").fill(SONNET);
    const model = await answerTo(page, "PUT", "/api/director/config", () => page.getByTestId("director-model-save").click());
    assert.deepEqual(model.request().postDataJSON(), { model: SONNET });
    await page.getByTestId("director-model-result").filter({ hasText: "Model saved." }).waitFor();
    await page.getByTestId("director-backend").filter({ hasText: /^Claude \(sonnet\)$/ }).waitFor();
    assert.match(directorSection(), new RegExp(`^  model: ${SONNET}$`, "m"));

    // The next call asks the new model in the new personality, and its decision leaves the held values alone.
    const decided = (await liveDirector(page)).last_decision_ts;
    const call = await waitFor("a call to the new model", () => calls().find((r) => r.json?.model === SONNET), 60000);
    assert.ok(call.json.system[0].text.includes(HYPE_PROMPT), "the call carries the picked personality");
    await waitFor("the new model's decision", async () => (await liveDirector(page)).last_decision_ts > decided);
    for (const [key, , shown] of holds) await waitGauge(page, key, shown, true);
    assert.deepEqual((await liveDirector(page)).overrides, held);

    const row = page.locator('[data-param="strobe_multiplier"]');
    const released = await answerTo(page, "POST", "/api/director/override", () => row.getByTestId("param-release").click());
    assert.deepEqual(released.request().postDataJSON(), { strobe_multiplier: null });
    await waitGauge(page, "strobe_multiplier", "1.50", false);
    assert.deepEqual((await liveDirector(page)).overrides, { hue_offset_bass: -0.25 });
    const all = await answerTo(page, "DELETE", "/api/director/override", () => page.getByTestId("param-release-all").click());
    assert.deepEqual(await all.json(), { status: "ok", overrides: {} });
    await waitGauge(page, "hue_offset_bass", "+0.10", false);
    assert.deepEqual((await liveDirector(page)).overrides, {});
    await waitFor("Release all to turn off", () => page.getByTestId("param-release-all").isDisabled());

    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test("a call the Messages API refuses shows the server's reason as text with the way to Settings, until a call succeeds", async () => {
    const { context, page, watch } = await openDirectorTab(rig.chrome.browser, rig.app.url);
    await mood(page).waitFor({ timeout: 90000 });
    await rig.messagesApi.answer({ status: 401, body: KEY_REFUSED });
    const error = page.getByTestId("director-error");
    await error.waitFor({ timeout: 60000 });
    const { last_error: reason } = await liveDirector(page);
    assert.equal(reason, `AuthenticationError: ${KEY_REFUSED.error.message}`);
    assert.equal(await error.textContent(), `⚠ ${reason} — save an Anthropic API key in Settings.`);
    assert.equal(await mood(page).count(), 1, "the last decision stays");
    await page.screenshot({ path: join(outputDir(), "director-error-1400x900.png") });

    await error.getByTestId("settings-link").click();
    await page.locator('[role="tab"][aria-selected="true"]', { hasText: "Settings" }).waitFor();
    await page.getByRole("tab", { name: "Director" }).click();
    await rig.messagesApi.answer({ decision: DECISION });
    await error.waitFor({ state: "detached", timeout: 60000 });
    assert.equal((await liveDirector(page)).last_error, "");

    assert.deepEqual(watch.problems, []);
    await context.close();
  });
});

const FIXTURES_CONFIG = `config_version: 4
setup_completed: true
autoplay: true
dmx:
  enabled: false
fixtures: []
`;
// The catalog the program finds: a few templates in the user's overlay, one named with markup.
const HACK_MODEL = `Hack ${XSS}`;
const TEMPLATES = {
  "acme-par": "name: Acme PAR\nmanufacturer: Acme\nchannels: 8\ncategory: par\nchannel_map:\n  1: dimmer\n  2: rgb_r\n  3: rgb_g\n  4: rgb_b\n  5: strobe\n  6: function\n  7: function\n  8: function\n",
  "acme-spot": "name: Acme Spot\nmanufacturer: Acme\nchannels: 6\ncategory: moving_head\nchannel_map:\n  1: pan\n  2: tilt\n  3: dimmer\n" +
    "  4: {type: color_wheel, positions: {0: Open, 16: Red, 32: Blue}}\n  5: gobo_wheel\n  6: strobe\n",
  "lumo-bar": "name: Bright Bar\nmanufacturer: Lumo\nchannels: 4\ncategory: strip\nchannel_map:\n  1: rgb_r\n  2: rgb_g\n  3: rgb_b\n  4: dimmer\n",
  // A mode whose last six channels are reserved: the profile describes only the first four.
  "gap-bar": "name: Gap Bar\nmanufacturer: Lumo\nchannels: 10\ncategory: strip\nchannel_map:\n  1: dimmer\n  2: rgb_r\n  3: rgb_g\n  4: rgb_b\n",
  "hack-fx": `name: "${HACK_MODEL}"\nmanufacturer: "<b>Evil</b> Co"\nchannels: 2\ncategory: effect\nchannel_map:\n  1: dimmer\n  2: strobe\n`,
};
const overlay = (ids) => Object.fromEntries(ids.map((id) => [`.beatforge/catalog_overlay/${id}.yaml`, TEMPLATES[id]]));

async function openFixturesTab(browser, url, viewport) {
  const opened = await openDashboardTab(browser, url, viewport, "Fixtures", '[data-panel="fixtures-rig"][data-loaded="yes"]');
  await opened.page.getByTestId("add-picker").getByTestId("catalog-count").waitFor();
  return opened;
}

const exactly = (s) => new RegExp(`^${s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`);
/** The rig list's row of the fixture named `name`. */
const rigRow = (page, name) => page.getByTestId("rig-row").filter({ has: page.getByTestId("rig-name").filter({ hasText: exactly(name) }) });
const rigNames = (page) => page.getByTestId("rig-name").allTextContents();
/** Waits until the rig list names exactly `names`, in order. */
const waitRig = (page, names) => waitFor(`the rig list to read ${JSON.stringify(names)}`, async () => JSON.stringify(await rigNames(page)) === JSON.stringify(names));
const liveFixtures = async (page) => (await getJson(page, "/api/state")).body.dmx_snapshot ?? {};

/**
 * Waits until the light of each element that `selectors` name has been lit at least once. With the
 * kick loop the show lights the rig in short pulses, so an observer in the page notes every light
 * that comes on between two looks of the test.
 */
async function waitLit(page, selectors) {
  await page.evaluate((sels) => {
    const seen = (window.bfLitSeen = new Set());
    const look = () => sels.forEach((sel) => document.querySelector(`${sel} .fixture-light[data-lit="yes"]`) && seen.add(sel));
    window.bfLitWatch?.disconnect();
    window.bfLitWatch = new MutationObserver(look);
    window.bfLitWatch.observe(document.body, { subtree: true, attributes: true, childList: true });
    look();
  }, selectors);
  await page.waitForFunction((n) => window.bfLitSeen.size === n, selectors.length, { timeout: 60000 });
}
const rowAt = (index) => `[data-testid="rig-row"][data-index="${index}"]`;

/**
 * The fixture entries of a config.yaml as the program writes them: a block list under
 * `fixtures:`, each entry's keys four spaces in ("  - " before the first). Only scalar keys are read.
 */
function yamlFixtures(textValue) {
  const section = /^fixtures:\n((?:(?: .*)?\n)*)/m.exec(textValue)?.[1] ?? "";
  const entries = [];
  for (const line of section.split("\n")) {
    const m = /^ {2}(- | {2})([A-Za-z_]+): (.+)$/.exec(line);
    if (!m) continue;
    if (m[1] === "- ") entries.push({});
    entries[entries.length - 1][m[2]] = yamlScalar(m[3]);
  }
  return entries;
}

/** A scalar as the program's config writer puts it: plain, quoted, or a whole number. */
function yamlScalar(raw) {
  const value = raw.trim();
  const single = /^'(.*)'$/.exec(value);
  return single ? single[1].replaceAll("''", "'") : /^(-?\d+|".*")$/.test(value) ? JSON.parse(value) : value;
}

describe("Fixtures tab", () => {
  const rig = liveRig({
    files: { ".beatforge/config.yaml": FIXTURES_CONFIG, ...overlay(Object.keys(TEMPLATES)) },
    args: () => ["--audio-file", KICK],
    logName: "fixtures",
  });
  const configText = () => readFileSync(join(rig.home.home, ".beatforge", "config.yaml"), "utf8");
  /** name, universe, address, channels and template of each fixture in config.yaml on disk. */
  const saved = () => yamlFixtures(configText()).map((f) => [f.name, f.universe, f.address, f.channels, f.stamped_from ?? null]);

  test("the catalog is searched by maker, model and category; three copies land in one block, lit in the list and the Show tab; markup stays text", async () => {
    const { context, page, watch } = await openFixturesTab(rig.chrome.browser, rig.app.url);
    const picker = page.getByTestId("add-picker");
    const listed = () => picker.locator("[data-template]").evaluateAll((els) => els.map((e) => e.dataset.template).filter(Boolean));
    // The shipped catalog and the overlay's templates together.
    assert.deepEqual(await picker.getByTestId("catalog-category").locator("option").evaluateAll((os) => os.map((o) => o.value)),
      ["", "effect", "moving_head", "other", "par", "scanner", "stage", "strip"]);
    const searches = [
      ["acme", "", ["acme-par", "acme-spot"]],
      ["BRIGHT", "", ["lumo-bar"]],
      ["bar lumo", "", ["gap-bar", "lumo-bar"]],
      ["lumo", "strip", ["gap-bar", "lumo-bar"]],
      ["acme", "moving_head", ["acme-spot"]],
      ["hack", "effect", ["hack-fx"]],
      ["chauvet slimpar 56", "", ["chauvet-slimpar-56-3-ch", "chauvet-slimpar-56-7-ch"]],
      ["acme", "strip", []],
      ["nothing like it", "", []],
    ];
    for (const [query, category, ids] of searches) {
      await picker.getByTestId("catalog-search").fill(query);
      await picker.getByTestId("catalog-category").selectOption(category);
      await waitFor(`the templates matching "${query}" in "${category}"`, async () => JSON.stringify(await listed()) === JSON.stringify(ids));
      assert.equal(await picker.getByTestId("catalog-count").getAttribute("data-total"), String(ids.length));
    }
    // The template named with markup is listed as text.
    await picker.getByTestId("catalog-search").fill("hack");
    await picker.getByTestId("catalog-category").selectOption("");
    const hack = picker.locator('[data-template="hack-fx"]');
    assert.equal(await hack.locator(".pick-name").textContent(), HACK_MODEL);
    assert.equal(await hack.locator(".pick-meta").textContent(), "<b>Evil</b> Co · 2 ch · effect");

    // A picked template shows what it is, the role it suggests and its channels; the address is the first free one.
    await picker.getByTestId("catalog-search").fill("acme par");
    await picker.locator('[data-template="acme-par"]').click();
    const facts = page.getByTestId("template-facts");
    await facts.getByTestId("template-channels").waitFor();
    assert.deepEqual(await facts.locator("dd").allTextContents(), ["Acme PAR", "Acme", "8", "par", "Mid wash"]);
    assert.deepEqual(await facts.getByTestId("template-channels").locator("li").allTextContents(),
      ["1 dimmer", "2 rgb_r", "3 rgb_g", "4 rgb_b", "5 strobe", "6 function", "7 function", "8 function"]);
    assert.equal(await page.getByTestId("add-role").inputValue(), "mid_wash");
    await page.locator('[data-testid="add-suggested"][data-address="1"]').waitFor();

    await page.getByTestId("add-count").fill("3");
    await page.getByTestId("add-name").fill("Wash {n}");
    await page.getByTestId("add-names").filter({ hasText: /Names: Wash 1, Wash 2, Wash 3$/ }).waitFor();
    const added = await answerTo(page, "POST", "/api/fixtures", () => page.getByTestId("add-submit").click());
    assert.deepEqual(added.request().postDataJSON(), { template_id: "acme-par", name: "Wash {n}", universe: 0, role: "mid_wash", count: 3 });
    const answer = await added.json();
    assert.deepEqual([answer.added, answer.restart_pending, answer.reload], [3, false, { ok: true, live: true, errors: [], unpaused: false }]);
    await page.getByTestId("add-result").filter({ hasText: exactly("Added 3 fixtures, “Wash 1” to “Wash 3”, at U0 · 1–24.") }).waitFor();
    await waitRig(page, ["Wash 1", "Wash 2", "Wash 3"]);
    assert.deepEqual(await page.getByTestId("rig-slots").allTextContents(), ["U0 · 1–8", "U0 · 9–16", "U0 · 17–24"]);
    assert.deepEqual(await page.getByTestId("rig-maker").allTextContents(), Array(3).fill("Acme · Acme PAR"));
    await page.locator('[data-testid="add-suggested"][data-address="25"]').waitFor();
    assert.deepEqual(saved(), [["Wash 1", 0, 1, 8, "acme-par"], ["Wash 2", 0, 9, 8, "acme-par"], ["Wash 3", 0, 17, 8, "acme-par"]]);

    // The running show drives them at once: each row's light and the Show tab's cards come on.
    await waitLit(page, [rowAt(0), rowAt(1), rowAt(2)]);
    await page.screenshot({ path: join(outputDir(), "fixtures-1400x900.png"), fullPage: true });

    // One copy of the template named with markup: its name is the model's, shown as text everywhere.
    await picker.getByTestId("catalog-search").fill("hack");
    await picker.locator('[data-template="hack-fx"]').click();
    await page.getByTestId("add-count").fill("1");
    await page.locator('[data-testid="add-suggested"][data-address="25"]').waitFor();
    await answerTo(page, "POST", "/api/fixtures", () => page.getByTestId("add-submit").click());
    await waitRig(page, ["Wash 1", "Wash 2", "Wash 3", HACK_MODEL]);
    assert.equal(await rigRow(page, HACK_MODEL).getByTestId("rig-maker").textContent(), `<b>Evil</b> Co · ${HACK_MODEL}`);
    assert.equal(await page.locator("main :is(img, b)").count(), 0, "no element was made from server text");

    await page.getByRole("tab", { name: "Show" }).click();
    await waitLit(page, ["wash_1", "wash_2", "wash_3"].map((key) => `[data-fixture="${key}"]`));
    assert.equal(await page.locator(`[data-fixture="${HACK_MODEL.toLowerCase().replace(/ /g, "_")}"] .fixture-name`).textContent(), HACK_MODEL);
    assert.equal(await page.locator("main :is(img, b)").count(), 0);

    await fitsPhone("Fixtures", (viewport) => openFixturesTab(rig.chrome.browser, rig.app.url, viewport), async (p) => {
      // The widest part of the tab: a row's channel editor.
      await rigRow(p, "Wash 1").getByTestId("open-channels").click();
      await p.getByTestId("channel-editor").locator('li[data-channel="8"]').waitFor();
    });
    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test("a fixture is renamed, re-stamped from another template and its channels edited; config.yaml and the running show follow", async () => {
    const { context, page, watch } = await openFixturesTab(rig.chrome.browser, rig.app.url);
    await waitRig(page, ["Wash 1", "Wash 2", "Wash 3", HACK_MODEL]);

    let row = rigRow(page, "Wash 2");
    await row.getByTestId("open-edit").click();
    await row.getByTestId("edit-name").fill("Stage Left");
    const renamed = await answerTo(page, "PUT", "/api/fixtures/1", () => row.getByTestId("edit-save").click());
    assert.deepEqual(renamed.request().postDataJSON(), { name: "Stage Left" });
    assert.equal((await renamed.json()).reload.ok, true);
    row = rigRow(page, "Stage Left");
    await row.getByTestId("row-result").filter({ hasText: exactly("Saved “Stage Left”.") }).waitFor();
    await waitRig(page, ["Wash 1", "Stage Left", "Wash 3", HACK_MODEL]);
    assert.deepEqual(saved()[1], ["Stage Left", 0, 9, 8, "acme-par"]);
    await waitFor("the running show to drive the renamed fixture", async () => {
      const live = await liveFixtures(page);
      return "stage_left" in live && !("wash_2" in live);
    });

    // Re-stamped from another template, after a confirmation: name, place and role stay.
    await row.getByTestId("open-restamp").click();
    const restamp = row.getByTestId("restamp-picker");
    await restamp.getByTestId("catalog-search").fill("acme spot");
    await restamp.locator('[data-template="acme-spot"]').click();
    await row.getByTestId("restamp-submit").filter({ hasText: "Re-stamp from Acme Spot" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert.equal(await dialog.locator("h2").textContent(), "Re-stamp “Stage Left”?");
    const restamped = await answerTo(page, "PUT", "/api/fixtures/1", () => page.getByTestId("confirm-ok").click());
    assert.deepEqual(restamped.request().postDataJSON(), { restamp_from: "acme-spot" });
    const fx = (await restamped.json()).fixture;
    assert.deepEqual([fx.name, fx.address, fx.role, fx.stamped_from, fx.channels], ["Stage Left", 9, "mid_wash", "acme-spot", 6]);
    await row.getByTestId("rig-maker").filter({ hasText: exactly("Acme · Acme Spot") }).waitFor();
    assert.equal(await row.getByTestId("rig-slots").textContent(), "U0 · 9–14");
    assert.deepEqual(saved()[1], ["Stage Left", 0, 9, 6, "acme-spot"]);

    // The channel editor: the template's channels with their hints, checked before anything is sent.
    await row.getByTestId("open-channels").click();
    const editor = row.getByTestId("channel-editor");
    const ch = (n) => editor.locator(`li[data-channel="${n}"]`);
    await ch(6).waitFor();
    assert.deepEqual(await editor.getByTestId("ch-type").evaluateAll((ss) => ss.map((s) => s.value)),
      ["pan", "tilt", "dimmer", "color_wheel", "gobo_wheel", "strobe"]);
    await waitFor("the channel types' hints", async () => (await ch(4).locator(".ch-hint").textContent()) === "Discrete color wheel; positions defined below.");
    assert.equal(await ch(4).getByTestId("ch-positions").inputValue(), "0 = Open\n16 = Red\n32 = Blue");
    await ch(3).getByTestId("ch-hi").fill("300");
    await editor.getByTestId("channels-save").click();
    await editor.getByTestId("channel-problem").filter({ hasText: exactly("Channel 3: the high end must be a whole number 0–255.") }).waitFor();

    await ch(3).getByTestId("ch-hi").fill("200");
    await ch(1).getByTestId("ch-invert").check();
    await ch(4).getByTestId("ch-positions").fill("0 = Open\n16 = Red\n32 = Blue\n48 = Green");
    await ch(6).getByTestId("ch-remove").click();
    await editor.getByTestId("ch-add").click();
    await ch(6).getByTestId("ch-type").selectOption("rgb_w");
    assert.equal(await ch(6).locator(".ch-hint").textContent(), "White channel for RGBW fixtures.");
    const channels = await answerTo(page, "PUT", "/api/fixtures/1", () => editor.getByTestId("channels-save").click());
    const map = {
      1: { type: "pan", range: [0, 255], default: 0, invert: true },
      2: { type: "tilt", range: [0, 255], default: 0 },
      3: { type: "dimmer", range: [0, 200], default: 0 },
      4: { type: "color_wheel", range: [0, 255], default: 0, positions: { 0: "Open", 16: "Red", 32: "Blue", 48: "Green" } },
      5: { type: "gobo_wheel", range: [0, 255], default: 0 },
      6: { type: "rgb_w", range: [0, 255], default: 0 },
    };
    assert.deepEqual(channels.request().postDataJSON(), { channel_map: map });
    const edited = (await channels.json()).fixture;
    assert.deepEqual([edited.channel_map, edited.channels], [map, 6]);
    await row.getByTestId("row-result").filter({ hasText: exactly("Saved the 6 channels of “Stage Left”.") }).waitFor();
    const file = configText();
    for (const written of ["Green", "rgb_w", "invert: true"]) assert.ok(file.includes(written), `config.yaml holds ${written}`);
    // Opened again, the editor shows what the server now has.
    await row.getByTestId("open-channels").click();
    assert.equal(await ch(1).getByTestId("ch-invert").isChecked(), true);
    assert.equal(await ch(3).getByTestId("ch-hi").inputValue(), "200");
    assert.equal(await ch(4).getByTestId("ch-positions").inputValue(), "0 = Open\n16 = Red\n32 = Blue\n48 = Green");
    await waitFor("the running show to drive the new channels", async () => {
      const live = (await liveFixtures(page)).stage_left ?? {};
      return "rgb_w" in live && !("strobe" in live);
    });

    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test("deleting asks first and names the fixture as text; a change to a fixture that moved in another window is refused and nothing is lost", async () => {
    const { context, page, watch } = await openFixturesTab(rig.chrome.browser, rig.app.url);
    await waitRig(page, ["Wash 1", "Stage Left", "Wash 3", HACK_MODEL]);
    const sent = [];
    page.on("request", (r) => ["PUT", "DELETE"].includes(r.method()) && sent.push(`${r.method()} ${new URL(r.url()).pathname}`));

    await rigRow(page, HACK_MODEL).getByTestId("delete").click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert.equal(await dialog.locator("h2").textContent(), `Delete “${HACK_MODEL}”?`);
    assert.equal(await dialog.locator(":is(img, b)").count(), 0);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(sent, []);

    await rigRow(page, "Wash 3").getByTestId("delete").click();
    const removed = await answerTo(page, "DELETE", "/api/fixtures/2", () => page.getByTestId("confirm-ok").click());
    assert.deepEqual((await removed.json()).removed, { name: "Wash 3", index: 2 });
    await page.getByTestId("rig-result").filter({ hasText: exactly("Removed “Wash 3”.") }).waitFor();
    await waitRig(page, ["Wash 1", "Stage Left", HACK_MODEL]);
    assert.deepEqual(saved().map(([name]) => name), ["Wash 1", "Stage Left", HACK_MODEL]);
    await waitFor("the running show to drop the fixture", async () => !("wash_3" in (await liveFixtures(page))));

    // Another window removes the first fixture; this page, still showing it, edits "Stage Left" by its old place.
    assert.equal((await page.evaluate(() => fetch("/api/fixtures/0", { method: "DELETE" }).then((r) => r.status))), 200);
    sent.length = 0;
    const row = rigRow(page, "Stage Left");
    await row.getByTestId("open-edit").click();
    await row.getByTestId("edit-name").fill("Wrong Fixture");
    await row.getByTestId("edit-save").click();
    await page.getByTestId("rig-result").filter({ hasText: exactly("Not saved: the fixture list changed in the meantime. It is shown afresh; check it and try again.") }).waitFor();
    await waitRig(page, ["Stage Left", HACK_MODEL]);
    assert.deepEqual(sent, [], "nothing was sent for the old place");
    assert.deepEqual(saved().map(([name]) => name), ["Stage Left", HACK_MODEL]);

    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test("a full universe is said before adding; an overlapping start is written but not run, with the reload's errors, until the fixture moves", async () => {
    const { context, page, watch } = await openFixturesTab(rig.chrome.browser, rig.app.url);
    await waitRig(page, ["Stage Left", HACK_MODEL]);
    const picker = page.getByTestId("add-picker");
    await picker.getByTestId("catalog-search").fill("acme par");
    await picker.locator('[data-template="acme-par"]').click();
    await page.getByTestId("add-count").fill("65");
    await page.getByTestId("add-full").filter({
      hasText: exactly("No room on universe 0: Block of 520 channels (count 65 × 8ch each) cannot fit a 512-channel universe. Pick another universe or fewer copies."),
    }).waitFor();
    assert.equal(await page.getByTestId("add-submit").isDisabled(), true);

    // Bright Bar at 10–13 overlaps Stage Left (9–14): the file takes it, the running show does not.
    await picker.getByTestId("catalog-search").fill("lumo");
    await picker.locator('[data-template="lumo-bar"]').click();
    await page.getByTestId("add-count").fill("1");
    await page.getByTestId("add-address").fill("10");
    const added = await answerTo(page, "POST", "/api/fixtures", () => page.getByTestId("add-submit").click());
    assert.deepEqual(added.request().postDataJSON(), { template_id: "lumo-bar", universe: 0, role: "mid_wash", count: 1, start_address: 10 });
    const answer = await added.json();
    assert.equal(answer.restart_pending, true);
    assert.equal(answer.reload.ok, false);
    const overlap = answer.reload.errors.find((e) => /overlaps/.test(e.message));
    assert.ok(overlap, JSON.stringify(answer.reload));
    await page.getByTestId("add-result").filter({
      hasText: exactly("Added “Bright Bar” at U0 · 10–13. Saved to config.yaml, but the running show did not take it."),
    }).waitFor();
    const errors = page.getByTestId("reload-errors");
    await errors.waitFor();
    assert.ok((await errors.textContent()).includes(overlap.message), await errors.textContent());
    await page.getByTestId("restart-pending").waitFor();
    await waitRig(page, ["Stage Left", HACK_MODEL, "Bright Bar"]);
    assert.equal(await rigRow(page, "Bright Bar").getByTestId("rig-slots").textContent(), "U0 · 10–13");
    assert.deepEqual(saved()[2], ["Bright Bar", 0, 10, 4, "lumo-bar"]);
    assert.equal("bright_bar" in (await liveFixtures(page)), false, "the running show kept its rig");
    assert.equal(await rigRow(page, "Bright Bar").getByTestId("live-look").textContent(), "not live");
    await page.screenshot({ path: join(outputDir(), "fixtures-reload-errors-1400x900.png"), fullPage: true });

    // Moved clear, the change runs: errors and the restart hint go, the show drives the bar.
    const row = rigRow(page, "Bright Bar");
    await row.getByTestId("open-edit").click();
    await row.getByTestId("edit-address").fill("100");
    const moved = await answerTo(page, "PUT", "/api/fixtures/2", () => row.getByTestId("edit-save").click());
    assert.deepEqual(moved.request().postDataJSON(), { address: 100 });
    assert.deepEqual([(await moved.json()).reload.ok, (await moved.json()).restart_pending], [true, false]);
    await errors.waitFor({ state: "detached" });
    await page.getByTestId("restart-pending").waitFor({ state: "detached" });
    await row.getByTestId("rig-slots").filter({ hasText: exactly("U0 · 100–103") }).waitFor();
    assert.deepEqual(saved()[2], ["Bright Bar", 0, 100, 4, "lumo-bar"]);
    await waitFor("the running show to drive the moved bar", async () => "bright_bar" in (await liveFixtures(page)));

    assert.deepEqual(problemsBesides(watch, ["/api/fixtures/suggest-address?channels=8&universe=0&count=65"]), []);
    await context.close();
  });

  test("re-stamping a fixture from the template it came from gives it what adding it gave, reserved channels included", async () => {
    const { context, page, watch } = await openFixturesTab(rig.chrome.browser, rig.app.url);
    await waitRig(page, ["Stage Left", HACK_MODEL, "Bright Bar"]);
    const picker = page.getByTestId("add-picker");
    await picker.getByTestId("catalog-search").fill("gap");
    await picker.locator('[data-template="gap-bar"]').click();
    await page.locator('[data-testid="add-suggested"][data-address="15"]').waitFor();
    const added = await answerTo(page, "POST", "/api/fixtures", () => page.getByTestId("add-submit").click());
    const stamped = (await added.json()).fixtures[3];
    assert.deepEqual([stamped.name, stamped.address, stamped.channels], ["Gap Bar", 15, 10]);
    const row = rigRow(page, "Gap Bar");
    assert.equal(await row.getByTestId("rig-slots").textContent(), "U0 · 15–24");

    await row.getByTestId("open-restamp").click();
    await row.getByTestId("restamp-submit").filter({ hasText: "Re-stamp from Gap Bar" }).click();
    const restamped = await answerTo(page, "PUT", "/api/fixtures/3", () => page.getByTestId("confirm-ok").click());
    assert.deepEqual(restamped.request().postDataJSON(), { restamp_from: "gap-bar" });
    const fx = (await restamped.json()).fixture;
    assert.deepEqual(fx, stamped, "the re-stamped entry is the added one");
    await row.getByTestId("rig-slots").filter({ hasText: exactly("U0 · 15–24") }).waitFor();
    assert.deepEqual(saved()[3], ["Gap Bar", 0, 15, 10, "gap-bar"]);

    assert.deepEqual(watch.problems, []);
    await context.close();
  });
});

describe("Fixtures tab with overlapping fixtures at start", () => {
  const rig = liveRig({
    files: {
      ".beatforge/config.yaml": `${FIXTURES_CONFIG.replace("fixtures: []\n", "")}fixtures:
  - {name: Left Par, address: 1, universe: 0, role: mid_wash, channels: 4, channel_map: {1: dimmer, 2: rgb_r, 3: rgb_g, 4: rgb_b}}
  - {name: Right Par, address: 3, universe: 0, role: mid_wash, channels: 4, channel_map: {1: dimmer, 2: rgb_r, 3: rgb_g, 4: rgb_b}}
`,
      ...overlay(["acme-par"]),
    },
    args: () => ["--audio-file", KICK],
    logName: "fixtures-paused",
  });

  test("output is paused until a change makes the rig valid; then the tab says output resumed", async () => {
    const { context, page, watch } = await openFixturesTab(rig.chrome.browser, rig.app.url);
    await page.getByTestId("output-paused").waitFor();
    await waitRig(page, ["Left Par", "Right Par"]);
    const row = rigRow(page, "Right Par");
    await row.getByTestId("open-edit").click();
    await row.getByTestId("edit-address").fill("5");
    const moved = await answerTo(page, "PUT", "/api/fixtures/1", () => row.getByTestId("edit-save").click());
    assert.deepEqual((await moved.json()).reload, { ok: true, live: true, errors: [], unpaused: true });
    await page.getByTestId("reload-unpaused").filter({ hasText: exactly("Output resumed: the configuration is valid again.") }).waitFor();
    await page.getByTestId("output-paused").waitFor({ state: "detached" });
    await waitLit(page, [rowAt(0), rowAt(1)]);
    assert.deepEqual(watch.problems, []);
    await context.close();
  });
});

/** A catalog snapshot as the catalog server publishes it: a .tar.gz of template files, and its SHA-256. */
function catalogArchive(files) {
  const dir = mkdtempSync(join(tmpdir(), "bf-e2e-catalog-"));
  try {
    for (const [name, textValue] of Object.entries(files)) writeFileSync(join(dir, name), textValue);
    execFileSync("tar", ["czf", join(dir, "latest.tar.gz"), "-C", dir, ...Object.keys(files)]);
    const bytes = readFileSync(join(dir, "latest.tar.gz"));
    return { base64: bytes.toString("base64"), sha256: createHash("sha256").update(bytes).digest("hex") };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe("Fixtures tab catalog refresh", () => {
  const archive = catalogArchive({
    "newco-beam.yaml": "name: NewCo Beam\nmanufacturer: NewCo\nchannels: 2\ncategory: effect\nchannel_map:\n  1: dimmer\n  2: strobe\n",
  });
  const manifest = (hash) => ({ method: "GET", path: "/catalog/latest.json", status: 200, body: { hash, fixture_count: 1 } });
  const rig = liveRig({
    files: { ".beatforge/config.yaml": FIXTURES_CONFIG },
    args: () => ["--audio-file", KICK],
    fakes: {
      catalog: [
        manifest(archive.sha256),
        { method: "GET", path: "/catalog/latest.tar.gz", status: 200, body: archive.base64, base64: true, type: "application/gzip" },
      ],
    },
    env: (r) => ({ BEATFORGE_CATALOG_URL: `${r.fakes.catalog.url}/catalog` }),
    logName: "catalog-refresh",
  });

  test("a refresh lists the new templates without a restart, the next finds nothing new, and a snapshot that fails its hash keeps the catalog", async () => {
    const { context, page } = await openFixturesTab(rig.chrome.browser, rig.app.url);
    const picker = page.getByTestId("add-picker");
    const listed = () => picker.locator("[data-template]").evaluateAll((els) => els.map((e) => e.dataset.template).filter(Boolean));
    const refresh = async (outcome) => {
      await page.getByTestId("catalog-refresh").click();
      await page.getByTestId("catalog-refresh-result").filter({ hasText: outcome }).waitFor();
      await page.getByTestId("catalog-refresh").filter({ hasText: exactly("Refresh catalog") }).waitFor();
    };
    await picker.getByTestId("catalog-search").fill("newco");
    await picker.getByTestId("catalog-count").filter({ hasText: "No template matches." }).waitFor();

    await refresh(exactly("Catalog updated: 1 fixture"));
    await waitFor("the new template in the picker", async () => JSON.stringify(await listed()) === JSON.stringify(["newco-beam"]));
    // The shipped templates are still there beside it.
    await picker.getByTestId("catalog-search").fill("chauvet slimpar 56 7-ch");
    await waitFor("a shipped template in the picker", async () => JSON.stringify(await listed()) === JSON.stringify(["chauvet-slimpar-56-7-ch"]));

    await refresh(exactly("Catalog is up to date"));
    await rig.fakes.catalog.settle();
    assert.deepEqual(rig.fakes.catalog.requests().map((r) => r.path), ["/catalog/latest.json", "/catalog/latest.tar.gz", "/catalog/latest.json"]);

    // A new snapshot announced whose archive does not match: refused with the reason, the overlay stays.
    await rig.fakes.catalog.answer(manifest("0".repeat(64)));
    await refresh(/^Catalog not refreshed: Downloaded tarball hash mismatch: expected 000000000000…/);
    await picker.getByTestId("catalog-search").fill("newco");
    await waitFor("the refreshed template to stay", async () => JSON.stringify(await listed()) === JSON.stringify(["newco-beam"]));
    await context.close();
  });
});

const RDM_RIG_CONFIG = `config_version: 4
autoplay: true
setup_completed: true
dmx:
  enabled: true
  protocol: artnet
  nodes:
    - ip: 10.250.0.2
      universe: 0
fixtures:
  - name: Existing Par
    address: 3
    universe: 0
    role: ambient
    channels: 4
    channel_map: {1: dimmer, 2: rgb_r, 3: rgb_g, 4: rgb_b}
`;

describe("DMX tab with RDM fixtures behind an Art-Net node", () => {
  const rig = liveRig({
    files: { ".beatforge/config.yaml": RDM_RIG_CONFIG },
    args: () => ["--audio-file", KICK],
    logName: "dmx-rdm",
    ola: "rdm",
  });

  test("the node answers, a discovery lists the six responders with the overlap, adding them draws them, a re-patch moves one", async () => {
    // OLA's responders all start at 1: spread the two with a footprint over the universe, as a
    // lighting designer would have patched them, so only the dummy overlaps the configured par.
    rig.netns.rdmSet("7a70:ffffff02", "dmx_start_address", 10);
    rig.netns.rdmSet("7a70:ffffff03", "dmx_start_address", 30);
    const { context, page } = await openDashboard(rig.chrome.browser, rig.app.url);
    await page.getByRole("tab", { name: "DMX" }).click();
    const node = page.getByTestId("node-row").filter({ hasText: "10.250.0.2" });
    await node.locator('[data-testid="node-health"][data-state="up"]').waitFor({ timeout: 30000 });

    await page.getByTestId("discover-button").click();
    await page.getByTestId("discover-progress").waitFor();
    const rows = page.getByTestId("discovered-row");
    await waitFor("six discovered fixtures", async () => (await rows.count()) === 6, 60000);
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.uid)),
      ["7A70:FFFFFF00", "7A70:FFFFFF01", "7A70:FFFFFF02", "7A70:FFFFFF03", "7A70:FFFFFF04", "7A70:FFFFFF05"]);
    const dummy = page.locator('[data-testid="discovered-row"][data-uid="7A70:FFFFFF00"]');
    await dummy.getByTestId("overlap-warning").filter({ hasText: "Existing Par" }).waitFor();
    await page.screenshot({ path: join(outputDir(), "dmx-discovered-1400x900.png"), fullPage: true });

    await page.getByTestId("add-selected").click();
    const confirm = page.getByTestId("confirm-ok");
    if (await confirm.isVisible().catch(() => false)) await confirm.click();
    await page.getByTestId("add-result").filter({ hasText: /^Added 6 fixtures, replaced 1\./ }).waitFor({ timeout: 30000 });
    assert.equal(await page.getByTestId("reload-errors").count(), 0);
    // The running show drives them: the Show tab draws a card per added fixture, the replaced one is gone.
    await page.getByRole("tab", { name: "Show" }).click();
    for (const key of ["dummy_model", "ola_moving_light", "ola_e1.37-1_dimmer"]) await page.locator(`[data-fixture="${key}"]`).waitFor({ timeout: 30000 });
    assert.equal(await page.locator('[data-fixture="existing_par"]').count(), 0);

    await page.getByRole("tab", { name: "DMX" }).click();
    const repatch = page.locator('[data-testid="repatch-row"][data-uid="7A70:FFFFFF00"]');
    await repatch.getByTestId("repatch-address").fill("100");
    await repatch.getByTestId("repatch-button").click();
    await repatch.getByTestId("repatch-current").filter({ hasText: "100" }).waitFor({ timeout: 30000 });
    assert.match(rig.netns.rdmGet("7a70:ffffff00", "dmx_start_address"), /100/);
    await page.screenshot({ path: join(outputDir(), "dmx-repatched-1400x900.png"), fullPage: true });
    await context.close();
  });
});

const GOVEE_CONFIG = `config_version: 4
setup_completed: true
autoplay: true
dmx:
  enabled: false
fixtures: []
govee:
  enabled: true
  devices: []
`;
// Two lights on the namespace's LAN: a floor lamp the catalog knows, and one whose firmware
// reports a SKU with markup (short enough to pass the scan's cap whole).
const LAMP = { ip: "127.0.0.10", sku: "H6076", mac: "A4:C1:38:00:00:01" };
const ODD_LIGHT = { ip: "127.0.0.11", sku: "H6<img src=x onerror=__x=1>", mac: "A4:C1:38:00:00:02" };

const openGoveeTab = (browser, url, viewport) => openDashboardTab(browser, url, viewport, "Govee", '[data-panel="govee-devices"][data-loaded="yes"]');

/** The entries under govee: devices: of a config.yaml as the program writes it; only scalar keys are read. */
function yamlGoveeDevices(textValue) {
  const section = /^govee:\n((?:(?: .*)?\n)*)/m.exec(textValue)?.[1] ?? "";
  const list = /^( *)devices:\n((?:\1(?: {2}|- ).*\n)*)/m.exec(section)?.[2] ?? "";
  const entries = [];
  for (const line of list.split("\n")) {
    const m = /^ *(- )?([A-Za-z_]+): (.+)$/.exec(line);
    if (!m) continue;
    if (m[1]) entries.push({});
    entries[entries.length - 1][m[2]] = yamlScalar(m[3]);
  }
  return entries;
}

/** The colour a light was last told, as the swatch's data-rgb writes it; null before any colorwc. */
function lastColorOf(lights, ip) {
  const color = lights.commands(ip).filter((c) => c.cmd === "colorwc").at(-1)?.data?.color;
  return color ? [color.r, color.g, color.b].join(",") : null;
}

describe("Govee tab with two lights on the LAN", () => {
  const rig = liveRig({
    files: { ".beatforge/config.yaml": GOVEE_CONFIG },
    args: () => ["--audio-file", KICK],
    logName: "govee",
    goveeLights: [LAMP, ODD_LIGHT],
  });
  /** mac, sku and name of each light in config.yaml on disk, by MAC (the scan's order is the lights'). */
  const saved = () => yamlGoveeDevices(readFileSync(join(rig.home.home, ".beatforge", "config.yaml"), "utf8"))
    .map((d) => [d.ble_id, d.sku, d.name]).sort();
  const row = (page, light) => page.locator(`[data-testid="govee-device-row"][data-ble-id="${light.mac}"]`);
  const foundRow = (page, light) => page.locator(`[data-testid="govee-found-row"][data-bt-mac="${light.mac}"]`);
  /** The lights the running show drives, as [ip, name]. */
  const driven = async (page) => ((await getJson(page, "/api/state")).body.govee_status?.devices ?? []).map((d) => [d.ip, d.name]).sort();

  test("a scan lists both lights, markup as text; auto-populate saves them and the show drives them at once; a rename and a removal reach config.yaml and the show", async () => {
    const { context, page, watch } = await openGoveeTab(rig.chrome.browser, rig.app.url);
    const rows = page.getByTestId("govee-device-row");
    assert.equal(await page.getByTestId("govee-enabled").isChecked(), true);
    assert.equal(await rows.count(), 0);

    // A scan only lists what answered, with the SKU as the light sent it.
    await page.getByTestId("govee-scan").click();
    await page.getByTestId("govee-progress").waitFor();
    const found = page.getByTestId("govee-found-row");
    await waitFor("both lights found", async () => (await found.count()) === 2, 30000);
    assert.equal(await page.getByTestId("govee-progress").count(), 0);
    assert.deepEqual(await found.evaluateAll((els) => els.map((e) => [e.dataset.btMac, e.dataset.ip, e.dataset.sku, e.querySelector(".rig-name").textContent]).sort()),
      [[LAMP.mac, LAMP.ip, LAMP.sku, LAMP.sku], [ODD_LIGHT.mac, ODD_LIGHT.ip, ODD_LIGHT.sku, ODD_LIGHT.sku]]);
    assert.equal(await found.getByTestId("govee-found-add").count(), 2);
    assert.equal(await page.locator(".govee-tab img").count(), 0);
    assert.deepEqual(saved(), []);

    // Auto-populate saves both, and the show takes them without a restart.
    await page.getByTestId("govee-autopopulate").click();
    await page.getByTestId("govee-autopopulate-result").filter({ hasText: exactly("Added 2, skipped 0. The show drives 2 lights now.") }).waitFor({ timeout: 30000 });
    await page.locator('[data-testid="govee-hint"][data-live="true"]').waitFor();
    // Each row: MAC, SKU, name and the catalog's product name (none for an unknown SKU).
    const listed = () => rows.evaluateAll((els) => els.map((e) => {
      const t = (id) => e.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;
      return [t("govee-mac"), t("govee-sku"), t("govee-name"), t("govee-product")];
    }).sort());
    const waitListed = (want) => waitFor(`the lights listed as ${JSON.stringify(want)}`, async () => JSON.stringify(await listed()) === JSON.stringify(want));
    await waitListed([[LAMP.mac, LAMP.sku, LAMP.sku, "RGBIC Floor Lamp"], [ODD_LIGHT.mac, ODD_LIGHT.sku, ODD_LIGHT.sku, null]]);
    assert.equal(await found.getByTestId("govee-found-added").count(), 2);
    assert.deepEqual(saved(), [[LAMP.mac, LAMP.sku, LAMP.sku], [ODD_LIGHT.mac, ODD_LIGHT.sku, ODD_LIGHT.sku]]);
    await waitFor("the show to drive both lights", async () =>
      JSON.stringify(await driven(page)) === JSON.stringify([[LAMP.ip, LAMP.sku], [ODD_LIGHT.ip, ODD_LIGHT.sku]]));

    // Both answer the status scans; while the kick plays each swatch shows its light's colour. The
    // beats light them in short pulses, so an observer in the page notes a bright one (not the
    // dark idle glow between beats) whenever it shows.
    await page.evaluate(() => {
      const seen = (window.bfSwatches = {});
      const look = () => document.querySelectorAll('[data-testid="govee-device-row"]').forEach((r) => {
        const rgb = r.querySelector('[data-testid="govee-swatch"]')?.dataset.rgb;
        if (rgb && Math.max(...rgb.split(",").map(Number)) >= 128) seen[r.dataset.bleId] = rgb;
      });
      new MutationObserver(look).observe(document.body, { subtree: true, attributes: true, childList: true });
      look();
    });
    for (const light of [LAMP, ODD_LIGHT]) {
      await row(page, light).locator('[data-testid="govee-online"][data-state="up"][data-online="true"]').waitFor({ timeout: 30000 });
      assert.equal(await row(page, light).getByTestId("govee-ip").textContent(), light.ip);
      await page.waitForFunction((mac) => window.bfSwatches[mac] !== undefined, light.mac, { timeout: 60000 });
      // The show switched the light on at full brightness when it took it.
      const got = rig.lights.commands(light.ip);
      assert.deepEqual(got[0], { cmd: "turn", data: { value: 1 } });
      assert.ok(got.some((c) => c.cmd === "brightness" && c.data?.value === 100), JSON.stringify(got.slice(0, 5)));
    }
    await page.screenshot({ path: join(outputDir(), "govee-live-1400x900.png"), fullPage: true });
    // Paused, the lights hold their last look: each swatch settles on what its own light was told last.
    await clickControl(page, "pause", "/api/engine/pause");
    for (const light of [LAMP, ODD_LIGHT]) {
      const swatch = row(page, light).getByTestId("govee-swatch");
      await waitFor(`the swatch of ${light.ip} to show the colour the light got last`, async () => {
        const shown = await swatch.getAttribute("data-rgb");
        return shown !== null && shown === lastColorOf(rig.lights, light.ip);
      });
    }
    await clickControl(page, "play", "/api/engine/play");

    // A rename is saved and the show drives the light under its new name.
    const lamp = row(page, LAMP);
    await lamp.getByTestId("govee-edit").click();
    await lamp.getByTestId("govee-field-name").fill("Sofa lamp");
    await lamp.getByTestId("govee-save").click();
    await page.getByTestId("govee-result").filter({ hasText: exactly("Saved “Sofa lamp”.") }).waitFor({ timeout: 30000 });
    await waitListed([[LAMP.mac, LAMP.sku, "Sofa lamp", "RGBIC Floor Lamp"], [ODD_LIGHT.mac, ODD_LIGHT.sku, ODD_LIGHT.sku, null]]);
    assert.equal(await page.getByTestId("govee-edit-form").count(), 0);
    assert.deepEqual(saved(), [[LAMP.mac, LAMP.sku, "Sofa lamp"], [ODD_LIGHT.mac, ODD_LIGHT.sku, ODD_LIGHT.sku]]);
    await waitFor("the show to drive the lamp by its new name", async () =>
      JSON.stringify(await driven(page)) === JSON.stringify([[LAMP.ip, "Sofa lamp"], [ODD_LIGHT.ip, ODD_LIGHT.sku]]));

    // A removal asks first, naming the light as text; the show stops driving it.
    await row(page, ODD_LIGHT).getByTestId("govee-remove").click();
    assert.equal(await page.locator("#confirm-title").textContent(), `Remove “${ODD_LIGHT.sku}”?`);
    await page.getByTestId("confirm-ok").click();
    await page.getByTestId("govee-result").filter({ hasText: exactly(`Removed “${ODD_LIGHT.sku}”.`) }).waitFor({ timeout: 30000 });
    await waitListed([[LAMP.mac, LAMP.sku, "Sofa lamp", "RGBIC Floor Lamp"]]);
    assert.deepEqual(saved(), [[LAMP.mac, LAMP.sku, "Sofa lamp"]]);
    await foundRow(page, ODD_LIGHT).getByTestId("govee-found-add").waitFor();
    await waitFor("the show to drive the lamp alone", async () => JSON.stringify(await driven(page)) === JSON.stringify([[LAMP.ip, "Sofa lamp"]]));
    await page.locator('[data-testid="govee-hint"][data-live="true"]').waitFor();

    assert.equal(await page.locator(".govee-tab img").count(), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    await page.screenshot({ path: join(outputDir(), "govee-edited-1400x900.png"), fullPage: true });
    assert.deepEqual(watch.problems, []);
    await context.close();
  });
});

const SYNC_CONFIG = "config_version: 4\nsetup_completed: true\n";
const OS2L_ADDRESS = "127.0.0.1:9996";
const FADER_LABELS = ["Strobe multiplier", "Movement multiplier", "Zoom pulse amount", "Iris response", "Frost amount", "Color temperature"];

const openSyncTab = (browser, url, viewport) => openDashboardTab(browser, url, viewport, "Sync", '[data-testid="sync-save"]');

/** What the Beat panel shows now. */
function beatShown(page) {
  return page.evaluate(() => {
    const el = (id) => document.querySelector(`[data-testid="${id}"]`);
    return {
      source: el("sync-source")?.dataset.source,
      label: el("sync-source")?.textContent,
      lock: el("sync-lock")?.textContent,
      bpm: Number(el("sync-bpm")?.textContent),
    };
  });
}

/** What the Beat tracker panel shows now: its state, its tempo and the ticks on its strip. */
function trackerShown(page) {
  return page.evaluate(() => {
    const el = (id) => document.querySelector(`[data-testid="${id}"]`);
    return {
      state: el("tracker-state")?.dataset.state,
      // "120.0 BPM"; "—" (no tempo yet) reads as NaN.
      bpm: parseFloat(el("tracker-bpm")?.textContent),
      grid: document.querySelectorAll('[data-testid="tracker-grid-tick"]').length,
      kicks: document.querySelectorAll('[data-testid="tracker-kick-tick"]').length,
    };
  });
}

/**
 * The scalar keys right under the map at `path` (["sync", "osc"]) of a config.yaml as the program
 * writes it, two spaces a level; true and false stay text.
 */
function yamlMap(textValue, path) {
  let block = textValue;
  path.forEach((key, depth) => {
    const indent = " ".repeat(2 * depth);
    block = new RegExp(`^${indent}${key}:\n((?:(?:${indent}  .*)?\n)*)`, "m").exec(block)?.[1] ?? "";
  });
  const own = " ".repeat(2 * path.length);
  return Object.fromEntries([...block.matchAll(new RegExp(`^${own}([A-Za-z_]+): (.+)$`, "gm"))].map((m) => [m[1], yamlScalar(m[2])]));
}

/** Presses Save and returns the PUT's request body and answer (a 200). */
async function saveSync(page) {
  const res = await answerTo(page, "PUT", "/api/sync/config", () => page.getByTestId("sync-save").click());
  return { sent: res.request().postDataJSON(), answer: await res.json() };
}

describe("Sync tab", () => {
  describe("with DJ software on OS2L", () => {
    const rig = liveRig({ files: { ".beatforge/config.yaml": SYNC_CONFIG }, logName: "sync" });
    const configText = () => readFileSync(join(rig.home.home, ".beatforge", "config.yaml"), "utf8");

    test("the DJ software's beats lead while they come, locked at their tempo with the client listed and the metronome moving; the audio's once they stop", async () => {
      const { context, page, watch } = await openSyncTab(rig.chrome.browser, rig.app.url);
      await page.getByTestId("sync-os2l-address").filter({ hasText: exactly(OS2L_ADDRESS) }).waitFor();
      assert.equal(await page.getByTestId("sync-os2l-reach").textContent(), "Only this computer can connect.");
      await page.getByTestId("sync-no-clients").waitFor();
      assert.equal((await beatShown(page)).source, "onsets");

      const dj = await startOs2lClient(rig.netns.name, 9996);
      try {
        const client = page.locator(`[data-testid="sync-client"][data-address="${dj.address}"]`);
        await client.waitFor();
        await dj.beats(128);
        await waitFor("the DJ software's beats to lead, locked at 128 BPM", async () => {
          const b = await beatShown(page);
          return b.source === "os2l" && b.label === "DJ software (OS2L)" && b.lock === "Locked" && Math.abs(b.bpm - 128) <= 0.5;
        }, 20000);
        // Between snapshots the metronome moves on by itself.
        const phases = new Set();
        await waitFor("the metronome to show several phases", async () => {
          phases.add(await page.getByTestId("sync-metronome").getAttribute("data-phase"));
          return phases.size >= 3;
        });
        await waitFor("the client's messages to be counted", async () => parseInt(await client.getByTestId("sync-client-messages").textContent(), 10) >= 3);
        await page.screenshot({ path: join(outputDir(), "sync-1400x900.png"), fullPage: true });
        await fitsPhone("Sync", (viewport) => openSyncTab(rig.chrome.browser, rig.app.url, viewport),
          (p) => p.locator('[data-testid="sync-lock"][data-locked="true"]').waitFor());

        await dj.stop();
        // No music on this rig: no grid to lock, so the bass onsets lead again.
        await waitFor("the audio's beats to lead again", async () => (await beatShown(page)).source === "onsets", 8000);
        assert.equal(await page.getByTestId("sync-source").textContent(), "Bass onsets");
      } finally {
        await dj.close();
      }
      await page.getByTestId("sync-no-clients").waitFor();
      assert.deepEqual(watch.problems, []);
      await context.close();
    });

    test("the beat source and a command mapped to a fader are saved to config.yaml and applied live", async () => {
      const { context, page, watch } = await openSyncTab(rig.chrome.browser, rig.app.url);
      assert.equal(await page.getByTestId("sync-source-auto").isChecked(), true);
      const oscBefore = (await getJson(page, "/api/sync")).body.settings.osc;
      await page.getByTestId("sync-source-audio").check();
      const first = await saveSync(page);
      const { osc: oscSent, ...os2lSent } = first.sent;
      assert.deepEqual(os2lSent, { beat_source: "audio", os2l: { enabled: true, port: 9996, listen_lan: false, commands: {} } });
      assert.deepEqual(oscSent, oscBefore, "the OSC part goes back as it was");
      assert.equal(first.answer.live, true);
      await page.getByTestId("sync-save-result").filter({ hasText: exactly("Saved and applied.") }).waitFor();
      assert.equal((await getJson(page, "/api/sync")).body.settings.beat_source, "audio");
      assert.match(configText(), /^\s*beat_source: audio\s*$/m);
      // The server was restarted with the new settings and listens again.
      await page.getByTestId("sync-os2l-address").filter({ hasText: exactly(OS2L_ADDRESS) }).waitFor();

      await page.getByTestId("sync-command-add").click();
      const row = page.getByTestId("sync-command-row");
      assert.equal(await row.getByTestId("sync-command-id").inputValue(), "1");
      const fader = row.getByTestId("sync-command-action");
      assert.deepEqual(await fader.locator("option").allTextContents(), FADER_LABELS, "only the faders are offered, by their labels");
      await fader.selectOption({ label: "Strobe multiplier" });
      const second = await saveSync(page);
      assert.deepEqual(second.sent.os2l.commands, { 1: "strobe_multiplier" });
      const { body } = await getJson(page, "/api/sync");
      assert.deepEqual(body.settings.os2l.commands, { 1: "strobe_multiplier" });
      assert.equal(body.settings.beat_source, "audio");
      assert.deepEqual(watch.problems, []);
      await context.close();
    });

    test("Tap and the T key send taps; a t typed into a field does not", async () => {
      const { context, page, watch } = await openSyncTab(rig.chrome.browser, rig.app.url);
      await page.locator('[data-testid="sync-tap"]:enabled').waitFor();
      const taps = [];
      page.on("request", (r) => {
        if (new URL(r.url()).pathname === "/api/sync/tap") taps.push(r.method());
      });
      const tap = async (how) => {
        const res = await answerTo(page, "POST", "/api/sync/tap", how);
        const answer = await res.json();
        assert.equal(answer.ok, true);
        assert.equal(answer.sync.enabled, true);
      };
      for (let i = 0; i < 3; i++) await tap(() => page.getByTestId("sync-tap").click());
      await tap(() => page.keyboard.press("t"));
      await page.getByTestId("sync-taps").filter({ hasText: exactly("Taps sent: 4") }).waitFor();
      await page.getByTestId("sync-port").press("t");
      assert.match(await page.getByTestId("sync-port").inputValue(), /t/, "the t went into the field");
      await tap(() => page.getByTestId("sync-tap").click());
      assert.deepEqual(taps, ["POST", "POST", "POST", "POST", "POST"], "the t typed into the port sent no tap");
      assert.deepEqual(watch.problems, []);
      await context.close();
    });

    test("the output delay slider and the OSC remote are written to config.yaml and applied live: 250 ms in effect, OSC listening on port 8000", async () => {
      const { context, page, watch } = await openSyncTab(rig.chrome.browser, rig.app.url);
      const slider = page.getByTestId("sync-delay");
      await slider.waitFor();
      // From the left end (-100 ms), 70 steps of 5 ms; a quick run of keys ends in a write of its last value.
      const delayWritten = page.waitForResponse(
        (r) => new URL(r.url()).pathname === "/api/sync/config" && r.request().method() === "PUT" && r.request().postDataJSON()?.output_delay_ms === 250,
      );
      await slider.focus();
      await page.keyboard.press("Home");
      for (let i = 0; i < 70; i++) await page.keyboard.press("ArrowRight");
      const res = await delayWritten;
      assert.equal(res.status(), 200);
      assert.deepEqual(res.request().postDataJSON(), { output_delay_ms: 250 }, "the slider writes the delay alone");
      const answer = await res.json();
      assert.deepEqual([answer.ok, answer.live, answer.sync.output.delay_ms], [true, true, 250]);
      assert.equal(yamlMap(configText(), ["show"]).output_delay_ms, 250);
      await page.getByTestId("sync-delay-applied").filter({ hasText: exactly("in effect: 250 ms") }).waitFor();
      assert.equal(await page.getByTestId("sync-delay-value").textContent(), "250 ms");
      assert.equal(await page.getByTestId("sync-delay-advance").count(), 0, "a delay needs no locked clock");

      await page.getByTestId("sync-osc-enabled").check();
      await page.getByTestId("sync-osc-port").fill("8000");
      const { sent, answer: saved } = await saveSync(page);
      assert.deepEqual(sent.osc, { enabled: true, port: 8000, listen_lan: false });
      assert.equal("output_delay_ms" in sent, false, "a Save leaves the slider's delay alone");
      assert.equal(saved.live, true);
      assert.deepEqual(yamlMap(configText(), ["sync", "osc"]), { enabled: "true", port: 8000, listen_lan: "false" });
      assert.equal(yamlMap(configText(), ["show"]).output_delay_ms, 250);
      await page.getByTestId("sync-save-result").filter({ hasText: exactly("Saved and applied.") }).waitFor();
      await page.locator('[data-testid="sync-osc-state"][data-state="listening"]').waitFor();
      await page.getByTestId("sync-osc-address").filter({ hasText: exactly("127.0.0.1:8000") }).waitFor();
      assert.equal(await page.getByTestId("sync-osc-reach").getAttribute("data-lan"), "false");
      assert.deepEqual(watch.problems, []);
      await context.close();
    });
  });

  describe("with the kick loop playing", () => {
    const rig = liveRig({ files: { ".beatforge/config.yaml": SYNC_CONFIG }, args: () => ["--audio-file", KICK], logName: "sync-tracker" });

    test("the beat tracker locks onto the loop's kicks at 120 BPM, draws its grid against them, and its grid leads", async () => {
      const { context, page, watch } = await openSyncTab(rig.chrome.browser, rig.app.url);
      await page.getByTestId("tracker-panel").waitFor();
      // A kick every half second: 120 BPM. Four of each on the strip take two seconds of a steady grid.
      await waitFor("the tracker to lock at 120 BPM with its grid and the kicks on the strip", async () => {
        const t = await trackerShown(page);
        return t.state === "locked" && Math.abs(t.bpm - 120) <= 0.5 && t.grid >= 4 && t.kicks >= 4;
      }, 20000);
      // Nothing else gives beats and the setting is automatic: a locked grid leads.
      const source = page.getByTestId("sync-source");
      assert.equal(await source.getAttribute("data-source"), "audio");
      assert.equal(await source.textContent(), "Audio beat grid");
      const { body } = await getJson(page, "/api/sync");
      assert.equal(body.tracker.state, "locked");
      assert.ok(Math.abs(body.bpm - 120) <= 0.5, `the leading clock runs at ${body.bpm} BPM`);
      await page.screenshot({ path: join(outputDir(), "sync-tracker-1400x900.png") });
      // Its own name: the DJ software's case keeps sync-390x844.png.
      await fitsPhone("Sync", (viewport) => openSyncTab(rig.chrome.browser, rig.app.url, viewport),
        (p) => p.locator('[data-testid="tracker-state"][data-state="locked"]').waitFor({ timeout: 20000 }), "sync-tracker");
      assert.deepEqual(watch.problems, []);
      await context.close();
    });
  });

  describe("started with --no-sync", () => {
    const rig = liveRig({ files: { ".beatforge/config.yaml": SYNC_CONFIG }, args: () => ["--no-sync"], logName: "sync-off" });

    test("says sync is off, Tap is off, and the settings save for the next start", async () => {
      const { context, page, watch } = await openSyncTab(rig.chrome.browser, rig.app.url);
      await page.getByTestId("sync-off").waitFor();
      assert.ok(await page.getByTestId("sync-tap").isDisabled());
      assert.equal(await page.getByTestId("sync-source").getAttribute("data-source"), "onsets");
      await page.getByTestId("sync-lan").check();
      const { sent, answer } = await saveSync(page);
      assert.equal(sent.os2l.listen_lan, true);
      assert.deepEqual([answer.live, answer.restart_required], [false, true]);
      const result = page.getByTestId("sync-save-result");
      await result.filter({ hasText: exactly("Saved — restart Beatforge to apply. Sync is off for this run (started with --no-sync).") }).waitFor();
      assert.equal(await result.getAttribute("data-level"), "warn");
      assert.equal((await getJson(page, "/api/sync")).body.settings.os2l.listen_lan, true);
      assert.deepEqual(watch.problems, []);
      await context.close();
    });
  });
});
