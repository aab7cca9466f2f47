// Start-up to first quotes and memory of build/tarnvale against a bare WebKitGTK window loading a
// static page and against Chromium showing the same built interface from dist/. Run under a
// virtual display (bench/run uses xvfb-run).
//
// The release build has no automation hook, so "first quotes painted" is seen from outside, on the
// screen: a front server on localhost:3000 relays /api/ to the service and notes when it has sent
// the dashboard's first batch quote reply, and bench/paint_watch.c reads each paint of the display;
// the first paint after that reply whose screen holds the change colours that only quotes give is
// the moment. The bare window's first paint is the first one showing its dark page. Memory is the
// PSS of each program's whole process tree once it has settled. The program never composites, so
// its start-up and memory goals are held against the bare window drawn that way too.
import { execFile, spawn } from "node:child_process";
import { createReadStream } from "node:fs";
import { mkdir, readFile, rm, stat } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";
import {
  BUILD,
  CHROMIUM,
  CHROMIUM_QUIET_FLAGS,
  DIST,
  FRONT,
  batchQuotePath,
  buildClick,
  buildIdentifier,
  buildBareWebKit,
  buildPaintWatch,
  dashboardSymbols,
  goal,
  makeTempDir,
  median,
  mib,
  processTree,
  listenOnFront,
  ratio,
  relayToService,
  report,
  seedStore,
  sleep,
  startService,
  stopTree,
  treeCpuSeconds,
  treeMemoryKiB,
  treePssKiB,
  waitForOutput,
  watchPaints,
} from "./lib.mjs";

