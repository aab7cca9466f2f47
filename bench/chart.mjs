// Chart feeding: the chart widget (lightweight-charts setData) with 10,000 points, in headless
// Chromium and in a bare WebKitGTK window (the engine the program runs), against the same points
// drawn by the charting library alone, without the widget, and against building the point array
// only; and 10,000 candles with volume and two moving averages through the widget against the
// library alone drawing the same, which must stay within CANDLE_GOAL of it (the run fails when it
// does not). A feed's time is its work (building, setData, drawing); the wall time to the drawn
// frame also holds the wait for the frame. The WebKitGTK run needs a display (bench/run gives one).
import { spawn } from "node:child_process";
import { createReadStream } from "node:fs";
import { stat } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, sep } from "node:path";
import { chromium } from "playwright-core";
import {
  BENCH_BUILD,
  CHROMIUM,
  CHROMIUM_QUIET_FLAGS,
  ROOT,
  buildBareWebKit,
  makeTempDir,
  median,
  stopChild,
  ratio,
  report,
  viteBuild,
} from "./lib.mjs";

const POINTS = 10_000;
const CANDLE_GOAL = 1.2;
const WARMUP = 5;
const RUNS = 40;
const MEDIA_TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
// A cross-origin isolated page gets fine-grained timers; others see them rounded to 0.1 ms.
const ISOLATION_HEADERS = {
  "cross-origin-opener-policy": "same-origin",
  "cross-origin-embedder-policy": "require-corp",
};

function serve(dir) {
  let reportWaiter = null;
  const server = createServer(async (req, res) => {
    const path = new URL(req.url ?? "/", "http://localhost").pathname;
    if (path === "/report") {
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        res.writeHead(204).end();
        reportWaiter?.(JSON.parse(body));
      });
      return;
    }
    const file = normalize(join(dir, path === "/" ? "index.html" : path));
    if (!file.startsWith(dir + sep) || !(await stat(file).catch(() => null))?.isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "content-type": MEDIA_TYPES[extname(file)] ?? "application/octet-stream",
      ...ISOLATION_HEADERS,
    });
    createReadStream(file).pipe(res);
  });
  return new Promise((done) =>
    server.listen(0, "127.0.0.1", () =>
      done({
        origin: `http://127.0.0.1:${server.address().port}`,
        nextReport: () => new Promise((resolve) => (reportWaiter = resolve)),
        close: () => server.close(),
      }),
    ),
  );
}

const TIMEOUT_MS = 120_000;

async function inChromium(site) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_QUIET_FLAGS,
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await page.goto(`${site.origin}/`);
    await page.waitForFunction(() => window.chartBench !== undefined);
    if (!(await page.evaluate(() => window.crossOriginIsolated)))
      throw new Error("the chart page is not isolated");
    const runs = await page.evaluate(
      ({ points, warmup, runs }) => window.chartBench.measure(points, warmup, runs),
      { points: POINTS, warmup: WARMUP, runs: RUNS },
    );
    if (errors.length > 0) throw new Error(`the chart page failed: ${errors.join("; ")}`);
    if ((await page.locator(".price-chart canvas").count()) === 0)
      throw new Error("the chart drew no canvas");
    return runs;
  } finally {
    await browser.close();
  }
}

async function inWebKitGtk(site, policy) {
  if (!process.env.DISPLAY) throw new Error("no display: run under xvfb-run");
  const binary = await buildBareWebKit();
  const dir = await makeTempDir("chart");
  const report = site.nextReport();
  const page = `${site.origin}/?points=${POINTS}&warmup=${WARMUP}&runs=${RUNS}`;
  const child = spawn(binary, [page, policy], {
    env: { ...process.env, XDG_DATA_HOME: dir, XDG_CACHE_HOME: dir, NO_AT_BRIDGE: "1" },
    stdio: "ignore",
  });
  try {
    return await Promise.race([
      report,
      new Promise((_, fail) =>
        setTimeout(() => fail(new Error("no chart report from WebKitGTK")), TIMEOUT_MS),
      ),
    ]);
  } finally {
    await stopChild(child);
  }
}

function summarise(engine, runs) {
  const draw = median(runs.feed.map((run) => run.drawMs));
  if (draw === 0) throw new Error(`${engine}: the chart did not draw in the frame after setData`);
  const feed = median(runs.feed.map((run) => run.workMs));
  const bare = median(runs.bare.map((run) => run.workMs));
  const build = median(runs.build);
  report(`chart feeding in ${engine}, ${POINTS} points`, {
    feed_ms: feed.toFixed(2),
    of_which_draw_ms: draw.toFixed(2),
    bare_library_ms: bare.toFixed(2),
    vs_bare_library: ratio(feed, bare),
    build_only_ms: build.toFixed(3),
    vs_build_only: ratio(feed, build),
    to_frame_wall_ms: median(runs.feed.map((run) => run.wallMs)).toFixed(2),
    runs: RUNS,
  });
  const candles = median(runs.candles.feed.map((run) => run.workMs));
  const candlesBare = median(runs.candles.bare.map((run) => run.workMs));
  if (median(runs.candles.feed.map((run) => run.drawMs)) === 0)
    throw new Error(`${engine}: the candles did not draw in the frame after setData`);
  const met = candles <= candlesBare * CANDLE_GOAL;
  report(`candles with volume and two averages in ${engine}, ${POINTS} bars`, {
    feed_ms: candles.toFixed(2),
    bare_library_ms: candlesBare.toFixed(2),
    vs_bare_library: ratio(candles, candlesBare),
    goal: `<=${CANDLE_GOAL.toFixed(2)}x`,
    verdict: met ? "PASS" : "FAIL",
    runs: RUNS,
  });
  return met;
}

async function main() {
  const outDir = join(BENCH_BUILD, "chart");
  await viteBuild(outDir, {}, { root: join(ROOT, "bench", "chart"), base: "./" });
  const site = await serve(outDir);
  const missed = [];
  try {
    if (!summarise("Chromium", await inChromium(site))) missed.push("Chromium");
    // Both compositing policies: the canvas is drawn through GL under one and not the other.
    for (const policy of ["always", "never"]) {
      const engine = `WebKitGTK (${policy} composited)`;
      if (!summarise(engine, await inWebKitGtk(site, policy))) missed.push(engine);
    }
  } finally {
    site.close();
  }
  if (missed.length > 0)
    throw new Error(`candles missed the goal of ${CANDLE_GOAL}x in ${missed.join(", ")}`);
}

await main();
