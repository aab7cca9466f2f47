// One alert pass (`checkAlerts`) over 10,000 stored alerts against the dashboard's batch reply,
// against a reference that only parses the same stored alerts and reply.
import { join } from "node:path";
import {
  BENCH_BUILD,
  ROOT,
  batchQuotePath,
  dashboardSymbols,
  median,
  ratio,
  report,
  startService,
  timeRuns,
  viteBuild,
} from "./lib.mjs";

const ALERTS = 10_000;
// Every pass over a quiet market raises nothing; 1 in 100 holding is a busy one.
const SCENARIOS = [
  { name: "none holding", holdingEvery: 0 },
  { name: "1 in 100 holding", holdingEvery: 100 },
];

async function recordedReply() {
  const service = await startService();
  try {
    const response = await fetch(service.origin + batchQuotePath(await dashboardSymbols()));
    if (response.status !== 200) throw new Error(`batch quote answered ${response.status}`);
    return await response.text();
  } finally {
    await service.stop();
  }
}

async function loadPassModule() {
  const outDir = join(BENCH_BUILD, "alerts");
  await viteBuild(outDir, {
    ssr: join(ROOT, "bench", "alerts", "pass.ts"),
    rollupOptions: { output: { entryFileNames: "pass.mjs" } },
  });
  return import(join(outDir, "pass.mjs"));
}

async function main() {
  const replyText = await recordedReply();
  const { makeAlerts, setUp } = await loadPassModule();
  for (const scenario of SCENARIOS) {
    const bench = setUp(replyText, makeAlerts(replyText, ALERTS, scenario.holdingEvery));
    const raised = await bench.pass();
    const expected = scenario.holdingEvery === 0 ? 0 : Math.ceil(ALERTS / scenario.holdingEvery);
    if (raised !== expected)
      throw new Error(`${scenario.name}: ${raised} notifications, expected ${expected}`);
    const passes = await timeRuns(() => bench.pass());
    const parses = await timeRuns(() => bench.parse(), { warmup: 10, min: 20, budgetMs: 1500 });
    const pass = median(passes);
    const parse = median(parses);
    report(`alert pass, ${ALERTS} alerts, ${scenario.name}`, {
      notifications: raised,
      pass_ms: pass.toFixed(2),
      parse_only_ms: parse.toFixed(2),
      ratio: ratio(pass, parse),
      runs: `${passes.length}/${parses.length}`,
    });
  }
}

await main();
