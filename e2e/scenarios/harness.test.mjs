// The harness itself: a test that fails leaves neither its page nor its proxy setup to the next.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { it } from "node:test";
import { ROOT } from "../harness.mjs";

const FIXTURE = join(ROOT, "e2e", "fixtures", "unclosed_page.mjs");

/** Runs a test file in a node of its own: its top-level results, by name. */
async function results(file) {
  // Without the runner's mark of a child process, the file reports to us rather than to it.
  const { NODE_TEST_CONTEXT: _, ...env } = process.env;
  const child = spawn(process.execPath, ["--test", "--test-reporter=tap", file], {
    env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  await new Promise((done) => child.once("exit", done));
  return [...output.matchAll(/^(ok|not ok) \d+ - (.+)$/gm)].map(([, result, name]) => [
    name,
    result,
  ]);
}

it("starts each test with only the proxy setup it makes itself", { timeout: 240_000 }, async () => {
  assert.deepEqual(await results(FIXTURE), [
    ["leaves its page open with every request failing", "not ok"],
    ["holds its own requests after a page left open", "ok"],
    ["leaves every request failing before it opens a page", "not ok"],
    ["holds its own requests after a failure left without a page", "ok"],
  ]);
});
