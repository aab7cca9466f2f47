// Every market endpoint: requests per second and latency from tarnvale-service against nginx serving
// the same reply bytes as static files, both on loopback and loaded by wrk in the same run; first
// each endpoint asked one fixed question, which the service answers from the text it keeps for the
// second, then the spread users send (spreadPaths: thousands of questions, each asked at random) at
// one connection and at 64; then the service's memory.
import { spawn } from "node:child_process";
import { chmod, mkdir, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import {
  batchQuotePath,
  CHART_RANGES,
  dashboardSymbols,
  freePort,
  goal,
  makeTempDir,
  median,
  mib,
  ratio,
  report,
  rssKiB,
  sleep,
  spreadPaths,
  spreadScript,
  startService,
  stopChild,
  treeMemoryKiB,
  wrkLatency,
  WRK_LOAD,
} from "./lib.mjs";

const SECONDS = Number(process.env.BENCH_SECONDS ?? 5);
// Each side's runs alternate, so that a neighbour's load on the machine falls on both alike; each
// figure is the median of its side's rounds.
const ROUNDS = 3;
const ROUND_SECONDS = Math.max(1, Math.ceil(SECONDS / ROUNDS));
const THREADS = Number(process.env.BENCH_SERVICE_THREADS ?? 4);

async function fetchBytes(url, headers = {}) {
  const response = await fetch(url, { headers });
  if (response.status !== 200) throw new Error(`${url} answered ${response.status}`);
  return Buffer.from(await response.arrayBuffer());
}

// The targets of one fixed question: each endpoint at 0.8 times nginx or better, its 99th
// percentile under 5 ms.
const RATIO_TARGET = 0.8;
const P99_TARGET_MS = 5;
// The goals of the spread: 0.9 times nginx's requests per second or better, a 99th percentile no
// more than twice nginx's, at each of these loads.
const SPREAD_RATIO_GOAL = 0.9;
const SPREAD_P99_GOAL = 2;
// Four generator threads at 64 connections: with two, wrk itself was the limit of both sides (nginx
// went from 122k to 164k requests per second with four on this machine), and the ratio measured
// how the generator's threads fared on a busy machine rather than the servers.
const SPREAD_LOADS = [
  { threads: 1, connections: 1 },
  { threads: 4, connections: 64 },
];
// Rounds of the spread and of the big reads: with three, one neighbour's burst on a shared machine
// could decide a median.
const SPREAD_ROUNDS = 5;

// A big portfolio's read: at least half nginx's requests per second serving the same bytes.
const HOLDINGS = 1000;
const HOLDINGS_PATH = "/api/portfolio/holdings";
const HOLDINGS_RATIO_GOAL = 0.5;

// A text made once at start: what the transport alone costs, so that a latency the market routes
// miss shows whether their work or the server (and the machine's load) is the cause.
const FLOOR_PATH = "/api/status";

function endpoints(batchPath) {
  return [
    ["batch quote", batchPath],
    ["quote", "/api/quote/AAPL"],
    ...CHART_RANGES.map((range) => [`chart ${range}`, `/api/quote/AAPL/chart?range=${range}`]),
    ["summary", "/api/quote/AAPL/summary"],
    ["search", "/api/search?q=a"],
    ["movers", "/api/movers?type=day_gainers"],
    ["news", "/api/news?q=AAPL"],
    ["status, the transport's floor", FLOOR_PATH],
  ];
}

// One worker per service thread, so that both sides get the same cores. Each request target,
// query included, names the file holding the service's reply to it.
function nginxConfig(dir, port, files) {
  const map = files.map(([target, file]) => `    "${target}" ${file};`).join("\n");
  return `worker_processes ${THREADS};
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  # The batch quote's target is longer than the default buckets hold, and the spread's thousands
  # of targets more than the default table does.
  map_hash_bucket_size 1024;
  map_hash_max_size 16384;
  map $request_uri $reply {
    default /missing;
${map}
  }
  server {
    listen 127.0.0.1:${port};
    root ${dir}/replies;
    default_type application/json;
    location / {
      try_files $reply =404;
    }
  }
}
`;
}

async function startNginx(dir, replies) {
  await mkdir(join(dir, "replies"));
  const files = [];
  for (const [index, [target, bytes]] of replies.entries()) {
    const file = `/${index}.json`;
    await writeFile(join(dir, "replies", file), bytes, { mode: 0o644 });
    files.push([target, file]);
  }
  // nginx's workers drop root for an unprivileged user, who must be able to read the reply files.
  await chmod(dir, 0o755);
  const port = await freePort();
  const conf = join(dir, "nginx.conf");
  await writeFile(conf, nginxConfig(dir, port, files));
  const child = spawn("nginx", ["-c", conf, "-p", dir], { stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const origin = `http://127.0.0.1:${port}`;
  for (let tries = 0; tries < 100; tries++) {
    if (child.exitCode !== null) throw new Error(`nginx exited (${child.exitCode}): ${stderr}`);
    try {
      await fetch(origin);
      return { origin, stop: () => stopChild(child) };
    } catch {
      await sleep(50);
    }
  }
  await stopChild(child);
  throw new Error(`nginx did not start: ${stderr}`);
}

const ms = (value) => `${value.toFixed(2)}ms`;

const medians = (runs) => ({
  rps: median(runs.map((run) => run.rps)),
  p50: median(runs.map((run) => run.p50)),
  p99: median(runs.map((run) => run.p99)),
});

/** Each side's runs in turn, `rounds` times, after a short warm-up of each. */
async function sideBySide(service, nginx, path, rounds, options = {}) {
  // The warm-up keeps first-connection costs out of the measured runs.
  await wrkLatency(service + path, 1, options);
  await wrkLatency(nginx + path, 1, options);
  const runs = { ours: [], theirs: [] };
  for (let round = 0; round < rounds; round++) {
    runs.ours.push(await wrkLatency(service + path, ROUND_SECONDS, options));
    runs.theirs.push(await wrkLatency(nginx + path, ROUND_SECONDS, options));
  }
  return { ours: medians(runs.ours), theirs: medians(runs.theirs) };
}

/**
 * A new account holding HOLDINGS positions, the universe's `symbols` and as many more of its own
 * as it takes (holdings of one symbol make one position), each with its own shares, cost, date and
 * now and then a note, and the header that signs it in.
 */
async function bigPortfolio(origin, symbols) {
  const post = async (path, body, headers = {}) => {
    const reply = await fetch(origin + path, {
      method: "POST",
      headers: { "content-type": "application/json", ...headers },
      body: JSON.stringify(body),
    });
    if (!reply.ok) throw new Error(`${path} answered ${reply.status}: ${await reply.text()}`);
    return reply.json();
  };
  const { token } = await post("/api/register", {
    email: "holdings-bench@example.com",
    password: "correct horse battery staple",
    name: "Bench",
  });
  const headers = { authorization: `Bearer ${token}` };
  const holdings = Array.from({ length: HOLDINGS }, (_, i) => ({
    symbol: symbols[i] ?? `H${String(i).padStart(4, "0")}.X`,
    shares: 1 + ((i * 37) % 500) + (i % 4) / 4,
    costBasis: 10 + ((i * 7919) % 90000) / 100,
    purchasedAt: new Date(Date.UTC(2015, 0, 1) + i * 86400000 * 3).toISOString(),
    ...(i % 5 === 0 ? { notes: `Lot ${i} bought on the dip` } : {}),
  }));
  // A few at a time: the store takes them one transaction each.
  for (let i = 0; i < holdings.length; i += 8)
    await Promise.all(holdings.slice(i, i + 8).map((h) => post(HOLDINGS_PATH, h, headers)));
  return headers;
}

async function main() {
  const batchPath = batchQuotePath(await dashboardSymbols());
  const targets = endpoints(batchPath);
  const spread = await spreadPaths();
  const dir = await makeTempDir("nginx");
  // nginx opens <prefix>/logs/error.log before it has read the configuration that moves it.
  await mkdir(join(dir, "logs"));
  const script = await spreadScript(dir, spread);
  const service = await startService({ threads: THREADS });
  let nginx;
  try {
    const replies = [];
    for (const [, path] of targets) replies.push([path, await fetchBytes(service.origin + path)]);
    const quotes = JSON.parse(replies[0][1].toString("utf8")).quotes;
    if (!Array.isArray(quotes) || quotes.length === 0)
      throw new Error("the batch reply holds no quotes");
    const known = new Set(replies.map(([path]) => path));
    let spreadBytes = 0;
    for (const path of spread) {
      const bytes = await fetchBytes(service.origin + path);
      spreadBytes += bytes.length;
      if (!known.has(path)) replies.push([path, bytes]);
      known.add(path);
    }
    const universe = [...new Set(spread.map((path) => /^\/api\/quote\/([^/?]+)$/.exec(path)?.[1]))]
      .filter(Boolean)
      .map(decodeURIComponent);
    const holdingsHeaders = await bigPortfolio(service.origin, universe);
    // The holdings as the old route lists them, and the positions of the portfolio that the
    // portfolio page shows first.
    const { portfolios } = JSON.parse(
      (await fetchBytes(`${service.origin}/api/portfolios`, holdingsHeaders)).toString("utf8"),
    );
    const bigReads = [
      { name: "holdings read", path: HOLDINGS_PATH, list: "holdings" },
      {
        name: "positions read",
        path: `/api/portfolio/positions?portfolio=${portfolios[0].id}`,
        list: "positions",
      },
    ];
    for (const read of bigReads) {
      read.reply = await fetchBytes(service.origin + read.path, holdingsHeaders);
      if (JSON.parse(read.reply.toString("utf8"))[read.list]?.length !== HOLDINGS)
        throw new Error(`the ${read.name} does not hold ${HOLDINGS} holdings`);
      replies.push([read.path, read.reply]);
    }
    nginx = await startNginx(dir, replies);
    for (const [path, bytes] of replies) {
      if (!(await fetchBytes(nginx.origin + path)).equals(bytes)) {
        throw new Error(`nginx does not serve the service's reply bytes for ${path}`);
      }
    }
    const idleRss = await rssKiB(service.pid);

    let met = true;
    for (const [index, [name, path]] of targets.entries()) {
      const { ours, theirs } = await sideBySide(service.origin, nginx.origin, path, ROUNDS);
      const floor = path === FLOOR_PATH;
      const good = ours.rps >= RATIO_TARGET * theirs.rps && ours.p99 < P99_TARGET_MS;
      if (!floor) met &&= good;
      report(`service ${name}`, {
        ...(index === 0 ? { quotes: quotes.length } : {}),
        reply_bytes: replies[index][1].length,
        service_rps: ours.rps.toFixed(0),
        nginx_rps: theirs.rps.toFixed(0),
        ratio: ratio(ours.rps, theirs.rps),
        ...(floor ? {} : { target: `>=${RATIO_TARGET.toFixed(2)}x` }),
        service_p50: ms(ours.p50),
        service_p99: ms(ours.p99),
        ...(floor ? {} : { p99_target: `<${P99_TARGET_MS}ms` }),
        nginx_p50: ms(theirs.p50),
        nginx_p99: ms(theirs.p99),
        ...(floor ? {} : { met: good ? "yes" : "no" }),
      });
    }
    report("service endpoints, one fixed question each", {
      all_met: met ? "yes" : "no",
      load: `${ROUNDS} rounds of ${ROUND_SECONDS}s x ${WRK_LOAD} per side and endpoint, ${THREADS} server threads`,
    });

    for (const load of SPREAD_LOADS) {
      const { ours, theirs } = await sideBySide(service.origin, nginx.origin, "", SPREAD_ROUNDS, {
        ...load,
        script,
      });
      const at = `${load.connections} connection${load.connections === 1 ? "" : "s"}`;
      report(`service spread mix, ${at}`, {
        questions: spread.length,
        mean_reply_bytes: (spreadBytes / spread.length).toFixed(0),
        service_rps: ours.rps.toFixed(0),
        nginx_rps: theirs.rps.toFixed(0),
        service_p50: ms(ours.p50),
        service_p99: ms(ours.p99),
        nginx_p50: ms(theirs.p50),
        nginx_p99: ms(theirs.p99),
        load: `${SPREAD_ROUNDS} rounds of ${ROUND_SECONDS}s x ${load.threads} wrk thread${load.threads === 1 ? "" : "s"} per side, ${THREADS} server threads`,
      });
      goal(`service spread mix, ${at}: requests per second vs nginx serving the same bytes`, {
        value: ours.rps.toFixed(0),
        reference: theirs.rps.toFixed(0),
        ratio: ratio(ours.rps, theirs.rps),
        target: `>=${SPREAD_RATIO_GOAL.toFixed(2)}x`,
        met: ours.rps >= SPREAD_RATIO_GOAL * theirs.rps,
      });
      goal(`service spread mix, ${at}: 99th percentile latency vs nginx's`, {
        value: ms(ours.p99),
        reference: ms(theirs.p99),
        ratio: ratio(ours.p99, theirs.p99),
        target: `<=${SPREAD_P99_GOAL.toFixed(2)}x`,
        met: ours.p99 <= SPREAD_P99_GOAL * theirs.p99,
      });
    }

    for (const read of bigReads) {
      const { ours, theirs } = await sideBySide(
        service.origin,
        nginx.origin,
        read.path,
        SPREAD_ROUNDS,
        { headers: holdingsHeaders },
      );
      report(`service ${read.name}, ${HOLDINGS} holdings`, {
        reply_bytes: read.reply.length,
        service_rps: ours.rps.toFixed(0),
        nginx_rps: theirs.rps.toFixed(0),
        service_p50: ms(ours.p50),
        service_p99: ms(ours.p99),
        nginx_p50: ms(theirs.p50),
        nginx_p99: ms(theirs.p99),
        load: `${SPREAD_ROUNDS} rounds of ${ROUND_SECONDS}s x ${WRK_LOAD} per side, ${THREADS} server threads`,
      });
      goal(
        `service ${read.name} of ${HOLDINGS} holdings: requests per second vs nginx serving the same bytes`,
        {
          value: ours.rps.toFixed(0),
          reference: theirs.rps.toFixed(0),
          ratio: ratio(ours.rps, theirs.rps),
          target: `>=${HOLDINGS_RATIO_GOAL.toFixed(2)}x`,
          met: ours.rps >= HOLDINGS_RATIO_GOAL * theirs.rps,
        },
      );
    }

    const loaded = await treeMemoryKiB(service.pid);
    report("service memory", {
      rss_idle: mib(idleRss),
      rss_after_load: mib(loaded.rss),
      uss_after_load: mib(loaded.uss),
      pss_after_load: mib(loaded.pss),
    });
  } finally {
    await nginx?.stop();
    await service.stop();
    await rm(dir, { recursive: true, force: true });
  }
}

await main();
