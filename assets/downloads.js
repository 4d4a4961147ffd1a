// Downloads page: polls the status list about once a second while the page is
// visible and keeps one element per row, updated in place, so the progress
// bars glide instead of being rebuilt; the four control buttons report what
// they did.
'use strict';

var downloads = (function () {
  var POLL_MS = 1000;
  var rows = new Map();   // key -> {root, parts..., st}
  var last = [];          // the list as last rendered
  var timer = 0;
  var offline = false;    // the last poll got no answer

  function statusClass(st) {
    st = String(st);
    if (st.indexOf('error') === 0) return 'error';
    return ['queued', 'downloading', 'done', 'cancelled', 'interrupted'].indexOf(st) !== -1 ? st : 'other';
  }

  function isLive(st) { return st === 'queued' || st === 'downloading'; }

  // A row keeps its element across polls, also when rows around it are
  // cleared.
  function keysOf(list) {
    return rc.occurrenceKeys(list, function (d) { return String(d.id); });
  }

  function makeRow(key) {
    var r = { st: null, cover: null };
    r.root = rc.el('div', 'dl-row');
    r.root.dataset.key = key;
    r.thumb = r.root.appendChild(rc.el('div', 'dl-thumb'));
    var main = r.root.appendChild(rc.el('div', 'dl-main'));
    var head = main.appendChild(rc.el('div', 'dl-head'));
    r.name = head.appendChild(rc.el('span', 'dl-name'));
    r.badge = head.appendChild(rc.el('span', 'badge'));
    r.bar = main.appendChild(rc.el('div', 'bar'));
    r.bar.setAttribute('role', 'progressbar');
    r.bar.setAttribute('aria-valuemin', '0');
    r.bar.setAttribute('aria-valuemax', '100');
    r.fill = r.bar.appendChild(rc.el('i'));
    var meta = main.appendChild(rc.el('div', 'dl-meta'));
    r.pct = meta.appendChild(rc.el('span', 'dl-pct'));
    r.size = meta.appendChild(rc.el('span', 'dl-size'));
    r.speed = meta.appendChild(rc.el('span', 'dl-speed'));
    r.eta = meta.appendChild(rc.el('span', 'dl-eta'));
    r.err = main.appendChild(rc.el('div', 'dl-err'));
    r.cancel = r.root.appendChild(rc.el('button', 'btn btn-r btn-sm', 'cancel'));
    r.cancel.type = 'button';
    r.cancel.addEventListener('click', function () { cancel(r.id, r.cancel); });
    return r;
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
    node.hidden = text === '';
  }

  function updateRow(r, d) {
    var st = String(d.status);
    var cls = statusClass(st);
    var pct = Math.max(0, Math.min(100, Number(d.pct) || 0));
    var total = Number(d.total) || 0, done = Number(d.downloaded) || 0;
    r.id = String(d.id);
    setText(r.name, String(d.name));
    r.name.title = String(d.name);
    if (r.st !== st) {
      r.root.dataset.st = cls;
      r.badge.className = 'badge st-' + cls;
      r.badge.textContent = cls === 'error' ? 'error' : st;
      r.st = st;
    }
    var cover = String(d.cover_url || '');
    if (r.cover !== cover) {
      r.cover = cover;
      r.thumb.textContent = '';
      if (cover) {
        var img = rc.el('img');
        img.alt = '';
        img.loading = 'lazy';
        img.addEventListener('error', function () { img.remove(); });
        img.src = cover;
        r.thumb.appendChild(img);
      }
    }
    // A finished file whose server sent no length still counts as complete.
    var width = cls === 'done' ? 100 : pct;
    var w = width + '%';
    if (r.fill.style.width !== w) r.fill.style.width = w;
    r.bar.setAttribute('aria-valuenow', String(width));
    r.bar.setAttribute('aria-label', String(d.name) + ': ' + width + '%');
    setText(r.pct, total > 0 ? pct + '%' : '');
    setText(r.size, total > 0 ? rc.fmtBytes(done) + ' / ' + rc.fmtBytes(total) : done > 0 ? rc.fmtBytes(done) : '');
    var running = st === 'downloading';
    setText(r.speed, running && Number(d.speed_bps) > 0 ? rc.fmtSpeed(d.speed_bps) : '');
    var eta = running ? rc.fmtEta(d.eta_s) : '';
    setText(r.eta, eta ? eta + ' left' : '');
    setText(r.err, cls === 'error' ? st.replace(/^error:\s*/, '') : '');
    r.cancel.hidden = !isLive(st);
    if (!isLive(st)) r.cancel.disabled = false;
  }

  function summary(list) {
    var c = { live: 0, done: 0, error: 0, other: 0 };
    list.forEach(function (d) {
      var cls = statusClass(d.status);
      if (isLive(String(d.status))) c.live++;
      else if (cls === 'done') c.done++;
      else if (cls === 'error') c.error++;
      else c.other++;
    });
    var box = rc.el('div', 'dl-sum');
    [[c.live, 'active'], [c.done, 'done'], [c.error, 'failed'], [c.other, 'cancelled or interrupted']].forEach(function (p) {
      if (!p[0]) return;
      var s = box.appendChild(rc.el('span'));
      s.appendChild(rc.el('b', null, p[0]));
      s.appendChild(document.createTextNode(' ' + p[1]));
    });
    return box;
  }

  function render(list) {
    var table = document.getElementById('dl-table');
    if (!table) return;
    if (!list.length) {
      rows.clear();
      table.textContent = '';
      var p = table.appendChild(rc.el('div', 'empty', 'Nothing downloading. Pick episodes on a '));
      p.appendChild(rc.el('a', null, 'series')).href = 'series';
      p.appendChild(document.createTextNode(' page or click a '));
      p.appendChild(rc.el('a', null, 'movie')).href = 'movies';
      p.appendChild(document.createTextNode(' to start.'));
      return;
    }
    var box = table.querySelector('.dl-list');
    if (!box) {
      table.textContent = '';
      table.appendChild(rc.el('div', 'dl-sum'));
      box = table.appendChild(rc.el('div', 'dl-list'));
    }
    table.replaceChild(summary(list), table.querySelector('.dl-sum'));
    var keys = keysOf(list);
    var keep = new Set(keys);
    rows.forEach(function (r, k) {
      if (!keep.has(k)) { r.root.remove(); rows.delete(k); }
    });
    keys.forEach(function (k, i) {
      var r = rows.get(k);
      if (!r) { r = makeRow(k); rows.set(k, r); }
      updateRow(r, list[i]);
      if (box.children[i] !== r.root) box.insertBefore(r.root, box.children[i] || null);
    });
  }

  function ended(before, after) {
    var was = {};
    keysOf(before).forEach(function (k, i) { was[k] = before[i].status; });
    var keys = keysOf(after);
    return after.some(function (d, i) { return isLive(String(was[keys[i]])) && !isLive(String(d.status)); });
  }

  // While the server is away the last list stays in view under a notice,
  // which goes with the first answer after it is back.
  function showOffline() {
    var table = document.getElementById('dl-table');
    if (!table) return;
    var note = document.getElementById('dl-offline');
    if (!note) {
      note = rc.el('p', 'dl-offline', rc.OFFLINE);
      note.id = 'dl-offline';
      note.setAttribute('role', 'status');
      table.parentNode.insertBefore(note, table);
    }
    note.hidden = !offline;
    // The server's "loading..." placeholder would claim more than is known.
    if (offline && !last.length) table.textContent = '';
  }

  var load = rc.single(function () {
    return rc.getJSON('/api/downloads').then(function (list) {
      if (!Array.isArray(list)) list = [];
      // A download that just ended has a notification waiting, and a server
      // that is back has the panel's notice to lift; show both now rather
      // than at the next notification poll.
      if (offline || ended(last, list)) rc.refreshNotifs();
      last = list;
      offline = false;
      showOffline();
      render(list);
    }, function () {
      offline = true;
      showOffline();
    });
  });

  function schedule() {
    clearTimeout(timer);
    if (document.visibilityState !== 'hidden') timer = setTimeout(poll, POLL_MS);
  }

  function poll() { return load().then(schedule); }

  // A control request's effect must show at once, not at the next tick.
  function refresh() { return load.fresh().then(schedule); }

  function cancel(id, button) {
    button.disabled = true;
    return rc.post('/api/cancel', { id: id }).then(function () {
      rc.toast('Cancelling \u201C' + (rowName(id) || id) + '\u201D.');
    }, function () {
      button.disabled = false;
      rc.toast('Could not cancel the download.', 'err');
    }).then(refresh);
  }

  function rowName(id) {
    var d = last.find(function (x) { return String(x.id) === id; });
    return d ? String(d.name) : '';
  }

  function control(path, report) {
    var before = last.length;
    return rc.post(path).then(function (answer) {
      return refresh().then(function () { rc.toast(report(answer, before - last.length), 'ok'); });
    }, function () {
      rc.toast('The server did not answer.', 'err');
    });
  }

  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  function clearDl() {
    return control('/api/clear', function (a, gone) {
      return gone > 0 ? 'Cleared ' + plural(gone, 'finished download', 'finished downloads') + '.' : 'Nothing finished to clear.';
    });
  }

  function clearCancelled() {
    return control('/api/clear-cancelled', function (a, gone) {
      return gone > 0 ? 'Cleared ' + plural(gone, 'cancelled or interrupted row', 'cancelled or interrupted rows') + '.'
        : 'Nothing cancelled or interrupted to clear.';
    });
  }

  function retryInterrupted() {
    return control('/api/retry-interrupted', function (a) {
      var n = Number(a && a.retried) || 0;
      return n ? 'Retrying ' + plural(n, 'interrupted download', 'interrupted downloads') + '.' : 'No interrupted downloads to retry.';
    });
  }

  function cleanPartials() {
    return control('/api/clean-partials', function () { return 'Leftover partial files removed.'; });
  }

  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') poll(); else clearTimeout(timer);
  });
  poll();

  return {
    clearDl: clearDl, clearCancelled: clearCancelled, retryInterrupted: retryInterrupted, cleanPartials: cleanPartials,
  };
})();

function clearDl() { return downloads.clearDl(); }
function clearCancelled() { return downloads.clearCancelled(); }
function retryInterrupted() { return downloads.retryInterrupted(); }
function cleanPartials() { return downloads.cleanPartials(); }
