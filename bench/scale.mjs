// The scaling curve: requests per second of the dashboard's batch quote, of a signed-in watchlist
// read and of the spread of questions users send (spreadPaths, each asked at random) through nginx
// in front of 1, 2 and 4 service instances on one PostgreSQL, each instance on one thread so that
// the curve shows the architecture and not the machine. Every
// figure is a ratio to one instance measured in the same run. Beside each run stand the CPU shares
// of the instances, nginx, wrk and PostgreSQL and the machine's idle and stolen time, which tell
// whether the instances were the limit.
import { execFile } from "node:child_process";
import { readFile, rm } from "node:fs/promises";
import { cpus, loadavg } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import {
  batchQuotePath,
  BUILD,
  dashboardSymbols,
  goal,
  makeTempDir,
  processTree,
  median,
  ratio,
  report,
  ROOT,
  SERVICE,
  spreadPaths,
  spreadScript,
  treeCpuSeconds,
  wrkLatency,
} from "./lib.mjs";

const SECONDS = Number(process.env.BENCH_SECONDS ?? 5);
// The sizes' runs alternate within each round, so that a neighbour's load on the machine falls on
// all of them alike; each figure is the median of its size's rounds.
const ROUNDS = 5;
const ROUND_SECONDS = Math.max(1, Math.ceil(SECONDS / ROUNDS));
const SIZES = [1, 2, 4];
// Enough load for four instances, 64 connections each at the top: with 16 each, the time a request
// spent in nginx and wrk left the instances waiting for work, and fewer wrk threads than nginx's
// workers got the generator too small a share of a busy machine.
const WRK = { threads: 8, connections: 256 };
// nginx relaying the batch's 30 KB reply costs about as much CPU as an instance making it: with the
// cluster's usual four workers, four instances left nginx saturated and themselves half idle.
const NGINX_WORKERS = 2 * Math.max(...SIZES);
// The target of one fixed question: at least three quarters of linear scaling, N instances serving
// 0.75 x N of one.
const EFFICIENCY_TARGET = 0.75;
// The goals of the spread: N instances serve at least 0.8 x N of one, and the 99th percentile at
// the most instances is no more than 1.5 times that of one.
const SPREAD_EFFICIENCY_GOAL = 0.8;
const SPREAD_P99_GROWTH_GOAL = 1.5;

const CLUSTER = join(ROOT, "scripts", "cluster");
const run = promisify(execFile);

const EMAIL = "bench@example.com";
const PASSWORD = "bench-password";
// The watchlist read returns the first this many of the dashboard's symbols.
const WATCHLIST_SIZE = 10;

async function cluster(...args) {
  const { stdout } = await run(CLUSTER, args, {
    cwd: ROOT,
    env: { ...process.env, TARNVALE_SERVICE: SERVICE },
  });
  return stdout;
}

async function startCluster(instances) {
  const dir = join(BUILD, "bench-scale", String(instances));
  await rm(dir, { recursive: true, force: true });
  try {
    const out = await cluster(
      "up",
      "--instances",
      String(instances),
      "--threads",
      "1",
      "--port",
      "0",
      "--nginx-workers",
      String(NGINX_WORKERS),
      "--dir",
      dir,
    );
    const origin = /cluster ready on (http:\/\/\S+)/.exec(out)?.[1];
    if (!origin) throw new Error(`scripts/cluster up printed no origin:\n${out}`);
    return { instances, dir, origin, processes: await clusterProcesses(dir) };
  } catch (error) {
    await stopCluster({ dir });
    throw error;
  }
}

async function stopCluster({ dir }) {
  await cluster("down", "--dir", dir).catch(() => {});
  await rm(dir, { recursive: true, force: true });
}

/** The pids of the cluster's instances, of nginx's master and of PostgreSQL's postmaster. */
async function clusterProcesses(dir) {
  // One line per process: "KIND INDEX PID SINCE PORT".
  const lines = (await readFile(join(dir, "state"), "utf8")).trim().split("\n");
  const pids = (kind) =>
    lines
      .map((line) => line.split(" "))
      .filter(([k]) => k === kind)
      .map(([, , pid]) => Number(pid));
  const ports = lines
    .map((line) => line.split(" "))
    .filter(([k]) => k === "instance")
    .map(([, , , , port]) => Number(port));
  return {
    instances: pids("instance"),
    ports,
    nginx: pids("nginx")[0],
    postgres: pids("postgres")[0],
  };
}

