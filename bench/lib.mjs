// Pieces the benchmarks share: where the built programs are, starting the service and the front
// server that the real program is pointed at, reading the memory of a process tree, and summing
// up repeated timings.
import { execFile, spawn } from "node:child_process";
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { createServer as createHttpServer, request } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

export const ROOT = resolve(fileURLToPath(new URL("..", import.meta.url)));
export const BUILD = resolve(ROOT, process.env.BUILD ?? "build");
export const SERVICE = join(BUILD, "tarnvale-service");
export const DIST = join(ROOT, "dist");
export const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
export const CHROMIUM_QUIET_FLAGS = [
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-gpu",
];

// The program's allow-list admits its default origin and this local one only.
export const FRONT_PORT = 3000;
export const FRONT = `http://localhost:${FRONT_PORT}`;

export function batchQuotePath(symbols) {
  return `/api/quote/batch?symbols=${symbols.map(encodeURIComponent).join(",")}`;
}

export const CHART_RANGES = ["1d", "5d", "1mo", "6mo", "1y", "5y", "max"];

/**
 * The spread of questions users send, as request targets: a quote, a chart of every range and a
 * summary of every symbol the simulated market trades, and searches for every prefix of a symbol
 * and the first three letters of every word of a name, as they are typed.
 */
export async function spreadPaths() {
  const universe = JSON.parse(
    await readFile(join(ROOT, "service", "data", "universe.json"), "utf8"),
  );
  const symbols = universe.instruments.map((instrument) => instrument.symbol);
  const paths = [];
  for (const symbol of symbols) {
    const at = `/api/quote/${encodeURIComponent(symbol)}`;
    paths.push(at, `${at}/summary`, ...CHART_RANGES.map((range) => `${at}/chart?range=${range}`));
  }
  const prefixes = new Set();
  for (const { symbol, name } of universe.instruments) {
    for (let end = 1; end <= symbol.length; end++) prefixes.add(symbol.slice(0, end).toLowerCase());
    for (const word of name.toLowerCase().match(/[a-z0-9]{3,}/g) ?? [])
      prefixes.add(word.slice(0, 3));
  }
  for (const prefix of prefixes) paths.push(`/api/search?q=${encodeURIComponent(prefix)}`);
  return paths;
}

/**
 * A wrk script whose every request asks one of `paths` at random. Each wrk thread draws its own
 * sequence, the same on every run, so two servers loaded with it are asked the same questions.
 */
export async function spreadScript(dir, paths) {
  const file = join(dir, "spread.lua");
  const list = paths.map((path) => JSON.stringify(path)).join(",\n");
  await writeFile(
    file,
    `local paths = {
${list}
}
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
function init(args)
  requests = {}
  for i, path in ipairs(paths) do requests[i] = wrk.format("GET", path) end
  math.randomseed(7919 * id)
end
function request()
  return requests[math.random(#requests)]
end
`,
  );
  return file;
}

export async function makeTempDir(label) {
  return mkdtemp(join(tmpdir(), `tarnvale-bench-${label}-`));
}

/** Resolves once `pattern` appears in the child's output; rejects if it exits or times out first. */
export function waitForOutput(child, pattern, what, timeoutMs = 15_000) {
  let output = "";
  return new Promise((done, fail) => {
    const timer = setTimeout(
      () => fail(new Error(`${what} did not start in time:\n${output}`)),
      timeoutMs,
    );
    const read = (chunk) => {
      output += chunk;
      const match = pattern.exec(output);
      if (match) {
        clearTimeout(timer);
        done(match);
      }
    };
    child.stdout?.on("data", read);
    child.stderr?.on("data", read);
    child.once("error", (err) => {
      clearTimeout(timer);
      fail(new Error(`cannot start ${what}: ${err.message}`));
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      fail(new Error(`${what} exited (${code ?? signal}) before it was ready:\n${output}`));
    });
  });
}

/** Ends a child we started and waits for it; a child that ignores SIGTERM gets SIGKILL. */
export async function stopChild(child, graceMs = 5_000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((done) => child.once("exit", done));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), graceMs);
  await exited;
  clearTimeout(timer);
}

