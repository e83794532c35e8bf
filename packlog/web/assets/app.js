// packlog's live page: every unit's latest values from /api/units, refreshed every 2 s, and one
// plot of one unit's quantity from /api/history, extended with each refresh; the quantities on
// offer come from the server's field table (/api/fields). Plain DOM, no framework; the only
// library is uPlot, served by packlog beside this file.
'use strict';

(function () {
  const REFRESH_MS = 2000;
  const FETCH_TIMEOUT_MS = 5000;
  const IDLE_CURRENT_A = 0.05; // below this the module is neither charging nor discharging

  const $ = (id) => document.getElementById(id);
  const el = {
    summary: $('summary'),
    banner: $('link-banner'),
    units: $('units'),
    template: $('unit-card'),
    plotUnit: $('plot-unit'),
    plotField: $('plot-field'),
    plotRange: $('plot-range'),
    plotStatus: $('plot-status'),
    plotArea: $('plot-area'),
  };

  // What the last good answer of /api/units said, and when (this page's clock) it came.
  const live = { units: [], receivedAt: 0, unreachableSince: null, firstRenderMarked: false, fetches: 0 };
  const cards = new Map(); // unit number -> { root, parts }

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

  function clockText(date) {
    return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }

  // The current with its sign and its direction in words: the arrow alone is easy to misread.
  function currentParts(amperes) {
    if (amperes === null || amperes === undefined) return { value: '–', direction: '', kind: '' };
    if (Math.abs(amperes) < IDLE_CURRENT_A) return { value: '0.0 A', direction: 'idle', kind: '' };
    if (amperes > 0) return { value: `▲ +${amperes.toFixed(1)} A`, direction: 'charging', kind: 'current-charging' };
    return { value: `▼ −${(-amperes).toFixed(1)} A`, direction: 'discharging', kind: 'current-discharging' };
  }

  function cellsText(cells) {
    const known = (cells || []).filter((mv) => mv !== null && mv !== undefined);
    if (known.length === 0) return '–';
    const low = Math.min(...known);
    const high = Math.max(...known);
    return `${low} / ${high} / ${high - low} mV`;
  }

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
      notice: root.querySelector('.unit-notice'), socFill: root.querySelector('.soc-fill') };
    for (const dd of root.querySelectorAll('[data-field]')) parts[dd.dataset.field] = dd;
    return { root, parts };
  }

  // One card per unit, in the order the server lists them; rebuilt only when that list changes.
  function ensureCards(units) {
    const wanted = units.map((u) => u.unit);
    const have = [...cards.keys()];
    if (wanted.length === have.length && wanted.every((n, i) => n === have[i])) return;
    cards.clear();
    const fragment = document.createDocumentFragment();
    for (const n of wanted) {
      const card = makeCard(n);
      cards.set(n, card);
      fragment.appendChild(card.root);
    }
    el.units.replaceChildren(fragment);
  }

  function fillCard(card, unit) {
    const p = card.parts;
    const age = currentAge(unit);
    const lastSeen = unit.last_seen ? new Date(unit.last_seen) : null;

    card.root.className = `unit state-${unit.state}`;
    p.name.textContent = `Unit ${unit.unit}`;
    if (unit.battery_id) {
      const id = document.createElement('small');
      id.textContent = ` · ID ${unit.battery_id}`;
      p.name.appendChild(id);
    }
    p.state.textContent = age === null ? `${unit.state} · never answered` : `${unit.state} · ${ageText(age)}`;

    if (unit.state === 'online') {
      p.notice.textContent = '';
    } else if (!lastSeen) {
      p.notice.textContent = `${unit.state.toUpperCase()}: no answer yet.`;
    } else {
      p.notice.textContent = `${unit.state.toUpperCase()}: no answer since ${clockText(lastSeen)} ` +
        `(${ageText(age)}). The values below are the last known, not current.`;
    }

    p.voltage.textContent = fixed(unit.voltage_v, 1, 'V');
    const current = currentParts(unit.current_a);
    const direction = document.createElement('span');
    direction.className = 'direction';
    direction.textContent = current.direction;
    p.current.replaceChildren(current.value, direction);
    p.current.className = current.kind;
    p.power.textContent = fixed(unit.power_w, 0, 'W');
    p.soc.textContent = fixed(unit.soc_pct, 0, '%');
    const soc = unit.soc_pct === null || unit.soc_pct === undefined ? 0 : Math.min(100, Math.max(0, unit.soc_pct));
    p.socFill.style.width = `${soc}%`;
    p.cell_temp.textContent = fixed(unit.cell_temp_c, 1, '°C');
    p.pcb_temp.textContent = fixed(unit.pcb_temp_c, 1, '°C');
    p.cells.textContent = cellsText(unit.cells_mv);
  }

  function renderSummary() {
    const counts = { online: 0, stale: 0, offline: 0 };
    for (const u of live.units) counts[u.state] = (counts[u.state] || 0) + 1;
    const parts = [`${live.units.length} units`, `${counts.online} online`];
    if (counts.stale) parts.push(`${counts.stale} stale`);
    if (counts.offline) parts.push(`${counts.offline} offline`);
    el.summary.textContent = parts.join(' · ');

    const unreachable = live.unreachableSince !== null;
    document.body.classList.toggle('page-unreachable', unreachable);
    el.banner.hidden = !unreachable;
    if (unreachable) {
      el.banner.textContent = `packlog is not answering since ${clockText(live.unreachableSince)}: ` +
        'every value on this page is old.';
    }
  }

  function render() {
    ensureCards(live.units);
    for (const unit of live.units) fillCard(cards.get(unit.unit), unit);
    renderSummary();
    if (!live.firstRenderMarked && live.units.length > 0) {
      live.firstRenderMarked = true;
      performance.mark('units-rendered');
    }
  }

  // `fresh`: never from the browser's cache (the first read of the units may use the preload
  // the page starts while it is still being parsed).
  async function fetchJson(url, fresh = true) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), FETCH_TIMEOUT_MS);
    try {
      const response = await fetch(url, { signal: controller.signal, cache: fresh ? 'no-store' : 'default' });
      const body = await response.json().catch(() => null);
      if (!response.ok) {
        const reason = body && body.error ? body.error : `HTTP ${response.status}`;
        throw new Error(reason);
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
      loadChartLibrary();
    }
  }

  // ---- the plot ------------------------------------------------------------------------------

  const plot = { libraryRequested: false, ready: false, chart: null, unit: null, field: 'voltage_v', rangeS: 3600, t: [], v: [],
    generation: 0, fields: [], libraryLoaded: false, fieldsRequested: false };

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
    const numbers = live.units.map((u) => u.unit);
    const shown = [...el.plotUnit.options].map((o) => Number(o.value));
    if (numbers.length === shown.length && numbers.every((n, i) => n === shown[i])) return;
    el.plotUnit.replaceChildren(...numbers.map((n) => new Option(`Unit ${n}`, String(n))));
    const before = plot.unit;
    if (!numbers.includes(plot.unit)) plot.unit = numbers.length ? numbers[0] : null;
    if (plot.unit === null) return;
    el.plotUnit.value = String(plot.unit);
    if (!plot.chart || before !== plot.unit) loadHistory();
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
    const data = [plot.t, plot.v];
    if (plot.chart) {
      plot.chart.destroy();
      plot.chart = null;
    }
    const options = {
      ...chartSize(),
      legend: { show: true },
      // A flat line (a module at rest) gets a band around it instead of a range from zero.
      scales: { x: { time: true }, y: { range: (u, min, max) => (min === max ? [min - 1, max + 1]
        : window.uPlot.rangeNum(min, max, 0.1, true)) } },
      series: [{}, { label: `${info.label} (${info.unit})`, stroke: '#1f618d', width: 1.5, spanGaps: false }],
      axes: [{}, { label: info.unit, size: 60 }],
    };
    plot.chart = new window.uPlot(options, data, el.plotArea);
  }

  function describePlot() {
    const info = fieldInfo(plot.field);
    if (plot.t.length === 0) {
      el.plotStatus.textContent = `No ${info.label.toLowerCase()} recorded for unit ${plot.unit} in this range yet.`;
    } else {
      el.plotStatus.textContent = `${plot.t.length} points of unit ${plot.unit}, ` +
        `${info.label.toLowerCase()} since ${clockText(new Date(plot.t[0] * 1000))}.`;
    }
    el.plotArea.dataset.points = String(plot.t.length);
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
      plot.t = Array.isArray(series.t) ? series.t : [];
      plot.v = Array.isArray(series.v) ? series.v : [];
      drawChart();
      describePlot();
    } catch (error) {
      if (generation !== plot.generation) return;
      // Without history the plot still follows the live values from now on.
      plot.t = [];
      plot.v = [];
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
    plot.t.push(t);
    plot.v.push(value);
    const start = Date.now() / 1000 - plot.rangeS;
    while (plot.t.length && plot.t[0] < start) {
      plot.t.shift();
      plot.v.shift();
    }
    plot.chart.setData([plot.t, plot.v]);
    describePlot();
  }

  // The chart library and the quantities are fetched once the units are on screen, so that they
  // never delay them; a failed read of the quantities is tried again with the next refresh.
  function loadChartLibrary() {
    loadPlotFields();
    if (plot.libraryRequested) return;
    plot.libraryRequested = true;
    const script = document.createElement('script');
    script.src = 'uPlot.iife.min.js';
    script.onload = () => { plot.libraryLoaded = true; initPlot(); };
    script.onerror = () => { el.plotStatus.textContent = 'The chart library did not load.'; };
    document.head.appendChild(script);
  }

  async function loadPlotFields() {
    if (plot.fieldsRequested) return;
    plot.fieldsRequested = true;
    try {
      plot.fields = plotFields((await fetchJson('api/fields')).fields);
      initPlot();
    } catch (error) {
      plot.fieldsRequested = false;
      el.plotStatus.textContent = `Cannot read the quantities to plot: ${error.message}`;
    }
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
