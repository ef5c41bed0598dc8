import { test } from "node:test";
import assert from "node:assert/strict";
import { inline, parseMarkdown, safeHref } from "../src/lib/markdown";

test("blocks: headings, paragraphs, lists, code, quotes, rules and tables", () => {
  const md = [
    "# Mac Audio Setup",
    "",
    "Install a loopback",
    "device first.",
    "",
    "1. Open **Audio MIDI Setup**",
    "2. Create a *Multi-Output* device",
    "   spanning two lines",
    "- a bullet",
    "",
    "```",
    "<b>not html</b>",
    "```",
    "> Tip: restart",
    "---",
    "| A | B |",
    "|---|---|",
    "| `x` | y |",
  ].join("\n");
  const b = parseMarkdown(md);
  assert.deepEqual(
    b.map((x) => x.t),
    ["h", "p", "list", "list", "code", "quote", "hr", "table"],
  );
  assert.deepEqual(b[1], { t: "p", c: [{ t: "text", v: "Install a loopback device first." }] });
  assert.deepEqual(b[2], {
    t: "list",
    ordered: true,
    items: [
      [{ t: "text", v: "Open " }, { t: "strong", c: [{ t: "text", v: "Audio MIDI Setup" }] }],
      [{ t: "text", v: "Create a " }, { t: "em", c: [{ t: "text", v: "Multi-Output" }] }, { t: "text", v: " device spanning two lines" }],
    ],
  });
  assert.deepEqual(b[4], { t: "code", v: "<b>not html</b>" });
  assert.deepEqual(b[7], { t: "table", head: [[{ t: "text", v: "A" }], [{ t: "text", v: "B" }]], rows: [[[{ t: "code", v: "x" }], [{ t: "text", v: "y" }]]] });
});

test("raw HTML in a document stays text", () => {
  const b = parseMarkdown("Hello <img src=x onerror=alert(1)> <script>alert(2)</script>");
  assert.deepEqual(b, [{ t: "p", c: [{ t: "text", v: "Hello <img src=x onerror=alert(1)> <script>alert(2)</script>" }] }]);
});

test("only web, mail and same-site links become links", () => {
  const cases: [string, string | null][] = [
    ["https://example.org/a", "https://example.org/a"],
    ["mailto:help@example.org", "mailto:help@example.org"],
    ["/docs/mac-audio-setup", "/docs/mac-audio-setup"],
    ["#section", "#section"],
    ["javascript:alert(1)", null],
    ["JaVaScRiPt:alert(1)", null],
    ["data:text/html,<script>", null],
    ["//evil.example/x", null],
    ["vbscript:x", null],
  ];
  for (const [href, want] of cases) assert.equal(safeHref(href), want, href);
  assert.deepEqual(inline("[click](javascript:alert(1))"), [{ t: "text", v: "click" }]);
  assert.deepEqual(inline("see [guide](/docs/x)"), [{ t: "text", v: "see " }, { t: "link", href: "/docs/x", c: [{ t: "text", v: "guide" }] }]);
});