/**
 * The service with a fresh SQLite database in a temporary folder, on the simulated market unless
 * `market` says otherwise (`extra` are further flags). `listen` defaults to port 0, which lets it
 * pick a free loopback port and announce it.
 */
export async function startService({
  listen = "127.0.0.1:0",
  threads,
  market = "simulated",
  extra = [],
} = {}) {
  const dir = await makeTempDir("service");
  const args = [
    "--listen",
    listen,
    "--db",
    `sqlite:${join(dir, "service.db")}`,
    "--market",
    market,
    ...extra,
  ];
  if (threads !== undefined) args.push("--threads", String(threads));
  const child = spawn(SERVICE, args, { stdio: ["ignore", "pipe", "pipe"] });
  try {
    const [, origin] = await waitForOutput(child, /listening on (http:\/\/\S+)/, SERVICE);
    return {
      origin,
      pid: child.pid,
      async stop() {
        await stopChild(child);
        await rm(dir, { recursive: true, force: true });
      },
    };
  } catch (error) {
    await stopChild(child);
    await rm(dir, { recursive: true, force: true });
    throw error;
  }
}

const WRK_THREADS = 2;
const WRK_CONNECTIONS = 32;
export const WRK_LOAD = `${WRK_THREADS} threads x ${WRK_CONNECTIONS} connections`;
const run = promisify(execFile);

/** Requests per second from one bounded wrk run; a run with failed requests is an error. */
export async function wrk(url, seconds) {
  return (await wrkLatency(url, seconds)).rps;
}

const LATENCY_UNITS = { us: 0.001, ms: 1, s: 1000 };

/**
 * Requests per second, the median and 99th-percentile latency in ms, and wrk's own CPU time in
 * seconds of one bounded wrk run. `threads` and `connections` default to WRK_LOAD; `headers` are
 * sent with every request; `script` is a wrk script that chooses each request (spreadScript).
 */
export async function wrkLatency(
  url,
  seconds,
  { threads = WRK_THREADS, connections = WRK_CONNECTIONS, headers = {}, script } = {},
) {
  const args = [
    `-t${threads}`,
    `-c${connections}`,
    `-d${seconds}s`,
    "--timeout",
    "5s",
    "--latency",
  ];
  if (script) args.push("-s", script);
  for (const [name, value] of Object.entries(headers)) args.push("-H", `${name}: ${value}`);
  // The shell's own stat, read after it has waited for wrk, holds wrk's CPU time as its
  // children's: exact, where sampling wrk's stat before it exits would miss its last moments.
  const { stdout } = await run("sh", [
    "-c",
    'wrk "$@" && echo "STAT $(cat /proc/$$/stat)"',
    "sh",
    ...args,
    url,
  ]);
  const rps = /Requests\/sec:\s+([\d.]+)/.exec(stdout);
  if (!rps) throw new Error(`unexpected wrk output:\n${stdout}`);
  if (/Non-2xx or 3xx responses|Socket errors/.test(stdout)) {
    throw new Error(`wrk saw failed requests against ${url}:\n${stdout}`);
  }
  const percentile = (p) => {
    // wrk pads a figure in whole seconds ("1.01s ") to the width of the others.
    const found = new RegExp(`^\\s+${p}%\\s+([\\d.]+)(us|ms|s)\\s*$`, "m").exec(stdout);
    if (!found) throw new Error(`wrk printed no ${p}% latency:\n${stdout}`);
    return Number(found[1]) * LATENCY_UNITS[found[2]];
  };
  const stat = /^STAT (.*)$/m.exec(stdout)[1];
  // cutime and cstime: the 14th and 15th fields after the command name's closing ")".
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const cpuSeconds = (Number(fields[13]) + Number(fields[14])) / CLOCK_TICKS;
  return { rps: Number(rps[1]), p50: percentile(50), p99: percentile(99), cpuSeconds };
}

