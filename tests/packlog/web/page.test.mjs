// packlog's page in Debian's Chromium (headless, driven by playwright-core) against the real
// packlog polling a packsim bus of 16 modules with fixed values, over a pseudo-terminal.
//
// Environment: PACKLOG and PACKSIM (the programs), CHROMIUM (default /usr/bin/chromium),
// PACKLOG_SCREENSHOT (optional: where to save a picture of the page).

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const PACKLOG = process.env.PACKLOG;
const PACKSIM = process.env.PACKSIM;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const UNITS = 16;
const STALE_S = 3;

// What each module is given: values chosen so that every one shows exactly at the page's
// resolution; odd units discharge, unit 4 is idle, unit 7's cells are below zero.
function moduleValues(n) {
  const cells = [3700, 3710, 3720, 3730, 3740, 3750, 3650 + 100 * (n % 6)];
  const current = n === 4 ? 0 : n % 2 ? -(n + 0.3) : n + 0.4;
  return {
    cells,
    voltage: cells.reduce((a, b) => a + b, 0) / 1000,
    current,
    soc: 20 + 4 * n,
    cellTemp: n === 7 ? -3.5 : 20 + 0.5 * n,
    pcbTemp: 30 + 0.5 * n,
  };
}

function scenario() {
  // The line hangs up for 4 s after every 600th answer (about every 10 sweeps).
  const lines = ['latency 5', 'fault hangup:every=600,for=4000'];
  for (let n = 1; n <= UNITS; n++) {
    const v = moduleValues(n);
    lines.push(`module ${1000 + n} ${n}`, '  live no', `  cells ${v.cells.join(' ')}`,
      `  current ${v.current}`, '  max-capacity 100', `  soc ${v.soc}`,
      `  cell-temp ${v.cellTemp}`, `  pcb-temp ${v.pcbTemp}`);
  }
  return lines.join('\n') + '\n';
}

// The text the page must show for each given value.
function expectedTexts(n) {
  const v = moduleValues(n);
  const low = Math.min(...v.cells);
  const high = Math.max(...v.cells);
  let current = '0.0 Aidle';
  if (v.current > 0) current = `▲ +${v.current.toFixed(1)} Acharging`;
  if (v.current < 0) current = `▼ −${(-v.current).toFixed(1)} Adischarging`;
  return {
    voltage: `${v.voltage.toFixed(1)} V`,
    current,
    soc: `${v.soc} %`,
    cell_temp: `${v.cellTemp.toFixed(1)} °C`,
    pcb_temp: `${v.pcbTemp.toFixed(1)} °C`,
    cells: `${low} / ${high} / ${high - low} mV`,
  };
}

// Starts a program; resolves with it once a line of its output matches `ready`.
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
        resolve({ child, match, output: () => output });
      }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', (code) => reject(new Error(`${name} exited (${code}):\n${output}`)));
  });
}

async function stop(proc) {
  if (!proc || proc.child.exitCode !== null) return;
  const gone = new Promise((resolve) => proc.child.once('exit', resolve));
  proc.child.kill('SIGTERM');
  await Promise.race([gone, new Promise((resolve) => setTimeout(resolve, 10000))]);
  if (proc.child.exitCode === null) proc.child.kill('SIGKILL');
}

// Every card's texts, read in one go once every unit is in `state`; packsim's hang-ups come and
// go, so reading them one by one could catch some before and some after.
async function cardsWhenAll(page, state, timeout) {
  const handle = await page.waitForFunction(([units, wanted]) => {
    const all = [...document.querySelectorAll('.unit')];
    if (all.length !== units || all.some((card) => !card.classList.contains(`state-${wanted}`))) return false;
    return all.map((card) => {
      const texts = { unit: Number(card.dataset.unit), state: card.querySelector('.unit-state').textContent,
        notice: card.querySelector('.unit-notice').textContent,
        filter: getComputedStyle(card.querySelector('.unit-values')).filter };
      for (const dd of card.querySelectorAll('[data-field]')) texts[dd.dataset.field] = dd.textContent;
      return texts;
    });
  }, [UNITS, state], { timeout });
  return handle.jsonValue();
}

