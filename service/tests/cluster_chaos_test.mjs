// A hung peer under load, through nginx in front of three instances on one PostgreSQL
// (scripts/cluster): thirty clients read quotes, charts and their watchlists and add holdings,
// and six more read quotes and charts only, while one part of the cluster is stopped with SIGSTOP, as a hung machine stops, and then
// continued.
//
//   instance: instance 1 stops for 20 s. The cluster goes on answering: no 5 s without a
//     completed request, no read fails (no 504), the checker takes the instance out of the
//     rotation and back once it answers again.
//   database: PostgreSQL stops for 15 s. Every market read through nginx succeeds, and no instance
//     is taken for dead; the account routes answer 503 with a JSON error and Retry-After, and
//     recover once the database answers again.
//
// Either way every acknowledged write is stored once, and a write whose outcome the client could
// not know (an instance stopped while it was under way, or the database stopped before it
// answered) at most once. Each run prints its figures.
//
// usage: node cluster_chaos_test.mjs instance|database (TARNVALE_SERVICE names the service binary)
import { execFile } from "node:child_process";
import { randomUUID } from "node:crypto";
import { chmod, mkdtemp, readFile, rm } from "node:fs/promises";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);
const ROOT = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const CLUSTER = join(ROOT, "scripts", "cluster");
const CLIENTS = 30;
// Clients that read only quotes and charts, as a signed-out dashboard does, so that the market
// reads go on at their pace whatever the account routes do.
const READERS = 6;
const STEP_PAUSE_MS = 20;
const MODES = {
  instance: { target: "1", pauseAt: 5_000, pausedFor: 20_000, loadMs: 32_000 },
  database: { target: "postgres", pauseAt: 5_000, pausedFor: 15_000, loadMs: 30_000 },
};
// The longest stretch without a completed request that the cluster may show while an instance
// hangs.
const LONGEST_GAP_MS = 5_000;
// After the database answers again: the dropped connections are made anew within a call's time.
const RECOVERY_MS = 6_000;
const TEST_DEADLINE_MS = 110_000;

const mode = process.argv[2];
const plan = MODES[mode];
if (!plan) {
  console.error("usage: node cluster_chaos_test.mjs instance|database");
  process.exit(2);
}

const problems = [];
const problem = (text) => problems.push(text);
const dir = await mkdtemp(`/tmp/tarnvale-chaos-${mode}-`);

function cluster(...args) {
  return run(CLUSTER, [...args, "--dir", dir], { timeout: 60_000 });
}

async function request(origin, kind, method, path, { token, body } = {}) {
  const headers = { "x-request-id": randomUUID() };
  if (token) headers.authorization = `Bearer ${token}`;
  if (body !== undefined) headers["content-type"] = "application/json";
  const start = Date.now();
  try {
    const response = await fetch(origin + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30_000),
    });
    const text = await response.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return {
      kind,
      path,
      start,
      end: Date.now(),
      status: response.status,
      text,
      json,
      retryAfter: response.headers.get("retry-after"),
      id: headers["x-request-id"],
    };
  } catch (error) {
    return {
      kind,
      path,
      start,
      end: Date.now(),
      status: 0,
      text: String(error.cause ?? error),
      id: headers["x-request-id"],
    };
  }
}

const ok = (reply) => reply.status >= 200 && reply.status < 300;
const describe = (reply) =>
  `${reply.status} ${reply.text.slice(0, 160)} after ${reply.end - reply.start} ms (request ${reply.id})`;

const replies = [];

async function signUp(origin, email) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const reply = await request(origin, "setup", "POST", "/api/register", {
      body: { email, password: "correct horse battery" },
    });
    if (ok(reply)) return reply.json.token;
    await sleep(200);
  }
  throw new Error(`${email} could not register before the load`);
}

// One client: quotes, a chart, its watchlist, and a holding of its own every fourth step.
async function client(origin, token, number, until) {
  const holdings = new Map();
  for (let step = 0; Date.now() < until; step++) {
    let reply;
    switch (step % 4) {
      case 0:
        reply = await request(origin, "market", "GET", "/api/quote/batch?symbols=AAPL,MSFT,NVDA");
        break;
      case 1:
        reply = await request(origin, "market", "GET", "/api/quote/AAPL/chart?range=1d");
        break;
      case 2:
        reply = await request(origin, "account", "GET", "/api/watchlist/items", { token });
        break;
      default: {
        const note = `${number} ${step}`;
        reply = await request(origin, "write", "POST", "/api/portfolio/holdings", {
          token,
          body: {
            symbol: "AAPL",
            shares: 1,
            costBasis: 100,
            purchasedAt: "2024-01-02T15:30:00Z",
            notes: note,
          },
        });
        holdings.set(note, reply);
      }
    }
    replies.push(reply);
    await sleep(STEP_PAUSE_MS);
  }
  return holdings;
}

