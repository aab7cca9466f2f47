// Three instances on one PostgreSQL behind nginx (scripts/cluster), with twenty clients signing up,
// signing in, adding watchlist items, holdings and transactions and reading them back, while one
// instance is killed and restarted and another is stopped and restarted. Afterwards every acknowledged write is
// in the database exactly once, no read failed, and the only failed writes are well-formed ones
// that were under way while an instance went down. Then files are imported twice at once through
// two instances, and each is stored once.
//
// A write whose reply never came may or may not have been carried out: it is neither counted lost
// nor duplicated, but it may be in the database at most once, since nginx must not resend it.
//
// usage: node cluster_test.mjs (TARNVALE_SERVICE names the service binary)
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
const CLIENTS = 20;
const LOAD_MS = 20_000;
// Each client's pause between steps, so that twenty clients load a shared machine modestly.
const STEP_PAUSE_MS = 40;
// The whole test, load included, must end well inside ctest's time-out, cleaning up as it goes.
const TEST_DEADLINE_MS = 150_000;
// Once an instance is gone, nginx learns through its event loop that the keep-alive connections to
// it closed; a write handed one of them in that moment was under way at the instance's end too.
const SETTLE_MS = 500;
// What goes wrong while an instance goes down, at nginx (502, 504: the request reached the
// instance, which ended before answering) or at the instance (503: busy while its peers took over
// its load). A client must be able to show it: a JSON body with a message, never a broken reply.
const WELL_FORMED_FAILURES = new Set([502, 503, 504]);

const problems = [];
const problem = (text) => problems.push(text);

function cluster(...args) {
  return run(CLUSTER, [...args, "--dir", dir], { timeout: 60_000 });
}

async function request(origin, method, path, { token, body } = {}) {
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
      start,
      end: Date.now(),
      status: response.status,
      text,
      json,
      id: headers["x-request-id"],
    };
  } catch (error) {
    return {
      start,
      end: Date.now(),
      status: 0,
      text: String(error.cause ?? error),
      id: headers["x-request-id"],
    };
  }
}

const ok = (reply) => reply.status >= 200 && reply.status < 300;
const describe = (reply) => `${reply.status} ${reply.text.slice(0, 200)} (request ${reply.id})`;

// Every write with its reply, acknowledged, refused or lost with its instance.
const writes = [];
const getFailures = [];
// When instances went down: from the signal to its end, plus the settling time.
const downs = [];

async function write(origin, what, method, path, options) {
  const reply = await request(origin, method, path, options);
  writes.push({ what, reply });
  return reply;
}

async function read(origin, path, token) {
  const reply = await request(origin, "GET", path, { token });
  if (!ok(reply)) getFailures.push(`GET ${path}: ${describe(reply)}`);
  return ok(reply) ? reply.json : undefined;
}

// The account's first portfolio, asked for once.
async function mainPortfolio(origin, account, token) {
  if (account.portfolio === undefined) {
    const listed = await read(origin, "/api/portfolios", token);
    account.portfolio = listed?.portfolios?.[0]?.id;
  }
  return account.portfolio;
}

// After the load, with every instance up: each of a few accounts has one file imported twice at
// the same moment through two instances, and another file, larger than any other request may be,
// through nginx beside them. Each file's rows are stored once, whichever delivery came first.
const IMPORT_ROWS = { a: 400, b: 8000 };
async function importAtOnce(origin, ports, accounts, runId) {
  const direct = [...ports.values()].slice(0, 2).map((port) => `http://127.0.0.1:${port}`);
  const imports = [];
  await Promise.all(
    accounts.slice(0, 5).map(async (account, n) => {
      const signedIn = await request(origin, "POST", "/api/auth/token", {
        body: { email: account.email, password: "correct horse battery" },
      });
      const token = signedIn.json?.token;
      const portfolio = token && (await mainPortfolio(origin, account, token));
      if (!portfolio) return problem(`${account.email}: no portfolio to import into`);
      const file = (name) => ({
        portfolioId: portfolio,
        importId: `${runId}-${n}-${name}`,
        transactions: Array.from({ length: IMPORT_ROWS[name] }, (_, i) => ({
          type: i % 5 === 4 ? "sell" : "buy",
          date: "2024-02-01",
          symbol: `IMP${n}`,
          quantity: 1,
          price: 50 + (i % 9),
          fee: 0.1,
          currency: "USD",
          note: `${runId} import ${n} ${name}`,
        })),
      });
      const replies = await Promise.all([
        ...direct.map((to) =>
          request(to, "POST", "/api/portfolio/import", { token, body: file("a") }),
        ),
        request(origin, "POST", "/api/portfolio/import", { token, body: file("b") }),
      ]);
      for (const reply of replies) {
        if (!ok(reply)) problem(`${account.email}: an import failed: ${describe(reply)}`);
      }
      const fresh = replies.slice(0, 2).filter((reply) => reply.json?.repeated === false);
      if (fresh.length !== 1)
        problem(`${account.email}: one file was stored ${fresh.length} times by its deliveries`);
      imports.push({ email: account.email, runId, n });
    }),
  );
  return imports;
}

