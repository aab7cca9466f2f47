// Every market endpoint: requests per second and latency from tarnvale-service against nginx serving
// the same reply bytes as static files, both on loopback and loaded by wrk in the same run; then the
// service's memory.
import { spawn } from "node:child_process";
import { chmod, mkdir, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import {
  batchQuotePath,
  dashboardSymbols,
  freePort,
  makeTempDir,
  median,
  mib,
  ratio,
  report,
  rssKiB,
  sleep,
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

async function fetchBytes(url) {
  const response = await fetch(url);
  if (response.status !== 200) throw new Error(`${url} answered ${response.status}`);
  return Buffer.from(await response.arrayBuffer());
}

// The targets: each endpoint at 0.8 times nginx or better, its 99th percentile under 5 ms.
const RATIO_TARGET = 0.8;
const P99_TARGET_MS = 5;

// A text made once at start: what the transport alone costs, so that a latency the market routes
// miss shows whether their work or the server (and the machine's load) is the cause.
const FLOOR_PATH = "/api/status";

const CHART_RANGES = ["1d", "5d", "1mo", "6mo", "1y", "5y", "max"];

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
  # The batch quote's target is longer than the default buckets hold.
  map_hash_bucket_size 1024;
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

async function main() {
  const batchPath = batchQuotePath(await dashboardSymbols());
  const targets = endpoints(batchPath);
  const dir = await makeTempDir("nginx");
  // nginx opens <prefix>/logs/error.log before it has read the configuration that moves it.
  await mkdir(join(dir, "logs"));
  const service = await startService({ threads: THREADS });
  let nginx;
  try {
    const replies = [];
    for (const [, path] of targets) replies.push([path, await fetchBytes(service.origin + path)]);
    const quotes = JSON.parse(replies[0][1].toString("utf8")).quotes;
    if (!Array.isArray(quotes) || quotes.length === 0)
      throw new Error("the batch reply holds no quotes");
    nginx = await startNginx(dir, replies);
    for (const [path, bytes] of replies) {
      if (!(await fetchBytes(nginx.origin + path)).equals(bytes)) {
        throw new Error(`nginx does not serve the service's reply bytes for ${path}`);
      }
    }
    const idleRss = await rssKiB(service.pid);

    let met = true;
    for (const [index, [name, path]] of targets.entries()) {
      // A short warm-up of each side keeps first-connection costs out of the measured run.
      await wrkLatency(service.origin + path, 1);
      await wrkLatency(nginx.origin + path, 1);
      const runs = { ours: [], theirs: [] };
      for (let round = 0; round < ROUNDS; round++) {
        runs.ours.push(await wrkLatency(service.origin + path, ROUND_SECONDS));
        runs.theirs.push(await wrkLatency(nginx.origin + path, ROUND_SECONDS));
      }
      const ours = medians(runs.ours);
      const theirs = medians(runs.theirs);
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
    const loaded = await treeMemoryKiB(service.pid);
    report("service endpoints", {
      all_met: met ? "yes" : "no",
      load: `${ROUNDS} rounds of ${ROUND_SECONDS}s x ${WRK_LOAD} per side and endpoint, ${THREADS} server threads`,
    });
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
