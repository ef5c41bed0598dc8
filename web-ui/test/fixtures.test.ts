import { test } from "node:test";
import assert from "node:assert/strict";
import { fixtureViews, litColor, mixColor } from "../src/lib/fixtures";

test("colour channels mix to the light the fixture emits", () => {
  const cases: [string, Record<string, number>, [number, number, number]][] = [
    ["rgb", { rgb_r: 255, rgb_g: 0, rgb_b: 128 }, [255, 0, 128]],
    ["rgb with white adds white", { rgb_r: 100, rgb_g: 0, rgb_b: 0, rgb_w: 255 }, [255, 255, 255]],
    ["only red given", { rgb_r: 200 }, [200, 0, 0]],
    ["cmy subtracts", { color_cyan: 255, color_magenta: 0, color_yellow: 0 }, [0, 255, 255]],
    ["amber alone", { color_amber: 255 }, [255, 176, 0]],
    ["no colour channel shows white", { dimmer: 10, pan: 3 }, [255, 255, 255]],
  ];
  for (const [name, ch, want] of cases) assert.deepEqual(mixColor(new Map(Object.entries(ch))), want, name);
});

test("the snapshot's fixtures keep their order, name, role, dimmer and movement", () => {
  const views = fixtureViews({
    left_par: { name: "Left PAR", role: "mid_wash", dimmer: 51, rgb_r: 255, rgb_g: 0, rgb_b: 0 },
    spot: { name: "Spot <b>1</b>", role: "bass_mover", pan: 255, tilt: 0, dimmer: 255 },
    broken: "not an object",
    strip: { role: "ambient", rgb_r: 0, rgb_g: 0, rgb_b: 999 },
  });
  assert.deepEqual(
    views.map((f) => [f.key, f.name, f.role, f.hasDimmer, f.pan, f.tilt]),
    [
      ["left_par", "Left PAR", "mid_wash", true, null, null],
      ["spot", "Spot <b>1</b>", "bass_mover", true, 1, 0],
      ["strip", "strip", "ambient", false, null, null],
    ],
  );
  assert.deepEqual(litColor(views[0]), [51, 0, 0]);
  assert.deepEqual(views[2].color, [0, 0, 255]);
  assert.equal(views[2].dimmer, 1);
});
