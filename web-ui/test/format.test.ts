import { test } from "node:test";
import assert from "node:assert/strict";
import { age, uptime } from "../src/lib/format";
import { readEngineStatus } from "../src/lib/ui";

test("uptime and reply ages read like the status line", () => {
  const cases: [number, string][] = [
    [0, "0:00"],
    [59.9, "0:59"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [-5, "0:00"],
    [NaN, "0:00"],
  ];
  for (const [s, want] of cases) assert.equal(uptime(s), want, String(s));
  assert.equal(age(null), "never answered");
  assert.equal(age(420), "420 ms ago");
  assert.equal(age(65000), "65 s ago");
  assert.equal(age(600000), "10 min ago");
});

test("the output-pause status keeps only well-formed errors", () => {
  assert.deepEqual(
    readEngineStatus({ paused: true, reason: "Config validation errors at startup", errors: [{ stage: "fixture", message: "m", name: null }, "junk"] }),
    { paused: true, reason: "Config validation errors at startup", errors: [{ stage: "fixture", message: "m", name: "" }] },
  );
  assert.deepEqual(readEngineStatus({ paused: "yes" }), { paused: false, reason: "", errors: [] });
});
