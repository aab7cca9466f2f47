// Chart feeding: the chart widget (lightweight-charts setData) with 10,000 points in headless
// Chromium, against building the same point array only. A feed's time is its work (building,
// setData, drawing); the wall time to the drawn frame also holds the wait for the frame.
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
  median,
  ratio,
  report,
  viteBuild,
} from "./lib.mjs";

const POINTS = 10_000;
const WARMUP = 5;
const RUNS = 40;
const MEDIA_TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
// A cross-origin isolated page gets fine-grained timers; others see them rounded to 0.1 ms.
const ISOLATION_HEADERS = {
  "cross-origin-opener-policy": "same-origin",
  "cross-origin-embedder-policy": "require-corp",
};

function serve(dir) {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url ?? "/", "http://localhost").pathname;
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
      done({ origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() }),
    ),
  );
}

async function main() {
  const outDir = join(BENCH_BUILD, "chart");
  await viteBuild(outDir, {}, { root: join(ROOT, "bench", "chart"), base: "./" });
  const site = await serve(outDir);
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
    const timings = await page.evaluate(
      async ({ points, warmup, runs }) => {
        const bench = window.chartBench;
        const feed = [];
        const build = [];
        for (let i = 0; i < warmup; i++) await bench.feed(points, i);
        for (let i = 0; i < runs; i++) {
          feed.push(await bench.feed(points, warmup + i));
          build.push(bench.build(points, warmup + i));
        }
        return { feed, build };
      },
      { points: POINTS, warmup: WARMUP, runs: RUNS },
    );
    if (errors.length > 0) throw new Error(`the chart page failed: ${errors.join("; ")}`);
    const drawn = await page.locator(".price-chart canvas").count();
    if (drawn === 0) throw new Error("the chart drew no canvas");
    const draw = median(timings.feed.map((run) => run.drawMs));
    if (draw === 0) throw new Error("the chart did not draw in the frame after setData");
    const feed = median(timings.feed.map((run) => run.workMs));
    const build = median(timings.build);
    report(`chart feeding, ${POINTS} points`, {
      feed_ms: feed.toFixed(2),
      of_which_draw_ms: draw.toFixed(2),
      build_only_ms: build.toFixed(3),
      ratio: ratio(feed, build),
      to_frame_wall_ms: median(timings.feed.map((run) => run.wallMs)).toFixed(2),
      runs: RUNS,
    });
  } finally {
    await browser.close();
    site.close();
  }
}

await main();