async function reader(origin, until) {
  for (let step = 0; Date.now() < until; step++) {
    const path =
      step % 2 ? "/api/quote/AAPL/chart?range=1d" : "/api/quote/batch?symbols=AAPL,MSFT,NVDA";
    replies.push(await request(origin, "market", "GET", path));
    await sleep(STEP_PAUSE_MS);
  }
}

async function psql(dbUrl, sql) {
  const { stdout } = await run("psql", [dbUrl, "-w", "-X", "-A", "-t", "-F", "\t", "-c", sql], {
    timeout: 30_000,
    env: { ...process.env, PGPASSFILE: join(dir, "pgpass") },
  });
  return stdout
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => line.split("\t"));
}

async function clusterState() {
  const text = await readFile(join(dir, "state"), "utf8");
  let pgPort;
  for (const line of text.split("\n")) {
    const [kind, , , , port] = line.split(" ");
    if (kind === "postgres") pgPort = port;
  }
  return `postgresql://postgres@127.0.0.1:${pgPort}/postgres`;
}

// The longest stretch of the load without a completed request, its start and end included.
function longestGap(loadStart, loadEnd) {
  const ends = replies
    .filter(ok)
    .map((reply) => reply.end)
    .sort((a, b) => a - b);
  let longest = 0;
  let at = loadStart;
  let previous = loadStart;
  for (const end of [...ends, loadEnd]) {
    if (end - previous > longest) {
      longest = end - previous;
      at = previous;
    }
    previous = Math.max(previous, end);
  }
  return { longest, at: at - loadStart };
}

async function checkWrites(dbUrl, accounts, outcomeUnknown) {
  const rows = await psql(
    dbUrl,
    `SELECT u.email, e.note, count(*) FROM ledger_entries e
     JOIN portfolios p ON p.id = e.portfolio_id JOIN users u ON u.id = p.user_id
     WHERE u.email LIKE 'chaos-%' GROUP BY u.email, e.note`,
  );
  const stored = new Map(rows.map(([email, note, count]) => [`${email}\t${note}`, Number(count)]));
  let acknowledged = 0;
  let unknown = 0;
  for (const { email, holdings } of accounts) {
    for (const [note, reply] of holdings) {
      const key = `${email}\t${note}`;
      const count = stored.get(key) ?? 0;
      stored.delete(key);
      if (ok(reply)) {
        acknowledged++;
        if (count !== 1) problem(`holding "${note}" of ${email} is stored ${count} times`);
      } else if (outcomeUnknown(reply)) {
        unknown++;
        if (count > 1) problem(`holding "${note}" of ${email} is stored ${count} times`);
      } else {
        problem(`a write failed: ${describe(reply)}`);
      }
    }
  }
  for (const key of stored.keys()) problem(`a holding nobody wrote: ${key}`);
  return { acknowledged, unknown };
}

const seconds = (ms) => (ms / 1000).toFixed(1);

function latencies(list) {
  const sorted = list.map((reply) => reply.end - reply.start).sort((a, b) => a - b);
  return {
    count: sorted.length,
    p99: sorted[Math.floor(sorted.length * 0.99)] ?? 0,
    max: sorted.at(-1) ?? 0,
    over1s: sorted.filter((ms) => ms > 1000).length,
  };
}