describe('packlog page on a 16-module bus', { timeout: 240000 }, () => {
  let folder;
  let sim;
  let logger;
  let browser;
  let base;

  before(async () => {
    assert.ok(PACKLOG && PACKSIM, 'PACKLOG and PACKSIM must name the programs');
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-page-'));
    const runtime = path.join(folder, 'runtime');
    fs.mkdirSync(runtime, { mode: 0o700 });
    const env = { ...process.env, XDG_RUNTIME_DIR: runtime };
    fs.writeFileSync(path.join(folder, 'bus.txt'), scenario());
    sim = await start(PACKSIM, ['--port', 'COM5', '--scenario', path.join(folder, 'bus.txt')], env,
      /Serving until/, 'packsim');
    // With a database the plot starts from its history; without one, from the live values.
    const help = spawnSync(PACKLOG, ['--help'], { encoding: 'utf8' }).stdout;
    const store = help.includes('--db') ? ['--db', path.join(folder, 'log.sqlite')] : [];
    logger = await start(PACKLOG, ['--port', 'COM5', '--http', '127.0.0.1:0', '--stale-s', String(STALE_S), ...store],
      env, /serving (http:\/\/127\.0\.0\.1:\d+\/)/, 'packlog');
    base = logger.match[1];
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  });

  after(async () => {
    if (browser) await browser.close();
    await stop(logger);
    await stop(sim);
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  it('paints all 16 units fast and shows every value packsim was given', async () => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    const outside = [];
    page.on('request', (request) => { if (!request.url().startsWith(base)) outside.push(request.url()); });
    // Every unit answered at least once before the page is timed.
    await page.goto(base);
    await page.waitForFunction((units) => document.querySelectorAll('.unit.state-online').length === units,
      UNITS, { timeout: 60000 });

    const timings = [];
    for (let load = 0; load < 3; load++) {
      await page.reload();
      await page.waitForFunction(() => performance.getEntriesByName('units-rendered').length === 1);
      timings.push(await page.evaluate(() => ({
        firstPaint: performance.getEntriesByName('first-contentful-paint')[0]?.startTime,
        unitsShown: performance.getEntriesByName('units-rendered')[0].startTime,
      })));
    }
    const median = (values) => [...values].sort((a, b) => a - b)[1];
    console.log(`first paint from loopback, 16 units (ms, 3 loads): first contentful paint ` +
      `${timings.map((t) => t.firstPaint.toFixed(0)).join(' ')}, all units shown ` +
      `${timings.map((t) => t.unitsShown.toFixed(0)).join(' ')}; median all units shown ` +
      `${median(timings.map((t) => t.unitsShown)).toFixed(0)} ms (goal 200 ms); load average ${os.loadavg()[0].toFixed(1)}`);

    const cards = await cardsWhenAll(page, 'online', 60000);
    const units = await (await fetch(`${base}api/units`)).json();
    assert.deepEqual(cards.map((card) => card.unit), units.map((unit) => unit.unit));
    for (let n = 1; n <= UNITS; n++) {
      const shown = cards[n - 1];
      const expected = expectedTexts(n);
      for (const [field, text] of Object.entries(expected)) {
        assert.equal(shown[field], text, `unit ${n} ${field}`);
      }
      const power = units.find((u) => u.unit === n).power_w;
      assert.equal(shown.power, `${power.toFixed(0)} W`, `unit ${n} power`);
      assert.match(shown.state, /^online · \d+ s ago$/, `unit ${n} state`);
    }
    assert.deepEqual(outside, [], 'the page asked for something packlog does not serve');
    await page.close();
  });

  it('plots unit 1\'s voltage', async () => {
    const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    await page.goto(`${base}#unit=1&field=voltage_v&range=3600`);
    await page.waitForFunction(() => Number(document.getElementById('plot-area').dataset.points) > 0,
      null, { timeout: 30000 });
    const drawn = await page.$eval('#plot-area canvas', (canvas) => canvas.width > 0 && canvas.height > 0);
    assert.ok(drawn, 'no plot canvas');
    const status = await page.textContent('#plot-status');
    assert.match(status, /points of unit 1, voltage/);
    // The quantities come from the server's field table, in the order it gives them.
    const choices = await page.$$eval('#plot-field option', (options) => options.map((o) => o.textContent));
    assert.deepEqual(choices, ['Voltage (V)', 'Current (A)', 'Power (W)', 'State of charge (%)',
      'Cell temperature (max) (°C)', 'Board temperature (max) (°C)', 'Capacity (Ah)',
      ...[1, 2, 3, 4, 5, 6, 7].map((n) => `Cell ${n} (mV)`)]);
    if (process.env.PACKLOG_SCREENSHOT) {
      // A few live points more, so the picture shows a line.
      await page.waitForFunction(() => Number(document.getElementById('plot-area').dataset.points) >= 5,
        null, { timeout: 30000 });
      await page.screenshot({ path: process.env.PACKLOG_SCREENSHOT, fullPage: true });
    }
    await page.close();
  });

  it('greys the units as offline while the line is hung up, and brings them back', async () => {
    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    await page.goto(base);
    // packsim hangs the line up every 600 answers; packlog notices at once and retries every 2 s.
    const offline = await cardsWhenAll(page, 'offline', 90000);
    for (const card of offline) {
      // Seen within the stale time of the last answer (plus the page's 2 s refresh and rounding).
      const age = Number(card.state.match(/^offline · (\d+) s ago$/)?.[1]);
      assert.ok(age <= STALE_S + 3, `unit ${card.unit} turned offline only ${card.state}`);
      assert.match(card.notice, /^OFFLINE: no answer since .* not current\.$/, `unit ${card.unit}`);
      assert.equal(card.filter, 'grayscale(1)', `unit ${card.unit} is not greyed`);
      assert.equal(card.voltage, expectedTexts(card.unit).voltage, `unit ${card.unit} keeps its last voltage`);
    }
    const back = await cardsWhenAll(page, 'online', 60000);
    for (const card of back) {
      assert.equal(card.notice, '', `unit ${card.unit}`);
      assert.equal(card.filter, 'none', `unit ${card.unit}`);
    }
    await page.close();
  });

  it('fits a 360 px phone without sideways scrolling', async () => {
    const page = await browser.newPage({ viewport: { width: 360, height: 740 } });
    await page.goto(base);
    await page.waitForSelector('.unit');
    await page.waitForFunction(() => document.querySelector('#plot-area canvas') !== null, null, { timeout: 30000 });
    const widths = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      view: document.documentElement.clientWidth,
      widestCard: Math.max(...[...document.querySelectorAll('.unit')].map((c) => c.getBoundingClientRect().right)),
    }));
    assert.ok(widths.page <= widths.view, `page is ${widths.page} px wide in a ${widths.view} px view`);
    assert.ok(widths.widestCard <= widths.view, `a card reaches ${widths.widestCard} px`);
    await page.close();
  });
});
