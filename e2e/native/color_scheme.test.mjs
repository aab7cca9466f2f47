// The desktop's colour-scheme preference, read from the real desktop portal on the private bus
// (run with XDG_CURRENT_DESKTOP=GNOME and a keyfile GSettings backend), reaches the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { makeProfile, launch, waitFor } from "./harness.mjs";

const run = promisify(execFile);

async function pageColorScheme(preference) {
  await run("gsettings", ["set", "org.gnome.desktop.interface", "color-scheme", preference]);
  const profile = await makeProfile({});
  const app = await launch(profile);
  try {
    await waitFor("the page", async () =>
      app.driver.executeScript("return document.readyState === 'complete'"),
    );
    return await app.driver.executeScript(
      "return matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'",
    );
  } finally {
    await app.stop();
    await profile.remove();
  }
}

test("a desktop that prefers dark gets a dark page, and one that prefers light a light one", async () => {
  assert.equal(await pageColorScheme("prefer-dark"), "dark");
  assert.equal(await pageColorScheme("prefer-light"), "light");
});
