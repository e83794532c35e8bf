// packlog's page in Debian's Chromium (headless, driven by playwright-core) against the real
// packlog polling a packsim bus of 16 modules with fixed values, over a pseudo-terminal. Two
// modules report alarms, and the line hangs up now and then, so that units go offline and the
// history has gaps.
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
// resolution; odd units discharge (more than the even ones charge, so the bank discharges), unit 4
// is idle, unit 7's cells are below zero.
function moduleValues(n) {
  const cells = [3700, 3710, 3720, 3730, 3740, 3750, 3650 + 100 * (n % 6)];
  const current = n === 4 ? 0 : n % 2 ? -(n + 0.3) : n / 2 + 0.4;
  return {
    cells,
    voltage: cells.reduce((a, b) => a + b, 0) / 1000,
    current,
    soc: 20 + 4 * n,
    cellTemp: n === 7 ? -3.5 : 20 + 0.5 * n,
    pcbTemp: 30 + 0.5 * n,
  };
}

// The modules in alarm: the words packsim sends, and what the page must make of them. The others
// send no warning or error and both channels on.
const ALARMS = {
  5: { words: { warnings: 512, errors: 0, status: 1 }, warnings: ['cells_unbalanced'], errors: [],
    channels: 'discharge on, charge off' },
  12: { words: { warnings: 1, errors: 3, status: 2 }, warnings: ['discharge_overcurrent'],
    errors: ['discharge_overcurrent', 'discharge_cell_overtemperature'], channels: 'discharge off, charge on' },
};
const IN_ALARM = Object.keys(ALARMS).map(Number);

