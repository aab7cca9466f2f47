// What the harness and each engine's driver both need, kept apart so neither imports the other.
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const ROOT = resolve(fileURLToPath(new URL("..", import.meta.url)));
// Long enough for a loaded machine, short enough that a missing element fails within a test's time.
export const WAIT_TIMEOUT_MS = 15_000;
