// Chromium-only pieces for browser tests not yet written as dual-engine scenarios (e2e/harness.mjs).
// Shared pieces of the browser end-to-end tests: the real service on a loopback port, the built
// interface from dist/ on another, Debian's Chromium, and pages whose local store points at the
// service before the interface loads.
import { spawn } from "node:child_process";
import { createReadStream } from "node:fs";
import { access, mkdir, mkdtemp, rm, stat } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const ROOT = resolve(fileURLToPath(new URL("../..", import.meta.url)));
// Another build of the interface can be served instead, for a checkout where dist/ is rebuilt meanwhile.
export const DIST = resolve(process.env.TARNVALE_DIST ?? join(ROOT, "dist"));
export const SCREENSHOTS = join(ROOT, "build", "screenshots", "chromium");
const SERVICE = process.env.TARNVALE_SERVICE ?? join(ROOT, "build", "test", "tarnvale-service");
const CHROMIUM = process.env.TARNVALE_CHROMIUM ?? "/usr/bin/chromium";
const START_TIMEOUT_MS = 15_000;
// Long enough for a loaded machine, short enough that a missing element fails within a test's time.
const PAGE_TIMEOUT_MS = 15_000;

/**
 * Starts the service with a fresh database and downloads folder; port 0 lets it pick a free port,
 * which it announces on its first line of output.
 */
export async function startService() {
  const dir = await mkdtemp(join(tmpdir(), "tarnvale-e2e-"));
  const downloads = join(dir, "downloads");
  await mkdir(downloads);
  const child = spawn(
    SERVICE,
    [
      "--listen",
      "127.0.0.1:0",
      "--db",
      `sqlite:${join(dir, "service.db")}`,
      "--market",
      "simulated",
      "--downloads",
      downloads,
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let output = "";
  const origin = await new Promise((resolveOrigin, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`service did not start in time:\n${output}`)),
      START_TIMEOUT_MS,
    );
    const read = (chunk) => {
      output += chunk;
      const match = /listening on (http:\/\/[^\s]+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolveOrigin(match[1]);
      }
    };
    child.stdout.on("data", read);
    child.stderr.on("data", read);
    child.once("error", (err) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${SERVICE}: ${err.message}`));
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`service exited with status ${code}:\n${output}`));
    });
  });
  return {
    origin,
    downloads,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((done) => child.once("exit", done));
        child.kill("SIGTERM");
        await exited;
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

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
export async function serveDist() {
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
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(done)),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-gpu",
    ],
  });
}

/**
 * Opens a page in its own context whose local store already holds the settings; `store` adds
 * further keys (a token, a user, a watchlist). Nothing is loaded until `page.goto`.
 */
export async function newPage(
  browser,
  { apiBase, width = 1280, height = 800, refreshSeconds = 60, store = {} },
) {
  const context = await browser.newContext({ viewport: { width, height } });
  const seed = { "tarnvale:settings": JSON.stringify({ apiBase, refreshSeconds }), ...store };
  // Seeds only an empty store, so a test that reloads keeps what the interface wrote itself.
  await context.addInitScript((entries) => {
    if (localStorage.length === 0) {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }
  }, seed);
  const page = await context.newPage();
  page.setDefaultTimeout(PAGE_TIMEOUT_MS);
  return page;
}

/**
 * Holds every request to the service's /api/ until `release` is called; the held and later
 * requests are recorded in `requests` (path and query only).
 */
export async function holdApi(page, apiOrigin) {
  const requests = [];
  const held = [];
  let released = false;
  await page.route(`${apiOrigin}/api/**`, (route) => {
    const url = new URL(route.request().url());
    requests.push(url.pathname + url.search);
    if (released) route.continue();
    else held.push(route);
  });
  return {
    requests,
    held: () => held.length,
    async release() {
      released = true;
      await Promise.all(held.splice(0).map((route) => route.continue()));
    },
  };
}

/** Records the paths of the service requests the page makes, without holding them. */
export async function recordApi(page, apiOrigin) {
  const gate = await holdApi(page, apiOrigin);
  await gate.release();
  return gate.requests;
}

/**
 * Saves build/screenshots/<name>.png of the whole page. The shell scrolls inside its page area,
 * so the window is made tall enough to show all of it, and then restored.
 */
export async function screenshot(page, name) {
  await mkdir(SCREENSHOTS, { recursive: true });
  const viewport = page.viewportSize();
  const hidden = await page.evaluate(() => {
    const area = document.querySelector(".app-page-area");
    return area ? Math.max(0, area.scrollHeight - area.clientHeight) : 0;
  });
  if (viewport && hidden > 0)
    await page.setViewportSize({ width: viewport.width, height: viewport.height + hidden });
  try {
    await page.screenshot({
      path: join(SCREENSHOTS, `${name}.png`),
      fullPage: true,
      animations: "disabled",
    });
  } finally {
    if (viewport && hidden > 0) await page.setViewportSize(viewport);
  }
}

/**
 * Starts the service, the file server and the browser once for a test file; `stop` ends all three.
 */
export async function startStack() {
  const service = await startService();
  let files;
  let browser;
  try {
    files = await serveDist();
    browser = await launchBrowser();
  } catch (err) {
    await files?.close();
    await service.stop();
    throw err;
  }
  return {
    service,
    files,
    browser,
    apiBase: service.origin,
    appUrl: `${files.origin}/`,
    async stop() {
      await browser.close();
      await files.close();
      await service.stop();
    },
  };
}