function scenario() {
  // The line hangs up for 8 s after every 600th answer (about every 10 sweeps).
  const lines = ['latency 5', 'fault hangup:every=600,for=8000'];
  for (let n = 1; n <= UNITS; n++) {
    const v = moduleValues(n);
    lines.push(`module ${1000 + n} ${n}`, '  live no', `  cells ${v.cells.join(' ')}`,
      `  current ${v.current}`, '  max-capacity 100', `  soc ${v.soc}`,
      `  cell-temp ${v.cellTemp}`, `  pcb-temp ${v.pcbTemp}`);
    for (const [key, word] of Object.entries(ALARMS[n]?.words || {})) lines.push(`  ${key} ${word}`);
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
    channels: ALARMS[n]?.channels || 'discharge on, charge on',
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

// Put into every page before its own script: window.textContrasts() lists each visible piece of
// text with the contrast ratio of its colour on the background behind it (WCAG's formula, the
// element's and its ancestors' opacity and translucent backgrounds blended in). A text on an
// image or gradient gets ratio null: its contrast cannot be known from styles.
function defineTextContrasts() {
  window.textContrasts = () => {
    const parse = (text) => {
      const m = text.match(/^rgba?\(([^)]+)\)$/);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return { r, g, b, a };
    };
    const over = (top, bottom) => ({ r: top.r * top.a + bottom.r * (1 - top.a), g: top.g * top.a + bottom.g * (1 - top.a),
      b: top.b * top.a + bottom.b * (1 - top.a), a: 1 });
    const luminance = ({ r, g, b }) => {
      const linear = (c) => { const s = c / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
    };
    const behind = (element) => {
      const layers = [];
      for (let e = element; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        if (style.backgroundImage !== 'none') return null;
        const colour = parse(style.backgroundColor);
        if (colour && colour.a > 0) layers.push(colour);
        if (colour && colour.a === 1) break;
      }
      return layers.reverse().reduce((below, layer) => over(layer, below), { r: 255, g: 255, b: 255, a: 1 });
    };
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!node.textContent.trim() || element.getClientRects().length === 0) continue;
      if (!element.checkVisibility({ visibilityProperty: true })) continue;
      let opacity = 1;
      for (let e = element; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      const background = behind(element);
      const ink = parse(getComputedStyle(element).color);
      let ratio = null;
      if (background && ink) {
        const shown = over({ ...ink, a: ink.a * opacity }, background);
        const [light, dark] = [luminance(shown), luminance(background)].sort((x, y) => y - x);
        ratio = (light + 0.05) / (dark + 0.05);
      }
      found.push({ text: node.textContent.trim().slice(0, 50), ratio });
    }
    return found;
  };
}

// The texts below WCAG AA's 4.5:1, as lines for a message.
function poorContrasts(contrasts) {
  return contrasts.filter((c) => c.ratio === null || c.ratio < 4.5)
    .map((c) => `"${c.text}": ${c.ratio === null ? 'unknown background' : c.ratio.toFixed(2)}`);
}

// Every card's texts, read in one go once every unit (with `some`: any unit) is in `state`, with
// the header and the contrasts of that moment; packsim's hang-ups come and go, so reading them
// one by one could catch some before and some after.
async function cardsWhenAll(page, state, timeout, some = false) {
  const handle = await page.waitForFunction(([units, wanted, any]) => {
    const all = [...document.querySelectorAll('.unit')];
    const inState = all.filter((card) => card.classList.contains(`state-${wanted}`)).length;
    if (all.length !== units || inState === 0 || (!any && inState !== units)) return false;
    const cards = all.map((card) => {
      const texts = { unit: Number(card.dataset.unit), state: card.querySelector('.unit-state').textContent,
        notice: card.querySelector('.unit-notice').textContent,
        alarms: [...card.querySelectorAll('.unit-alarms li')].map((li) => ({ kind: li.className, text: li.textContent,
          colour: getComputedStyle(li).color })),
        valueColours: [...new Set([...card.querySelectorAll('.unit-values dd, .unit-values dd *')]
          .map((e) => getComputedStyle(e).color))] };
      for (const dd of card.querySelectorAll('[data-field]')) texts[dd.dataset.field] = dd.textContent;
      return texts;
    });
    return { cards, summary: document.getElementById('summary').textContent, contrasts: window.textContrasts() };
  }, [UNITS, state, some], { timeout });
  return handle.jsonValue();
}

// The readable text of each warning and error name, as the field table gives them.
async function flagTexts(base) {
  const { flags } = await (await fetch(`${base}api/fields`)).json();
  return { warning: new Map(flags.warning.map((f) => [f.name, f.text])),
    error: new Map(flags.error.map((f) => [f.name, f.text])) };
}

// The page's words for a time to empty, in minutes.
function durationText(minutes) {
  const total = Math.round(minutes);
  return total < 60 ? `${total} min` : `${Math.floor(total / 60)} h ${total % 60} min`;
}

// The bank strip's texts for an answer of /api/bank.
function expectedBankTexts(bank) {
  const current = bank.current_a < 0 ? `▼ −${(-bank.current_a).toFixed(1)} Adischarging`
    : `▲ +${bank.current_a.toFixed(1)} Acharging`;
  const cell = (c) => `${c.mv} mV · unit ${c.unit}, cell ${c.cell}`;
  return {
    soc: `${bank.soc_pct.toFixed(1)} %`,
    current,
    power: `${bank.power_w.toFixed(0)} W`,
    time_to_empty: bank.time_to_empty_min === null ? 'not discharging' : durationText(bank.time_to_empty_min),
    cell_min: cell(bank.cell_min),
    cell_max: cell(bank.cell_max),
    alarm: `${bank.units_error} with an error, ${bank.units_warning} with a warning`,
  };
}

// Waits for a condition that packsim's hang-ups can interrupt: tries `attempt` until it returns
// something, or fails with what `describe` says of the last try.
async function eventually(attempt, what, timeout = 60000) {
  const until = Date.now() + timeout;
  let last;
  while (Date.now() < until) {
    last = await attempt();
    if (last.done) return last.value;
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  assert.fail(`${what}; last seen: ${JSON.stringify(last.seen)}`);
}

// packsim serving `busScenario` and packlog polling it, with a database, each with a private
// folder; resolves with packlog's address and a stop() for both.
async function startBus(busScenario, packlogOptions = []) {
  assert.ok(PACKLOG && PACKSIM, 'PACKLOG and PACKSIM must name the programs');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-page-'));
  const runtime = path.join(folder, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime };
  fs.writeFileSync(path.join(folder, 'bus.txt'), busScenario);
  let sim;
  let logger;
  const stopAll = async () => {
    await stop(logger);
    await stop(sim);
    fs.rmSync(folder, { recursive: true, force: true });
  };
  try {
    sim = await start(PACKSIM, ['--port', 'COM5', '--scenario', path.join(folder, 'bus.txt')], env,
      /Serving until/, 'packsim');
    // With a database the plot starts from its history; without one, from the live values. An
    // answer stored every second keeps the hang-ups' gaps in the history far wider than its steps.
    const help = spawnSync(PACKLOG, ['--help'], { encoding: 'utf8' }).stdout;
    const store = help.includes('--db') ? ['--db', path.join(folder, 'log.sqlite')] : [];
    if (help.includes('--store-every')) store.push('--store-every', '1');
    const offline = help.includes('--offline-s') ? '--offline-s' : '--stale-s';
    logger = await start(PACKLOG, ['--port', 'COM5', '--http', '127.0.0.1:0', offline, String(STALE_S), ...store,
      ...packlogOptions], env, /serving (http:\/\/127\.0\.0\.1:\d+\/)/, 'packlog');
  } catch (error) {
    await stopAll();
    throw error;
  }
  return { base: logger.match[1], stop: stopAll };
}

describe('packlog page on a 16-module bus', { timeout: 280000 }, () => {
  let bus;
  let browser;
  let base;

  const newPage = async (options) => {
    const page = await browser.newPage(options);
    await page.addInitScript(defineTextContrasts);
    return page;
  };

  before(async () => {
    bus = await startBus(scenario());
    base = bus.base;
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  });

  after(async () => {
    if (browser) await browser.close();
    if (bus) await bus.stop();
  });

  it('paints all 16 units fast and shows every value packsim was given, the units in alarm first', async () => {
    const page = await newPage({ viewport: { width: 1200, height: 900 } });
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

    const { cards, summary, contrasts } = await cardsWhenAll(page, 'online', 60000);
    const units = await (await fetch(`${base}api/units`)).json();
    const inServerOrder = units.map((unit) => unit.unit);
    assert.deepEqual(cards.map((card) => card.unit),
      [...IN_ALARM, ...inServerOrder.filter((n) => !IN_ALARM.includes(n))], 'the units in alarm come first');
    assert.match(summary, new RegExp(`In alarm: units ${IN_ALARM.join(', ')}`));
    for (const shown of cards) {
      const n = shown.unit;
      for (const [field, text] of Object.entries(expectedTexts(n))) {
        assert.equal(shown[field], text, `unit ${n} ${field}`);
      }
      const power = units.find((u) => u.unit === n).power_w;
      assert.equal(shown.power, `${power.toFixed(0)} W`, `unit ${n} power`);
      assert.match(shown.state, /^online · \d+ s ago$/, `unit ${n} state`);
    }
    assert.deepEqual(poorContrasts(contrasts), [], 'texts below 4.5:1 with every unit online');
    assert.deepEqual(outside, [], 'the page asked for something packlog does not serve');
    await page.close();
  });

  it('names each module\'s errors in red and warnings in amber, in words', async () => {
    const texts = await flagTexts(base);
    const page = await newPage({ viewport: { width: 1200, height: 900 } });
    await page.goto(base);
    for (const [unit, alarm] of Object.entries(ALARMS)) {
      const expected = [...alarm.errors.map((name) => `Error: ${texts.error.get(name)}`),
        ...alarm.warnings.map((name) => `Warning: ${texts.warning.get(name)}`)];
      assert.ok(expected.every((text) => !text.endsWith('undefined')), `the field table has a text for each of ${expected}`);
      const selector = `.unit[data-unit="${unit}"] .unit-alarms li`;
      await page.waitForFunction(([s, wanted]) => JSON.stringify([...document.querySelectorAll(s)]
        .map((li) => li.textContent)) === JSON.stringify(wanted), [selector, expected], { timeout: 30000 });
      const colours = await page.$$eval(selector, (items) => items.map((li) => ({ kind: li.className,
        rgb: getComputedStyle(li).color.match(/\d+/g).map(Number) })));
      for (const { kind, rgb: [r, g, b] } of colours) {
        // Red: red well above green and blue; amber: red above green above blue.
        if (kind === 'alarm-error') assert.ok(r > 2 * g && r > 2 * b, `unit ${unit} error colour ${[r, g, b]}`);
        else assert.ok(r > g && g > b && g > 1.5 * b, `unit ${unit} warning colour ${[r, g, b]}`);
      }
    }
    assert.equal(await page.locator('.unit[data-unit="1"] .unit-alarms li').count(), 0, 'unit 1 has no alarm');
    await page.close();
  });

  it('shows the bank\'s figures as /api/bank gives them', async () => {
    const page = await newPage({ viewport: { width: 1200, height: 900 } });
    await page.goto(base);
    // The strip and the answer read at one moment with every unit online agree (a hang-up
    // between them changes both).
    await eventually(async () => {
      const shown = await page.$$eval('[data-bank]', (dds) => Object.fromEntries(dds.map((dd) => [dd.dataset.bank, dd.textContent])));
      const bank = await (await fetch(`${base}api/bank`)).json();
      const seen = { shown, bank };
      if (bank.units_online !== UNITS) return { done: false, seen };
      return { done: JSON.stringify(shown) === JSON.stringify(expectedBankTexts(bank)), seen };
    }, 'the bank strip never matched /api/bank');
    // The bank discharges, and two modules are in alarm, one with an error.
    assert.match(await page.textContent('[data-bank="time_to_empty"]'), /^\d+ h \d+ min$/);
    assert.equal(await page.textContent('[data-bank="alarm"]'), '1 with an error, 2 with a warning');
    await page.close();
  });

  it('plots unit 1\'s voltage with its lowest and highest, and breaks the line where the line hung up', async () => {
    const page = await newPage({ viewport: { width: 1100, height: 800 } });
    await page.goto(`${base}#unit=1&field=voltage_v&range=3600`);
    await page.waitForFunction(() => Number(document.getElementById('plot-area').dataset.points) > 0,
      null, { timeout: 30000 });
    const drawn = await page.$eval('#plot-area canvas', (canvas) => canvas.width > 0 && canvas.height > 0);
    assert.ok(drawn, 'no plot canvas');
    const status = await page.textContent('#plot-status');
    assert.match(status, /points of unit 1, voltage/);
    // The unit is in the title, not in a turned label beside the axis.
    assert.equal(await page.textContent('#plot-title'), 'History: Voltage (V), unit 1');
    // The quantities come from the server's field table, in the order it gives them.
    const choices = await page.$$eval('#plot-field option', (options) => options.map((o) => o.textContent));
    assert.deepEqual(choices, ['Voltage (V)', 'Current (A)', 'Power (W)', 'State of charge (%)',
      'Cell temperature (max) (°C)', 'Board temperature (max) (°C)', 'Capacity (Ah)',
      ...[1, 2, 3, 4, 5, 6, 7].map((n) => `Cell ${n} (mV)`)]);
    // Once a hang-up is in the history, a fresh load shows it as a gap, beside the band.
    await eventually(async () => {
      await page.reload();
      await page.waitForFunction(() => Number(document.getElementById('plot-area').dataset.points) > 0,
        null, { timeout: 30000 });
      const seen = await page.$eval('#plot-area', (area) => ({ ...area.dataset }));
      return { done: Number(seen.gaps) > 0, seen };
    }, 'no gap in the plot after the line hung up', 90000);
    if (process.env.PACKLOG_SCREENSHOT) await page.screenshot({ path: process.env.PACKLOG_SCREENSHOT, fullPage: true });
    assert.equal(await page.$eval('#plot-area', (area) => area.dataset.band), 'yes', 'no min-max band');
    await page.close();
  });

  it('keeps stale units in place and colour, greys them once offline, names them, and brings them back', async () => {
    const page = await newPage({ viewport: { width: 1000, height: 800 } });
    await page.goto(base);
    // packsim hangs the line up every 600 answers; packlog notices at once and retries every 2 s.
    // A unit is stale from its first missed sweep, and offline after the offline time; the page
    // refreshes every 2 s, so a short stale time may show only some units stale.
    const stale = await cardsWhenAll(page, 'stale', 90000, true);
    const staleCards = stale.cards.filter((card) => card.state.startsWith('stale'));
    const staleUnits = staleCards.map((card) => card.unit);
    assert.match(stale.summary, new RegExp(`Stale: units? ${[...staleUnits].sort((a, b) => a - b)[0]}\\b`));
    assert.deepEqual(poorContrasts(stale.contrasts), [], 'texts below 4.5:1 with every unit stale');
    for (const card of staleCards) {
      assert.match(card.state, /^stale · last answer \d+ s ago$/, `unit ${card.unit}`);
      assert.equal(card.notice, '', `unit ${card.unit}: a stale unit's values are still current`);
      assert.equal(card.voltage, expectedTexts(card.unit).voltage, `unit ${card.unit} keeps its voltage`);
    }
    const offline = await cardsWhenAll(page, 'offline', 90000);
    assert.match(offline.summary, new RegExp(`Offline: units 1–${UNITS}`));
    assert.deepEqual(poorContrasts(offline.contrasts), [], 'texts below 4.5:1 with every unit offline');
    // No unit is offline before the offline time; the last of them is seen offline within the page's
    // 2 s refresh and a sweep of its offline time (the hang-up strikes the units mid-sweep, so
    // their last answers are up to a sweep apart).
    const ages = offline.cards.map((card) => Number(card.state.match(/^offline · (\d+) s ago$/)?.[1]));
    assert.ok(ages.every((age) => age >= STALE_S), `offline before ${STALE_S} s: ${offline.cards.map((c) => c.state)}`);
    assert.ok(Math.min(...ages) <= STALE_S + 4, `the last unit turned offline only ${Math.min(...ages)} s after its answer`);
    for (const card of offline.cards) {
      assert.match(card.notice, /^OFFLINE: no answer since .* not current\.$/, `unit ${card.unit}`);
      assert.equal(card.valueColours.length, 1, `unit ${card.unit}'s last values are not all in one grey`);
      assert.equal(card.voltage, expectedTexts(card.unit).voltage, `unit ${card.unit} keeps its last voltage`);
    }
    const back = await cardsWhenAll(page, 'online', 60000);
    assert.doesNotMatch(back.summary, /Offline/);
    // Only an offline card moves to the front: the others were where they are with every unit back.
    const inPlace = stale.cards.filter((card) => !card.state.startsWith('offline')).map((card) => card.unit);
    assert.deepEqual(inPlace, back.cards.map((card) => card.unit).filter((unit) => inPlace.includes(unit)),
      'a stale unit moved: the cards are not where they are once every unit is online');
    for (const card of back.cards) {
      assert.equal(card.notice, '', `unit ${card.unit}`);
    }
    await page.close();
  });

  it('fits a 360 px phone, one card to a row, without sideways scrolling', async () => {
    const page = await newPage({ viewport: { width: 360, height: 740 } });
    await page.goto(base);
    await page.waitForSelector('.unit');
    await page.waitForFunction(() => document.querySelector('#plot-area canvas') !== null, null, { timeout: 30000 });
    const widths = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      view: document.documentElement.clientWidth,
      widestCard: Math.max(...[...document.querySelectorAll('.unit')].map((c) => c.getBoundingClientRect().right)),
      cardLefts: [...new Set([...document.querySelectorAll('.unit')].map((c) => c.getBoundingClientRect().left))],
    }));
    assert.ok(widths.page <= widths.view, `page is ${widths.page} px wide in a ${widths.view} px view`);
    assert.ok(widths.widestCard <= widths.view, `a card reaches ${widths.widestCard} px`);
    assert.equal(widths.cardLefts.length, 1, 'cards side by side');
    await page.close();
  });

  it('tells a browser without script where the values are', async () => {
    const context = await browser.newContext({ javaScriptEnabled: false });
    const page = await context.newPage();
    await page.goto(base);
    const text = await page.locator('.noscript').innerText();
    assert.match(text, /needs JavaScript/);
    for (const href of await page.$$eval('.noscript a', (links) => links.map((a) => a.href))) {
      assert.equal((await fetch(href)).status, 200, href);
    }
    await context.close();
  });
});