export async function freePort() {
  const server = createServer();
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

/** The application identifier the build was configured with, which names its store folder. */
export async function buildIdentifier() {
  const cache = await readFile(join(BUILD, "CMakeCache.txt"), "utf8");
  const match = /^TARNVALE_IDENTIFIER:STRING=(.+)$/m.exec(cache);
  if (!match) throw new Error(`no TARNVALE_IDENTIFIER in ${BUILD}/CMakeCache.txt`);
  return match[1];
}

/** Writes the program's store file under `dataDir` as it keeps it: a 0700 folder, a 0600 file. */
export async function seedStore(dataDir, id, entries) {
  const storeDir = join(dataDir, id);
  await mkdir(storeDir, { recursive: true, mode: 0o700 });
  await chmod(storeDir, 0o700);
  const text = JSON.stringify(entries);
  await writeFile(join(storeDir, "store.json"), text, { mode: 0o600 });
  return { storeDir, text };
}

/** Relays one request to the service and its answer back. */
export function relayToService(serviceOrigin, req, res) {
  const relay = request(
    serviceOrigin + req.url,
    { method: req.method, headers: req.headers },
    (reply) => {
      res.writeHead(reply.statusCode ?? 502, reply.headers);
      reply.pipe(res);
    },
  );
  relay.once("error", () => res.headersSent || res.writeHead(502).end());
  req.pipe(relay);
}

/** `handle` on FRONT_PORT of both loopback families: "localhost" may resolve to either first. */
export async function listenOnFront(handle) {
  const servers = [];
  for (const host of ["127.0.0.1", "::1"]) {
    const server = createHttpServer(handle);
    await new Promise((done, fail) => {
      server.once("error", fail);
      server.listen(FRONT_PORT, host, done);
    });
    servers.push(server);
  }
  return {
    close() {
      for (const server of servers) server.close();
      for (const server of servers) server.closeAllConnections();
    },
  };
}

async function parentOf(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8");
    // The command name may hold spaces and parentheses; the fields after its last ")" do not.
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return null;
  }
}

/** The pids of `root` and all its descendants that are alive now. */
export async function processTree(root) {
  const parents = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const parent = await parentOf(entry);
    if (parent !== null) parents.set(Number(entry), parent);
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, parent] of parents) if (parent === tree[i]) tree.push(pid);
  }
  return tree.filter((pid) => parents.has(pid));
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve()
    : new Promise((done) => child.once("exit", done));
}

/** Ends the started program and whatever of its process tree outlives it, each by its pid. */
export async function stopTree(child) {
  const tree = await processTree(child.pid);
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await exited(child);
  clearTimeout(timer);
  for (const pid of tree.slice(1)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // Already gone with its parent.
    }
  }
}

