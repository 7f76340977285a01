// The station page: tiles of the slots, the header and the shift's plot,
// kept live from the station's WebSocket. Everything a device, a tag, a
// file name or a record carries is set as text (textContent), never as
// markup.
'use strict';

(() => {
  const STATES = {
    waiting: 'Waiting',
    updating: 'Updating',
    verified: 'Verified',
    already_current: 'Already current',
    failed: 'Failed',
    refused: 'Refused',
    no_device: 'No device',
    found: 'Found',
    paused: 'Paused',
    cannot_send: 'Cannot send',
    record_held: 'Record not written',
    fault: 'At fault',
    label_wanted: 'Scan the label',
  };
  const BUCKET_MS = 600 * 1000;

  const page = {
    run: null,
    slots: new Map(), // index -> slot as the API gives it
    tiles: new Map(), // index -> its element
    summary: null,
    shift: new Map(), // bucket start (ms) -> {good, bad}
    skew: 0, // the station's clock minus this browser's
    socket: null,
    retryMs: 500,
    chart: null,
    chartDue: false,
    chartTimer: null,
    chartDrawn: 0,
    bucket: 0, // the ten minutes the plot ends in
    token: sessionStorage.getItem('quarnel-token') || '',
  };

  const $ = (id) => document.getElementById(id);

  function setText(element, text) {
    element.textContent = text === undefined || text === null ? '' : String(text);
  }

  function stationNow() {
    return Date.now() + page.skew;
  }

  function noteTime(iso) {
    const t = Date.parse(iso);
    if (!Number.isNaN(t)) page.skew = t - Date.now();
  }

  function duration(ms) {
    const s = Math.max(0, Math.floor(ms / 1000));
    if (s < 60) return s + ' s';
    const m = Math.floor(s / 60);
    if (m < 60) return m + ' min';
    const h = Math.floor(m / 60);
    if (h < 48) return h + ' h ' + (m % 60) + ' min';
    return Math.floor(h / 24) + ' d ' + (h % 24) + ' h';
  }

  function hex6(n) {
    return '0x' + Number(n).toString(16).padStart(6, '0');
  }

  function pageRanges(pages) {
    if (!pages.length) return '';
    const parts = [];
    let first = pages[0];
    let last = pages[0];
    for (const p of pages.slice(1).concat([null])) {
      if (p === last + 1) { last = p; continue; }
      parts.push(first === last ? String(first) : first + '-' + last);
      first = last = p;
    }
    return parts.join(', ');
  }

  // What the last record says, in a few words.
  // The page's own words for a refusal the station made, from its code.
  function refusalWords(refusal, record) {
    switch (refusal && refusal.code) {
      case 'loader_version':
        return 'its loader ' + refusal.loader_version + ' is not allowed (' + refusal.allowed.join(', ') +
          ') · nothing was written';
      case 'retest_limit':
        return 'tried ' + refusal.tries + ' times already · send it to repair';
      case 'gate':
        return 'the check before the write refused it: ' + refusal.reason;
      default:
        return record.message || 'refused';
    }
  }

  function recordWords(record, refusal) {
    if (!record) return '';
    switch (record.result) {
      case 'verified':
        return 'verified in ' + record.seconds.toFixed(1) + ' s';
      case 'already_current':
        return 'held this firmware already';
      case 'failed': {
        const d = record.differences || [];
        const missing = record.not_read_back || [];
        if (d.length)
          return 'page ' + d[0].page + ' differs at ' + hex6(d[0].offset) +
            (d.length > 1 ? ' (' + d.length + ' pages differ)' : '');
        if (missing.length) return 'pages ' + pageRanges(missing) + ' not read back';
        if (record.write_complete === false) return 'the write run did not complete';
        return record.message || 'verify failed';
      }
      case 'no_data':
        return 'no data from the device' +
          (record.last_run ? ' in its ' + record.last_run + ' run after page ' + record.last_page : '');
      case 'interrupted':
        return 'cut short' + (record.last_run ? ' in the ' + record.last_run + ' run at page ' + record.last_page : '');
      case 'refused':
        return refusalWords(refusal, record);
      case 'no_device':
        return 'nothing answered';
      default:
        return record.result;
    }
  }

  function tileFor(index) {
    let tile = page.tiles.get(index);
    if (tile) return tile;
    tile = $('tile-template').content.firstElementChild.cloneNode(true);
    tile.dataset.index = String(index);
    tile.querySelector('.pause').addEventListener('click', () => act(index));
    // In the targets' order, whatever order they arrive in.
    let before = null;
    for (const [i, other] of page.tiles) {
      if (i > index && (!before || Number(before.dataset.index) > i)) before = other;
    }
    $('tiles').insertBefore(tile, before);
    page.tiles.set(index, tile);
    return tile;
  }

  function renderTile(slot) {
    const tile = tileFor(slot.index);
    const state = Object.prototype.hasOwnProperty.call(STATES, slot.state) ? slot.state : 'waiting';
    tile.className = 'tile state-' + state + (slot.paused && state !== 'paused' ? ' pausing' : '');
    tile.dataset.state = state;
    setText(tile.querySelector('.slot-name'), slot.slot);
    const record = slot.last_record;
    setText(tile.querySelector('.sequence'), record && record.sequence ? 'board ' + record.sequence : '');

    const tags = tile.querySelector('.tags');
    tags.replaceChildren();
    for (const [key, value] of Object.entries(slot.tags || {})) {
      const chip = document.createElement('span');
      chip.className = 'chip';
      chip.textContent = key + '=' + value;
      tags.appendChild(chip);
    }

    setText(tile.querySelector('.state-word'), STATES[state]);
    const bar = tile.querySelector('.bar');
    let detail = '';
    switch (state) {
      case 'waiting':
        if (slot.not_begun === 'lot_complete') detail = 'the lot is complete: no new board is begun';
        else if (slot.not_begun === 'record_held') detail = 'a record waits for room: no new board is begun';
        else if (slot.not_begun === 'history_unread') detail = 'the board waits while its earlier tries are read';
        else detail = record ? 'put the next board on' : 'put a board on';
        break;
      case 'label_wanted':
        detail = slot.scanner_lost ? 'the board waits for its label, but the scanner is gone: plug it in again'
          : 'the board waits for its label to be scanned';
        break;
      case 'fault':
        detail = (slot.failed_in_a_row || 'several') + ' boards failed in a row: check the fixture, then clear it';
        break;
      case 'updating':
        detail = (slot.run === 'read' ? 'reading back' : slot.run === 'write' ? 'writing' : 'starting') +
          ' · ' + slot.percent + ' %' + (slot.attempt > 1 ? ' · attempt ' + slot.attempt : '');
        break;
      case 'verified':
        detail = (slot.same_board_back ? 'the same board came back · ' : '') + 'remove the board';
        break;
      case 'already_current':
        detail = 'holds this firmware · remove the board';
        break;
      case 'paused':
        detail = 'sends nothing until resumed' + (record ? ' · last: ' + recordWords(record, slot.refusal) : '');
        break;
      case 'cannot_send':
        detail = slot.interface_missing ? 'its network interface is not on this host'
          : slot.send_failure || 'the system refuses its frames';
        break;
      case 'record_held':
        detail = slot.record_held || 'the record waits for room';
        break;
      default:
        detail = (slot.failed_board_back ? 'the same board came back · ' : '') + recordWords(record, slot.refusal);
    }
    if (slot.paused && state !== 'paused') detail += ' · pauses after this board';
    setText(tile.querySelector('.detail'), detail);
    bar.hidden = state !== 'updating';
    tile.querySelector('.fill').style.width = Math.max(0, Math.min(100, slot.percent)) + '%';

    const counts = slot.counts || {};
    setText(tile.querySelector('.good-count'), '✓ ' + (counts.good || 0) + ' good');
    setText(tile.querySelector('.bad-count'), '✗ ' + (counts.bad || 0) + ' bad');
    renderAgo(tile, slot);
    renderPauseButton(tile, slot);
  }

  function renderAgo(tile, slot) {
    const last = slot.last_board ? Date.parse(slot.last_board) : NaN;
    setText(tile.querySelector('.last-board'),
      Number.isNaN(last) ? 'no board yet' : 'last board ' + duration(stationNow() - last) + ' ago');
  }

  function renderPauseButton(tile, slot) {
    const button = tile.querySelector('.pause');
    const can = page.summary && page.summary.actions && page.token;
    button.hidden = !can;
    setText(button, slot.state === 'fault' ? 'Clear fault' : slot.paused ? 'Resume' : 'Pause');
  }

  function applySlot(slot) {
    const known = page.slots.get(slot.index);
    if (known && known.revision > slot.revision) return;
    if (!('last_record' in slot) && known) slot.last_record = known.last_record;
    page.slots.set(slot.index, slot);
    renderTile(slot);
  }

  function applySummary(summary, whole) {
    noteTime(summary.time);
    page.summary = summary;
    const station = summary.station || {};
    setText($('host'), station.host || 'Quarnel station');
    document.title = (station.host || 'Quarnel') + ' · station';
    setText($('run'), (station.station_run || '').slice(0, 8));
    $('run').title = station.station_run || '';
    const tags = $('station-tags');
    tags.replaceChildren();
    const lot = summary.lot;
    if (lot && lot.lot) {
      const chip = document.createElement('span');
      chip.className = 'chip lot';
      const ended = lot.ended && lot.ended.lot === lot.lot ? lot.ended : null;
      chip.textContent = 'lot ' + lot.lot + (lot.size ? ' of ' + lot.size : '') +
        (ended ? ' · ended' + (ended.final_yield === null ? '' : ', ' + (100 * ended.final_yield).toFixed(1) + ' %')
          : '');
      tags.appendChild(chip);
    }
    for (const [key, value] of Object.entries(station.tags || {})) {
      const chip = document.createElement('span');
      chip.className = 'chip';
      chip.textContent = key + '=' + value;
      tags.appendChild(chip);
    }

    const fw = summary.firmware || {};
    const name = (fw.file || '').split('/').pop();
    setText($('fw-file'), name || '–');
    $('fw-file').title = fw.file || '';
    setText($('fw-sha'), (fw.sha256 || '').slice(0, 12));
    $('fw-sha').title = fw.sha256 || '';
    $('fw-key-part').hidden = !fw.signing_key_id;
    setText($('fw-key'), fw.signing_key_id || '');
    $('fw-comment').hidden = !fw.trusted_comment;
    setText($('fw-comment'), fw.trusted_comment || '');

    const totals = summary.totals || {};
    setText($('yield'), totals.yield === null || totals.yield === undefined
      ? '–' : (100 * totals.yield).toFixed(1) + ' %');
    setText($('good'), totals.good || 0);
    setText($('bad'), totals.bad || 0);
    setText($('judged'), totals.judged || 0);

    const broker = summary.broker;
    $('broker').hidden = !broker;
    if (broker) {
      setText($('broker-state'), (broker.connected ? 'connected' : 'away') +
        (broker.backlog ? ' · ' + broker.backlog + ' waiting' : ''));
      setText($('broker-url'), broker.url);
    }
    $('operator').hidden = !summary.actions;

    const shift = summary.shift || {buckets: []};
    if (whole) page.shift.clear();
    for (const b of shift.buckets) page.shift.set(Date.parse(b.start), {good: b.good, bad: b.bad});
    scheduleChart();
    renderClock();
    for (const [index, slot] of page.slots) renderPauseButton(page.tiles.get(index), slot);
  }

  function renderClock() {
    // A new ten minutes: the plot moves on, boards or none.
    const bucket = Math.floor(stationNow() / BUCKET_MS);
    if (bucket !== page.bucket) {
      page.bucket = bucket;
      scheduleChart();
    }
    const station = page.summary && page.summary.station;
    if (station && station.started) setText($('uptime'), duration(stationNow() - Date.parse(station.started)));
    for (const [index, slot] of page.slots) renderAgo(page.tiles.get(index), slot);
  }

  // A few times a second at most, and at once when not drawn lately.
  function scheduleChart() {
    page.chartDue = true;
    if (page.chartTimer) return;
    const wait = Math.max(0, 300 - (Date.now() - page.chartDrawn));
    page.chartTimer = setTimeout(() => {
      page.chartTimer = null;
      renderChart();
    }, wait);
  }

  function renderChart() {
    if (!page.chartDue) return;
    page.chartDue = false;
    page.chartDrawn = Date.now();
    if (typeof window.Chart !== 'function') {
      $('plot-missing').hidden = false;
      return;
    }
    const starts = Array.from(page.shift.keys()).sort((a, b) => a - b);
    const labels = [];
    const good = [];
    const bad = [];
    const yields = [];
    // Two hours at least, a day at most, up to now.
    const last = Math.floor(stationNow() / BUCKET_MS) * BUCKET_MS;
    const first = Math.max(Math.min(starts.length ? starts[0] : last, last - 11 * BUCKET_MS), last - 143 * BUCKET_MS);
    for (let t = first; t <= last; t += BUCKET_MS) {
      const b = page.shift.get(t) || {good: 0, bad: 0};
      labels.push(new Date(t).toLocaleTimeString([], {hour: '2-digit', minute: '2-digit', hourCycle: 'h23'}));
      good.push(b.good);
      bad.push(b.bad);
      yields.push(b.good + b.bad ? Math.round(1000 * b.good / (b.good + b.bad)) / 10 : null);
    }
    if (!page.chart) {
      window.Chart.defaults.color = '#cbd5e1';
      window.Chart.defaults.font.size = 14;
      page.chart = new window.Chart($('plot'), {
        data: {
          labels,
          datasets: [
            {type: 'line', label: 'yield %', data: yields, borderColor: '#f5c542', backgroundColor: '#f5c542',
              spanGaps: true, yAxisID: 'yield', tension: 0.2, pointRadius: 5, borderWidth: 3, order: 0},
            {type: 'bar', label: 'good', data: good, backgroundColor: '#1fa653', stack: 'boards', yAxisID: 'boards',
              order: 1},
            {type: 'bar', label: 'bad', data: bad, backgroundColor: '#d93636', stack: 'boards', yAxisID: 'boards',
              order: 1},
          ],
        },
        options: {
          animation: false,
          maintainAspectRatio: false,
          scales: {
            x: {stacked: true, grid: {color: '#263241'}},
            boards: {type: 'linear', position: 'left', stacked: true, beginAtZero: true,
              title: {display: true, text: 'boards'}, grid: {color: '#263241'}, ticks: {precision: 0}},
            yield: {type: 'linear', position: 'right', min: 0, max: 100,
              title: {display: true, text: 'yield %'}, grid: {drawOnChartArea: false}},
          },
          plugins: {legend: {position: 'top', align: 'end'}},
        },
      });
      return;
    }
    page.chart.data.labels = labels;
    page.chart.data.datasets[0].data = yields;
    page.chart.data.datasets[1].data = good;
    page.chart.data.datasets[2].data = bad;
    page.chart.update('none');
  }

  function reset(run) {
    page.run = run;
    page.slots.clear();
    page.shift.clear();
    for (const tile of page.tiles.values()) tile.remove();
    page.tiles.clear();
  }

  async function fetchJson(path) {
    const response = await fetch(path, {cache: 'no-store'});
    if (!response.ok) throw new Error(path + ': ' + response.status);
    return response.json();
  }

  // The whole picture, after the live updates have begun: any update that
  // crosses it is newer by its revision and wins.
  async function catchUp() {
    const [slots, summary] = await Promise.all([fetchJson('/api/slots'), fetchJson('/api/summary')]);
    if (slots.station_run !== page.run) reset(slots.station_run);
    for (const slot of slots.slots) applySlot(slot);
    applySummary(summary, true);
  }

  function setLive(live, text) {
    const element = $('live');
    element.className = 'live ' + (live ? 'on' : 'off');
    setText(element, live ? 'live' : text);
    $('tiles').classList.toggle('stale', !live);
    $('banner').hidden = live;
    setText($('banner'), live ? '' : 'No connection to the station: what you see may be old. Reconnecting…');
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    const socket = new WebSocket(scheme + location.host + '/api/live');
    page.socket = socket;
    socket.addEventListener('message', (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      noteTime(message.time);
      if (message.type === 'hello') {
        if (message.station_run !== page.run) reset(message.station_run);
        catchUp().then(() => {
          page.retryMs = 500;
          setLive(true);
        }).catch(() => socket.close());
      } else if (message.type === 'update' || message.type === 'snapshot') {
        for (const slot of message.slots || []) applySlot(slot);
        if (message.summary) applySummary(message.summary, message.type === 'snapshot');
      }
    });
    socket.addEventListener('close', () => {
      if (page.socket !== socket) return;
      setLive(false, 'reconnecting');
      // The station restarting, or the network: again, ever more slowly.
      setTimeout(connect, page.retryMs);
      page.retryMs = Math.min(page.retryMs * 2, 5000);
    });
  }

  function toast(text) {
    const element = $('toast');
    setText(element, text);
    element.hidden = false;
    clearTimeout(toast.timer);
    toast.timer = setTimeout(() => { element.hidden = true; }, 6000);
  }

  async function act(index) {
    const slot = page.slots.get(index);
    if (!slot || !page.token) return;
    const verb = slot.state === 'fault' ? 'clear-fault' : slot.paused ? 'resume' : 'pause';
    try {
      const response = await fetch('/api/slots/' + encodeURIComponent(slot.slot) + '/' + verb, {
        method: 'POST',
        headers: {Authorization: 'Bearer ' + page.token},
        cache: 'no-store',
      });
      if (response.ok) {
        applySlot(await response.json());
        return;
      }
      const body = await response.json().catch(() => ({}));
      if (response.status === 401) {
        page.token = '';
        sessionStorage.removeItem('quarnel-token');
        for (const [i, s] of page.slots) renderPauseButton(page.tiles.get(i), s);
      }
      toast(verb + ' refused: ' + (body.error || response.status));
    } catch (e) {
      toast(verb + ' failed: ' + e.message);
    }
  }

  function setUpOperator() {
    const panel = $('token-panel');
    $('operator').addEventListener('click', () => {
      $('token').value = '';
      panel.hidden = false;
      $('token').focus();
    });
    const save = () => {
      page.token = $('token').value.trim();
      if (page.token) sessionStorage.setItem('quarnel-token', page.token);
      panel.hidden = true;
      for (const [i, s] of page.slots) renderPauseButton(page.tiles.get(i), s);
    };
    $('token-save').addEventListener('click', save);
    $('token').addEventListener('keydown', (event) => { if (event.key === 'Enter') save(); });
    $('token-forget').addEventListener('click', () => {
      page.token = '';
      sessionStorage.removeItem('quarnel-token');
      panel.hidden = true;
      for (const [i, s] of page.slots) renderPauseButton(page.tiles.get(i), s);
    });
    $('token-close').addEventListener('click', () => { panel.hidden = true; });
  }

  setUpOperator();
  setLive(false, 'connecting');
  connect();
  setInterval(renderClock, 1000);
})();
