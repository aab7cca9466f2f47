import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// The service's default origin is defined once, in CMakeLists.txt; the CMake build hands it over
// in the environment, and a plain `npm run dev` or `vitest` reads it from there.
function defaultOrigin(): string {
  const fromEnv = process.env.TARNVALE_DEFAULT_ORIGIN;
  if (fromEnv) return fromEnv;
  const cmake = readFileSync(new URL("./CMakeLists.txt", import.meta.url), "utf8");
  const match = /set\(TARNVALE_DEFAULT_ORIGIN\s+"([^"]+)"/.exec(cmake);
  if (!match) throw new Error("TARNVALE_DEFAULT_ORIGIN is not defined in CMakeLists.txt");
  return match[1];
}

const pkg = JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")) as {
  version: string;
};

export default defineConfig({
  plugins: [preact({ prefreshEnabled: false })],
  define: {
    __TARNVALE_DEFAULT_ORIGIN__: JSON.stringify(defaultOrigin()),
    __TARNVALE_VERSION__: JSON.stringify(pkg.version),
  },
  server: { port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, assetsInlineLimit: 0 },
  test: {
    environment: "happy-dom",
    include: ["core/**/*.test.ts", "core/**/*.test.tsx", "ui/**/*.test.ts", "ui/**/*.test.tsx"],
  },
});
