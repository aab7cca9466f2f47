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
const ROUNDS = 5;
const ROUND_MS = 300;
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
    const runs = SIZES.map((size) => {
      const bench = setUp(replyText, makeAlerts(replyText, size, scenario.holdingEvery));
      return { size, bench, passes: [], parses: [], raised: 0 };
    });
    for (const run of runs) {
      run.raised = await run.bench.pass();
      const expected =
        scenario.holdingEvery === 0 ? 0 : Math.ceil(run.size / scenario.holdingEvery);
      if (run.raised !== expected)
        throw new Error(`${scenario.name}: ${run.raised} notifications, expected ${expected}`);
    }
    // The sizes take turns, so that a change in the machine's load falls on all of them alike;
    // the first passes after a turn begins read a list of another size and are not counted.
    for (let round = 0; round < ROUNDS; round++) {
      for (const run of runs) {
        const timing = { warmup: 5, min: 20, budgetMs: ROUND_MS };
        run.passes.push(...(await timeRuns(() => run.bench.pass(), timing)));
        run.parses.push(...(await timeRuns(() => run.bench.parse(), timing)));
      }
    }
    const passes = {};
    for (const run of runs) {
      const pass = median(run.passes);
      const parse = median(run.parses);
      passes[run.size] = pass;
      report(`alert pass, ${run.size} alert${run.size === 1 ? "" : "s"}, ${scenario.name}`, {
        notifications: run.raised,
        pass_ms: pass.toFixed(2),
        parse_only_ms: parse.toFixed(2),
        ratio: ratio(pass, parse),
        runs: `${run.passes.length}/${run.parses.length}`,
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
