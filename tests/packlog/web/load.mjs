// Bounded load on loopback: 50 clients read /metrics, /api/units and the page from packlog,
// which polls a 16-module packsim bus, for 10 s. Prints the 99th percentile latency and the
// poller's sweep time without and with the load (the server must never hold up the bus), and
// fails on any request that does not answer 200. Then the page beside 50 idle keep-alive
// connections and a Prometheus-like scraper: prints how long the page takes to its first unit
// (goal under 300 ms), failing only when a load takes over 3 s (a client held up by others).
// Stops by itself.
//
// Environment: PACKLOG and PACKSIM (the programs). Optional: CLIENTS (50), SECONDS (10),
// KEEP_ALIVE (1).

import http from 'node:http';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const CLIENTS = Number(process.env.CLIENTS || 50);
const SECONDS = Number(process.env.SECONDS || 10);
const PATHS = ['/metrics', '/api/units', '/'];
const SWEEP_GOAL = 0.05;
// Browsers keep their connections open; KEEP_ALIVE=0 opens one for every request instead.
const KEEP_ALIVE = process.env.KEEP_ALIVE !== '0';

function start(program, args, env, ready, name) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    const timer = setTimeout(() => reject(new Error(`${name} not ready in 30 s:\n${output}`)), 30000);
    const look = (chunk) => {
      output += chunk;
      const match = output.match(ready);
      if (match) {
        clearTimeout(timer);
        resolve({ child, match });
      }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', (code) => reject(new Error(`${name} exited (${code}):\n${output}`)));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function get(agent, port, target) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const request = http.get({ host: '127.0.0.1', port, path: target, agent }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body,
        ms: Number(process.hrtime.bigint() - started) / 1e6 }));
    });
    request.setTimeout(10000, () => request.destroy(new Error('no answer in 10 s')));
    request.on('error', (error) => resolve({ status: 0, error: error.message, ms: 0 }));
  });
}

// Every distinct sweep time packlog reports over `seconds`, read from /metrics every 200 ms.
async function sweepTimes(port, seconds) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const seen = [];
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    const answer = await get(agent, port, '/metrics');
    const match = answer.body && answer.body.match(/^zelk_sweep_duration_seconds (\S+)$/m);
    if (match && Number(match[1]) !== seen[seen.length - 1]) seen.push(Number(match[1]));
    await sleep(200);
  }
  agent.destroy();
  return seen;
}

// The page as a browser loads it: the document, then its style sheets, script and first units
// over up to 6 connections of its own. Milliseconds until both the script and the units are in,
// or nothing when something failed.
async function pageToFirstUnit(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 6 });
  const started = process.hrtime.bigint();
  const parts = await Promise.all([get(agent, port, '/')].concat(
    ['/style.css', '/uPlot.min.css', '/app.js', '/api/units'].map((target) => get(agent, port, target))));
  agent.destroy();
  const units = parts[parts.length - 1];
  const ok = parts.every((part) => part.status === 200) && JSON.parse(units.body).length > 0;
  return ok ? Number(process.hrtime.bigint() - started) / 1e6 : null;
}

// 50 connections that each asked once and then sit idle, kept alive, and a scraper reading
// /metrics every second: the page loads `loads` times beside them.
async function pageBesideIdleClients(port, loads) {
  const idle = new http.Agent({ keepAlive: true, keepAliveMsecs: 60000, maxSockets: 50, maxFreeSockets: 50 });
  await Promise.all(Array.from({ length: 50 }, () => get(idle, port, '/metrics')));
  const scraperAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let scraping = true;
  const scraper = (async () => {
    while (scraping) {
      await get(scraperAgent, port, '/metrics');
      await sleep(1000);
    }
  })();
  const times = [];
  for (let load = 0; load < loads; load++) {
    times.push(await pageToFirstUnit(port));
    await sleep(700);
  }
  scraping = false;
  await scraper;
  scraperAgent.destroy();
  idle.destroy();
  return times;
}

const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

async function main() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-load-'));
  const runtime = path.join(folder, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime };
  const children = [];
  try {
    children.push((await start(process.env.PACKSIM, ['--port', 'COM8', '--units', '16'], env, /Serving until/,
      'packsim')).child);
    // Measurements only: every sweep asks the same, so sweep times compare.
    const logger = await start(process.env.PACKLOG, ['--port', 'COM8', '--http', '127.0.0.1:0', '--measurements-only',
      '--db', path.join(folder, 'load.sqlite')],
      env, /serving http:\/\/127\.0\.0\.1:(\d+)\//, 'packlog');
    children.push(logger.child);
    const port = Number(logger.match[1]);
    await sleep(5000); // past the identity sweep

    const quiet = await sweepTimes(port, SECONDS);

    const latencies = [];
    const failures = [];
    const until = Date.now() + SECONDS * 1000;
    const client = async (index) => {
      const agent = new http.Agent({ keepAlive: KEEP_ALIVE, maxSockets: 1 });
      for (let n = index; Date.now() < until; n++) {
        const target = PATHS[n % PATHS.length];
        const answer = await get(agent, port, target);
        if (answer.status !== 200) failures.push(`${target}: ${answer.status || answer.error}`);
        else latencies.push(answer.ms);
      }
      agent.destroy();
    };
    const [loaded] = await Promise.all([sweepTimes(port, SECONDS),
      ...Array.from({ length: CLIENTS }, (_, i) => client(i))]);

    latencies.sort((a, b) => a - b);
    const p = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
    const quietMean = mean(quiet);
    const loadedMean = mean(loaded);
    const change = (loadedMean - quietMean) / quietMean;
    console.log(`load: ${CLIENTS} clients${KEEP_ALIVE ? ' (keep-alive)' : ''}, ${SECONDS} s, ${latencies.length} answers (${(latencies.length / SECONDS).toFixed(0)}/s), ` +
      `${failures.length} failed; latency p50 ${p(0.5).toFixed(1)} ms, p99 ${p(0.99).toFixed(1)} ms, max ${latencies[latencies.length - 1].toFixed(1)} ms`);
    console.log(`sweep of 16 units: ${(quietMean * 1000).toFixed(1)} ms without load (${quiet.length} sweeps), ` +
      `${(loadedMean * 1000).toFixed(1)} ms under load (${loaded.length} sweeps): ${(change * 100).toFixed(1)} % ` +
      `(goal under ${SWEEP_GOAL * 100} %: ${Math.abs(change) < SWEEP_GOAL ? 'met' : 'NOT met'}); load average ${os.loadavg()[0].toFixed(1)}`);
    if (failures.length) {
      console.log(`failed requests, first few: ${failures.slice(0, 5).join('; ')}`);
      process.exitCode = 1;
    }
    const pageTimes = await pageBesideIdleClients(port, 6);
    const answered = pageTimes.filter((ms) => ms !== null);
    const slowest = Math.max(...answered);
    console.log(`page beside 50 idle keep-alive connections and a scraper: first unit in ` +
      `${answered.map((ms) => ms.toFixed(0)).join(', ')} ms over ${pageTimes.length} loads ` +
      `(goal under 300 ms: ${answered.length === pageTimes.length && slowest < 300 ? 'met' : 'NOT met'})`);
    if (answered.length !== pageTimes.length || slowest > 3000) {
      console.log('the page was held up by the idle clients');
      process.exitCode = 1;
    }
    if (quiet.length < 3 || loaded.length < 3) {
      console.log('too few sweeps seen to compare');
      process.exitCode = 1;
    }
  } finally {
    for (const child of children.reverse()) child.kill('SIGTERM');
    await sleep(500);
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error.message);
  process.exitCode = 1;
});
