import { defineConfig } from "vite";
import { resolve } from "node:path";

// The page is built into the server's web root: templates/ (index.html, help.html, which the
// server renders by filling their boot block) and static/ (served at /static/).
// BF_WEB_OUT points at that folder when CMake drives the build.
const root = __dirname;
const outDir = process.env.BF_WEB_OUT ? resolve(process.env.BF_WEB_OUT) : resolve(root, "dist");

export default defineConfig({
  root,
  base: "/",
  publicDir: false,
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: "static",
    // No inline scripts: the strict CSP only allows modules from /static/.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    target: "es2020",
    sourcemap: false,
    rollupOptions: {
      input: {
        index: resolve(root, "templates/index.html"),
        help: resolve(root, "templates/help.html"),
      },
    },
  },
});
