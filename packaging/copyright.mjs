// Writes the package's copyright file: Beatforge's own licence, then the third-party parts the
// package carries: every runtime npm package of the dashboard page (from the production
// dependency tree of web-ui's lock file, each with its own licence text) and the fixture catalog.
//
//   node copyright.mjs LICENSE web-ui/node_modules resources/catalog/ATTRIBUTION.md OUT
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [licence, modules, attribution, out] = process.argv.slice(2);
if (!out) {
  console.error("usage: copyright.mjs LICENSE NODE_MODULES ATTRIBUTION OUT");
  process.exit(2);
}

const lock = JSON.parse(readFileSync(join(modules, ".package-lock.json"), "utf8"));
const runtime = Object.entries(lock.packages)
  .filter(([path, entry]) => path.startsWith("node_modules/") && !entry.dev)
  .map(([path]) => join(modules, path.slice("node_modules/".length)))
  .sort();

function licenceText(dir) {
  const file = readdirSync(dir).find((name) => /^(licen[cs]e|copying)(\..*)?$/i.test(name));
  return file ? readFileSync(join(dir, file), "utf8").trim() : null;
}

const parts = [
  "Beatforge",
  "",
  readFileSync(licence, "utf8").trim(),
  "",
  "-".repeat(78),
  "The dashboard page bundles these npm packages (their licences follow):",
  "",
];
const missing = [];
for (const dir of runtime) {
  const meta = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  const text = licenceText(dir);
  if (!text) missing.push(meta.name);
  parts.push(`${meta.name} ${meta.version} (${meta.license ?? "see below"})`, "", text ?? `No licence file; package.json says: ${meta.license ?? "nothing"}.`, "", "-".repeat(78));
}
if (!existsSync(attribution)) {
  console.error(`copyright.mjs: ${attribution} is missing`);
  process.exit(1);
}
parts.push("The fixture catalog (/usr/share/beatforge/catalog):", "", readFileSync(attribution, "utf8").trim(), "",
  "The Apache License, Version 2.0 is in /usr/share/beatforge/catalog/LICENSE and /usr/share/common-licenses/Apache-2.0.", "");
writeFileSync(out, parts.join("\n"));
if (missing.length) console.error(`copyright.mjs: no licence file in ${missing.join(", ")}`);
