// The two stores the relay's instances could share their cache and leases through, measured on
// the operations the relay makes: a cached reply read by key, the dashboard's 30 quotes read at
// once, a lease taken on a key, a fetched reply stored. Each server is a throwaway one on
// loopback, driven by its own C benchmark client (redis-benchmark, pgbench with prepared
// statements) at one client (the latency one request pays) and at 16 (the throughput), with the
// servers' memory (PSS of the process tree) after the load as the cost of keeping it running;
// then the relay's cache hit path with and without the store behind it.
import { execFile, spawn } from "node:child_process";
import { chmod, mkdtemp, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import { startFakeUpstream } from "../service/tests/fake_upstream.mjs";
import {
  batchQuotePath,
  dashboardSymbols,
  freePort,
  makeTempDir,
  median,
  ratio,
  report,
  startService,
  stopChild,
  treePssKiB,
  waitForOutput,
  wrk,
  WRK_LOAD,
} from "./lib.mjs";

const run = promisify(execFile);
const SECONDS = Number(process.env.BENCH_SECONDS ?? 5);
const KEYS = 2000;
const BATCH = 30;
// A relayed quote as the cache keeps it is about this long (plain letters: redis-benchmark's CSV
// repeats the command unquoted).
const VALUE = "q".repeat(700);
const PG_BIN = process.env.POSTGRES_BIN ?? "/usr/lib/postgresql/15/bin";
const asRoot = process.getuid?.() === 0;

// PostgreSQL refuses to run as root; as root its tools run as the postgres user.
function asOwner(command, args) {
  return asRoot ? ["runuser", ["-u", "postgres", "--", command, ...args]] : [command, args];
}

async function startRedis(dir) {
  const port = await freePort();
  const child = spawn(
    "redis-server",
    ["--port", String(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
    { cwd: dir, stdio: ["ignore", "pipe", "pipe"] },
  );
  await waitForOutput(child, /Ready to accept connections/, "redis-server");
  return { port, pid: child.pid, stop: () => stopChild(child) };
}

async function startPostgres(dir) {
  const port = await freePort();
  if (asRoot) await run("chown", ["postgres:", dir]);
  await run(
    ...asOwner(`${PG_BIN}/initdb`, [
      "-D",
      `${dir}/data`,
      "-U",
      "postgres",
      "-A",
      "trust",
      "--no-sync",
    ]),
  );
  const child = spawn(
    ...asOwner(`${PG_BIN}/postgres`, [
      "-D",
      `${dir}/data`,
      "-p",
      String(port),
      "-k",
      dir,
      "-c",
      "listen_addresses=127.0.0.1",
    ]),
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  await waitForOutput(child, /ready to accept connections/, "postgres");
  return { port, pid: child.pid, stop: () => stopChild(child) };
}

async function redisBench(port, clients, command) {
  const requests = clients === 1 ? 20000 : 200000;
  const { stdout } = await run("redis-benchmark", [
    "-h",
    "127.0.0.1",
    "-p",
    String(port),
    "-c",
    String(clients),
    "-n",
    String(requests),
    "-r",
    String(KEYS),
    "--threads",
    String(Math.min(clients, 4)),
    "--csv",
    ...command,
  ]);
  const row = stdout
    .trim()
    .split("\n")
    .at(-1)
    .split(",")
    .map((f) => f.replaceAll('"', ""));
  return { rps: Number(row[1]), ms: Number(row[2]) };
}

// The throw-away server's superuser on loopback, as pgbench and psql are told to reach it.
const asSuperuser = (port) => ["-h", "127.0.0.1", "-p", String(port), "-U", "postgres"];

async function pgBench(port, dir, clients, name, script) {
  const file = join(dir, `${name}.sql`);
  await writeFile(file, script);
  await chmod(file, 0o644);
  const { stdout } = await run(
    ...asOwner("pgbench", [
      ...asSuperuser(port),
      "-n",
      "-M",
      "prepared",
      "-c",
      String(clients),
      "-j",
      String(Math.min(clients, 4)),
      "-T",
      String(SECONDS),
      "-f",
      file,
      "postgres",
    ]),
  );
  return {
    rps: Number(/tps = ([\d.]+)/.exec(stdout)[1]),
    ms: Number(/latency average = ([\d.]+) ms/.exec(stdout)[1]),
  };
}

async function psql(port, sql) {
  await run(...asOwner("psql", [...asSuperuser(port), "-q", "-c", sql, "postgres"]));
}

const batchKeys = Array.from({ length: BATCH }, (_, i) => `quote:${i * 7}`);

const redisOps = {
  read: ["GET", "quote:__rand_int__"],
  batch_read: ["MGET", ...batchKeys],
  lease: ["SET", "lease:__rand_int__", "holder", "NX", "PX", "3000"],
  store: ["SET", "quote:__rand_int__", VALUE, "PX", "600000"],
};

const pgOps = {
  read: `\\set k random(0, ${KEYS - 1})\nSELECT value, fresh_until FROM relay_cache WHERE key = 'quote:' || :k;\n`,
  batch_read: `SELECT key, value, fresh_until FROM relay_cache WHERE key IN (${batchKeys
    .map((k) => `'${k}'`)
    .join(",")});\n`,
  lease: `\\set k random(0, ${KEYS - 1})\nINSERT INTO relay_lease VALUES ('lease:' || :k, 'holder', now() + interval '3 s') ON CONFLICT (key) DO UPDATE SET holder = excluded.holder, until = excluded.until WHERE relay_lease.until < now() RETURNING holder;\n`,
  store: `\\set k random(0, ${KEYS - 1})\nINSERT INTO relay_cache VALUES ('quote:' || :k, '${VALUE}', now() + interval '5 s') ON CONFLICT (key) DO UPDATE SET value = excluded.value, fresh_until = excluded.fresh_until;\n`,
};

// The dashboard's batch quote through the relay alone and through the relay on the shared
// store: a fresh answer comes from the instance's own memory either way.
async function relayHitPath(storeUrl) {
  const path = batchQuotePath(await dashboardSymbols());
  const feed = await startFakeUpstream();
  const extra = ["--upstream-base", feed.origin];
  const alone = await startService({ threads: 4, market: "upstream", extra });
  const shared = await startService({
    threads: 4,
    market: "upstream",
    extra: [...extra, "--shared-cache", storeUrl],
  });
  try {
    for (const service of [alone, shared]) await wrk(service.origin + path, 1);
    // Taken in turns, so that a change in the machine's load falls on both alike.
    const runs = { alone: [], shared: [] };
    for (let round = 0; round < 3; round++) {
      runs.alone.push(await wrk(alone.origin + path, SECONDS));
      runs.shared.push(await wrk(shared.origin + path, SECONDS));
    }
    const aloneRps = median(runs.alone);
    const sharedRps = median(runs.shared);
    report("shared store relay hit path", {
      alone_rps: aloneRps.toFixed(0),
      shared_rps: sharedRps.toFixed(0),
      ratio: ratio(sharedRps, aloneRps),
      load: `median of 3 x ${SECONDS}s x ${WRK_LOAD}, 4 server threads`,
    });
  } finally {
    await shared.stop();
    await alone.stop();
    await feed.close();
  }
}

async function main() {
  const redisDir = await makeTempDir("redis");
  // Under /tmp whatever TMPDIR says: the postgres user must be able to reach the folder.
  const pgDir = await mkdtemp("/tmp/tarnvale-bench-pg-");
  const redis = await startRedis(redisDir);
  const pg = await startPostgres(pgDir);
  try {
    await psql(
      pg.port,
      `CREATE UNLOGGED TABLE relay_cache (key text PRIMARY KEY, value text NOT NULL, fresh_until timestamptz NOT NULL);
       CREATE UNLOGGED TABLE relay_lease (key text PRIMARY KEY, holder text NOT NULL, until timestamptz NOT NULL);
       INSERT INTO relay_cache SELECT 'quote:' || i, '${VALUE}', now() + interval '1 h' FROM generate_series(0, ${KEYS - 1}) i;`,
    );
    // Fills every key the reads pick (redis-benchmark writes __rand_int__ twelve digits wide),
    // and the batch's plain keys.
    await redisBench(redis.port, 16, redisOps.store);
    for (const key of batchKeys) {
      await run("redis-cli", ["-p", String(redis.port), "SET", key, VALUE]);
    }
    for (const op of Object.keys(redisOps)) {
      const r1 = await redisBench(redis.port, 1, redisOps[op]);
      const r16 = await redisBench(redis.port, 16, redisOps[op]);
      const p1 = await pgBench(pg.port, pgDir, 1, op, pgOps[op]);
      const p16 = await pgBench(pg.port, pgDir, 16, op, pgOps[op]);
      report(`shared store ${op}`, {
        redis_ms_1client: r1.ms.toFixed(3),
        postgres_ms_1client: p1.ms.toFixed(3),
        redis_ops_16clients: r16.rps.toFixed(0),
        postgres_ops_16clients: p16.rps.toFixed(0),
        postgres_over_redis_latency: `${(p1.ms / r1.ms).toFixed(2)}x`,
      });
    }
    await relayHitPath(`postgresql://postgres@127.0.0.1:${pg.port}/postgres`);
    report("shared store servers", {
      redis_pss_kib: await treePssKiB(redis.pid),
      postgres_pss_kib: await treePssKiB(pg.pid),
    });
  } finally {
    await redis.stop();
    await pg.stop();
    await rm(redisDir, { recursive: true, force: true });
    await rm(pgDir, { recursive: true, force: true });
  }
}

await main();