async function checkImports(dbUrl, imports) {
  for (const { email, runId, n } of imports) {
    for (const [name, rows] of Object.entries(IMPORT_ROWS)) {
      const note = `${runId} import ${n} ${name}`;
      const [[count]] = await psql(
        dbUrl,
        `SELECT count(*) FROM ledger_entries WHERE note = '${note}'`,
      );
      if (Number(count) !== rows)
        problem(`${email}: the import "${note}" is stored as ${count} rows, not ${rows}`);
    }
  }
}

// One client: an account of its own, then watchlist items and holdings, each checked in the next
// read-back. Each write carries a key of its own, so that a duplicate is seen.
async function client(origin, number, runId, until) {
  const email = `cluster-${runId}-${number}@example.com`;
  const password = "correct horse battery";
  const account = { email, watchlist: new Map(), holdings: new Map() };
  let registered = false;
  while (!registered && Date.now() < until) {
    const reply = await write(origin, "register", "POST", "/api/register", {
      body: { email, password, name: `Client ${number}` },
    });
    // 409 follows only a registration whose reply was lost: the account is there.
    registered = ok(reply) || reply.status === 409;
    if (!registered && !WELL_FORMED_FAILURES.has(reply.status)) break;
  }
  let token;
  while (!token && Date.now() < until) {
    const reply = await write(origin, "sign in", "POST", "/api/auth/token", {
      body: { email, password },
    });
    if (ok(reply)) token = reply.json?.token;
    else if (!WELL_FORMED_FAILURES.has(reply.status)) break;
  }
  if (!token) problem(`${email} never signed in`);
  for (let step = 0; token && Date.now() < until; step++) {
    if (step % 3 === 0) {
      const symbol = `C${number}S${step}`;
      const reply = await write(origin, "watchlist item", "POST", "/api/watchlist/items", {
        token,
        body: { symbol },
      });
      account.watchlist.set(symbol, ok(reply));
    } else if (step % 3 === 1) {
      // Holdings of one symbol are one position; each write has a symbol of its own, so that the
      // read-back shows each. Every other one is written as a transaction of the ledger.
      const note = `${runId} ${number} ${step}`;
      const symbol = `H${number}S${step}`;
      const reply =
        step % 2 === 0
          ? await write(origin, "holding", "POST", "/api/portfolio/holdings", {
              token,
              body: {
                symbol,
                shares: 1 + step,
                costBasis: 100,
                purchasedAt: "2024-01-02T15:30:00Z",
                notes: note,
              },
            })
          : await write(origin, "transaction", "POST", "/api/portfolio/transactions", {
              token,
              body: {
                portfolioId: await mainPortfolio(origin, account, token),
                type: "buy",
                date: "2024-01-02",
                symbol,
                quantity: 1 + step,
                price: 100,
                currency: "USD",
                note,
              },
            });
      account.holdings.set(note, ok(reply));
    } else {
      // Read your writes, through whichever instance nginx picks.
      const items = await read(origin, "/api/watchlist/items", token);
      const holdings = await read(origin, "/api/portfolio/holdings", token);
      if (items) {
        const listed = new Set(items.items.map((item) => item.symbol));
        for (const [symbol, acknowledged] of account.watchlist) {
          if (acknowledged && !listed.has(symbol))
            problem(`${email}: ${symbol} missing from a read-back`);
        }
      }
      if (holdings) {
        const listed = new Set(holdings.holdings.map((holding) => holding.notes));
        for (const [note, acknowledged] of account.holdings) {
          if (acknowledged && !listed.has(note))
            problem(`${email}: holding "${note}" missing from a read-back`);
        }
      }
    }
    await sleep(STEP_PAUSE_MS);
  }
  return account;
}

