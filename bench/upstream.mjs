// The upstream relay answering from its cache: requests per second of `--market upstream` for the
// dashboard's batch quote and for one quote, against the simulated market serving the same
// paths, both loaded by wrk on loopback in one run. The feed is the tests' loopback stand-in;
// once the first request has filled the cache, it is asked again only when an entry goes stale.
import { startFakeUpstream } from "../service/tests/fake_upstream.mjs";
import {
  batchQuotePath,
  dashboardSymbols,
  ratio,
  report,
  startService,
  wrk,
  WRK_LOAD,
} from "./lib.mjs";

const SECONDS = Number(process.env.BENCH_SECONDS ?? 5);
const THREADS = Number(process.env.BENCH_SERVICE_THREADS ?? 4);

async function quotesIn(origin, path) {
  const response = await fetch(origin + path);
  if (response.status !== 200) throw new Error(`${origin}${path} answered ${response.status}`);
  const body = await response.json();
  return (body.quotes ?? [body.quote]).length;
}

async function feedRequests(feed) {
  const stats = await (await fetch(`${feed.origin}/__fake/stats`)).json();
  return Object.values(stats.requests).reduce((sum, n) => sum + n, 0);
}

async function main() {
  const paths = { batch: batchQuotePath(await dashboardSymbols()), quote: "/api/quote/AAPL" };
  const feed = await startFakeUpstream();
  const simulated = await startService({ threads: THREADS });
  const upstream = await startService({
    threads: THREADS,
    market: "upstream",
    extra: ["--upstream-base", feed.origin],
  });
  try {
    for (const [name, path] of Object.entries(paths)) {
      const counts = [
        await quotesIn(simulated.origin, path),
        await quotesIn(upstream.origin, path),
      ];
      if (counts[1] !== counts[0]) {
        throw new Error(
          `${name}: the relay answers ${counts[1]} quotes, the simulation ${counts[0]}`,
        );
      }
      await wrk(simulated.origin + path, 1);
      await wrk(upstream.origin + path, 1);
      const before = await feedRequests(feed);
      const simulatedRps = await wrk(simulated.origin + path, SECONDS);
      const upstreamRps = await wrk(upstream.origin + path, SECONDS);
      report(`upstream relay ${name}`, {
        quotes: counts[0],
        upstream_rps: upstreamRps.toFixed(0),
        simulated_rps: simulatedRps.toFixed(0),
        ratio: ratio(upstreamRps, simulatedRps),
        feed_requests_during_load: (await feedRequests(feed)) - before,
        load: `${SECONDS}s x ${WRK_LOAD}, ${THREADS} server threads`,
      });
    }
  } finally {
    await upstream.stop();
    await simulated.stop();
    await feed.close();
  }
}

await main();
