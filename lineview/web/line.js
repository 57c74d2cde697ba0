// The line view's charts and the board's updates. The server works out every figure; this only
// draws them (with Chart.js) and, on the board, fetches the figures again every few seconds.
// Every text from the record is put in as text, never as HTML.
'use strict';

(function () {
  const POLL_MS = 5000;
  const COLOURS = {
    rate: ['#1f6feb', '#2da44e', '#8250df'],
    count: ['#6e7781', '#bf8700', '#0a7ea4'],
    value: ['#1f6feb'],
    limit: ['#cf222e'],
    centre: ['#2da44e'],
    cumulative: ['#bf3989'],
    incomplete: ['#bf8700'],
  };
  const FLAGGED = '#cf222e';
  const served = window.location.protocol !== 'file:';

  function readFigures() {
    const block = document.getElementById('figures');
    return block ? JSON.parse(block.textContent) : {};
  }

  function colour(style, index) {
    const list = COLOURS[style] || COLOURS.count;
    return list[index % list.length];
  }

  function percentTicks(axis) {
    return axis && axis.percent ? { callback: (v) => Math.round(v * 100) + ' %' } : {};
  }

  function dataset(series, index, kind) {
    const c = colour(series.style, index);
    const set = { label: series.label, data: series.data, borderColor: c, backgroundColor: c, yAxisID: series.axis };
    if (series.style === 'limit' || series.style === 'centre') {
      return Object.assign(set, { type: 'line', borderDash: series.style === 'limit' ? [6, 4] : [], pointRadius: 0,
        borderWidth: 1.5, fill: false });
    }
    if (series.style === 'count' && kind === 'line') set.type = 'bar';
    if (series.style === 'cumulative') Object.assign(set, { type: 'line', pointRadius: 3, fill: false });
    if (series.flagged) {
      set.pointBackgroundColor = series.flagged.map((f) => (f ? FLAGGED : c));
      set.pointBorderColor = set.pointBackgroundColor;
      set.pointRadius = series.flagged.map((f) => (f ? 6 : 2));
      set.borderWidth = 1;
      set.pointStyle = series.flagged.map((f) => (f ? 'triangle' : 'circle'));
    }
    return set;
  }

  // The tolerance limits as lines over a histogram's bins ("40" or "38–41").
  const toleranceLines = {
    id: 'toleranceLines',
    afterDatasetsDraw(chart, args, options) {
      const tolerance = options.tolerance || {};
      const x = chart.scales.x;
      const bins = chart.data.labels.map((l) => String(l).split('\u2013').map(Number));
      const ctx = chart.ctx;
      for (const [name, value] of Object.entries(tolerance)) {
        const i = bins.findIndex((b) => value >= b[0] - 0.5 && value <= (b.length > 1 ? b[1] : b[0]) + 0.5);
        if (i < 0) continue;
        const low = bins[i][0] - 0.5;
        const high = (bins[i].length > 1 ? bins[i][1] : bins[i][0]) + 0.5;
        const step = bins.length > 1 ? x.getPixelForValue(1) - x.getPixelForValue(0) : x.width;
        const px = x.getPixelForValue(i) - step / 2 + step * ((value - low) / (high - low));
        ctx.save();
        ctx.strokeStyle = COLOURS.limit[0];
        ctx.setLineDash([6, 4]);
        ctx.beginPath();
        ctx.moveTo(px, chart.chartArea.top);
        ctx.lineTo(px, chart.chartArea.bottom);
        ctx.stroke();
        ctx.fillStyle = COLOURS.limit[0];
        ctx.fillText(name === 'lower' ? 'LSL' : 'USL', px + 3, chart.chartArea.top + 10);
        ctx.restore();
      }
    },
  };

  function openUnit(chart, elements) {
    if (!served || elements.length === 0) return;
    const series = chart.data.datasets[elements[0].datasetIndex];
    const links = series.links;
    const serial = links && links[elements[0].index];
    if (serial) window.location.assign('/unit/' + encodeURIComponent(serial));
  }

  function draw(figure) {
    const canvas = document.getElementById(figure.canvas);
    if (!canvas || typeof Chart === 'undefined') return;
    const scales = { x: { ticks: { maxRotation: 60, autoSkip: true, maxTicksLimit: 24 } } };
    for (const [id, axis] of Object.entries(figure.axes || {})) {
      if (id === 'tolerance') continue;
      if (id === 'x') {
        scales.x.title = { display: true, text: axis.title };
        continue;
      }
      scales[id] = { position: id === 'y2' ? 'right' : 'left', beginAtZero: id !== 'y' || figure.kind === 'bar',
        title: { display: true, text: axis.title }, ticks: percentTicks(axis),
        grid: { drawOnChartArea: id !== 'y2' } };
    }
    const sets = figure.series.map((s, i) => Object.assign(dataset(s, i, figure.kind), { links: s.links }));
    new Chart(canvas, {
      type: figure.kind,
      data: { labels: figure.labels, datasets: sets },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        scales: scales,
        onClick: (event, elements, chart) => openUnit(chart, elements),
        plugins: {
          toleranceLines: { tolerance: (figure.axes && figure.axes.tolerance) || {} },
          tooltip: figure.titles ? { callbacks: { title: (items) => figure.titles[items[0].dataIndex] } } : {},
          // A line chart's legend shows each series as it is drawn: a line, dashed for a limit.
          legend: figure.kind === 'line' ? { labels: { usePointStyle: true, pointStyle: 'line' } } : {},
        },
      },
      plugins: [toleranceLines],
    });
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function tile(t) {
    const section = element('section', 'tile ' + t.state);
    section.setAttribute('aria-label', 'Bench ' + t.station);
    section.appendChild(element('h2', '', t.station));
    section.appendChild(element('p', 'state', t.state + ' \u00b7 ' + t.last_event));
    const serial = element('p', 'serial');
    if (t.serial) {
      const link = element('a', '', t.serial);
      link.href = '/unit/' + encodeURIComponent(t.serial);
      serial.appendChild(link);
    } else {
      serial.textContent = '-';
    }
    section.appendChild(serial);
    section.appendChild(element('p', 'result ' + t.result, t.result));
    section.appendChild(element('p', 'today', 'today ' + t.units_today + ' units \u00b7 first pass ' +
      t.first_pass_today));
    const causes = element('ol', 'causes');
    for (const c of t.causes) causes.appendChild(element('li', '', c.cause + ' (' + c.runs + ')'));
    section.appendChild(causes);
    return section;
  }

  function showBoard(board) {
    const tiles = document.getElementById('tiles');
    tiles.replaceChildren(...board.tiles.map(tile));
    document.getElementById('board-now').textContent = board.now;
  }

  function say(text) {
    const status = document.getElementById('status');
    status.textContent = text;
    status.className = text ? 'trouble' : '';
  }

  function pollBoard() {
    let etag = null;
    const next = () => window.setTimeout(fetchBoard, POLL_MS);
    const fetchBoard = () => {
      const headers = etag ? { 'If-None-Match': etag } : {};
      fetch('/api/board', { headers: headers, cache: 'no-cache' })
        .then((response) => {
          if (response.status === 304) return say('');
          return response.json().then((body) => {
            if (!response.ok) return say(body.error || 'The line view cannot read the record.');
            etag = response.headers.get('ETag');
            say('');
            showBoard(body);
          });
        })
        .catch(() => say('The line view cannot be reached; trying again.'))
        .finally(next);
    };
    next();
  }

  const figures = readFigures();
  (figures.charts || []).forEach(draw);
  document.body.dataset.drawn = String((figures.charts || []).length);  // for a browser that waits for the charts
  if (figures.page === 'board' && served) pollBoard();
})();
