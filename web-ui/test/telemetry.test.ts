import { test } from "node:test";
import assert from "node:assert/strict";
import {
  MAX_POSTS,
  createForwarder,
  errorEventReport,
  forwarding,
  parseStack,
  readTelemetryChoice,
  rejectionReport,
  startTelemetry,
  telemetryChoice,
  type TelemetryChoice,
} from "../src/lib/telemetry";
import { activeTab } from "../src/lib/ui";
import { answer } from "./helpers";

const ORIGIN = "http://127.0.0.1:17873";
const STACK = [
  "TypeError: Cannot read properties of null (reading 'x')",
  `    at readFixture (${ORIGIN}/static/index-4f2a.js:12:345)`,
  `    at new Poller (${ORIGIN}/static/index-4f2a.js:3:7)`,
  "    at Array.map (<anonymous>)",
  `    at async load (${ORIGIN}/static/index-4f2a.js:40:1)`,
  `    at ${ORIGIN}/static/index-4f2a.js:99:20`,
  "    at https://cdn.example.com/lib.js:1:2",
  `    at eval (eval at run (${ORIGIN}/static/index-4f2a.js:7:8), <anonymous>:1:32)`,
].join("\n");

const DECLINED: TelemetryChoice = { enabled: false, hasMadeChoice: true };
const OPTED_IN: TelemetryChoice = { enabled: true, hasMadeChoice: true };
const NOT_ASKED: TelemetryChoice = { enabled: false, hasMadeChoice: false };

test("Chromium stack lines become frames, with the page's own address cut to its path", () => {
  const frame = (fn: string, filename: string, lineno: number, colno: number) => ({ function: fn, filename, lineno, colno, in_app: true });
  assert.deepEqual(parseStack(STACK, ORIGIN), [
    frame("readFixture", "/static/index-4f2a.js", 12, 345),
    frame("new Poller", "/static/index-4f2a.js", 3, 7),
    frame("async load", "/static/index-4f2a.js", 40, 1),
    frame("<anonymous>", "/static/index-4f2a.js", 99, 20),
    frame("<anonymous>", "https://cdn.example.com/lib.js", 1, 2),
    frame("eval", "<anonymous>", 1, 32),
  ]);
  const deep = Array.from({ length: 80 }, (_, i) => `    at f${i} (${ORIGIN}/static/a.js:${i + 1}:1)`).join("\n");
  const frames = parseStack(`Error: deep\n${deep}`, ORIGIN);
  assert.equal(frames.length, 50);
  assert.equal(frames[49].function, "f49");
  for (const none of [undefined, null, 5, "", "Error: no frames"]) assert.deepEqual(parseStack(none, ORIGIN), [], String(none));
});

test("a page error and an unhandled rejection become exception reports", () => {
  const err = new TypeError("Cannot read properties of null (reading 'x')");
  err.stack = STACK;
  const fromEvent = errorEventReport(
    { message: "Uncaught TypeError: Cannot read properties of null (reading 'x')", filename: `${ORIGIN}/static/index-4f2a.js`, lineno: 12, colno: 345, error: err },
    "midi",
    ORIGIN,
  );
  assert.deepEqual({ ...fromEvent, frames: fromEvent.frames.length }, {
    name: "TypeError",
    message: "Cannot read properties of null (reading 'x')",
    source: "/static/index-4f2a.js",
    line: 12,
    column: 345,
    active_tab: "midi",
    frames: 6,
  });

  const cases: [string, unknown, { name: string; message: string; source: string; line: number | null; frames: number }][] = [
    ["an Error", err, { name: "TypeError", message: "Cannot read properties of null (reading 'x')", source: "/static/index-4f2a.js", line: 12, frames: 6 }],
    ["text", "stopped", { name: "UnhandledRejection", message: "stopped", source: "", line: null, frames: 0 }],
    ["an error-shaped object", { name: "AbortError", message: "aborted" }, { name: "AbortError", message: "aborted", source: "", line: null, frames: 0 }],
    ["nothing", undefined, { name: "UnhandledRejection", message: "undefined", source: "", line: null, frames: 0 }],
    ["unprintable", { toString: () => { throw new Error("no"); } }, { name: "UnhandledRejection", message: "", source: "", line: null, frames: 0 }],
  ];
  for (const [name, reason, want] of cases) {
    const r = rejectionReport(reason, "show", ORIGIN);
    assert.deepEqual({ name: r.name, message: r.message, source: r.source, line: r.line, frames: r.frames.length }, want, name);
    assert.equal(r.active_tab, "show", name);
  }

  // Thrown non-errors and cross-origin script errors carry only the event's own text.
  const bare = errorEventReport({ message: "Script error.", filename: "", lineno: 0, colno: 0, error: null }, "show", ORIGIN);
  assert.deepEqual(bare, { name: "Error", message: "Script error.", source: "", line: 0, column: 0, active_tab: "show", frames: [] });
  const odd = errorEventReport({ message: 7, lineno: 1.5, colno: -1, error: "thrown text" }, "show");
  assert.deepEqual([odd.message, odd.line, odd.column], ["", null, null]);
});

