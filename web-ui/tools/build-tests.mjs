// Bundles the TypeScript unit tests (test/*.test.ts) for node's own test runner.
import { build } from "esbuild";
import { readdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const entries = readdirSync(join(root, "test"))
  .filter((f) => f.endsWith(".test.ts"))
  .map((f) => join(root, "test", f));

await build({
  entryPoints: entries,
  outdir: join(root, ".test-build"),
  outExtension: { ".js": ".mjs" },
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  packages: "external",
  logLevel: "warning",
});
