// The Chromium engine of the end-to-end harness: Debian's Chromium through playwright-core, the
// built interface from dist/ served on a loopback port, a context of its own for each page.
import { createReadStream } from "node:fs";
import { access, stat } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, resolve, sep } from "node:path";
import { chromium } from "playwright-core";
import { ROOT, WAIT_TIMEOUT_MS } from "../constants.mjs";

// Another build of the interface can be served instead, for a checkout where dist/ is rebuilt meanwhile.
const DIST = resolve(process.env.TARNVALE_DIST ?? join(ROOT, "dist"));
const CHROMIUM = process.env.TARNVALE_CHROMIUM ?? "/usr/bin/chromium";

const MEDIA_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

/** Serves dist/ as the plain-browser build of the interface; unknown paths get index.html. */
async function serveDist() {
  try {
    await access(join(DIST, "index.html"));
  } catch {
    throw new Error(`${DIST}/index.html is missing: run \`npm run build\` first`);
  }
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://localhost").pathname);
    let file = normalize(join(DIST, path));
    if (!file.startsWith(DIST + sep) && file !== DIST) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!(await stat(file)).isFile()) file = join(DIST, "index.html");
    } catch {
      file = join(DIST, "index.html");
    }
    const stream = createReadStream(file);
    // A rebuild of dist/ while a test runs must fail that request, not the whole test run.
    stream.once("error", () => {
      if (!res.headersSent) res.writeHead(404);
      res.end();
    });
    stream.once("open", () => {
      res.writeHead(200, {
        "content-type": MEDIA_TYPES[extname(file)] ?? "application/octet-stream",
      });
      stream.pipe(res);
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((done) => server.close(done)),
  };
}

const KEYS = { ArrowDown: "ArrowDown", ArrowUp: "ArrowUp", Enter: "Enter", Escape: "Escape" };

// A browser per device pixel ratio: an emulated ratio alone (a context's deviceScaleFactor) leaves
// the device-pixel-content-box sizes at the screen's ratio, so the screen gets the same ratio.
function launchBrowser(scale) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-gpu",
      `--force-device-scale-factor=${scale}`,
    ],
  });
}

export async function startEngine({ apiBase }) {
  const files = await serveDist();
  const browsers = new Map();
  // A launch that failed is forgotten, so that it fails only the page that asked for it.
  const browserFor = (scale) => {
    if (!browsers.has(scale)) {
      const launching = launchBrowser(scale);
      launching.catch(() => browsers.delete(scale));
      browsers.set(scale, launching);
    }
    return browsers.get(scale);
  };
  try {
    await browserFor(1);
  } catch (err) {
    await files.close();
    throw err;
  }
  return {
    apiBase,
    async open({ width, height, scale, reducedMotion, colorScheme, contrast, store }) {
      const browser = await browserFor(scale);
      const context = await browser.newContext({
        viewport: { width, height },
        deviceScaleFactor: scale,
        reducedMotion: reducedMotion ? "reduce" : "no-preference",
        ...(colorScheme ? { colorScheme } : {}),
        ...(contrast ? { contrast } : {}),
      });
      // Seeds only an empty store, so a reload keeps what the interface wrote itself.
      await context.addInitScript((entries) => {
        if (localStorage.length === 0) {
          for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
        }
      }, store);
      let page;
      try {
        page = await context.newPage();
        page.setDefaultTimeout(WAIT_TIMEOUT_MS);
        await page.goto(`${files.origin}/`);
      } catch (err) {
        // A page that never came up must not go on asking the proxy during the next test.
        await context.close();
        throw err;
      }
      return {
        run: (source, query, args) =>
          page.evaluate(`(${source})(${JSON.stringify(query)}, ${JSON.stringify(args)})`),
        async pointer(kind, x, y) {
          if (kind === "click") await page.mouse.click(x, y);
          else await page.mouse.move(x, y);
        },
        async drag(from, to) {
          await page.mouse.move(from.x, from.y);
          await page.mouse.down();
          await page.mouse.move(to.x, to.y, { steps: 8 });
          await page.mouse.up();
        },
        wheel: (x, y, deltaY) => page.mouse.wheel(0, deltaY),
        keys: (text) => page.keyboard.type(text),
        press: (key) => page.keyboard.press(KEYS[key] ?? key),
        resize: (w, h) => page.setViewportSize({ width: w, height: h }),
        async reload() {
          await page.reload();
        },
        stored: (key) => page.evaluate((k) => localStorage.getItem(k), key),
        setColorScheme: (colorScheme) => page.emulateMedia({ colorScheme }),
        exited: async () => (page.isClosed() ? 0 : null),
        inject: (source) => page.evaluate(source),
        opened: () => page.evaluate(() => window.__TARNVALE_OPENED__ ?? []),
        screenshot: (path) => page.screenshot({ path, animations: "disabled" }),
        close: () => context.close(),
      };
    },
    async stop() {
      for (const browser of browsers.values()) await (await browser).close();
      await files.close();
    },
  };
}