async function postJson(url, body, headers = {}) {
  const response = await fetch(url, {
    method: "POST",
    headers: { "content-type": "application/json", ...headers },
    body: JSON.stringify(body),
  });
  if (response.status < 200 || response.status > 299) {
    throw new Error(`${url} answered ${response.status}: ${await response.text()}`);
  }
  return response.json();
}

/** An account with a watchlist of `symbols`, and its bearer header. */
async function signedInReader(origin, symbols) {
  await postJson(`${origin}/api/register`, { email: EMAIL, password: PASSWORD });
  const { token } = await postJson(`${origin}/api/auth/token`, {
    email: EMAIL,
    password: PASSWORD,
  });
  const headers = { authorization: `Bearer ${token}` };
  for (const symbol of symbols) {
    await postJson(`${origin}/api/watchlist/items`, { symbol }, headers);
  }
  const response = await fetch(`${origin}/api/watchlist/items`, { headers });
  const { items } = await response.json();
  if (items?.length !== symbols.length) throw new Error(`the watchlist holds ${items?.length}`);
  return headers;
}

/** CPU seconds so far of each instance, each nginx worker and PostgreSQL with its backends. */
async function cpuTimes({ processes, workers }) {
  const each = (pids) => Promise.all(pids.map((pid) => treeCpuSeconds(pid)));
  return {
    instances: await each(processes.instances),
    workers: await each(workers),
    postgres: await treeCpuSeconds(processes.postgres),
  };
}

/** The machine's CPU time so far from /proc/stat, in clock ticks: all of it, idle, stolen. */
async function machineTicks() {
  const line = (await readFile("/proc/stat", "utf8")).split("\n")[0];
  const [user, nice, system, idle, iowait, irq, softirq, steal] = line
    .split(/\s+/)
    .slice(1)
    .map(Number);
  return {
    total: user + nice + system + idle + iowait + irq + softirq + steal,
    idle: idle + iowait,
    steal,
  };
}

const sum = (values) => values.reduce((total, value) => total + value, 0);

/** One wrk run against the cluster, with the CPU share each part used over it. */
async function measure(cluster, path, headers, script) {
  const before = await cpuTimes(cluster);
  const machineBefore = await machineTicks();
  const start = performance.now();
  const load = await wrkLatency(cluster.origin + path, ROUND_SECONDS, { ...WRK, headers, script });
  const wall = (performance.now() - start) / 1000;
  const machine = await machineTicks();
  const after = await cpuTimes(cluster);
  const shares = (key) => after[key].map((seconds, i) => (seconds - before[key][i]) / wall);
  const workers = shares("workers");
  const ticks = machine.total - machineBefore.total;
  return {
    rps: load.rps,
    p99: load.p99,
    // Shares of one core: each instance has one thread, and so has each nginx worker.
    instances: sum(shares("instances")) / cluster.processes.instances.length,
    nginx: sum(workers) / workers.length,
    busiestWorker: Math.max(...workers),
    wrk: load.cpuSeconds / (wall * WRK.threads),
    postgres: (after.postgres - before.postgres) / wall,
    idle: (machine.idle - machineBefore.idle) / ticks,
    stolen: (machine.steal - machineBefore.steal) / ticks,
  };
}

const percent = (share) => `${(share * 100).toFixed(0)}%`;

function reportSize(name, size, runs, single, workers) {
  const medianOf = (key) => median(runs.map((run) => run[key]));
  const rps = medianOf("rps");
  const target = EFFICIENCY_TARGET * size;
  const good = size === 1 || rps >= target * single;
  report(`scale ${name} ${size} instance${size === 1 ? "" : "s"}`, {
    rps: rps.toFixed(0),
    ...(size === 1
      ? {}
      : { ratio: ratio(rps, single), target: `>=${target.toFixed(2)}x`, met: good ? "yes" : "no" }),
    p99: `${medianOf("p99").toFixed(2)}ms`,
    instance_cpu: percent(medianOf("instances")),
    nginx_cpu: `${percent(medianOf("nginx"))} of ${workers} workers, busiest ${percent(medianOf("busiestWorker"))}`,
    wrk_cpu: `${percent(medianOf("wrk"))} of ${WRK.threads} threads`,
    postgres_cores: medianOf("postgres").toFixed(2),
    machine: `${percent(medianOf("idle"))} idle, ${percent(medianOf("stolen"))} stolen`,
  });
  return good;
}

