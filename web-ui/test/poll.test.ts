import { mock, test } from "node:test";
import assert from "node:assert/strict";
import { poll } from "../src/lib/poll";

const PERIOD = 10000;

/** A route whose answers the test hands out one by one. */
function route() {
  const pending: (() => void)[] = [];
  const run = () => new Promise<void>((done) => pending.push(done));
  return {
    run,
    get asks() {
      return pending.length;
    },
    answerLast: async () => {
      pending[pending.length - 1]();
      // Lets the poller see the answer before the test moves the clock.
      await new Promise((r) => setImmediate(r));
    },
  };
}

type Context = { after: (fn: () => void) => void };

function fakeTimers(t: Context) {
  mock.timers.enable({ apis: ["setTimeout"] });
  t.after(() => mock.timers.reset());
}

/** A poller on fake timers, stopped when the test ends. */
function started(t: Context) {
  fakeTimers(t);
  const r = route();
  const p = poll(r.run, PERIOD);
  t.after(p.stop);
  return { r, p };
}

test("the poller asks at once and then every period, counted from each ask's start", async (t) => {
  const { r } = started(t);
  assert.equal(r.asks, 1, "asked on open");
  mock.timers.tick(PERIOD / 4);
  await r.answerLast();
  mock.timers.tick(PERIOD - PERIOD / 4 - 1);
  assert.equal(r.asks, 1);
  mock.timers.tick(1);
  assert.equal(r.asks, 2);
});

test("an answer slower than the period holds the next ask back until it has come, with never two in flight", async (t) => {
  const { r } = started(t);
  mock.timers.tick(PERIOD * 3);
  assert.equal(r.asks, 1, "nothing asked while the first ask is in flight");
  await r.answerLast();
  assert.equal(r.asks, 2, "overdue: asked once, right after the answer");
  mock.timers.tick(PERIOD - 1);
  assert.equal(r.asks, 2);
  await r.answerLast();
  mock.timers.tick(1);
  assert.equal(r.asks, 3, "and on the period again from there");
});

test("asking now skips the wait, or follows the ask in flight once", async (t) => {
  const { r, p } = started(t);
  p.now();
  p.now();
  assert.equal(r.asks, 1, "asks made during one in flight wait for it");
  await r.answerLast();
  assert.equal(r.asks, 2, "and then go once");
  await r.answerLast();
  mock.timers.tick(PERIOD / 2);
  p.now();
  assert.equal(r.asks, 3, "a waiting poller asks at once");
  await r.answerLast();
  mock.timers.tick(PERIOD / 2);
  assert.equal(r.asks, 3, "and its period starts over");
  mock.timers.tick(PERIOD / 2);
  assert.equal(r.asks, 4);
});

test("a stopped poller asks no more, also when stopped with an ask in flight", async (t) => {
  fakeTimers(t);
  const cases: [string, boolean][] = [
    ["stopped while waiting for the period", true],
    ["stopped with an ask in flight", false],
  ];
  for (const [name, answeredFirst] of cases) {
    const r = route();
    const p = poll(r.run, PERIOD);
    if (answeredFirst) await r.answerLast();
    p.stop();
    p.now();
    if (!answeredFirst) await r.answerLast();
    mock.timers.tick(PERIOD * 5);
    assert.equal(r.asks, 1, name);
  }
});