// The disruptions, each at its moment of the load: its commands themselves wait for the instance to
// have ended, or to answer /readyz again.
async function disrupt(loadStart) {
  const at = (ms) => sleep(Math.max(0, loadStart + ms - Date.now()));
  const restarts = [];
  const down = async (command, index) => {
    const start = Date.now();
    await cluster(command, String(index));
    downs.push({ what: `${command} ${index}`, start, end: Date.now() + SETTLE_MS });
  };
  const up = async (index) => {
    await cluster("start", String(index));
    restarts.push({ index, at: Date.now() });
  };
  await at(3_000);
  await down("kill", 0);
  await at(6_500);
  await up(0);
  await at(9_500);
  await down("stop", 1);
  await at(13_000);
  await up(1);
  return restarts;
}

const overlapsDown = (reply) => downs.some((d) => reply.start <= d.end && reply.end >= d.start);

function checkFailedWrites() {
  for (const { what, reply } of writes) {
    if (ok(reply) || reply.status === 409) continue;
    if (typeof reply.json?.error !== "string")
      problem(`${what}: a malformed failure: ${describe(reply)}`);
    else if (!WELL_FORMED_FAILURES.has(reply.status))
      problem(`${what}: refused: ${describe(reply)}`);
    else if (!overlapsDown(reply))
      problem(`${what}: failed while every instance was up: ${describe(reply)}`);
  }
}

// The cluster's database takes the password scripts/cluster keeps in D/pgpass, and nobody without it.
async function psql(dbUrl, sql, passwordFile = join(dir, "pgpass")) {
  const { stdout } = await run("psql", [dbUrl, "-w", "-X", "-A", "-t", "-F", "\t", "-c", sql], {
    timeout: 30_000,
    env: { ...process.env, PGPASSFILE: passwordFile },
  });
  return stdout
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => line.split("\t"));
}

// Every acknowledged write once in the database, every unanswered one at most once, nothing else.
async function checkDatabase(dbUrl, accounts, runId) {
  const like = `cluster-${runId}-%`;
  const rows = await psql(
    dbUrl,
    `SELECT u.email, e.note, count(*) FROM ledger_entries e
     JOIN portfolios p ON p.id = e.portfolio_id JOIN users u ON u.id = p.user_id
     WHERE u.email LIKE '${like}' AND e.note NOT LIKE '% import %' GROUP BY u.email, e.note`,
  );
  const stored = new Map(rows.map(([email, note, count]) => [`${email}\t${note}`, Number(count)]));
  const items = await psql(
    dbUrl,
    `SELECT u.email, e.symbol FROM watchlist_entries e JOIN watchlists w ON w.id = e.list_id
     JOIN users u ON u.id = w.user_id WHERE u.email LIKE '${like}'`,
  );
  const listed = new Set(items.map(([email, symbol]) => `${email}\t${symbol}`));
  let acknowledged = 0;
  let unanswered = 0;
  for (const account of accounts) {
    for (const [note, ack] of account.holdings) {
      const key = `${account.email}\t${note}`;
      const count = stored.get(key) ?? 0;
      stored.delete(key);
      if (ack) acknowledged++;
      else unanswered++;
      if (ack && count !== 1)
        problem(`holding "${note}" of ${account.email} is stored ${count} times`);
      if (!ack && count > 1)
        problem(`unanswered holding "${note}" of ${account.email} is stored ${count} times`);
    }
    for (const [symbol, ack] of account.watchlist) {
      const key = `${account.email}\t${symbol}`;
      if (ack && !listed.has(key))
        problem(`watchlist item ${symbol} of ${account.email} is not stored`);
      listed.delete(key);
    }
  }
  for (const key of stored.keys()) problem(`a holding nobody wrote: ${key}`);
  for (const key of listed) problem(`a watchlist item nobody wrote: ${key}`);
  return { acknowledged, unanswered };
}