async function main() {
  const up = await cluster("up", "--instances", "3", "--threads", "2", "--port", "0");
  const origin = /^cluster ready on (http:\/\/127\.0\.0\.1:\d+)$/m.exec(up.stdout)?.[1];
  if (!origin) throw new Error(`scripts/cluster up said:\n${up.stdout}${up.stderr}`);
  const dbUrl = await clusterState();
  const runId = randomUUID().slice(0, 8);
  const emails = Array.from({ length: CLIENTS }, (_, n) => `chaos-${runId}-${n}@example.com`);
  const tokens = await Promise.all(emails.map((email) => signUp(origin, email)));

  const loadStart = Date.now();
  const until = loadStart + plan.loadMs;
  const pause = (async () => {
    await sleep(plan.pauseAt);
    const pausedAt = Date.now();
    await cluster("pause", plan.target);
    await sleep(plan.pausedFor);
    await cluster("resume", plan.target);
    return { pausedAt, resumedAt: Date.now() };
  })();
  const [holdings] = await Promise.all([
    Promise.all(tokens.map((token, n) => client(origin, token, n, until))),
    ...Array.from({ length: READERS }, () => reader(origin, until)),
  ]);
  const { pausedAt, resumedAt } = await pause;
  const loadEnd = Date.now();
  const accounts = emails.map((email, n) => ({ email, holdings: holdings[n] }));
  const checker = await readFile(join(dir, "nginx", "checker.log"), "utf8").catch(() => "");
  const market = replies.filter((reply) => reply.kind === "market");
  const account = replies.filter((reply) => reply.kind === "account");
  const writes = replies.filter((reply) => reply.kind === "write");
  const during = (reply) => reply.end >= pausedAt && reply.start <= resumedAt;

  if (mode === "instance") {
    const gap = longestGap(loadStart, loadEnd);
    if (gap.longest >= LONGEST_GAP_MS) {
      problem(`no request completed for ${seconds(gap.longest)} s from ${seconds(gap.at)} s`);
    }
    for (const reply of [...market, ...account]) {
      if (!ok(reply)) problem(`a read failed: GET ${reply.path}: ${describe(reply)}`);
    }
    if (!/instance 1 out/.test(checker)) problem("the checker never took instance 1 out");
    if (!/instance 1 in/.test(checker)) problem("the checker never brought instance 1 back");
    // A write that instance 1 received before it stopped is answered 504 by nginx, and carried
    // out, or not, once the instance runs again.
    const { acknowledged, unknown } = await checkWrites(
      dbUrl,
      accounts,
      (reply) => reply.status === 504 && typeof reply.json?.error === "string" && during(reply),
    );
    const reads = latencies([...market, ...account]);
    console.log(
      `instance 1 stopped for ${seconds(resumedAt - pausedAt)} s under ${CLIENTS + READERS} clients: ` +
        `longest time without a completion ${seconds(gap.longest)} s; ` +
        `${reads.count} reads, ${reads.count - [...market, ...account].filter(ok).length} failed, ` +
        `${reads.over1s} over 1 s, p99 ${reads.p99} ms, longest ${reads.max} ms; ` +
        `${writes.length} writes: ${acknowledged} acknowledged, ${unknown} answered 504; ` +
        `checker: ${checker.trim().split("\n").join(", ")}`,
    );
  } else {
    for (const reply of market) {
      if (!ok(reply)) problem(`a market read failed: GET ${reply.path}: ${describe(reply)}`);
    }
    const refusedWell = (reply) =>
      reply.status === 503 && typeof reply.json?.error === "string" && Boolean(reply.retryAfter);
    for (const reply of account) {
      if (ok(reply)) continue;
      if (!refusedWell(reply)) problem(`an account read failed badly: ${describe(reply)}`);
      else if (reply.start > resumedAt + RECOVERY_MS) {
        problem(`an account read failed after the database came back: ${describe(reply)}`);
      }
    }
    if (/ out/.test(checker)) problem(`the checker took an instance out: ${checker.trim()}`);
    const { acknowledged, unknown } = await checkWrites(dbUrl, accounts, refusedWell);
    const outage = latencies(account.filter(during));
    const marketTimes = latencies(market.filter(during));
    console.log(
      `PostgreSQL stopped for ${seconds(resumedAt - pausedAt)} s under ${CLIENTS + READERS} clients: ` +
        `market reads ${market.filter(ok).length}/${market.length} succeeded ` +
        `(while stopped: ${marketTimes.count}, longest ${marketTimes.max} ms); ` +
        `account reads ${account.filter(ok).length}/${account.length} succeeded, ` +
        `${account.filter(refusedWell).length} answered 503 with Retry-After ` +
        `(while stopped: longest ${outage.max} ms); ` +
        `${writes.length} writes: ${acknowledged} acknowledged, ${unknown} answered 503`,
    );
  }
}

// As root, PostgreSQL runs as the postgres user, who must reach the folder.
await chmod(dir, 0o755);
let failure;
const watchdog = setTimeout(() => {
  failure ??= new Error(`the test did not finish within ${TEST_DEADLINE_MS / 1000} s`);
  finish();
}, TEST_DEADLINE_MS);
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.once(signal, () => {
    failure ??= new Error(`stopped by ${signal}`);
    finish();
  });
}

let finishing;
function finish() {
  finishing ??= (async () => {
    clearTimeout(watchdog);
    try {
      await cluster("down");
    } catch (error) {
      console.error(`scripts/cluster down failed: ${error.stderr ?? error.message}`);
    }
    if (failure || problems.length > 0) {
      for (const text of problems.slice(0, 40)) console.error(text);
      if (problems.length > 40) console.error(`and ${problems.length - 40} more`);
      if (failure) console.error(failure.stack ?? String(failure));
      console.error(`the cluster's logs are in ${dir}`);
      process.exit(1);
    }
    await rm(dir, { recursive: true, force: true });
    process.exit(0);
  })();
  return finishing;
}

try {
  await main();
} catch (error) {
  failure ??= error;
}
await finish();
