import { test } from "node:test";
import assert from "node:assert/strict";
import { PRESENCE_PERIOD_MS, createPinger, startPresence } from "../src/lib/presence";

/** A clock the test moves by hand, and a sender that records when it was called. */
function rig(send?: () => unknown) {
  const clock = { t: 0 };
  const sentAt: number[] = [];
  const pinger = createPinger(() => {
    sentAt.push(clock.t);
    return send?.();
  }, () => clock.t);
  return { clock, sentAt, pinger };
}

test("the first input pings at once, then at most one ping per period, also while the user keeps busy", () => {
  const cases: [string, number[], number[]][] = [
    // name, input times (ms), ping times
    ["one input", [1000], [1000]],
    ["a burst is one ping", [0, 10, 200, 4999], [0]],
    ["exactly a period later pings again", [0, 5000, 9999, 10000], [0, 5000, 10000]],
    // The period counts from the last ping, not from the last input: steady activity keeps pinging.
    ["an input every second", [0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000], [0, 5000, 10000]],
    ["a long quiet stretch", [0, 3_600_000, 3_600_001], [0, 3_600_000]],
    // A clock that jumps back must not silence the pings until it has caught up.
    ["a clock that went back", [50_000, 1000, 2000, 6000], [50_000, 1000, 6000]],
  ];
  for (const [name, inputs, want] of cases) {
    const { clock, sentAt, pinger } = rig();
    const answers = inputs.map((t) => {
      clock.t = t;
      return pinger();
    });
    assert.deepEqual(sentAt, want, name);
    assert.equal(answers.filter(Boolean).length, want.length, `${name}: says when it sent`);
  }
});

test("a ping that fails never escapes and still counts: no retry storm while the server is away", async () => {
  const cases: [string, () => unknown][] = [
    ["rejected", () => Promise.reject(new Error("offline"))],
    ["thrown", () => {
      throw new Error("broken");
    }],
    ["not a promise", () => 42],
  ];
  for (const [name, send] of cases) {
    const { clock, sentAt, pinger } = rig(send);
    for (const t of [0, 100, 5000, 5100]) {
      clock.t = t;
      assert.doesNotThrow(() => pinger(), name);
    }
    assert.deepEqual(sentAt, [0, 5000], name);
  }
  // An unhandled rejection would end node's test run; give one a chance to surface.
  await new Promise((r) => setImmediate(r));
});

test("the user's clicks, keys, wheel and touches ping; moving the pointer or scrolling does not; stopping lets go", () => {
  const target = new EventTarget();
  let now = 0;
  let pings = 0;
  const stop = startPresence({ target, now: () => now, send: () => void pings++ });
  const fire = (type: string) => target.dispatchEvent(new Event(type));

  const cases: [string, boolean][] = [
    ["pointermove", false],
    ["scroll", false],
    ["mousemove", false],
    ["focus", false],
    ["pointerdown", true],
    ["keydown", true],
    ["wheel", true],
    ["touchstart", true],
  ];
  for (const [type, counts] of cases) {
    now += PRESENCE_PERIOD_MS;
    const before = pings;
    fire(type);
    assert.equal(pings - before, counts ? 1 : 0, type);
  }

  // Inside one period, every kind of input together still makes one ping.
  now += PRESENCE_PERIOD_MS;
  const before = pings;
  for (const type of ["pointerdown", "keydown", "wheel", "touchstart", "keydown"]) fire(type);
  assert.equal(pings - before, 1);

  stop();
  now += PRESENCE_PERIOD_MS;
  const stopped = pings;
  for (const type of ["pointerdown", "keydown", "wheel", "touchstart"]) fire(type);
  assert.equal(pings, stopped, "no pings after stop");
});
