// The alert pass in the real program: build/tarnvale starts with 10,000 stored alerts of which
// 1 in 100 hold at the recorded batch reply, and its alert engine runs its first pass through the
// real bridge and the real store. Counted from outside: the store file's replacements (each write
// renames a new file over store.json) and when they land, against when the batch quote reply that
// the pass waits for was sent. Run under a virtual display (bench/run uses xvfb-run).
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
  listenOnFront,
  makeTempDir,
  relayToService,
  report,
  seedStore,
  sleep,
  startService,
  stopTree,
  viteBuild,
} from "./lib.mjs";

const ALERTS = 10_000;
const HOLDING_EVERY = 100;
// Long enough for a pass that writes the whole list once per fired alert to finish.
const SETTLE_MS = 20_000;
const QUIET_MS = 3_000;

async function makeAlertsModule() {
  const outDir = join(BENCH_BUILD, "alerts");
  await viteBuild(outDir, {
    ssr: join(ROOT, "bench", "alerts", "pass.ts"),
    rollupOptions: { output: { entryFileNames: "pass.mjs" } },
  });
  return import(join(outDir, "pass.mjs"));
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
  } finally {
    if (child) await stopTree(child);
    front?.close();
    await service.stop();
    await rm(dir, { recursive: true, force: true });
  }
}

await main();
