// The alert pass in the real program: build/tarnvale starts with 10,000 stored alerts of which
// 1 in 100 hold at the recorded batch reply, and its alert engine runs its first pass through the
// real bridge and the real store. Counted from outside: the store file's replacements (each write
// renames a new file over store.json) and when they land, against when the batch quote reply that
// the pass waits for was sent. Then the pass of bench/alerts.mjs timed in the window's own
// JavaScript engine (WebKitWebDriver runs it in the page): the same goal, a pass over 10,000
// alerts at most ten times one over 1,000, where the program runs it. Run under a virtual display
// and a session bus of its own (bench/run uses xvfb-run and dbus-run-session).
import { spawn } from "node:child_process";
import { watch } from "node:fs";
import { readFile, rm } from "node:fs/promises";
import { join } from "node:path";
import {
  BENCH_BUILD,
  BUILD,
  FRONT,
  ROOT,
  batchQuotePath,
  buildIdentifier,
  dashboardSymbols,
  goal,
  listenOnFront,
  makeTempDir,
  median,
  ratio,
  relayToService,
  report,
  seedStore,
  sleep,
  startService,
  stopTree,
  viteBuild,
} from "./lib.mjs";

process.env.TARNVALE_BIN ??= join(BUILD, "tarnvale");
const { startEngine } = await import("../e2e/native/engine.mjs");

const ALERTS = 10_000;
const HOLDING_EVERY = 100;
// Long enough for a pass that writes the whole list once per fired alert to finish.
const SETTLE_MS = 20_000;
const QUIET_MS = 3_000;

const SIZES = [1, 1_000, 10_000];
const MOST_GROWTH = 10;
const SCENARIOS = [
  { name: "none holding", holdingEvery: 0 },
  { name: "1 in 100 holding", holdingEvery: 100 },
];
const ROUNDS = 5;
// The page's clock counts whole milliseconds: each figure is the mean of a batch of passes that
// takes some tens of them.
const BATCHES = { 1: 400, 1000: 100, 10000: 10 };
const ROUND_MS = 400;

async function makeAlertsModule() {
  const outDir = join(BENCH_BUILD, "alerts");
  await viteBuild(outDir, {
    ssr: join(ROOT, "bench", "alerts", "pass.ts"),
    rollupOptions: { output: { entryFileNames: "pass.mjs" } },
  });
  return import(join(outDir, "pass.mjs"));
}

/** bench/alerts/pass.ts as a script for the page, which defines `alertBench` on the window. */
async function alertsScript() {
  const outDir = join(BENCH_BUILD, "alerts-page");
  await viteBuild(outDir, {
    lib: {
      entry: join(ROOT, "bench", "alerts", "pass.ts"),
      formats: ["iife"],
      name: "alertBench",
      fileName: () => "pass.js",
    },
  });
  return `${await readFile(join(outDir, "pass.js"), "utf8")}\nwindow.alertBench = alertBench;`;
}

// Runs in the page: sets up one bench of bench/alerts/pass.ts per size over the recorded reply,
// and answers the notifications of a first pass of each, one after the other.
async function setUpPasses(_, [replyText, sizes, holdingEvery]) {
  const { makeAlerts, setUp } = window.alertBench;
  window.alertBenches = sizes.map((size) =>
    setUp(replyText, makeAlerts(replyText, size, holdingEvery)),
  );
  const raised = [];
  for (const bench of window.alertBenches) raised.push(await bench.pass());
  return raised;
}

// Runs in the page: the means of batches of passes of one size, then of its parse alone, each for
// about `roundMs`, after a few passes that read a list of the size before.
async function timePasses(_, [index, batch, roundMs]) {
  const bench = window.alertBenches[index];
  for (let i = 0; i < 5; i++) await bench.pass();
  const passes = [];
  const parses = [];
  for (let start = performance.now(); performance.now() - start < roundMs;) {
    const t0 = performance.now();
    for (let i = 0; i < batch; i++) await bench.pass();
    passes.push((performance.now() - t0) / batch);
  }
  for (let start = performance.now(); performance.now() - start < roundMs;) {
    const t0 = performance.now();
    for (let i = 0; i < batch; i++) bench.parse();
    parses.push((performance.now() - t0) / batch);
  }
  return [passes, parses];
}

/** The passes of bench/alerts.mjs timed in a window of the program. */
async function timeInWindow(replyText) {
  const engine = await startEngine({ apiBase: FRONT });
  try {
    await timePage(
      await engine.open({
        width: 1280,
        height: 800,
        scale: 1,
        reducedMotion: true,
        store: { "tarnvale:settings": JSON.stringify({ apiBase: FRONT, refreshSeconds: 3600 }) },
      }),
      replyText,
    );
  } finally {
    await engine.stop();
  }
}

