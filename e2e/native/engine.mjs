// The real window as an engine of the end-to-end harness: each page is a fresh start of the
// tarnvale test binary with a profile of its own, driven through WebKitWebDriver.
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { Key, Origin } from "selenium-webdriver";
import { launch, makeProfile, portalColorScheme, waitFor, writtenStore } from "./harness.mjs";

const run = promisify(execFile);

const KEYS = {
  ArrowDown: Key.ARROW_DOWN,
  ArrowUp: Key.ARROW_UP,
  ArrowLeft: Key.ARROW_LEFT,
  ArrowRight: Key.ARROW_RIGHT,
  Home: Key.HOME,
  End: Key.END,
  Enter: Key.ENTER,
  Escape: Key.ESCAPE,
  Backspace: Key.BACK_SPACE,
  Tab: Key.TAB,
  F5: Key.F5,
};
const MODIFIERS = { Alt: Key.ALT, Control: Key.CONTROL, Shift: Key.SHIFT };

/**
 * The desktop's colour-scheme preference, served by the real portal from a GSettings keyfile of
 * this file's own: the bus starts the portal with this environment, so it is set before anything
 * asks the portal.
 */
async function startDesktopSettings() {
  const config = await mkdtemp(join(tmpdir(), "tarnvale-desktop-"));
  const env = {
    XDG_CURRENT_DESKTOP: "GNOME",
    GSETTINGS_BACKEND: "keyfile",
    XDG_CONFIG_HOME: config,
  };
  await run(
    "dbus-update-activation-environment",
    Object.entries(env).map(([k, v]) => `${k}=${v}`),
  );
  return {
    async set(scheme) {
      const value =
        scheme === "dark" ? "prefer-dark" : scheme === "light" ? "prefer-light" : "default";
      await run("gsettings", ["set", "org.gnome.desktop.interface", "color-scheme", value], {
        env: { ...process.env, ...env },
      });
      const want = scheme === "dark" ? "1" : scheme === "light" ? "2" : "0";
      await waitFor("the portal's answer", async () => (await portalColorScheme()) === want);
    },
  };
}

export async function startEngine({ apiBase, desktopPortal = false }) {
  const desktop = desktopPortal ? await startDesktopSettings() : null;
  const needDesktop = () => {
    if (!desktop)
      throw new Error("the desktop's colour scheme needs startStack({ desktopPortal: true })");
    return desktop;
  };
  return {
    apiBase,
    async open({ width, height, scale, reducedMotion, colorScheme, contrast, store }) {
      if (colorScheme) await needDesktop().set(colorScheme);
      const profile = await makeProfile(store);
      const env = {};
      if (scale !== 1) env.GDK_SCALE = String(scale);
      // WebKitGTK answers prefers-reduced-motion from GTK's animation setting, and
      // prefers-contrast from a high-contrast GTK theme.
      const gtkSettings = [];
      if (reducedMotion) gtkSettings.push("gtk-enable-animations=0");
      if (contrast === "more") gtkSettings.push("gtk-theme-name=HighContrast");
      if (gtkSettings.length > 0) {
        env.XDG_CONFIG_HOME = join(profile.root, "config");
        await mkdir(join(env.XDG_CONFIG_HOME, "gtk-3.0"), { recursive: true });
        await writeFile(
          join(env.XDG_CONFIG_HOME, "gtk-3.0", "settings.ini"),
          `[Settings]\n${gtkSettings.join("\n")}\n`,
        );
      }
      let app;
      try {
        app = await launch(profile, env);
      } catch (err) {
        await profile.remove();
        throw err;
      }
      const { driver } = app;
      const close = async () => {
        try {
          await app.stop();
        } finally {
          await profile.remove();
        }
      };
      // The window manager's answer comes a frame later: wait until the page sees the new size.
      const resize = async (w, h) => {
        await driver.manage().window().setRect({ width: w, height: h });
        await waitFor(`a ${w}×${h} page`, () =>
          driver.executeScript(
            "return innerWidth === arguments[0] && innerHeight === arguments[1]",
            w,
            h,
          ),
        );
      };
      if (width !== 1280 || height !== 800) {
        try {
          await resize(width, height);
        } catch (err) {
          // A window that is not handed over must not go on asking the proxy during the next test.
          await close();
          throw err;
        }
      }
      return {
        run: (source, query, args) =>
          driver.executeScript(`return (${source})(arguments[0], arguments[1]);`, query, args),
        async pointer(kind, x, y) {
          const actions = driver.actions().move({ x, y, origin: Origin.VIEWPORT });
          await (kind === "click" ? actions.click() : actions).perform();
        },
        // In steps, as a hand moves: the page sees moves beyond its drag threshold.
        drag(from, to) {
          let actions = driver
            .actions()
            .move({ ...from, origin: Origin.VIEWPORT })
            .press();
          for (let step = 1; step <= 10; step++) {
            const x = Math.round(from.x + ((to.x - from.x) * step) / 10);
            const y = Math.round(from.y + ((to.y - from.y) * step) / 10);
            actions = actions.pause(30).move({ x, y, origin: Origin.VIEWPORT });
          }
          return actions.pause(100).release().perform();
        },
        wheel: (x, y, deltaY) => driver.actions().scroll(x, y, 0, deltaY).perform(),
        keys: (text) => driver.actions().sendKeys(text).perform(),
        // "Alt+ArrowUp" holds the modifiers down around the key, as Playwright reads the name.
        press(key) {
          const parts = key.length > 1 ? key.split("+") : [key];
          const last = parts.pop();
          const held = parts.map((name) => MODIFIERS[name] ?? name);
          let actions = driver.actions();
          for (const modifier of held) actions = actions.keyDown(modifier);
          actions = actions.sendKeys(KEYS[last] ?? last);
          for (const modifier of held.reverse()) actions = actions.keyUp(modifier);
          return actions.perform();
        },
        resize,
        reload: () => driver.navigate().refresh(),
        stored: async (key) => (await writtenStore(driver, profile))[key] ?? null,
        setColorScheme: (scheme) => needDesktop().set(scheme),
        exited: () => profile.exitStatus(),
        inject: (source) => driver.executeScript(source),
        opened: () => profile.openedUrls(),
        async screenshot(path) {
          // Without compositing the driver's snapshot waits for the next paint: give it one.
          const painting = driver.executeScript(`const mark = document.createElement("div");
            mark.style = "position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;background:#000";
            document.body.append(mark);
            let frames = 0;
            const tick = () => { mark.style.background = frames % 2 ? "#000" : "#111";
              if (++frames < 600 && mark.isConnected) requestAnimationFrame(tick); };
            requestAnimationFrame(tick);
            window.__e2eShotMark = mark;`);
          await painting;
          const shot = await driver.takeScreenshot();
          await driver.executeScript("window.__e2eShotMark?.remove()");
          await writeFile(path, Buffer.from(shot, "base64"));
        },
        close,
      };
    },
    async stop() {},
  };
}