/**
 * Every question of the spread asked once of each instance directly, a few at a time: an instance
 * that has run a while has made every chart's closed bars already, which one just started has not.
 */
async function warmSpread(cluster, paths) {
  for (const port of cluster.processes.ports) {
    for (let i = 0; i < paths.length; i += 16) {
      await Promise.all(
        paths.slice(i, i + 16).map(async (path) => {
          const response = await fetch(`http://127.0.0.1:${port}${path}`);
          await response.arrayBuffer();
        }),
      );
    }
  }
}

async function main() {
  const symbols = await dashboardSymbols();
  const spread = await spreadPaths();
  const scriptDir = await makeTempDir("scale");
  const script = await spreadScript(scriptDir, spread);
  const endpoints = [
    { name: "batch quote", path: batchQuotePath(symbols), signedIn: false },
    { name: "watchlist read", path: "/api/watchlist/items", signedIn: true },
    { name: "spread mix", path: "", signedIn: false, script },
  ];
  const loadBefore = loadavg();
  const clusters = [];
  try {
    // All sizes run side by side; those not under load sit idle.
    for (const size of SIZES) {
      const started = await startCluster(size);
      clusters.push(started);
      // nginx's master only supervises; its workers carry the load.
      started.workers = (await processTree(started.processes.nginx)).slice(1);
      started.headers = await signedInReader(started.origin, symbols.slice(0, WATCHLIST_SIZE));
      await warmSpread(started, spread);
    }
    let met = true;
    for (const { name, path, signedIn, script: chooser } of endpoints) {
      const runs = new Map(clusters.map((c) => [c, []]));
      const headers = (c) => (signedIn ? c.headers : {});
      // A short warm-up of each keeps first-connection costs out of the measured runs.
      for (const c of clusters)
        await wrkLatency(c.origin + path, 1, { ...WRK, headers: headers(c), script: chooser });
      for (let round = 0; round < ROUNDS; round++) {
        for (const c of clusters) runs.get(c).push(await measure(c, path, headers(c), chooser));
      }
      const single = median(runs.get(clusters[0]).map((run) => run.rps));
      for (const c of clusters) {
        const good = reportSize(name, c.instances, runs.get(c), single, c.workers.length);
        if (!chooser) met &&= good;
      }
      if (!chooser) continue;
      const p99Of = (c) => median(runs.get(c).map((run) => run.p99));
      for (const c of clusters.slice(1)) {
        const rps = median(runs.get(c).map((run) => run.rps));
        goal(`scale spread mix, ${c.instances} instances: requests per second vs one instance`, {
          value: rps.toFixed(0),
          reference: single.toFixed(0),
          ratio: ratio(rps, single),
          target: `>=${(SPREAD_EFFICIENCY_GOAL * c.instances).toFixed(2)}x`,
          met: rps >= SPREAD_EFFICIENCY_GOAL * c.instances * single,
        });
      }
      const most = clusters[clusters.length - 1];
      goal(
        `scale spread mix, ${most.instances} instances: 99th percentile latency vs one instance`,
        {
          value: `${p99Of(most).toFixed(2)}ms`,
          reference: `${p99Of(clusters[0]).toFixed(2)}ms`,
          ratio: ratio(p99Of(most), p99Of(clusters[0])),
          target: `<=${SPREAD_P99_GROWTH_GOAL.toFixed(2)}x`,
          met: p99Of(most) <= SPREAD_P99_GROWTH_GOAL * p99Of(clusters[0]),
        },
      );
    }
    const loadAfter = loadavg();
    report("scale, one fixed question each", {
      all_met: met ? "yes" : "no",
      machine: `${cpus().length} cores, load ${loadBefore[0].toFixed(1)} before and ${loadAfter[0].toFixed(1)} after`,
      load: `${ROUNDS} rounds of ${ROUND_SECONDS}s x ${WRK.threads} wrk threads x ${WRK.connections} connections per size and endpoint, 1 thread per instance`,
    });
  } finally {
    for (const c of clusters) await stopCluster(c);
    await rm(scriptDir, { recursive: true, force: true });
  }
}

await main();
