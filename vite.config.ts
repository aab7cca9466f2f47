import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// The service's default origin is written once, in default-origin.txt, which CMake reads too; the
// CMake build hands over its value (which a configure option may override) in the environment.
function defaultOrigin(): string {
  const fromEnv = process.env.TARNVALE_DEFAULT_ORIGIN;
  if (fromEnv) return fromEnv;
  const origin = readFileSync(new URL("./default-origin.txt", import.meta.url), "utf8").trim();
  if (!origin) throw new Error("default-origin.txt is empty");
  return origin;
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