// Rounds of the four start-ups, taken in turn. On this shared machine three rounds put two builds
// 74 ms apart that nine interleaved rounds put 12 ms apart.
const RUNS = Number(process.env.BENCH_STARTUP_RUNS ?? 7);
const SETTLE_MS = 3000;
// The idle run: CPU over a window that starts once start-up has settled, memory at a fixed age.
const IDLE_FROM_MS = 10_000;
const IDLE_FOR_MS = 40_000;
const MEMORY_AT_MS = 60_000;
// The scroll run starts after the memory reading and lasts this long.
const SCROLL_AT_MS = MEMORY_AT_MS + 1000;
const SCROLL_FOR_MS = 3000;
const START_TIMEOUT_MS = 30_000;
// The other pages measured idle, each reached by a click at 1280 × 800 (the window's size at
// start): the first index tile opens the quote page of ^GSPC; the sidebar's fourth entry is
// Portfolio. They refresh at the least interval, the most work an idle page can be given.
const PAGE_REFRESH_SECONDS = 15;
const PAGE_OPEN_TIMEOUT_MS = 15_000;
const PAGE_VISITS = {
  quote: { point: [298, 170], opened: (path) => path.startsWith("/api/quote/%5EGSPC/chart") },
  portfolio: {
    point: [110, 240],
    opened: (path) => path.startsWith("/api/portfolio/positions"),
  },
};
const PORTFOLIO_HOLDINGS = [
  ["AAPL", 10, 150],
  ["MSFT", 4, 300],
  ["SAP.DE", 12, 180],
  ["VOD.L", 1000, 70],
];
// Pixels in the gain and loss colours that mean the quotes are on screen: the live dot alone has
// a few dozen, the dashboard with its quotes thousands.
const QUOTE_COLOURED_PIXELS = 1000;
const MEDIA_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function escapeHtml(text) {
  return String(text).replace(
    /[&<>"]/g,
    (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c],
  );
}

// The bare window's page: the same quotes as a plain table, fixed at the time of the run.
function staticPage(quotes) {
  const rows = quotes
    .map(
      (q) =>
        `<tr><td>${escapeHtml(q.symbol)}</td><td>${escapeHtml(q.shortName ?? "")}</td><td>${q.regularMarketPrice}</td><td>${q.regularMarketChangePercent}</td></tr>`,
    )
    .join("\n");
  return `<!doctype html><html><head><meta charset="utf-8"><title>Quotes</title></head>
<body style="background:#09090b;color:#fafafa;font-family:sans-serif"><table>${rows}</table></body></html>`;
}

// A browser starts with an empty local store; this page points it at the front server first.
function seedPage(next) {
  return `<!doctype html><script>
localStorage.setItem("tarnvale:settings", JSON.stringify({ apiBase: "${FRONT}", refreshSeconds: 60 }));
location.replace("${next}");
</script>`;
}
const SEED_PAGE = seedPage("/");

// The interface with a timed scroll of its page area, one step a frame, whose frame intervals go
// to /bench-report: how smoothly the engine draws while the page moves.
const SCROLL_SCRIPT = `<script>
setTimeout(() => {
  const area = document.querySelector(".app-page-area");
  const intervals = [];
  const start = performance.now();
  let last = start;
  const step = (now) => {
    intervals.push(now - last);
    last = now;
    const t = (now - start) / ${SCROLL_FOR_MS};
    area.scrollTop = (area.scrollHeight - area.clientHeight) * (t < 0.5 ? 2 * t : 2 - 2 * t);
    if (now - start < ${SCROLL_FOR_MS}) requestAnimationFrame(step);
    else fetch("/bench-report", { method: "POST", body: JSON.stringify(intervals.slice(1)) });
  };
  requestAnimationFrame((now) => { last = now; requestAnimationFrame(step); });
}, ${SCROLL_AT_MS} - performance.now());
</script>`;

async function scrollPage() {
  const index = await readFile(join(DIST, "index.html"), "utf8");
  return index.replace("</body>", `${SCROLL_SCRIPT}</body>`);
}

/** The front server: /api/ relayed to the service, the bench pages, and dist/ for Chromium. */
async function startFront(serviceOrigin, pages) {
  let waiter = null;
  let reportWaiter = null;
  const requestWaiters = new Set();
  const handle = async (req, res) => {
    const path = new URL(req.url ?? "/", FRONT).pathname;
    if (path === "/bench-report") {
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        res.writeHead(204).end();
        reportWaiter?.(JSON.parse(body));
        reportWaiter = null;
      });
      return;
    }
    if (path.startsWith("/api/")) {
      for (const requested of requestWaiters) requested(req.url ?? path);
      if (path === "/api/quote/batch") {
        res.once("finish", () => {
          if (waiter) waiter(performance.now());
          waiter = null;
        });
      }
      relayToService(serviceOrigin, req, res);
      return;
    }
    if (pages.has(path)) {
      res.writeHead(200, { "content-type": MEDIA_TYPES[".html"] }).end(pages.get(path));
      return;
    }
    let file = normalize(join(DIST, path));
    if (!file.startsWith(DIST + sep) || !(await stat(file).catch(() => null))?.isFile()) {
      file = join(DIST, "index.html");
    }
    res.writeHead(200, {
      "content-type": MEDIA_TYPES[extname(file)] ?? "application/octet-stream",
    });
    createReadStream(file).pipe(res);
  };
  const front = await listenOnFront(handle);
  return {
    /** Resolves with the time at which the next batch quote reply has been sent. */
    nextQuotes() {
      return new Promise((done) => (waiter = done));
    },
    /** Resolves once an /api/ request whose path with its query passes `test` arrives. */
    nextRequest(test) {
      return new Promise((done) => {
        const requested = (path) => {
          if (!test(path)) return;
          requestWaiters.delete(requested);
          done(performance.now());
        };
        requestWaiters.add(requested);
      });
    },
    /** Resolves with the next report a bench page posts. */
    nextReport() {
      return new Promise((done) => (reportWaiter = done));
    },
    close: front.close,
  };
}

