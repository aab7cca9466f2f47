// The dashboard's batch quote: requests per second from tarnvale-service against nginx serving the
// same reply bytes as a static file, both on loopback and loaded by wrk; then the service's memory.
import { spawn } from "node:child_process";
import { chmod, mkdir, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import {
  batchQuotePath,
  dashboardSymbols,
  freePort,
  makeTempDir,
  mib,
  ratio,
  report,
  rssKiB,
  sleep,
  startService,
  stopChild,
  treePssKiB,
  wrk,
  WRK_LOAD,
} from "./lib.mjs";

const SECONDS = Number(process.env.BENCH_SECONDS ?? 5);
const THREADS = Number(process.env.BENCH_SERVICE_THREADS ?? 4);

async function fetchBytes(url) {
  const response = await fetch(url);
  if (response.status !== 200) throw new Error(`${url} answered ${response.status}`);
  return Buffer.from(await response.arrayBuffer());
}

// One worker per service thread, so that both sides get the same cores.
function nginxConfig(dir, port, file) {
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
  server {
    listen 127.0.0.1:${port};
    location = /api/quote/batch {
      default_type application/json;
      alias ${file};
    }
  }
}
`;
}

async function startNginx(dir, bytes) {
  const file = join(dir, "batch.json");
  await writeFile(file, bytes, { mode: 0o644 });
  // nginx's workers drop root for an unprivileged user, who must be able to read the reply file.
  await chmod(dir, 0o755);
  const port = await freePort();
  const conf = join(dir, "nginx.conf");
  await writeFile(conf, nginxConfig(dir, port, file));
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

async function main() {
  const path = batchQuotePath(await dashboardSymbols());
  const dir = await makeTempDir("nginx");
  // nginx opens <prefix>/logs/error.log before it has read the configuration that moves it.
  await mkdir(join(dir, "logs"));
  const service = await startService({ threads: THREADS });
  let nginx;
  try {
    const reply = await fetchBytes(service.origin + path);
    const quotes = JSON.parse(reply.toString("utf8")).quotes;
    if (!Array.isArray(quotes) || quotes.length === 0)
      throw new Error("the batch reply holds no quotes");
    nginx = await startNginx(dir, reply);
    if (!(await fetchBytes(nginx.origin + path)).equals(reply)) {
      throw new Error("nginx does not serve the service's reply bytes");
    }
    const idleRss = await rssKiB(service.pid);

    // A short warm-up of each side keeps first-connection costs out of the measured run.
    await wrk(service.origin + path, 1);
    await wrk(nginx.origin + path, 1);
    const serviceRps = await wrk(service.origin + path, SECONDS);
    const nginxRps = await wrk(nginx.origin + path, SECONDS);
    const loadedRss = await rssKiB(service.pid);
    const loadedPss = await treePssKiB(service.pid);

    report("service batch quote", {
      quotes: quotes.length,
      reply_bytes: reply.length,
      service_rps: serviceRps.toFixed(0),
      nginx_rps: nginxRps.toFixed(0),
      ratio: ratio(serviceRps, nginxRps),
      load: `${SECONDS}s x ${WRK_LOAD}, ${THREADS} server threads`,
    });
    report("service memory", {
      rss_idle: mib(idleRss),
      rss_after_load: mib(loadedRss),
      pss_after_load: mib(loadedPss),
    });
  } finally {
    await nginx?.stop();
    await service.stop();
    await rm(dir, { recursive: true, force: true });
  }
}

await main();