test("forwarding waits for the answer and is off only after a no", () => {
  const cases: [unknown, string][] = [
    [{ enabled: true, has_made_choice: true }, "on"],
    [{ enabled: false, has_made_choice: false }, "on"],
    [{ enabled: false, has_made_choice: true }, "off"],
    [{ enabled: "false", has_made_choice: "true" }, "on"],
  ];
  for (const [raw, want] of cases) assert.equal(forwarding(readTelemetryChoice(raw)), want, JSON.stringify(raw));
  assert.equal(forwarding(null), "wait");
});

function recorder() {
  const posts: [string, Record<string, unknown>][] = [];
  return { posts, send: async (path: string, body: Record<string, unknown>) => void posts.push([path, body]) };
}

test("posts wait for the answer, go out after a yes or a not-yet, and are dropped after a no", () => {
  const report = rejectionReport(new Error("boom"), "show");
  const cases: [string, TelemetryChoice, number][] = [
    ["opted in", OPTED_IN, 2],
    ["not asked yet", NOT_ASKED, 2],
    ["declined", DECLINED, 0],
  ];
  for (const [name, choice, want] of cases) {
    const { posts, send } = recorder();
    const fwd = createForwarder(send);
    fwd.tabSwitched("midi");
    fwd.exception(report);
    assert.equal(posts.length, 0, `${name}: nothing before the answer`);
    fwd.choose(choice);
    assert.equal(posts.length, want, name);
    fwd.tabSwitched("audio");
    assert.equal(posts.length, want === 0 ? 0 : 3, `${name}: after the answer`);
  }

  const { posts, send } = recorder();
  const fwd = createForwarder(send);
  fwd.choose(OPTED_IN);
  fwd.tabSwitched("settings");
  fwd.tabSwitched("not-a-tab");
  fwd.exception(report);
  assert.deepEqual(posts, [
    ["/api/telemetry/event", { event: "nav.tab_switched", properties: { tab: "settings" } }],
    ["/api/telemetry/exception", { ...report }],
  ]);
  fwd.choose(DECLINED);
  fwd.tabSwitched("help");
  fwd.exception(report);
  assert.equal(posts.length, 2, "a no stops forwarding at once");
});

test("a page load posts at most ten times, without retries, and a failing post never escapes", async () => {
  const cases: [string, () => Promise<unknown>][] = [
    ["answered", async () => ({})],
    ["rejected", () => Promise.reject(new Error("offline"))],
    ["thrown", () => {
      throw new Error("broken");
    }],
  ];
  for (const [name, outcome] of cases) {
    let calls = 0;
    const fwd = createForwarder(() => {
      calls++;
      return outcome();
    });
    // More reports wait than may be posted; the answer releases only the allowed number.
    for (let i = 0; i < 15; i++) fwd.tabSwitched("midi");
    fwd.choose(NOT_ASKED);
    for (let i = 0; i < 5; i++) fwd.exception(rejectionReport("x", "midi"));
    await new Promise((r) => setImmediate(r));
    assert.equal(calls, MAX_POSTS, name);
    assert.equal(fwd.sent, MAX_POSTS, name);
  }
});