// From nginx's log ($msec $request_method "$request_uri" $status "$upstream_addr"
// "$upstream_status" "$upstream_bytes_sent" ...): that nginx passed requests on to another instance,
// never a write one instance had received, and that each restarted instance took requests again.
async function checkRouting(restarts, ports) {
  const log = await readFile(join(dir, "nginx", "access.log"), "utf8");
  const lines = log
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => {
      const [msec, method] = line.split(" ");
      const [uri, upstreams, , sent] = [...line.matchAll(/"([^"]*)"/g)].map((m) => m[1]);
      return {
        at: Number(msec) * 1000,
        method,
        uri,
        upstreams: upstreams.split(", "),
        sent: sent.split(", ").map(Number),
      };
    });
  const passedOn = lines.filter((line) => line.upstreams.length > 1);
  if (passedOn.length === 0)
    problem("nginx passed no request on to another instance: the disruptions did nothing");
  for (const line of passedOn) {
    if (line.method === "GET" || line.method === "HEAD") continue;
    if (line.sent.slice(0, -1).some((bytes) => bytes > 0)) {
      problem(
        `nginx resent a ${line.method} ${line.uri} an instance had received: ${line.upstreams}`,
      );
    }
  }
  for (const { index, at } of restarts) {
    const address = `127.0.0.1:${ports.get(index)}`;
    if (!lines.some((line) => line.at > at && line.upstreams.includes(address))) {
      problem(`instance ${index} took no request after its restart`);
    }
  }
  return passedOn.length;
}

async function clusterState() {
  const text = await readFile(join(dir, "state"), "utf8");
  const ports = new Map();
  let pgPort;
  for (const line of text.split("\n")) {
    const [kind, index, , , port] = line.split(" ");
    if (kind === "instance") ports.set(Number(index), port);
    if (kind === "postgres") pgPort = port;
  }
  return { ports, dbUrl: `postgresql://postgres@127.0.0.1:${pgPort}/postgres` };
}

async function main() {
  const up = await cluster("up", "--instances", "3", "--threads", "2", "--port", "0");
  const origin = /^cluster ready on (http:\/\/127\.0\.0\.1:\d+)$/m.exec(up.stdout)?.[1];
  if (!origin) throw new Error(`scripts/cluster up said:\n${up.stdout}${up.stderr}`);
  const { ports, dbUrl } = await clusterState();
  const withoutPassword = await psql(dbUrl, "SELECT 1", "/nonexistent").then(
    () => "admitted",
    (error) => error.stderr,
  );
  if (!/password/.test(withoutPassword))
    problem(`the database without its password: ${withoutPassword}`);
  const runId = randomUUID().slice(0, 8);

  const loadStart = Date.now();
  const until = loadStart + LOAD_MS;
  const [restarts, ...accounts] = await Promise.all([
    disrupt(loadStart),
    ...Array.from({ length: CLIENTS }, (_, n) => client(origin, n, runId, until)),
  ]);

  for (const failure of getFailures) problem(`a GET failed: ${failure}`);
  checkFailedWrites();
  const { acknowledged, unanswered } = await checkDatabase(dbUrl, accounts, runId);
  const passedOn = await checkRouting(restarts, ports);
  await checkImports(dbUrl, await importAtOnce(origin, ports, accounts, runId));
  const failed = new Map();
  for (const { what, reply } of writes) {
    if (ok(reply) || reply.status === 409) continue;
    const key = `${what} ${reply.status}`;
    failed.set(key, (failed.get(key) ?? 0) + 1);
  }
  const failures = [...failed].map(([key, count]) => `${count} × ${key}`).join(", ") || "none";
  console.log(
    `${writes.length} writes, failed: ${failures}; ${acknowledged} acknowledged and ${unanswered} ` +
      `unanswered holdings checked; ${passedOn} requests passed on by nginx`,
  );
}

const dir = await mkdtemp("/tmp/tarnvale-cluster-test-");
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
      for (const text of problems) console.error(text);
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