/** The passes timed in the page that `driver` shows, the sizes taking turns. */
async function timePage(driver, replyText) {
  try {
    await driver.inject(await alertsScript());
    for (const scenario of SCENARIOS) {
      const raised = await driver.run(setUpPasses.toString(), null, [
        replyText,
        SIZES,
        scenario.holdingEvery,
      ]);
      const runs = SIZES.map((size, i) => ({ size, raised: raised[i], passes: [], parses: [] }));
      for (const run of runs) {
        const expected =
          scenario.holdingEvery === 0 ? 0 : Math.ceil(run.size / scenario.holdingEvery);
        if (run.raised !== expected)
          throw new Error(`${scenario.name}: ${run.raised} notifications, expected ${expected}`);
      }
      for (let round = 0; round < ROUNDS; round++) {
        for (const [index, run] of runs.entries()) {
          const [passes, parses] = await driver.run(timePasses.toString(), null, [
            index,
            BATCHES[run.size],
            ROUND_MS,
          ]);
          run.passes.push(...passes);
          run.parses.push(...parses);
        }
      }
      const passes = {};
      for (const run of runs) {
        const pass = median(run.passes);
        const parse = median(run.parses);
        passes[run.size] = pass;
        const alerts = `${run.size} alert${run.size === 1 ? "" : "s"}`;
        report(`alert pass in the window's engine, ${alerts}, ${scenario.name}`, {
          notifications: run.raised,
          pass_ms: pass.toFixed(3),
          parse_only_ms: parse.toFixed(3),
          ratio: ratio(pass, parse),
          batches: `${run.passes.length}x${BATCHES[run.size]}`,
        });
      }
      const [one, small, large] = SIZES;
      goal(
        `alert pass over ${large} alerts against ${small} in the window's engine, ${scenario.name}`,
        {
          value: `${passes[large].toFixed(3)} ms`,
          reference: `${passes[small].toFixed(3)} ms`,
          ratio: ratio(passes[large], passes[small]),
          target: `<= ${MOST_GROWTH}x`,
          met: passes[large] <= MOST_GROWTH * passes[small],
          beyond_one_alert: ratio(passes[large] - passes[one], passes[small] - passes[one]),
        },
      );
    }
  } finally {
    await driver.close();
  }
}

/** /api/quote/batch answered with the recorded reply, the rest of /api/ relayed to the service. */
async function startFront(serviceOrigin, replyText) {
  const batchReplies = [];
  const handle = (req, res) => {
    const path = new URL(req.url ?? "/", FRONT).pathname;
    if (path === "/api/quote/batch") {
      res.once("finish", () => batchReplies.push(performance.now()));
      res
        .writeHead(200, {
          "content-type": "application/json",
          "access-control-allow-origin": "*",
        })
        .end(replyText);
      return;
    }
    relayToService(serviceOrigin, req, res);
  };
  const front = await listenOnFront(handle);
  return { batchReplies, close: front.close };
}

async function main() {
  if (!process.env.DISPLAY) throw new Error("no display: run under xvfb-run");
  const [id, { makeAlerts }] = await Promise.all([buildIdentifier(), makeAlertsModule()]);
  const service = await startService();
  const dir = await makeTempDir("alerts-native");
  let front;
  let child;
  try {
    const replyText = await (
      await fetch(service.origin + batchQuotePath(await dashboardSymbols()))
    ).text();
    const alerts = makeAlerts(replyText, ALERTS, HOLDING_EVERY);
    front = await startFront(service.origin, replyText);

    const data = join(dir, "data");
    const settings = JSON.stringify({ apiBase: FRONT, refreshSeconds: 3600 });
    const { storeDir, text: seeded } = await seedStore(data, id, {
      "tarnvale:settings": settings,
      "tarnvale:alerts": JSON.stringify(alerts),
    });

    const writes = [];
    const watcher = watch(storeDir, (event, name) => {
      if (event === "rename" && name === "store.json") writes.push(performance.now());
    });
    const env = {
      ...process.env,
      XDG_DATA_HOME: data,
      XDG_CACHE_HOME: join(dir, "cache"),
      XDG_CONFIG_HOME: join(dir, "config"),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, "no-bus")}`,
      NO_AT_BRIDGE: "1",
    };
    let stderr = "";
    child = spawn(join(BUILD, "tarnvale"), [], { env, stdio: ["ignore", "ignore", "pipe"] });
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const deadline = performance.now() + SETTLE_MS;
    // Done once the writes have been quiet for a while after the first one.
    while (performance.now() < deadline) {
      await sleep(200);
      if (child.exitCode !== null) throw new Error(`the program exited early:\n${stderr}`);
      const last = writes.at(-1);
      if (last !== undefined && performance.now() - last > QUIET_MS) break;
    }
    watcher.close();
    if (writes.length === 0) throw new Error(`no store write within ${SETTLE_MS} ms:\n${stderr}`);

    const stored = JSON.parse(await readFile(join(storeDir, "store.json"), "utf8"));
    const marked = JSON.parse(stored["tarnvale:alerts"]).filter(
      (alert) => typeof alert.lastFiredAt === "number",
    ).length;
    const expected = Math.ceil(ALERTS / HOLDING_EVERY);
    if (marked !== expected) throw new Error(`${marked} alerts marked fired, expected ${expected}`);
    const quotesAt = front.batchReplies.filter((t) => t < writes[0]).at(-1) ?? writes[0];
    report(`alert pass in the real host, ${ALERTS} alerts, ${expected} firing`, {
      store_writes: writes.length,
      target: 1,
      vs_target: `${writes.length / 1}x`,
      first_write_ms: (writes[0] - quotesAt).toFixed(0),
      last_write_ms: (writes.at(-1) - quotesAt).toFixed(0),
      store_bytes: seeded.length,
    });
    console.log("times from the batch quote reply the pass waited for to the store file replaced");
    await stopTree(child);
    child = undefined;
    await timeInWindow(replyText);
  } finally {
    if (child) await stopTree(child);
    front?.close();
    await service.stop();
    await rm(dir, { recursive: true, force: true });
  }
}

await main();