async function rollupField(pid, field) {
  try {
    const text = await readFile(`/proc/${pid}/smaps_rollup`, "utf8");
    const match = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(text);
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

/** Proportional set size of a process and its descendants, in KiB. */
export async function treePssKiB(root) {
  let total = 0;
  for (const pid of await processTree(root)) total += await rollupField(pid, "Pss");
  return total;
}

/**
 * Memory of a process and its descendants, in KiB: resident (RSS, pages shared with other
 * programs counted in full), private (USS: clean and dirty pages no other process maps), private
 * and written (dirty: the USS without clean pages of files) and proportional (PSS).
 *
 * The clean part of the USS is mostly library code that no other process maps at that moment: a
 * web process holds ~37 MiB of WebKit's and JavaScriptCore's code as private while no other web
 * process runs on the machine, and none once another one does. The dirty part is the tree's own
 * whatever else runs.
 */
export async function treeMemoryKiB(root) {
  const total = { rss: 0, uss: 0, dirty: 0, pss: 0 };
  for (const pid of await processTree(root)) {
    const dirty = await rollupField(pid, "Private_Dirty");
    total.rss += await rollupField(pid, "Rss");
    total.uss += (await rollupField(pid, "Private_Clean")) + dirty;
    total.dirty += dirty;
    total.pss += await rollupField(pid, "Pss");
  }
  return total;
}

// Clock ticks per second of /proc/<pid>/stat's times: 100 on every Linux this runs on.
const CLOCK_TICKS = 100;

/** CPU time (user and system) so far of a process and its living descendants, in seconds. */
export async function treeCpuSeconds(root) {
  let ticks = 0;
  for (const pid of await processTree(root)) {
    try {
      const text = await readFile(`/proc/${pid}/stat`, "utf8");
      // The command name may hold spaces: the fields after it are counted from its closing ")".
      const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // Gone since the tree was read.
    }
  }
  return ticks / CLOCK_TICKS;
}

export async function rssKiB(pid) {
  return rollupField(pid, "Rss");
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 === 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

export function mib(kib) {
  return `${(kib / 1024).toFixed(1)} MiB`;
}

export function ratio(value, reference) {
  return reference > 0 ? `${(value / reference).toFixed(2)}x` : "n/a";
}

/**
 * One line per goal, which bench/run's summary collects apart: what is measured, the reference it
 * is measured against in the same run, their ratio, the target and a pass mark. A missed goal
 * makes the benchmark exit non-zero once it has reported everything.
 */
export function goal(name, { value, reference, ratio: measured, target, met, ...more }) {
  const fields = { value, reference, ratio: measured, target, ...more };
  const text = Object.entries(fields)
    .filter(([, field]) => field !== undefined)
    .map(([key, field]) => `${key}=${field}`)
    .join("  ");
  console.log(`GOAL ${met ? "pass" : "FAIL"} ${name}: ${text}`);
  if (!met) process.exitCode = 1;
  return met;
}

/** One line per benchmark result, so that bench/run's summary can collect them. */
export function report(name, fields) {
  const text = Object.entries(fields)
    .map(([key, value]) => `${key}=${value}`)
    .join("  ");
  console.log(`RESULT ${name}: ${text}`);
}

/** Where the benchmarks keep what they build; inside the checkout, so Node reads it as ESM. */
export const BENCH_BUILD = join(BUILD, "dev-bench");

/** Builds bench/bare_webkit.c, the reference window: a GTK window with a WebKitGTK view only. */
export async function buildBareWebKit() {
  const binary = join(BENCH_BUILD, "bare_webkit");
  await mkdir(BENCH_BUILD, { recursive: true });
  const { stdout } = await run("pkg-config", ["--cflags", "--libs", "webkit2gtk-4.1"]);
  await run("cc", [
    "-O2",
    "-o",
    binary,
    join(ROOT, "bench", "bare_webkit.c"),
    ...stdout.trim().split(/\s+/),
  ]);
  return binary;
}

/** Builds bench/paint_watch.c, which reports what the X server draws (see the file). */
export async function buildPaintWatch() {
  const binary = join(BENCH_BUILD, "paint_watch");
  await mkdir(BENCH_BUILD, { recursive: true });
  const { stdout } = await run("pkg-config", ["--cflags", "--libs", "x11", "xdamage"]);
  await run("cc", [
    "-O2",
    "-o",
    binary,
    join(ROOT, "bench", "paint_watch.c"),
    ...stdout.trim().split(/\s+/),
  ]);
  return binary;
}

/** Builds bench/click.c, which presses the pointer at a point of a titled window (see the file). */
export async function buildClick() {
  const binary = join(BENCH_BUILD, "click");
  await mkdir(BENCH_BUILD, { recursive: true });
  const { stdout } = await run("pkg-config", ["--cflags", "--libs", "x11", "xtst"]);
  await run("cc", [
    "-O2",
    "-o",
    binary,
    join(ROOT, "bench", "click.c"),
    ...stdout.trim().split(/\s+/),
  ]);
  return binary;
}

/**
 * The paints of the display from now on, each with its time on performance.now()'s clock: how
 * many pixels of the area drawn so far are in the gain or loss colours, how many nearly black.
 * `next(test)` resolves with the first paint from now on that passes `test`.
 */
export async function watchPaints(binary) {
  const child = spawn(binary, [], { stdio: ["ignore", "pipe", "pipe"] });
  // paint_watch stamps CLOCK_MONOTONIC, which is process.hrtime's clock too.
  const offset = performance.now() - Number(process.hrtime.bigint()) / 1e6;
  const waiters = new Set();
  let pending = "";
  child.stdout.on("data", (chunk) => {
    pending += chunk;
    const lines = pending.split("\n");
    pending = lines.pop() ?? "";
    for (const line of lines) {
      const match = /^paint ([\d.]+) (\d+) (\d+) (\d+)$/.exec(line);
      if (!match) continue;
      const paint = {
        time: Number(match[1]) + offset,
        coloured: Number(match[2]),
        dark: Number(match[3]),
        pixels: Number(match[4]),
      };
      for (const waiter of waiters) waiter(paint);
    }
  });
  await waitForOutput(child, /^ready$/m, "paint_watch");
  return {
    next(test) {
      return new Promise((done) => {
        const waiter = (paint) => {
          if (!test(paint)) return;
          waiters.delete(waiter);
          done(paint.time);
        };
        waiters.add(waiter);
      });
    },
    stop: () => stopChild(child),
  };
}

/** Builds with the interface's own Vite configuration (its defines and plugins) into `outDir`. */
export async function viteBuild(outDir, build, extra = {}) {
  const { build: runBuild } = await import("vite");
  await runBuild({
    configFile: join(ROOT, "vite.config.ts"),
    logLevel: "warn",
    ...extra,
    build: { outDir, emptyOutDir: true, minify: true, ...build },
  });
}

/** The symbols of the markets dashboard, in its order, from the markets page's own module. */
export async function dashboardSymbols() {
  const outDir = join(BENCH_BUILD, "symbols");
  await viteBuild(outDir, {
    ssr: join(ROOT, "bench", "symbols.ts"),
    rollupOptions: { output: { entryFileNames: "symbols.mjs" } },
  });
  const { DASHBOARD_SYMBOLS } = await import(join(outDir, "symbols.mjs"));
  return [...DASHBOARD_SYMBOLS];
}

/** The client's own CSV module (core/ledgerCsv.ts): the reader, the checks and the writer. */
export async function ledgerCsvModule() {
  const outDir = join(BENCH_BUILD, "ledger");
  await viteBuild(outDir, {
    ssr: join(ROOT, "core", "ledgerCsv.ts"),
    rollupOptions: { output: { entryFileNames: "ledgerCsv.mjs" } },
  });
  return import(join(outDir, "ledgerCsv.mjs"));
}

/** Repeats `step` (after `warmup` untimed runs) until `budgetMs` is spent; at least `min` runs. */
export async function timeRuns(step, { warmup = 3, min = 5, max = 1000, budgetMs = 3000 } = {}) {
  for (let i = 0; i < warmup; i++) await step();
  const times = [];
  const start = performance.now();
  while (times.length < max && (times.length < min || performance.now() - start < budgetMs)) {
    const t0 = performance.now();
    await step();
    times.push(performance.now() - t0);
  }
  return times;
}

/**
 * Opens the interface signed in as `account` against the service at `origin`, and goes to the
 * portfolio page once its chooser is drawn; answers the engine's page.
 */
export async function openPortfolioPage(engine, origin, account) {
  const driver = await engine.open({
    width: 1400,
    height: 1000,
    scale: 1,
    reducedMotion: true,
    store: {
      "tarnvale:settings": JSON.stringify({ apiBase: origin, refreshSeconds: 3600 }),
      "tarnvale:token": account.token,
      "tarnvale:user": JSON.stringify(account.user),
    },
  });
  await driver.run(
    `() => new Promise((done) => { const go = () => { const item = [...document.querySelectorAll(".nav-item")].find((n) => /Portfolio/.test(n.textContent)); if (item) { item.click(); done(); } else setTimeout(go, 50); }; go(); })`,
    null,
    [],
  );
  await driver.run(
    `() => new Promise((done) => { const wait = () => document.querySelector(".portfolio-chooser-select") ? done() : setTimeout(wait, 50); wait(); })`,
    null,
    [],
  );
  return driver;
}

/** A JSON request to the service, as a signed-in client sends it; a refusal throws with its reply. */
export async function serviceJson(origin, path, { token, method = "GET", body } = {}) {
  const response = await fetch(origin + path, {
    method,
    headers: {
      ...(body === undefined ? {} : { "content-type": "application/json" }),
      ...(token === undefined ? {} : { authorization: `Bearer ${token}` }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const reply = await response.json();
  if (!response.ok)
    throw new Error(`${method} ${path}: ${response.status} ${JSON.stringify(reply)}`);
  return reply;
}
