// Builds the dashboard page into the program's web root (called by CMake):
//   node tools/build-page.mjs <stage dir> <web root>
// Installs the npm packages only when node_modules is missing or older than the lock file (so an
// offline build works once scripts/setup ran `npm ci`), runs `npm run build` into the stage
// folder, then puts static/ and the two templates into the web root, leaving its other folders.
import { spawnSync } from "node:child_process";
import { copyFileSync, cpSync, existsSync, mkdirSync, readdirSync, rmSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const [stageArg, webRootArg] = process.argv.slice(2);
if (!stageArg || !webRootArg) {
  console.error("usage: node tools/build-page.mjs <stage dir> <web root>");
  process.exit(2);
}
const stage = resolve(stageArg);
const webRoot = resolve(webRootArg);
const npm = process.platform === "win32" ? "npm.cmd" : "npm";

function run(args, env = {}) {
  const r = spawnSync(npm, args, { cwd: root, stdio: "inherit", env: { ...process.env, ...env } });
  if (r.status !== 0) {
    console.error(`[web-ui] npm ${args.join(" ")} failed${r.error ? `: ${r.error.message}` : ""}`);
    process.exit(1);
  }
}

const installed = join(root, "node_modules", ".package-lock.json");
const lock = join(root, "package-lock.json");
if (!existsSync(installed) || statSync(installed).mtimeMs < statSync(lock).mtimeMs) {
  run(["ci", "--no-audit", "--no-fund", "--prefer-offline"]);
}
run(["run", "build"], { BF_WEB_OUT: stage });

mkdirSync(join(webRoot, "templates"), { recursive: true });
rmSync(join(webRoot, "static"), { recursive: true, force: true });
cpSync(join(stage, "static"), join(webRoot, "static"), { recursive: true });
for (const f of readdirSync(join(stage, "templates"))) {
  copyFileSync(join(stage, "templates", f), join(webRoot, "templates", f));
}
