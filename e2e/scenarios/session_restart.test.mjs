// A sign-in outlives the program in the real window: the host keeps the token in the desktop's
// secret store when one answers, else in its store file (mode 0600), and the next start comes back
// signed in once the service has confirmed the token. The profile must survive the restart, so
// this file drives the window itself; a browser has no such store, and skips it.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtemp, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { ENGINE, startStack, waitUntil } from "../harness.mjs";

const run = promisify(execFile);
const NATIVE = ENGINE === "native";
const TIMEOUT = { timeout: 180_000, skip: !NATIVE && "the store of the real window only" };
const SETTINGS = JSON.stringify({ apiBase: "http://localhost:3000", refreshSeconds: 60 });
let stack;
let native;

before(async () => {
  if (!NATIVE) return;
  stack = await startStack();
  native = await import("../native/harness.mjs");
});

after(async () => {
  await stack?.stop();
});

/**
 * A gnome-keyring of its own on the file's private session bus, its files in a temporary home;
 * `unlocked` gives it a default collection, without which storing a secret would need a prompt.
 */
async function startKeyring({ unlocked }) {
  const home = await mkdtemp(join(tmpdir(), "tarnvale-keyring-"));
  const args = ["--foreground", "--components=secrets"];
  if (unlocked) args.push("--unlock");
  const daemon = spawn("gnome-keyring-daemon", args, {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data") },
    stdio: ["pipe", "ignore", "ignore"],
  });
  daemon.stdin.end(unlocked ? "test-password" : "");
  await waitUntil("the keyring on the session bus", async () => {
    try {
      const { stdout } = await run("gdbus", [
        "call",
        "--session",
        "--dest",
        "org.freedesktop.DBus",
        "--object-path",
        "/org/freedesktop/DBus",
        "--method",
        "org.freedesktop.DBus.NameHasOwner",
        "org.freedesktop.secrets",
      ]);
      return stdout.includes("true");
    } catch {
      return false;
    }
  });
  return {
    /** How many items of the keyring carry the token's key. */
    async tokenItems() {
      const { stdout } = await run("gdbus", [
        "call",
        "--session",
        "--dest",
        "org.freedesktop.secrets",
        "--object-path",
        "/org/freedesktop/secrets",
        "--method",
        "org.freedesktop.Secret.Service.SearchItems",
        "{'key': 'tarnvale:token'}",
      ]);
      return (stdout.match(/\/org\/freedesktop\/secrets\/collection\//g) ?? []).length;
    },
    async stop() {
      const exited = new Promise((done) => daemon.once("exit", done));
      daemon.kill();
      await exited;
      await rm(home, { recursive: true, force: true });
    },
  };
}

const byCss = (driver, css) => driver.findElement({ css });

async function waitForElement(driver, css, text) {
  return waitUntil(`${css} reading ${text}`, async () =>
    driver.executeScript(
      "return [...document.querySelectorAll(arguments[0])].some((n) => n.textContent === arguments[1])",
      css,
      text,
    ),
  );
}

async function registerInWindow(driver, email) {
  await waitForElement(driver, ".account-button", "Register");
  await driver.executeScript(
    "[...document.querySelectorAll('.account-button')].find((n) => n.textContent === 'Register').click()",
  );
  const inputs = await driver.findElements({ css: ".auth-input" });
  await inputs[1].sendKeys(email);
  await inputs[2].sendKeys("correct horse");
  await byCss(driver, ".auth-submit").click();
  await waitForElement(driver, ".account-name", email);
}

/** Closes the window and waits for the program to end, so that its last store writes are done. */
async function quit(app, profile) {
  await app.stop();
  await waitUntil("the program's exit", async () => (await profile.exitStatus()) !== null);
  assert.equal(await profile.exitStatus(), 0);
}

/**
 * Starts the program again on the same profile and waits until it is signed in on the service's
 * word: the stored user is made to carry a name the account does not have, which shows at once
 * and gives way to the service's record only once the token has been accepted.
 */
async function restartSignedIn(profile, email) {
  const stored = await profile.store();
  const stale = JSON.stringify({ email, name: "Before the check" });
  await writeFile(profile.storeFile, JSON.stringify({ ...stored, "tarnvale:user": stale }), {
    mode: 0o600,
  });
  await rm(profile.status, { force: true });
  const app = await native.launch(profile);
  try {
    await waitForElement(app.driver, ".account-name", email);
    return app;
  } catch (err) {
    await app.stop();
    throw err;
  }
}

describe("a sign-in across a restart of the program", () => {
  it(
    "keeps the token in the secret store, not the file, and comes back signed in",
    TIMEOUT,
    async () => {
      const keyring = await startKeyring({ unlocked: true });
      const profile = await native.makeProfile({ "tarnvale:settings": SETTINGS });
      try {
        const app = await native.launch(profile);
        await registerInWindow(app.driver, "vault@example.com");
        await quit(app, profile);
        const stored = await profile.store();
        assert.equal(stored["tarnvale:token"], undefined, "the file holds no token");
        assert.match(stored["tarnvale:user"], /vault@example\.com/);
        assert.equal(await keyring.tokenItems(), 1);

        const again = await restartSignedIn(profile, "vault@example.com");
        await again.driver.executeScript("document.querySelector('.account-sign-out').click()");
        await waitForElement(again.driver, ".account-button", "Register");
        await quit(again, profile);
        assert.equal(await keyring.tokenItems(), 0, "signing out forgets the token");
      } finally {
        await profile.remove();
        await keyring.stop();
      }
    },
  );

  it(
    "keeps the token in the 0600 store file when the secret store cannot take it",
    TIMEOUT,
    async () => {
      const keyring = await startKeyring({ unlocked: false });
      const profile = await native.makeProfile({ "tarnvale:settings": SETTINGS });
      try {
        const app = await native.launch(profile);
        await registerInWindow(app.driver, "file@example.com");
        await quit(app, profile);
        const stored = await profile.store();
        assert.match(stored["tarnvale:token"], /^\S{16,}$/);
        assert.equal((await stat(profile.storeFile)).mode & 0o777, 0o600);

        const again = await restartSignedIn(profile, "file@example.com");
        await again.stop();
      } finally {
        await profile.remove();
        await keyring.stop();
      }
    },
  );
});