// A fresh profile per start; no session bus, so that no desktop service is started on the way
// and every contender meets the same D-Bus failure at once.
async function freshProfile(dir) {
  await rm(dir, { recursive: true, force: true });
  const folders = {
    data: join(dir, "data"),
    cache: join(dir, "cache"),
    config: join(dir, "config"),
    runtime: join(dir, "runtime"),
  };
  for (const folder of Object.values(folders))
    await mkdir(folder, { recursive: true, mode: 0o700 });
  return {
    folders,
    env: {
      ...process.env,
      XDG_DATA_HOME: folders.data,
      XDG_CACHE_HOME: folders.cache,
      XDG_CONFIG_HOME: folders.config,
      XDG_RUNTIME_DIR: folders.runtime,
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, "no-bus")}`,
      NO_AT_BRIDGE: "1",
    },
  };
}

/**
 * When the first batch quote reply has been sent, and when the first paint after it showed the
 * quotes.
 */
function quotesShown(front, paints) {
  let sent;
  const reply = front.nextQuotes().then((time) => (sent = time));
  const ready = paints.next(
    (paint) => sent !== undefined && paint.time >= sent && paint.coloured >= QUOTE_COLOURED_PIXELS,
  );
  return { reply, ready };
}

const contenders = {
  // With a policy, under that compositing policy; the engine's default otherwise.
  async bare(dir, binary, paints, policy) {
    const { env } = await freshProfile(dir);
    const ready = paints.next((paint) => paint.dark * 2 >= paint.pixels);
    const child = spawn(binary, [`${FRONT}/bench-static.html`, ...(policy ? [policy] : [])], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const loaded = waitForOutput(child, /^loaded$/m, "bare WebKitGTK window", START_TIMEOUT_MS);
    return { child, ready, reply: loaded.then(() => performance.now()) };
  },
  // The bare window showing the interface itself, under a given compositing policy.
  async bareInterface(dir, binary, front, paints, policy) {
    const { env } = await freshProfile(dir);
    const shown = quotesShown(front, paints);
    const child = spawn(binary, [`${FRONT}/bench-seed-scroll.html`, policy], {
      env,
      stdio: ["ignore", "ignore", "pipe"],
    });
    return { child, ...shown };
  },
  async tarnvale(dir, front, id, paints, { refreshSeconds = 60, store = {} } = {}) {
    const { env, folders } = await freshProfile(dir);
    const settings = JSON.stringify({ apiBase: FRONT, refreshSeconds });
    await seedStore(folders.data, id, { "tarnvale:settings": settings, ...store });
    const shown = quotesShown(front, paints);
    const child = spawn(join(BUILD, "tarnvale"), [], { env, stdio: ["ignore", "ignore", "pipe"] });
    return { child, ...shown };
  },
  async chromium(dir, front, paints) {
    const { env } = await freshProfile(dir);
    const shown = quotesShown(front, paints);
    const child = spawn(
      CHROMIUM,
      [
        ...CHROMIUM_QUIET_FLAGS,
        "--no-sandbox",
        "--password-store=basic",
        `--user-data-dir=${join(dir, "chromium")}`,
        "--window-size=1280,800",
        `--app=${FRONT}/bench-seed.html`,
      ],
      { env, stdio: ["ignore", "ignore", "pipe"] },
    );
    return { child, ...shown };
  },
};

/** `ready`, unless the child exits first or the time runs out. */
function firstQuotes(ready, child, stderr) {
  return new Promise((done, fail) => {
    const timer = setTimeout(
      () => fail(new Error(`no first quotes within ${START_TIMEOUT_MS} ms:\n${stderr()}`)),
      START_TIMEOUT_MS,
    );
    const early = () =>
      fail(
        new Error(
          `exited (${child.exitCode ?? child.signalCode}) before its first quotes:\n${stderr()}`,
        ),
      );
    child.once("exit", early);
    ready.then(
      (time) => {
        clearTimeout(timer);
        child.off("exit", early);
        done(time);
      },
      (error) => {
        clearTimeout(timer);
        fail(error);
      },
    );
  });
}

/** Starts a contender with the screen watched until it has shown what it is waited for. */
async function startWatched(watcher, start) {
  const paints = await watchPaints(watcher);
  const t0 = performance.now();
  try {
    const { child, ready, reply } = await start(paints);
    let stderr = "";
    child.stderr?.on("data", (chunk) => (stderr += chunk));
    try {
      const shown = await firstQuotes(ready, child, () => stderr);
      return { child, t0, shownMs: shown - t0, replyMs: (await reply) - t0, stderr: () => stderr };
    } catch (error) {
      await stopTree(child);
      throw error;
    }
  } finally {
    await paints.stop();
  }
}

async function measure(watcher, start) {
  const { child, shownMs, replyMs } = await startWatched(watcher, start);
  try {
    await sleep(SETTLE_MS);
    const pss = await treePssKiB(child.pid);
    const processes = (await processTree(child.pid)).length;
    return { startMs: shownMs, replyMs, pss, processes };
  } finally {
    await stopTree(child);
  }
}

const sleepUntil = (time) => sleep(Math.max(0, time - performance.now()));

/**
 * One long run: start-up, then the CPU of the whole process tree over the idle window, then its
 * memory at MEMORY_AT_MS after exec; with `report`, the scroll page's frame intervals as well.
 * With `visit`, that step runs once the first quotes are shown, and the window starts no sooner
 * than SETTLE_MS after it.
 */
async function measureIdle(watcher, start, report, visit) {
  const { child, t0 } = await startWatched(watcher, start);
  try {
    if (visit) {
      await visit();
      await sleepUntil(performance.now() + SETTLE_MS);
    }
    await sleepUntil(t0 + IDLE_FROM_MS);
    const cpu0 = await treeCpuSeconds(child.pid);
    const w0 = performance.now();
    await sleepUntil(w0 + IDLE_FOR_MS);
    const cpu1 = await treeCpuSeconds(child.pid);
    const idleCpu = ((cpu1 - cpu0) / ((performance.now() - w0) / 1000)) * 100;
    await sleepUntil(t0 + MEMORY_AT_MS);
    const memory = await treeMemoryKiB(child.pid);
    const frames = report ? await report : null;
    return { idleCpu, memory, frames };
  } finally {
    await stopTree(child);
  }
}

function frameStats(intervals) {
  const sorted = [...intervals].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = intervals.reduce((a, b) => a + b, 0) / intervals.length;
  return { fps: 1000 / mean, p50: at(0.5), p95: at(0.95) };
}

const memoryText = (m) =>
  `RSS ${mib(m.rss)}, USS ${mib(m.uss)}, private dirty ${mib(m.dirty)}, PSS ${mib(m.pss)}`;

/** Presses the pointer at `point` in the program's window, and waits for the page's first load. */
async function openPage(click, front, { point, opened }, name) {
  const loaded = front.nextRequest(opened);
  await new Promise((done, fail) =>
    execFile(click, ["Tarnvale", String(point[0]), String(point[1])], (error) =>
      error ? fail(new Error(`cannot click in the window: ${error.message}`)) : done(),
    ),
  );
  let timer;
  const late = new Promise((_, fail) => {
    timer = setTimeout(
      () => fail(new Error(`the ${name} page did not open within ${PAGE_OPEN_TIMEOUT_MS} ms`)),
      PAGE_OPEN_TIMEOUT_MS,
    );
  });
  try {
    await Promise.race([loaded, late]);
  } finally {
    clearTimeout(timer);
  }
}

/** A new account on the service holding PORTFOLIO_HOLDINGS, as store keys that sign it in. */
async function portfolioAccount(origin) {
  const post = async (path, body, token) => {
    const reply = await fetch(origin + path, {
      method: "POST",
      headers: {
        "content-type": "application/json",
        ...(token ? { authorization: `Bearer ${token}` } : {}),
      },
      body: JSON.stringify(body),
    });
    if (!reply.ok) throw new Error(`${path}: ${reply.status}`);
    return reply.json();
  };
  const { token, user } = await post("/api/register", {
    email: `bench-${Date.now()}@example.com`,
    password: "correct horse battery staple",
    name: "Bench",
  });
  for (const [symbol, shares, costBasis] of PORTFOLIO_HOLDINGS)
    await post(
      "/api/portfolio/holdings",
      { symbol, shares, costBasis, purchasedAt: "2024-01-02T00:00:00.000Z" },
      token,
    );
  return { "tarnvale:token": token, "tarnvale:user": JSON.stringify(user) };
}

async function main() {
  if (!process.env.DISPLAY) throw new Error("no display: run under xvfb-run");
  const [bare, watcher, id, click] = await Promise.all([
    buildBareWebKit(),
    buildPaintWatch(),
    buildIdentifier(),
    buildClick(),
  ]);
  const dir = await makeTempDir("startup");
  const service = await startService();
  let front;
  try {
    const quotes = await (
      await fetch(service.origin + batchQuotePath(await dashboardSymbols()))
    ).json();
    const pages = new Map([
      ["/bench-static.html", staticPage(quotes.quotes)],
      ["/bench-seed.html", SEED_PAGE],
      ["/bench-seed-scroll.html", seedPage("/bench-scroll.html")],
      ["/bench-scroll.html", await scrollPage()],
    ]);
    front = await startFront(service.origin, pages);
    // The program never composites; the bare window is timed both ways, as the engine ships and
    // on the program's own drawing path.
    const runs = { bare: [], bareNever: [], tarnvale: [], chromium: [] };
    for (let i = 0; i < RUNS; i++) {
      runs.bare.push(
        await measure(watcher, (paints) => contenders.bare(join(dir, "bare"), bare, paints)),
      );
      runs.bareNever.push(
        await measure(watcher, (paints) =>
          contenders.bare(join(dir, "bare"), bare, paints, "never"),
        ),
      );
      runs.tarnvale.push(
        await measure(watcher, (paints) =>
          contenders.tarnvale(join(dir, "tarnvale"), front, id, paints),
        ),
      );
      runs.chromium.push(
        await measure(watcher, (paints) =>
          contenders.chromium(join(dir, "chromium"), front, paints),
        ),
      );
    }
    const summary = Object.fromEntries(
      Object.entries(runs).map(([name, list]) => [
        name,
        {
          startMs: median(list.map((r) => r.startMs)),
          replyMs: median(list.map((r) => r.replyMs)),
          pss: median(list.map((r) => r.pss)),
          processes: Math.max(...list.map((r) => r.processes)),
        },
      ]),
    );
    const { bare: b, bareNever: bn, tarnvale: t, chromium: c } = summary;
    report("start-up to first quotes painted", {
      tarnvale_ms: t.startMs.toFixed(0),
      bare_webkit_ms: b.startMs.toFixed(0),
      bare_never_composited_ms: bn.startMs.toFixed(0),
      chromium_ms: c.startMs.toFixed(0),
      vs_bare: ratio(t.startMs, b.startMs),
      vs_bare_never_composited: ratio(t.startMs, bn.startMs),
      vs_chromium: ratio(t.startMs, c.startMs),
      runs: RUNS,
    });
    report("start-up to the first batch reply sent (bare window: its load-finished event)", {
      tarnvale_ms: t.replyMs.toFixed(0),
      bare_webkit_ms: b.replyMs.toFixed(0),
      bare_never_composited_ms: bn.replyMs.toFixed(0),
      chromium_ms: c.replyMs.toFixed(0),
    });
    console.log(
      "first quotes painted: the first paint after the batch reply was sent with the quotes' " +
        "colours on screen (tarnvale, chromium); the first paint of the dark page (bare window); " +
        `memory ${SETTLE_MS / 1000} s after that`,
    );
    report("memory after start-up (PSS of the process tree)", {
      tarnvale: `${mib(t.pss)} in ${t.processes} processes`,
      bare_webkit: `${mib(b.pss)} in ${b.processes}`,
      bare_never_composited: `${mib(bn.pss)} in ${bn.processes}`,
      chromium: `${mib(c.pss)} in ${c.processes}`,
      vs_bare: ratio(t.pss, b.pss),
      vs_bare_never_composited: ratio(t.pss, bn.pss),
      vs_chromium: ratio(t.pss, c.pss),
    });

    const idle = {
      tarnvale: await measureIdle(watcher, (paints) =>
        contenders.tarnvale(join(dir, "tarnvale"), front, id, paints),
      ),
      // The bare window under the program's own compositing policy.
      bare: await measureIdle(watcher, (paints) =>
        contenders.bare(join(dir, "bare"), bare, paints, "never"),
      ),
      chromium: await measureIdle(watcher, (paints) =>
        contenders.chromium(join(dir, "chromium"), front, paints),
      ),
    };
    report(`idle CPU of the process tree, ${IDLE_FOR_MS / 1000} s from ${IDLE_FROM_MS / 1000} s`, {
      tarnvale: `${idle.tarnvale.idleCpu.toFixed(2)} %`,
      bare_never_composited: `${idle.bare.idleCpu.toFixed(2)} %`,
      chromium: `${idle.chromium.idleCpu.toFixed(2)} %`,
      vs_chromium: ratio(idle.tarnvale.idleCpu, idle.chromium.idleCpu),
    });
    // The pages that refresh prices of their own, idle in the program's window.
    const store = await portfolioAccount(service.origin);
    const pageIdle = {};
    for (const [name, visit] of Object.entries(PAGE_VISITS)) {
      pageIdle[name] = await measureIdle(
        watcher,
        (paints) =>
          contenders.tarnvale(join(dir, `tarnvale-${name}`), front, id, paints, {
            refreshSeconds: PAGE_REFRESH_SECONDS,
            store,
          }),
        null,
        () => openPage(click, front, visit, name),
      );
    }
    report(
      `idle CPU of the process tree on other pages, refreshing every ${PAGE_REFRESH_SECONDS} s`,
      Object.fromEntries(
        Object.entries(pageIdle).map(([name, run]) => [name, `${run.idleCpu.toFixed(2)} %`]),
      ),
    );
    report(`memory at ${MEMORY_AT_MS / 1000} s`, {
      tarnvale: memoryText(idle.tarnvale.memory),
      bare_never_composited: memoryText(idle.bare.memory),
      chromium: memoryText(idle.chromium.memory),
      uss_vs_bare: ratio(idle.tarnvale.memory.uss, idle.bare.memory.uss),
      dirty_vs_bare: ratio(idle.tarnvale.memory.dirty, idle.bare.memory.dirty),
      uss_vs_chromium: ratio(idle.tarnvale.memory.uss, idle.chromium.memory.uss),
    });

    // The compositing policy, judged on the interface itself in the bare window.
    const policies = {};
    for (const policy of ["always", "never"]) {
      const run = await measureIdle(
        watcher,
        (paints) =>
          contenders.bareInterface(join(dir, `bare-${policy}`), bare, front, paints, policy),
        front.nextReport(),
      );
      policies[policy] = { ...run, frames: frameStats(run.frames) };
    }
    for (const [policy, run] of Object.entries(policies)) {
      report(`compositing policy ${policy} (bare window, the interface)`, {
        idle_cpu: `${run.idleCpu.toFixed(2)} %`,
        memory: memoryText(run.memory),
        scroll_fps: run.frames.fps.toFixed(1),
        frame_p50_ms: run.frames.p50.toFixed(1),
        frame_p95_ms: run.frames.p95.toFixed(1),
      });
    }

    // The program never composites: its start-up and memory are held against the bare window
    // drawn the same way.
    const cpuGoal = (name, value) =>
      goal(`idle CPU ${name}, whole tree (% of one core)`, {
        value: value.toFixed(2),
        target: "<= 1",
        met: value <= 1,
      });
    cpuGoal("on the dashboard", idle.tarnvale.idleCpu);
    cpuGoal("on the quote page", pageIdle.quote.idleCpu);
    cpuGoal("on the portfolio", pageIdle.portfolio.idleCpu);
    goal("start-up to first quotes painted vs the bare window, neither compositing", {
      value: `${t.startMs.toFixed(0)} ms`,
      reference: `${bn.startMs.toFixed(0)} ms`,
      ratio: ratio(t.startMs, bn.startMs),
      target: "<= 1.3x",
      met: t.startMs <= 1.3 * bn.startMs,
    });
    // On the written part of the private memory: the whole USS of either window moves by the
    // ~40 MiB of library code that is private only while no other web process runs (see
    // treeMemoryKiB), and the two windows are measured a minute apart.
    goal("private memory (USS, dirty pages) at 60 s vs the bare window, neither compositing", {
      value: mib(idle.tarnvale.memory.dirty),
      reference: mib(idle.bare.memory.dirty),
      ratio: ratio(idle.tarnvale.memory.dirty, idle.bare.memory.dirty),
      target: "<= 1.2x",
      met: idle.tarnvale.memory.dirty <= 1.2 * idle.bare.memory.dirty,
    });
  } finally {
    front?.close();
    await service.stop();
    await rm(dir, { recursive: true, force: true });
  }
}

await main();