/** A stand-in for the window: the page's error events dispatched on a real EventTarget. */
function rig(load: () => Promise<ReturnType<typeof answer>>) {
  telemetryChoice.value = null;
  activeTab.value = "show";
  const target = new EventTarget();
  const { posts, send } = recorder();
  const states: string[] = [];
  const stop = startTelemetry({ target, origin: ORIGIN, load, send: (p, b) => send(p, b), onForwarding: (f) => states.push(f) });
  const fire = (type: string, fields: Record<string, unknown>) => target.dispatchEvent(Object.assign(new Event(type), fields));
  return { target, posts, states, stop, fire, send };
}

const settle = () => new Promise((r) => setImmediate(r));

test("the page's errors and tab switches are forwarded once the server's answer allows it, and follow a change at once", async () => {
  const page = rig(async () => answer(200, { enabled: false, has_made_choice: false }));
  const err = new Error("boom-unit");
  err.stack = `Error: boom-unit\n    at run (${ORIGIN}/static/index.js:5:9)`;
  page.fire("error", { message: "Uncaught Error: boom-unit", filename: `${ORIGIN}/static/index.js`, lineno: 5, colno: 9, error: err });
  activeTab.value = "midi";
  await settle();
  assert.deepEqual(page.states, ["wait", "on"]);
  assert.deepEqual(page.posts.map(([p, b]) => [p, b.event ?? b.message, b.active_tab ?? null]), [
    ["/api/telemetry/exception", "boom-unit", "show"],
    ["/api/telemetry/event", "nav.tab_switched", null],
  ]);
  page.fire("unhandledrejection", { reason: new RangeError("late") });
  assert.deepEqual(page.posts.at(-1)?.[1].name, "RangeError");
  assert.equal(page.posts.at(-1)?.[1].active_tab, "midi");

  // The Settings tab records a no: nothing more leaves the page.
  telemetryChoice.value = DECLINED;
  assert.equal(page.states.at(-1), "off");
  const before = page.posts.length;
  activeTab.value = "audio";
  page.fire("error", { message: "again", error: new Error("again") });
  assert.equal(page.posts.length, before);

  page.stop();
  telemetryChoice.value = OPTED_IN;
  activeTab.value = "help";
  page.fire("error", { message: "after stop", error: new Error("after stop") });
  assert.equal(page.posts.length, before, "a stopped forwarder has let go of the page");
});

test("a declined user's page posts nothing, and a failed answer posts nothing either", async () => {
  const cases: [string, () => Promise<ReturnType<typeof answer>>, string[]][] = [
    ["declined", async () => answer(200, { enabled: false, has_made_choice: true }), ["wait", "off"]],
    ["server error", async () => answer(500, { error: "boom" }), ["wait"]],
    ["unreachable", async () => answer(0, {}, "The server cannot be reached."), ["wait"]],
  ];
  for (const [name, load, states] of cases) {
    const page = rig(load);
    await settle();
    activeTab.value = "settings";
    page.fire("error", { message: "x", error: new Error("x") });
    page.fire("unhandledrejection", { reason: "y" });
    await settle();
    assert.deepEqual(page.states, states, name);
    assert.deepEqual(page.posts, [], name);
    page.stop();
  }
});

test("an error raised by the forwarding itself is not forwarded", async () => {
  telemetryChoice.value = null;
  activeTab.value = "show";
  const target = new EventTarget();
  const paths: string[] = [];
  // A post whose sending makes the page raise an error event of its own, as a broken send could.
  const stop = startTelemetry({
    target,
    origin: ORIGIN,
    load: async () => answer(200, { enabled: true, has_made_choice: true }),
    send: async (path, body) => {
      paths.push(`${path} ${String(body.message)}`);
      target.dispatchEvent(Object.assign(new Event("error"), { message: "from the post", error: new Error("from the post") }));
    },
  });
  await settle();
  target.dispatchEvent(Object.assign(new Event("error"), { message: "first", error: new Error("first") }));
  await settle();
  assert.deepEqual(paths, ["/api/telemetry/exception first"]);
  stop();
});
