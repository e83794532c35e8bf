// packlog's live page: the bank's figures (/api/bank) and every unit's latest values
// (/api/units), refreshed every 2 s; the latest transitions (/api/events); and one plot of one
// unit's quantity from /api/history, extended with each refresh. The quantities on offer and the
// readable texts of the alarm names come from the server's field table (/api/fields). Plain DOM,
// no framework; the only library is uPlot, served by packlog beside this file. An older packlog
// without the bank or the events answers 404: those sections then say so and stop asking.
'use strict';

(function () {
  const REFRESH_MS = 2000;
  const EVENTS_REFRESH_MS = 5000;
  const EVENTS_SHOWN = 50;
  const FETCH_TIMEOUT_MS = 5000;
  const IDLE_CURRENT_A = 0.05; // below this the module is neither charging nor discharging
  // A step in time this many times the usual one between points is a gap: the line breaks there.
  const GAP_FACTOR = 3;

  const $ = (id) => document.getElementById(id);
  const el = {
    summary: $('summary'),
    banner: $('link-banner'),
    bank: $('bank'),
    bankStatus: $('bank-status'),
    units: $('units'),
    absent: $('absent'),
    template: $('unit-card'),
    alarms: $('alarms'),
    links: $('links'),
    eventsStatus: $('events-status'),
    plotTitle: $('plot-title'),
    plotUnit: $('plot-unit'),
    plotField: $('plot-field'),
    plotRange: $('plot-range'),
    plotStatus: $('plot-status'),
    plotArea: $('plot-area'),
  };

  // What the last good answer of /api/units said, and when (this page's clock) it came.
  const live = { units: [], receivedAt: 0, unreachableSince: null, firstRenderMarked: false, fetches: 0 };
  const cards = new Map(); // unit number -> { root, parts }
  // The readable text of each warning and error name, once /api/fields has given them.
  const flagTexts = { warning: new Map(), error: new Map() };

  // ---- formatting ----------------------------------------------------------------------------

  function fixed(value, digits, unit) {
    return value === null || value === undefined ? '–' : `${value.toFixed(digits)} ${unit}`;
  }

  // "12 s ago", "4 min ago", "3 h ago", "2 d ago".
  function ageText(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    if (s < 120) return `${s} s ago`;
    if (s < 7200) return `${Math.floor(s / 60)} min ago`;
    if (s < 172800) return `${Math.floor(s / 3600)} h ago`;
    return `${Math.floor(s / 86400)} d ago`;
  }

  // Every moment on the page is written one way, in the browser's own language: the time of day,
  // with the day in front when it is not today.
  const timeOfDay = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  const dayOfYear = new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short' });
  function momentText(date) {
    const time = timeOfDay.format(date);
    return date.toDateString() === new Date().toDateString() ? time : `${dayOfYear.format(date)} ${time}`;
  }

  // "45 min", "5 h 12 min", "3 d 4 h".
  function durationText(minutes) {
    const total = Math.round(minutes);
    const hours = Math.floor(total / 60);
    if (hours === 0) return `${total} min`;
    if (hours < 48) return `${hours} h ${total % 60} min`;
    return `${Math.floor(hours / 24)} d ${hours % 24} h`;
  }

  // "unit 3", "units 1–4, 9, 12": numbers in ascending order.
  function unitListText(numbers) {
    const runs = [];
    for (const n of numbers) {
      const last = runs[runs.length - 1];
      if (last && n === last[1] + 1) last[1] = n;
      else runs.push([n, n]);
    }
    const text = runs.map(([a, b]) => (a === b ? `${a}` : b === a + 1 ? `${a}, ${b}` : `${a}–${b}`)).join(', ');
    return `${numbers.length === 1 ? 'unit' : 'units'} ${text}`;
  }

  // The current with its sign and its direction in words: the arrow alone is easy to misread.
  function currentParts(amperes) {
    if (amperes === null || amperes === undefined) return { value: '–', direction: '', kind: '' };
    if (Math.abs(amperes) < IDLE_CURRENT_A) return { value: '0.0 A', direction: 'idle', kind: '' };
    if (amperes > 0) return { value: `▲ +${amperes.toFixed(1)} A`, direction: 'charging', kind: 'current-charging' };
    return { value: `▼ −${(-amperes).toFixed(1)} A`, direction: 'discharging', kind: 'current-discharging' };
  }

  function showCurrent(target, amperes) {
    const current = currentParts(amperes);
    const direction = document.createElement('span');
    direction.className = 'direction';
    direction.textContent = current.direction;
    target.replaceChildren(current.value, direction);
    target.className = current.kind;
  }

  // Lowest, highest and their spread: the server's figures, or worked out from the cells.
  function cellsText(unit) {
    if (unit.cell_min_mv !== null && unit.cell_min_mv !== undefined && unit.cell_max_mv !== null
        && unit.cell_max_mv !== undefined) {
      return `${unit.cell_min_mv} / ${unit.cell_max_mv} / ${unit.cell_max_mv - unit.cell_min_mv} mV`;
    }
    const known = (unit.cells_mv || []).filter((mv) => mv !== null && mv !== undefined);
    if (known.length === 0) return '–';
    const low = Math.min(...known);
    const high = Math.max(...known);
    return `${low} / ${high} / ${high - low} mV`;
  }

  function channelsText(status) {
    if (!status) return '–';
    const word = (on) => (on === true ? 'on' : on === false ? 'off' : '–');
    return `discharge ${word(status.discharge_channel_active)}, charge ${word(status.charge_channel_active)}`;
  }

  // A warning's or error's text for people; its name until the field table has come.
  function flagText(kind, name) {
    return (flagTexts[kind] && flagTexts[kind].get(name)) || name.replaceAll('_', ' ');
  }

  const names = (list) => (Array.isArray(list) ? list : []);
  const inAlarm = (unit) => names(unit.errors).length > 0 || names(unit.warnings).length > 0;
  // A stale unit missed an answer or a few and its values are still current: it keeps its place
  // and its colours. Only an offline one moves to the front and greys out.
  const notAnswering = (unit) => unit.state === 'offline';

  // The age of the unit's last answer now, counting the time since /api/units told it.
  function currentAge(unit) {
    if (unit.age_s === null || unit.age_s === undefined) return null;
    return unit.age_s + (performance.now() - live.receivedAt) / 1000;
  }

  // ---- the grid ------------------------------------------------------------------------------

  function makeCard(unitNumber) {
    const root = el.template.content.firstElementChild.cloneNode(true);
    root.dataset.unit = String(unitNumber);
    const parts = { name: root.querySelector('.unit-name'), state: root.querySelector('.unit-state'),
      notice: root.querySelector('.unit-notice'), alarms: root.querySelector('.unit-alarms'),
      socFill: root.querySelector('.soc-fill') };
    for (const dd of root.querySelectorAll('[data-field]')) parts[dd.dataset.field] = dd;
    return { root, parts };
  }

  // The units with a card, those that need a look first (not answering, or in alarm), each group
  // in the server's order. Units that never answered get no card.
  function cardOrder(units) {
    const present = units.filter((u) => u.state !== 'not_present');
    const first = present.filter((u) => notAnswering(u) || inAlarm(u));
    return [...first, ...present.filter((u) => !first.includes(u))].map((u) => u.unit);
  }

  // One card per unit; moved only when the order changes.
  function ensureCards(wanted) {
    const have = [...cards.keys()];
    if (wanted.length === have.length && wanted.every((n, i) => n === have[i])) return;
    const kept = new Map(cards);
    cards.clear();
    for (const n of wanted) cards.set(n, kept.get(n) || makeCard(n));
    el.units.replaceChildren(...[...cards.values()].map((card) => card.root));
  }

  function fillAlarms(list, unit) {
    const items = [...names(unit.errors).map((name) => ['error', name]),
      ...names(unit.warnings).map((name) => ['warning', name])]
      .map(([kind, name]) => ({ kind, text: `${kind === 'error' ? 'Error' : 'Warning'}: ${flagText(kind, name)}` }));
    const key = items.map((item) => `${item.kind}:${item.text}`).join('\n');
    if (list.dataset.key === key) return;
    list.dataset.key = key;
    list.replaceChildren(...items.map((item) => {
      const li = document.createElement('li');
      li.className = `alarm-${item.kind}`;
      li.textContent = item.text;
      return li;
    }));
    list.hidden = items.length === 0;
  }

  function fillCard(card, unit) {
    const p = card.parts;
    const age = currentAge(unit);
    const lastSeen = unit.last_seen ? new Date(unit.last_seen) : null;

    card.root.className = `unit state-${unit.state}`;
    card.root.classList.toggle('has-error', names(unit.errors).length > 0);
    card.root.classList.toggle('has-warning', names(unit.warnings).length > 0);
    p.name.textContent = `Unit ${unit.unit}`;
    if (unit.battery_id) {
      const id = document.createElement('small');
      id.textContent = ` · ID ${unit.battery_id}`;
      p.name.appendChild(id);
    }
    p.state.textContent = age === null ? `${unit.state} · never answered`
      : unit.state === 'stale' ? `stale · last answer ${ageText(age)}` : `${unit.state} · ${ageText(age)}`;

    if (unit.state === 'online' || unit.state === 'stale') {
      p.notice.textContent = '';
    } else if (!lastSeen) {
      p.notice.textContent = `${unit.state.toUpperCase()}: no answer yet.`;
    } else {
      p.notice.textContent = `${unit.state.toUpperCase()}: no answer since ${momentText(lastSeen)} ` +
        `(${ageText(age)}). The values below are the last known, not current.`;
    }
    fillAlarms(p.alarms, unit);

    p.voltage.textContent = fixed(unit.voltage_v, 1, 'V');
    showCurrent(p.current, unit.current_a);
    p.power.textContent = fixed(unit.power_w, 0, 'W');
    p.soc.textContent = fixed(unit.soc_pct, 0, '%');
    const soc = unit.soc_pct === null || unit.soc_pct === undefined ? 0 : Math.min(100, Math.max(0, unit.soc_pct));
    p.socFill.style.width = `${soc}%`;
    p.cell_temp.textContent = fixed(unit.cell_temp_c, 1, '°C');
    p.pcb_temp.textContent = fixed(unit.pcb_temp_c, 1, '°C');
    p.cells.textContent = cellsText(unit);
    p.channels.textContent = channelsText(unit.status);
  }

  // The header counts the units and names those that need a look.
  function renderSummary() {
    const present = live.units.filter((u) => u.state !== 'not_present');
    const numbersOf = (test) => present.filter(test).map((u) => u.unit).sort((a, b) => a - b);
    const parts = [`${present.length} ${present.length === 1 ? 'unit' : 'units'}`,
      `${numbersOf((u) => u.state === 'online').length} online`];
    for (const [label, test] of [['Offline', (u) => u.state === 'offline'], ['Stale', (u) => u.state === 'stale'],
      ['In alarm', inAlarm]]) {
      const numbers = numbersOf(test);
      if (numbers.length) parts.push(`${label}: ${unitListText(numbers)}`);
    }
    const absent = live.units.filter((u) => u.state === 'not_present').map((u) => u.unit).sort((a, b) => a - b);
    if (absent.length) parts.push(`${absent.length} not present`);
    el.summary.textContent = parts.join(' · ');
    el.summary.classList.toggle('summary-trouble', present.some((u) => notAnswering(u) || inAlarm(u)));

    el.absent.hidden = absent.length === 0;
    el.absent.querySelector('summary').textContent = absent.length ? `Not present: ${unitListText(absent)}` : '';

    const unreachable = live.unreachableSince !== null;
    document.body.classList.toggle('page-unreachable', unreachable);
    el.banner.hidden = !unreachable;
    if (unreachable) {
      el.banner.textContent = `packlog is not answering since ${momentText(live.unreachableSince)}: ` +
        'every value on this page is old.';
    }
  }

  function render() {
    const order = cardOrder(live.units);
    ensureCards(order);
    const byNumber = new Map(live.units.map((u) => [u.unit, u]));
    for (const n of order) fillCard(cards.get(n), byNumber.get(n));
    renderSummary();
    if (!live.firstRenderMarked && live.units.length > 0) {
      live.firstRenderMarked = true;
      performance.mark('units-rendered');
    }
  }

  // `fresh`: never from the browser's cache (the first read of the units may use the preload
  // the page starts while it is still being parsed). A failure carries the HTTP status, if any.
  async function fetchJson(url, fresh = true) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), FETCH_TIMEOUT_MS);
    try {
      const response = await fetch(url, { signal: controller.signal, cache: fresh ? 'no-store' : 'default' });
      const body = await response.json().catch(() => null);
      if (!response.ok) {
        const error = new Error(body && body.error ? body.error : `HTTP ${response.status}`);
        error.status = response.status;
        throw error;
      }
      return body;
    } finally {
      clearTimeout(timer);
    }
  }

  async function refreshUnits() {
    try {
      const units = await fetchJson('api/units', live.fetches++ > 0);
      live.units = Array.isArray(units) ? units : [];
      live.receivedAt = performance.now();
      live.unreachableSince = null;
      render();
      updateUnitChoices();
      extendPlot();
    } catch (error) {
      if (live.unreachableSince === null) live.unreachableSince = new Date();
      if (live.units.length === 0) el.summary.textContent = `Cannot read the units: ${error.message}`;
      renderSummary();
    } finally {
      setTimeout(refreshUnits, REFRESH_MS);
      if (live.fetches === 1) startTheRest();
    }
  }

  // ---- the bank ------------------------------------------------------------------------------

  const bankParts = {};
  for (const dd of el.bank.querySelectorAll('[data-bank]')) bankParts[dd.dataset.bank] = dd;

  function cellText(cell) {
    return cell ? `${cell.mv} mV · unit ${cell.unit}, cell ${cell.cell}` : '–';
  }

  function alarmCountText(bank) {
    const errors = bank.units_error;
    const warnings = bank.units_warning;
    if (errors === null || errors === undefined || warnings === null || warnings === undefined) return '–';
    if (errors === 0 && warnings === 0) return 'none';
    const parts = [];
    if (errors) parts.push(`${errors} with an error`);
    if (warnings) parts.push(`${warnings} with a warning`);
    return parts.join(', ');
  }

  function renderBank(bank) {
    bankParts.soc.textContent = fixed(bank.soc_pct, 1, '%');
    showCurrent(bankParts.current, bank.current_a);
    bankParts.power.textContent = fixed(bank.power_w, 0, 'W');
    const discharging = bank.current_a !== null && bank.current_a !== undefined && bank.current_a < 0;
    bankParts.time_to_empty.textContent = bank.time_to_empty_min !== null && bank.time_to_empty_min !== undefined
      ? durationText(bank.time_to_empty_min) : discharging ? '–' : 'not discharging';
    bankParts.cell_min.textContent = cellText(bank.cell_min);
    bankParts.cell_max.textContent = cellText(bank.cell_max);
    bankParts.alarm.textContent = alarmCountText(bank);
    // The sums are over every unit whose values are current: online, or stale (a missed answer
    // or a few, younger than --offline-s).
    const current = bank.units_current ?? bank.units_online;
    const stale = current - bank.units_online;
    const away = bank.units_present - current;
    const over = `Sums over ${current} of ${bank.units_present} units`
      + (stale > 0 ? ` (${stale} of them with a recent answer missed)` : '')
      + (away > 0 ? `; ${away} offline, left out.` : '.');
    el.bankStatus.textContent = bank.port_up === false ? `The serial port is down. ${over}` : over;
    el.bank.classList.toggle('bank-old', bank.units_online === 0 || bank.port_up === false);
  }

  async function refreshBank() {
    try {
      renderBank(await fetchJson('api/bank'));
    } catch (error) {
      if (error.status === 404) {
        el.bank.classList.add('bank-missing');
        el.bankStatus.textContent = 'This packlog gives no bank figures.';
        return; // a packlog does not learn new answers while it runs
      }
      el.bank.classList.add('bank-old');
      el.bankStatus.textContent = `The bank figures could not be read (${error.message}); these are older.`;
    }
    setTimeout(refreshBank, REFRESH_MS);
  }

  // ---- the events ----------------------------------------------------------------------------

  // A link event: a unit gone offline, back, or unstable (its changes within one --offline-s
  // window counted together). "stale" comes only from an older packlog's log.
  const STATE_CHANGES = { online: 'came online', stale: 'went stale (an answer missed)', offline: 'went offline' };

  function eventText(event) {
    if (event.kind === 'state') {
      if (event.change.startsWith('unstable')) return `Unit ${event.unit}: link ${event.change}`;
      return `Unit ${event.unit} ${STATE_CHANGES[event.change] || event.change}`;
    }
    return `Unit ${event.unit}: ${event.kind} “${flagText(event.kind, event.name)}” ${event.change}`;
  }

  function eventItem(event) {
    const li = document.createElement('li');
    li.className = `event event-${event.kind} event-${event.change.split(':')[0]}`;
    const time = document.createElement('time');
    time.dateTime = event.time;
    time.textContent = momentText(new Date(event.time));
    li.append(time, ' ', eventText(event));
    return li;
  }

  // The alarms come first and are fetched apart from the link's events, so that an error stays
  // on screen however often a poor link changes.
  function renderEvents(alarms, links) {
    const count = alarms.length + links.length;
    el.eventsStatus.textContent = count
      ? `The latest ${alarms.length === 1 ? 'alarm' : `${alarms.length} alarms`} and ${links.length === 1
        ? 'link event' : `${links.length} link events`}, newest first.`
      : 'No events recorded yet.';
    el.alarms.replaceChildren(...[...alarms].reverse().map(eventItem));
    el.links.replaceChildren(...[...links].reverse().map(eventItem));
  }

  async function eventsOf(kind) {
    const body = await fetchJson(`api/events?kind=${kind}&limit=${EVENTS_SHOWN}`);
    return body && Array.isArray(body.events) ? body.events : [];
  }

  async function refreshEvents() {
    try {
      const [alarms, links] = await Promise.all([eventsOf('alarm'), eventsOf('link')]);
      renderEvents(alarms, links);
    } catch (error) {
      if (error.status === 404) {
        el.eventsStatus.textContent = 'This packlog keeps no event log.';
        return;
      }
      el.eventsStatus.textContent = `The events could not be read (${error.message}).`;
    }
    setTimeout(refreshEvents, EVENTS_REFRESH_MS);
  }

  // ---- the field table -----------------------------------------------------------------------

  // The field table: {"fields": [...], "flags": {"warning": [{name, text}], "error": [...], ...}}
  // (an older packlog gives the list of fields alone).
  function readFieldTable(body) {
    if (Array.isArray(body)) return body;
    const flags = (body && body.flags) || {};
    for (const kind of ['warning', 'error']) {
      for (const { name, text } of Array.isArray(flags[kind]) ? flags[kind] : []) flagTexts[kind].set(name, text);
    }
    return (body && body.fields) || [];
  }

  const fieldTable = { requested: false };

  async function loadFields() {
    if (fieldTable.requested) return;
    fieldTable.requested = true;
    try {
      plot.fields = plotFields(readFieldTable(await fetchJson('api/fields')));
      if (live.units.length) render(); // the alarms in words
      initPlot();
    } catch (error) {
      fieldTable.requested = false; // tried again with the next refresh
      el.plotStatus.textContent = `Cannot read the quantities to plot: ${error.message}`;
      setTimeout(loadFields, REFRESH_MS);
    }
  }

  // ---- the plot ------------------------------------------------------------------------------

  // t, v: the points; low, high: the range of each point's period, when the history gives one
  // (null otherwise); step: the usual time between points.
  const plot = { libraryRequested: false, ready: false, chart: null, unit: null, field: 'voltage_v', rangeS: 3600,
    t: [], v: [], low: null, high: null, step: null, resolution: null, generation: 0, fields: [], libraryLoaded: false };
  // What a point of each of the history's tiers stands for.
  const RESOLUTIONS = { raw: 'one stored answer', '1m': 'a minute', '15m': 'a quarter of an hour' };

  // The quantities a plot can show, in the server's order for them: { key, label, unit }.
  function plotFields(table) {
    return (Array.isArray(table) ? table : [])
      .filter((f) => f.history && f.plot)
      .sort((a, b) => a.plot.position - b.plot.position)
      .map((f) => ({ key: f.name, label: f.plot.label, unit: f.unit }));
  }

  function readHash() {
    const params = new URLSearchParams(location.hash.slice(1));
    const unit = Number(params.get('unit'));
    if (Number.isInteger(unit) && unit > 0) plot.unit = unit;
    if (plot.fields.some((f) => f.key === params.get('field'))) plot.field = params.get('field');
    if (['3600', '86400', '604800'].includes(params.get('range'))) plot.rangeS = Number(params.get('range'));
  }

  function writeHash() {
    history.replaceState(null, '', `#unit=${plot.unit}&field=${plot.field}&range=${plot.rangeS}`);
  }

  function fieldInfo(key) {
    return plot.fields.find((f) => f.key === key);
  }

  // The unit choice follows the server's list; the first history loads once a unit is known.
  function updateUnitChoices() {
    if (!plot.ready) return;
    const numbers = live.units.filter((u) => u.state !== 'not_present').map((u) => u.unit);
    const shown = [...el.plotUnit.options].map((o) => Number(o.value));
    if (numbers.length === shown.length && numbers.every((n, i) => n === shown[i])) return;
    el.plotUnit.replaceChildren(...numbers.map((n) => new Option(`Unit ${n}`, String(n))));
    const before = plot.unit;
    if (!numbers.includes(plot.unit)) plot.unit = numbers.length ? numbers[0] : null;
    if (plot.unit === null) return;
    el.plotUnit.value = String(plot.unit);
    if (!plot.chart || before !== plot.unit) loadHistory();
  }

  // The median time between consecutive points, or null with fewer than two.
  function usualStep(t) {
    const steps = [];
    for (let i = 1; i < t.length; i++) if (t[i] > t[i - 1]) steps.push(t[i] - t[i - 1]);
    if (steps.length === 0) return null;
    steps.sort((a, b) => a - b);
    return steps[Math.floor(steps.length / 2)];
  }

  // True when a point at t, after the plot's last point, comes so late for points `step` apart
  // that no answer came between: an empty point then goes in between, which breaks the line.
  function isGapBefore(t, step) {
    const n = plot.t.length;
    return n > 0 && step !== null && plot.v[n - 1] !== null && t - plot.t[n - 1] > GAP_FACTOR * step;
  }

  // Appends one point (value, with its period's low and high), breaking the line before it where
  // the time since the last point says no answer came.
  function appendPoint(t, value, low, high, step) {
    if (value !== null && isGapBefore(t, step)) appendPoint(plot.t[plot.t.length - 1] + step, null, null, null, step);
    plot.t.push(t);
    plot.v.push(value);
    if (plot.low) {
      plot.low.push(low);
      plot.high.push(high);
    }
  }

  function columnOrNull(series, key) {
    return Array.isArray(series[key]) && series[key].length === series.t.length ? series[key] : null;
  }

  // The history's points into the plot: the mean and, where the history gives them, each
  // period's lowest and highest value, for the band around the line.
  function takeHistory(series) {
    const t = series && Array.isArray(series.t) ? series.t : [];
    const v = series && Array.isArray(series.v) && series.v.length === t.length ? series.v : [];
    const low = series ? columnOrNull(series, 'min') : null;
    const high = series ? columnOrNull(series, 'max') : null;
    const band = low !== null && high !== null && v.length > 0;
    plot.t = [];
    plot.v = [];
    plot.low = band ? [] : null;
    plot.high = band ? [] : null;
    plot.step = usualStep(t);
    plot.resolution = series && RESOLUTIONS[series.resolution] ? series.resolution : null;
    for (let i = 0; i < v.length; i++) {
      appendPoint(t[i], v[i] ?? null, band ? low[i] ?? null : null, band ? high[i] ?? null : null, plot.step);
    }
  }

  function chartData() {
    return plot.low ? [plot.t, plot.v, plot.low, plot.high] : [plot.t, plot.v];
  }

  function chartSize() {
    const width = Math.max(200, el.plotArea.clientWidth);
    return { width, height: width < 500 ? 200 : 280 };
  }

  function drawChart() {
    if (typeof window.uPlot !== 'function') {
      el.plotStatus.textContent = 'The chart library did not load.';
      return;
    }
    const info = fieldInfo(plot.field);
    if (plot.chart) {
      plot.chart.destroy();
      plot.chart = null;
    }
    const valueText = (u, value) => (value === null || value === undefined ? '–'
      : `${Number(value.toFixed(3))} ${info.unit}`);
    const series = [
      { value: (u, t) => (t === null || t === undefined ? '–' : momentText(new Date(t * 1000))) },
      { label: info.label, stroke: '#1f618d', width: 1.5, spanGaps: false, value: valueText },
    ];
    const bands = [];
    if (plot.low) {
      // The lowest and highest of each period: a band, with faint edges, around the mean.
      const edge = { stroke: 'rgba(31, 97, 141, 0.35)', width: 1, spanGaps: false, value: valueText };
      series.push({ ...edge, label: 'lowest' }, { ...edge, label: 'highest' });
      bands.push({ series: [3, 2], fill: 'rgba(31, 97, 141, 0.15)' });
    }
    const options = {
      ...chartSize(),
      legend: { show: true },
      // A flat line (a module at rest) gets a band around it instead of a range from zero.
      scales: { x: { time: true }, y: { range: (u, min, max) => (min === max ? [min - 1, max + 1]
        : window.uPlot.rangeNum(min, max, 0.1, true)) } },
      series,
      bands,
      // The unit is in the title above, never a turned letter beside the axis.
      // Ticks far enough apart for the day in front of the time, which ranges of a day or more show.
      axes: [{ space: plot.rangeS >= 86400 ? 150 : 110,
        values: (u, splits) => splits.map((t) => momentText(new Date(t * 1000))) }, { size: 60 }],
    };
    plot.chart = new window.uPlot(options, chartData(), el.plotArea);
  }

  function describePlot() {
    const info = fieldInfo(plot.field);
    el.plotTitle.textContent = `History: ${info.label} (${info.unit}), unit ${plot.unit}`;
    const points = plot.v.filter((v) => v !== null).length;
    const gaps = plot.v.filter((v, i) => v === null && (i === 0 || plot.v[i - 1] !== null)).length;
    if (points === 0) {
      el.plotStatus.textContent = `No ${info.label.toLowerCase()} recorded for unit ${plot.unit} in this range yet.`;
    } else {
      el.plotStatus.textContent = `${points} points of unit ${plot.unit}, ` +
        `${info.label.toLowerCase()} since ${momentText(new Date(plot.t[0] * 1000))}` +
        `${plot.resolution ? ` (a point: ${RESOLUTIONS[plot.resolution]})` : ''}` +
        `${plot.low ? ', with each period\'s lowest and highest' : ''}` +
        `${gaps ? `; ${gaps === 1 ? 'one gap' : `${gaps} gaps`} without answers` : ''}.`;
    }
    el.plotArea.dataset.points = String(points);
    el.plotArea.dataset.gaps = String(gaps);
    el.plotArea.dataset.band = plot.low ? 'yes' : 'no';
  }

  async function loadHistory() {
    if (plot.unit === null) return;
    writeHash();
    const generation = ++plot.generation;
    const since = Math.floor(Date.now() / 1000) - plot.rangeS;
    el.plotStatus.textContent = 'Loading…';
    try {
      const url = `api/history?unit=${plot.unit}&field=${encodeURIComponent(plot.field)}&since=${since}`;
      const series = await fetchJson(url);
      if (generation !== plot.generation) return; // a newer choice is loading
      takeHistory(series);
      drawChart();
      describePlot();
    } catch (error) {
      if (generation !== plot.generation) return;
      // Without history the plot still follows the live values from now on.
      takeHistory(null);
      drawChart();
      describePlot();
      el.plotStatus.textContent = `No history (${error.message}): showing live values from now on.`;
    }
  }

  // Each refresh of the units adds the plotted unit's newest answer, and the window slides on.
  function extendPlot() {
    if (!plot.chart || plot.unit === null) return;
    const unit = live.units.find((u) => u.unit === plot.unit);
    if (!unit || !unit.last_seen) return;
    const value = unit[plot.field];
    const t = Date.parse(unit.last_seen) / 1000;
    if (value === null || value === undefined || !Number.isFinite(t)) return;
    if (plot.t.length && t <= plot.t[plot.t.length - 1]) return;
    // Live points come one a refresh at most, however densely the history was stored.
    appendPoint(t, value, value, value, Math.max(plot.step || 0, REFRESH_MS / 1000));
    const start = Date.now() / 1000 - plot.rangeS;
    while (plot.t.length && plot.t[0] < start) {
      for (const column of chartData()) column.shift();
    }
    plot.chart.setData(chartData());
    describePlot();
  }

  // The field table, the events, the bank and the chart library are asked for once the first
  // units are on screen, so that they never delay them.
  function startTheRest() {
    loadFields();
    refreshBank();
    refreshEvents();
    if (plot.libraryRequested) return;
    plot.libraryRequested = true;
    const script = document.createElement('script');
    script.src = 'uPlot.iife.min.js';
    script.onload = () => { plot.libraryLoaded = true; initPlot(); };
    script.onerror = () => { el.plotStatus.textContent = 'The chart library did not load.'; };
    document.head.appendChild(script);
  }

  // Once both the chart library and the quantities are here.
  function initPlot() {
    if (!plot.libraryLoaded || plot.fields.length === 0 || plot.ready) return;
    readHash();
    el.plotField.replaceChildren(...plot.fields.map((f) => new Option(`${f.label} (${f.unit})`, f.key)));
    el.plotField.value = plot.field;
    el.plotRange.value = String(plot.rangeS);
    el.plotUnit.addEventListener('change', () => { plot.unit = Number(el.plotUnit.value); loadHistory(); });
    el.plotField.addEventListener('change', () => { plot.field = el.plotField.value; loadHistory(); });
    el.plotRange.addEventListener('change', () => { plot.rangeS = Number(el.plotRange.value); loadHistory(); });
    new ResizeObserver(() => { if (plot.chart) plot.chart.setSize(chartSize()); }).observe(el.plotArea);
    plot.ready = true;
    updateUnitChoices();
  }

  // The units first: they are what the page is for.
  refreshUnits();
  setInterval(() => { if (live.units.length) render(); }, 1000);
})();
