// One alert pass (`checkAlerts`) over 1,000 and 10,000 stored alerts against the dashboard's batch
// reply, each pass on a fresh text of the alerts, against a reference that only parses such a
// text and the reply. The goal: a pass over ten times the alerts costs at most ten times as much.
// A pass over one alert shows the part of a pass that does not grow with the alerts (the request,
// the reply's parse, the quotes' trading days), and the goal line says how the rest grows.
import { join } from "node:path";
import {
  BENCH_BUILD,
  ROOT,
  batchQuotePath,
  dashboardSymbols,
  goal,
  median,
  ratio,
  report,
  startService,
  timeRuns,
  viteBuild,
} from "./lib.mjs";

const SIZES = [1, 1_000, 10_000];
const MOST_GROWTH = 10;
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
    const passes = {};
    for (const size of SIZES) {
      const bench = setUp(replyText, makeAlerts(replyText, size, scenario.holdingEvery));
      const raised = await bench.pass();
      const expected = scenario.holdingEvery === 0 ? 0 : Math.ceil(size / scenario.holdingEvery);
      if (raised !== expected)
        throw new Error(`${scenario.name}: ${raised} notifications, expected ${expected}`);
      const passTimes = await timeRuns(() => bench.pass(), { warmup: 10, min: 20 });
      const parses = await timeRuns(() => bench.parse(), { warmup: 10, min: 20, budgetMs: 1500 });
      const pass = median(passTimes);
      const parse = median(parses);
      passes[size] = pass;
      report(`alert pass, ${size} alert${size === 1 ? "" : "s"}, ${scenario.name}`, {
        notifications: raised,
        pass_ms: pass.toFixed(2),
        parse_only_ms: parse.toFixed(2),
        ratio: ratio(pass, parse),
        runs: `${passTimes.length}/${parses.length}`,
      });
    }
    const [one, small, large] = SIZES;
    goal(`alert pass over ${large} alerts against ${small}, ${scenario.name}`, {
      value: `${passes[large].toFixed(2)} ms`,
      reference: `${passes[small].toFixed(2)} ms`,
      ratio: ratio(passes[large], passes[small]),
      target: `<= ${MOST_GROWTH}x`,
      met: passes[large] <= MOST_GROWTH * passes[small],
      beyond_one_alert: ratio(passes[large] - passes[one], passes[small] - passes[one]),
    });
  }
}

await main();
