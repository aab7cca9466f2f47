// Drives the real tarnvale binary through WebKitWebDriver. Each test file runs under its own
// e2e/native/run-scenario.sh, so the network, the display and the session bus are private to it;
// the profile (data, cache, PATH with a recording xdg-open) is private to each launch.
import { spawn, execFile } from "node:child_process";
import { mkdtemp, mkdir, writeFile, readFile, rm, chmod } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { Builder } from "selenium-webdriver";
import { poll } from "../poll.mjs";

const run = promisify(execFile);

// The portal's answer, as the window asks for it: 1 prefers dark, 2 prefers light.
export async function portalColorScheme() {
  try {
    const { stdout } = await run("gdbus", [
      "call",
      "--session",
      "--dest=org.freedesktop.portal.Desktop",
      "--object-path=/org/freedesktop/portal/desktop",
      "--method=org.freedesktop.portal.Settings.Read",
      "org.freedesktop.appearance",
      "color-scheme",
    ]);
    return /uint32 (\d+)/.exec(stdout)?.[1] ?? null;
  } catch {
    return null;
  }
}
export const IDENTIFIER = process.env.TARNVALE_IDENTIFIER ?? "app.tarnvale.desktop";
const BINARY = process.env.TARNVALE_BIN;
if (!BINARY) throw new Error("TARNVALE_BIN must name the tarnvale binary");

export function waitFor(what, condition, timeoutMs = 20000) {
  return poll(what, condition, timeoutMs);
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function readText(path) {
  try {
    return await readFile(path, "utf8");
  } catch {
    return null;
  }
}

/** A profile of its own: data and cache folders, a recording xdg-open, the exit status file. */
export async function makeProfile(store = {}) {
  const root = await mkdtemp(join(tmpdir(), "tarnvale-native-"));
  const profile = {
    root,
    data: join(root, "data"),
    cache: join(root, "cache"),
    bin: join(root, "bin"),
    opened: join(root, "opened.log"),
    status: join(root, "status"),
    storeFile: join(root, "data", IDENTIFIER, "store.json"),
  };
  await mkdir(join(profile.data, IDENTIFIER), { recursive: true, mode: 0o700 });
  await mkdir(profile.cache, { recursive: true });
  await mkdir(profile.bin, { recursive: true });
  await writeFile(profile.storeFile, JSON.stringify(store), { mode: 0o600 });
  // The desktop's URL handler, replaced by one that only records what it was given.
  const opener = join(profile.bin, "xdg-open");
  await writeFile(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${profile.opened}'\n`);
  await chmod(opener, 0o755);
  // WebKitWebDriver does not report the browser's exit status, so a wrapper writes it down.
  const wrapper = join(profile.bin, "tarnvale-under-test");
  await writeFile(wrapper, `#!/bin/sh\n'${BINARY}' "$@"\necho $? > '${profile.status}'\n`);
  await chmod(wrapper, 0o755);
  profile.wrapper = wrapper;
  profile.openedUrls = async () =>
    ((await readText(profile.opened)) ?? "").split("\n").filter(Boolean);
  profile.exitStatus = async () => {
    const text = await readText(profile.status);
    return text === null ? null : Number(text.trim());
  };
  profile.store = async () => JSON.parse((await readText(profile.storeFile)) ?? "{}");
  // The engine's helper processes may still be writing their caches for a moment after the exit.
  profile.remove = () =>
    rm(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  return profile;
}

/**
 * Starts WebKitWebDriver and, through it, the program with `--automation`; `env` adds to the
 * program's environment (GDK_SCALE, for one), `args` replaces its command line (add "--unique"
 * for the one-instance-per-user behaviour that automation otherwise leaves out).
 */
export async function launch(profile, env = {}, args = ["--automation"]) {
  const port = await freePort();
  env = {
    ...process.env,
    ...env,
    XDG_DATA_HOME: profile.data,
    XDG_CACHE_HOME: profile.cache,
    PATH: `${profile.bin}:${process.env.PATH}`,
  };
  const webdriver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "ignore" });
  await waitFor("WebKitWebDriver", async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/status`)).ok;
    } catch {
      return false;
    }
  });
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: "tarnvale",
      "webkitgtk:browserOptions": { binary: profile.wrapper, args },
    })
    .build();
  return {
    driver,
    async stop() {
      try {
        await driver.quit();
      } catch {
        // The window may already be gone, and the session with it.
      }
      webdriver.kill();
    },
  };
}

/** One host call from the page's own world, through the relay, as core/host.ts makes it. */
export function hostCall(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    `const [cmd, args, done] = arguments;
     const id = 1e9 + Math.floor(Math.random() * 1e9);
     const onReply = (event) => {
       const reply = JSON.parse(event.detail);
       if (reply.id !== id) return;
       document.removeEventListener("tarnvale:reply", onReply);
       done(reply);
     };
     document.addEventListener("tarnvale:reply", onReply);
     document.dispatchEvent(new CustomEvent("tarnvale:call", { detail: JSON.stringify({ id, cmd, args }) }));`,
    cmd,
    args,
  );
}

/**
 * The store file once it holds every change the page made so far. The host writes them on a thread
 * of its own, one after another, after the page already holds them; it answers a removal of a key
 * nobody uses once that removal, and so every change before it, is in the file. A program that has
 * exited wrote them all on its way out.
 */
export async function writtenStore(driver, profile) {
  if ((await profile.exitStatus()) === null)
    await hostCall(driver, "store.remove", { key: "e2e:written" });
  return profile.store();
}

/**
 * A notification server on the private session bus; its history tells what was shown. `config`
 * is the text of its configuration file.
 */
export async function startDunst(root, config = "") {
  const conf = join(root, "dunstrc");
  await writeFile(conf, config);
  const dunst = spawn("dunst", ["-conf", conf], { stdio: "ignore" });
  await waitFor("dunst on the session bus", async () => {
    try {
      await run("dunstctl", ["is-paused"]);
      return true;
    } catch {
      return false;
    }
  });
  return {
    async summaries() {
      await run("dunstctl", ["close-all"]);
      const { stdout } = await run("dunstctl", ["history"]);
      const history = JSON.parse(stdout);
      return (history.data?.[0] ?? []).map((entry) => entry.summary?.data);
    },
    stop() {
      dunst.kill();
    },
  };
}

/**
 * The service on http://localhost:3000, the one origin besides the default that the window may
 * reach; the network namespace of run-scenario.sh keeps the port free. Its database is in `dir`.
 */
export function startLocalService(dir) {
  const binary = process.env.TARNVALE_SERVICE;
  if (!binary) throw new Error("TARNVALE_SERVICE must name the tarnvale-service binary");
  const child = spawn(
    binary,
    ["--listen", "127.0.0.1:3000", "--db", `sqlite:${join(dir, "service.db")}`],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  return new Promise((resolve, reject) => {
    let output = "";
    const read = (chunk) => {
      output += chunk;
      if (/listening on/.test(output)) resolve(child);
    };
    child.stdout.on("data", read);
    child.stderr.on("data", read);
    child.once("exit", (code) => reject(new Error(`service exited with ${code}:\n${output}`)));
  });
}
