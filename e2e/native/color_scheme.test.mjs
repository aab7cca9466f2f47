// The desktop's colour-scheme preference, read from the real desktop portal on the private bus
// (run with XDG_CURRENT_DESKTOP=GNOME and a keyfile GSettings backend), reaches the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { makeProfile, launch, portalColorScheme, waitFor } from "./harness.mjs";

const run = promisify(execFile);

async function pageColorScheme(preference, portalValue) {
  await run("gsettings", ["set", "org.gnome.desktop.interface", "color-scheme", preference]);
  // The portal starts on the first question and sees a changed keyfile a moment after it is
  // written: the window starts once the portal answers with the new preference.
  await waitFor("the portal's answer", async () => (await portalColorScheme()) === portalValue);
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
  assert.equal(await pageColorScheme("prefer-dark", "1"), "dark");
  assert.equal(await pageColorScheme("prefer-light", "2"), "light");
});