// A quiet bus without hang-ups, whose few events stay among the latest 50: one module with a
// warning, and a second unit polled that never answers.
describe('packlog page on a bus of one module in alarm and a unit that never answered', { timeout: 120000 }, () => {
  let bus;
  let browser;

  before(async () => {
    bus = await startBus('module 2001 1\n  live no\n  warnings 512\n', ['--units', '1-2']);
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  });

  after(async () => {
    if (browser) await browser.close();
    if (bus) await bus.stop();
  });

  it('folds it away as not present, neither a card nor offline', async () => {
    const page = await browser.newPage({ viewport: { width: 360, height: 740 } });
    await page.goto(bus.base);
    await page.waitForFunction(() => !document.getElementById('absent').hidden
      && document.querySelector('.unit.state-online') !== null, null, { timeout: 30000 });
    const shown = await page.evaluate(() => ({
      cards: [...document.querySelectorAll('.unit')].map((card) => Number(card.dataset.unit)),
      folded: document.querySelector('#absent summary').textContent,
      open: document.getElementById('absent').open,
      summary: document.getElementById('summary').textContent,
    }));
    assert.deepEqual(shown, { cards: [1], folded: 'Not present: unit 2', open: false,
      summary: '1 unit · 1 online · In alarm: unit 1 · 1 not present' });
    await page.close();
  });

  it('lists the alarms first and the link apart, each newest first', async () => {
    const texts = await flagTexts(bus.base);
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    await page.goto(bus.base);
    const raised = `Unit 1: warning “${texts.warning.get('cells_unbalanced')}” raised`;
    await page.waitForFunction((wanted) => [...document.querySelectorAll('#alarms li')]
      .some((li) => li.textContent.endsWith(wanted)), raised, { timeout: 30000 });
    await page.waitForFunction(() => document.querySelectorAll('#links li').length > 0, null, { timeout: 30000 });
    const listed = (selector) => page.$$eval(selector, (items) => items.map((li) => ({
      time: Date.parse(li.querySelector('time').dateTime), text: li.textContent.replace(/^.*? Unit/, 'Unit') })));
    const alarms = await listed('#alarms li');
    const links = await listed('#links li');
    for (const shown of [alarms, links]) {
      assert.ok(shown.length <= 50, `${shown.length} events shown`);
      assert.deepEqual(shown.map((e) => e.time), shown.map((e) => e.time).sort((x, y) => y - x), 'not newest first');
    }
    for (const { text } of alarms) assert.match(text, /^Unit 1: warning “.+” raised$/);
    for (const { text } of links) assert.match(text, /^Unit 1 (came online|went offline)$|^Unit 1: link unstable: /);
    const order = await page.evaluate(() => {
      const alarmsList = document.getElementById('alarms');
      return alarmsList.compareDocumentPosition(document.getElementById('links')) & Node.DOCUMENT_POSITION_FOLLOWING;
    });
    assert.ok(order, 'the alarms come before the link');
    await page.close();
  });
});
