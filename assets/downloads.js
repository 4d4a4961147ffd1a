// The downloads page and the start page's live parts. Both poll the status
// list about once a second while the page is visible.
//
// Downloads page: keeps one element per row, updated in place, so the
// progress bars glide instead of being rebuilt; running rows first, then the
// queue in its order, then ended rows newest first, with a filter by state.
// A queued row can be moved to the top of the queue or taken off it; a
// failed, cancelled or interrupted row can be retried, where the server
// allows from where it stopped. Requests name a row by its id, which the
// rows of one title share (a film queued again after a cancel); the server
// takes the id to mean its live row, else its newest, so only that row
// offers a retry: an older one is the title's history.
// Cancel, remove, the clears and the deleting of partial files ask first.
//
// Start page: the running download with its bar, the length of the queue,
// the last finished downloads with their covers, and the provider account.
'use strict';

var downloads = (function () {
  var POLL_MS = 1000;
  // A running transfer that has received nothing for this long is stalled.
  var STALL_S = 10;
  var RECENT = 5;
  var rows = new Map();   // key -> {root, parts..., st}
  var last = [];          // the list as last received
  var timer = 0;
  var offline = false;    // the last poll got no answer

  function statusClass(st) {
    st = String(st);
    if (st.indexOf('error') === 0) return 'error';
    return ['queued', 'downloading', 'done', 'cancelled', 'interrupted'].indexOf(st) !== -1 ? st : 'other';
  }

  function isLive(st) { return st === 'queued' || st === 'downloading'; }

  function isStalled(d) { return String(d.status) === 'downloading' && Number(d.idle_s) >= STALL_S; }

  // The filter's groups.
  function group(d) {
    var cls = statusClass(d.status);
    if (isLive(String(d.status))) return 'live';
    if (cls === 'done' || cls === 'error') return cls;
    return 'stopped';
  }

  // A row keeps its element across polls, also when rows around it are
  // cleared.
  function keysOf(list) {
    return rc.occurrenceKeys(list, function (d) { return String(d.id); });
  }

  // The order shown: running rows, then the queue as the worker takes it
  // (the table's order), then ended rows newest first (the table's order
  // reversed: rows are appended as they are queued).
  function shownOrder(list) {
    var rank = { downloading: 0, queued: 1 };
    return list.map(function (d, i) { return i; }).sort(function (a, b) {
      var ra = rank[String(list[a].status)], rb = rank[String(list[b].status)];
      ra = ra === undefined ? 2 : ra;
      rb = rb === undefined ? 2 : rb;
      if (ra !== rb) return ra - rb;
      return ra === 2 ? b - a : a - b;
    });
  }

  function makeRow(key) {
    var r = { st: null, cover: null };
    r.root = rc.el('li', 'dl-row');
    r.root.dataset.key = key;
    // Where the focus goes when the row's cancel button goes away under it.
    r.root.tabIndex = -1;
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
    r.idle = meta.appendChild(rc.el('span', 'dl-idle'));
    r.err = main.appendChild(rc.el('div', 'dl-err'));
    var actions = r.root.appendChild(rc.el('div', 'dl-actions'));
    r.top = actions.appendChild(rc.el('button', 'btn btn-sm', 'Move to top'));
    r.top.addEventListener('click', function () { queueOp(r, r.top, '/api/queue/top'); });
    r.unqueue = actions.appendChild(rc.el('button', 'btn btn-sm', 'Remove'));
    r.unqueue.addEventListener('click', function () { unqueue(r); });
    r.retry = actions.appendChild(rc.el('button', 'btn btn-g btn-sm', 'Retry'));
    r.retry.addEventListener('click', function () { retryRow(r); });
    r.cancel = actions.appendChild(rc.el('button', 'btn btn-r btn-sm', 'Cancel'));
    r.cancel.addEventListener('click', function () { cancel(r); });
    [r.top, r.unqueue, r.retry, r.cancel].forEach(function (b) { b.type = 'button'; });
    return r;
  }

  // A row's button that goes away under the focus hands it to the row.
  function offer(r, button, shown, label) {
    button.setAttribute('aria-label', label);
    if (!shown && button === document.activeElement) r.root.focus();
    button.hidden = !shown;
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
    node.hidden = text === '';
  }

  function thumb(box, cover) {
    box.textContent = '';
    if (!cover) return;
    var img = rc.el('img');
    img.alt = '';
    img.loading = 'lazy';
    img.addEventListener('error', function () { img.remove(); });
    img.src = cover;
    box.appendChild(img);
  }

  // The bar of a row: width, and what a screen reader hears.
  function setBar(bar, fill, name, width) {
    var w = width + '%';
    if (fill.style.width !== w) fill.style.width = w;
    bar.setAttribute('aria-valuenow', String(width));
    bar.setAttribute('aria-label', name + ': ' + width + '%');
  }

  // The index of each id's current row, as the server finds it: its live
  // row, else its newest (the list comes oldest first).
  function currentRows(list) {
    var at = new Map();
    list.forEach(function (d, i) {
      var id = String(d.id);
      if (!at.has(id) || !isLive(String(list[at.get(id)].status))) at.set(id, i);
    });
    return new Set(at.values());
  }

  function updateRow(r, d, current) {
    var st = String(d.status);
    var stalled = isStalled(d);
    var cls = stalled ? 'stalled' : statusClass(st);
    var pct = Math.max(0, Math.min(100, Number(d.pct) || 0));
    var total = Number(d.total) || 0, done = Number(d.downloaded) || 0;
    var name = String(d.name);
    r.id = String(d.id);
    r.name_ = name;
    r.live = isLive(st);
    setText(r.name, name);
    r.name.title = name;
    if (r.st !== cls + st) {
      r.root.dataset.st = cls;
      r.root.dataset.group = group(d);
      r.badge.className = 'badge st-' + cls;
      r.badge.textContent = cls === 'error' ? 'failed' : cls === 'stalled' ? 'stalled' : st;
      r.st = cls + st;
    }
    var cover = String(d.cover_url || '');
    if (r.cover !== cover) {
      r.cover = cover;
      thumb(r.thumb, cover);
    }
    // A finished file whose server sent no length still counts as complete.
    setBar(r.bar, r.fill, name, cls === 'done' ? 100 : pct);
    setText(r.pct, total > 0 ? pct + '%' : '');
    setText(r.size, total > 0 ? rc.fmtBytes(done) + ' / ' + rc.fmtBytes(total) : done > 0 ? rc.fmtBytes(done) : '');
    var running = st === 'downloading' && !stalled;
    setText(r.speed, running && Number(d.speed_bps) > 0 ? rc.fmtSpeed(d.speed_bps) : '');
    var eta = running ? rc.fmtEta(d.eta_s) : '';
    setText(r.eta, eta ? eta + ' left' : '');
    setText(r.idle, stalled ? 'no data for ' + rc.fmtEta(d.idle_s) : '');
    // A failure names the file it concerns (never the stream's address).
    var file = String(d.file || '');
    setText(r.err, cls === 'error' ? (file ? file + ': ' : '') + st.replace(/^error:\s*/, '') : '');
    var queued = st === 'queued';
    offer(r, r.top, queued, 'Move to top: ' + name);
    offer(r, r.unqueue, queued, 'Remove ' + name + ' from the queue');
    r.has_bytes = done > 0;
    offer(r, r.retry, current && (group(d) === 'error' || group(d) === 'stopped'), 'Retry ' + name);
    offer(r, r.cancel, r.live, 'Cancel ' + name);
  }

  function summary(list) {
    var c = { live: 0, done: 0, error: 0, stopped: 0 };
    list.forEach(function (d) { c[group(d)]++; });
    var box = rc.el('div', 'dl-sum');
    [[c.live, 'active or queued'], [c.done, 'finished'], [c.error, 'failed'], [c.stopped, 'cancelled or interrupted']].forEach(function (p) {
      if (!p[0]) return;
      var s = box.appendChild(rc.el('span'));
      s.appendChild(rc.el('b', null, p[0]));
      s.appendChild(document.createTextNode(' ' + p[1]));
    });
    return box;
  }

  function filterValue() {
    var f = document.getElementById('dl-filter');
    return f ? f.value : '';
  }

  function applyFilter(table) {
    var want = filterValue();
    var shown = 0;
    rows.forEach(function (r) {
      var hit = !want || r.root.dataset.group === want;
      r.root.hidden = !hit;
      if (hit) shown++;
    });
    var note = table.querySelector('.filter-none');
    if (!note) {
      note = table.appendChild(rc.el('p', 'filter-none'));
      note.setAttribute('role', 'status');
    }
    setText(note, shown || !rows.size ? '' : 'No downloads in this state.');
  }

  function renderPage(list) {
    var table = document.getElementById('dl-table');
    table.removeAttribute('aria-busy');
    if (!list.length) {
      rows.clear();
      table.textContent = '';
      var p = table.appendChild(rc.el('div', 'empty', 'Nothing downloading. Pick episodes on a '));
      p.appendChild(rc.el('a', null, 'series')).href = 'series';
      p.appendChild(document.createTextNode(' page or a '));
      p.appendChild(rc.el('a', null, 'movie')).href = 'movies';
      p.appendChild(document.createTextNode(' to start.'));
      return;
    }
    var box = table.querySelector('.dl-list');
    if (!box) {
      table.textContent = '';
      table.appendChild(rc.el('div', 'dl-sum'));
      box = table.appendChild(rc.el('ul', 'dl-list'));
      box.setAttribute('aria-label', 'Downloads');
    }
    table.replaceChild(summary(list), table.querySelector('.dl-sum'));
    var keys = keysOf(list);
    var keep = new Set(keys);
    rows.forEach(function (r, k) {
      if (keep.has(k)) return;
      // A row that had the focus takes it with it: the list keeps it.
      if (r.root.contains(document.activeElement)) box.focus();
      r.root.remove();
      rows.delete(k);
    });
    box.tabIndex = -1;
    var current = currentRows(list);
    shownOrder(list).forEach(function (i, at) {
      var r = rows.get(keys[i]);
      if (!r) { r = makeRow(keys[i]); rows.set(keys[i], r); }
      updateRow(r, list[i], current.has(i));
      if (box.children[at] !== r.root) {
        // Moving the element that has the focus would drop it; the others
        // make way around it instead.
        var had = r.root.contains(document.activeElement) ? document.activeElement : null;
        box.insertBefore(r.root, box.children[at] || null);
        if (had && document.activeElement !== had) had.focus();
      }
    });
    applyFilter(table);
  }

  // ---- the start page ----

  function renderDash(list) {
    var now = document.getElementById('dash-now');
    now.removeAttribute('aria-busy');
    var running = list.filter(function (d) { return String(d.status) === 'downloading'; });
    var queued = list.filter(function (d) { return String(d.status) === 'queued'; }).length;
    var key = running.map(function (d) { return d.id; }).join('\n');
    if (now.dataset.key !== key || !now.firstChild) {
      now.dataset.key = key;
      now.textContent = '';
      if (!running.length) now.appendChild(rc.el('p', 'note', 'Nothing is downloading right now.'));
      running.forEach(function () {
        var r = now.appendChild(rc.el('div', 'now-row'));
        r.appendChild(rc.el('div', 'dl-thumb'));
        var main = r.appendChild(rc.el('div', 'dl-main'));
        var head = main.appendChild(rc.el('div', 'dl-head'));
        head.appendChild(rc.el('span', 'dl-name'));
        head.appendChild(rc.el('span', 'badge'));
        var bar = main.appendChild(rc.el('div', 'bar'));
        bar.setAttribute('role', 'progressbar');
        bar.setAttribute('aria-valuemin', '0');
        bar.setAttribute('aria-valuemax', '100');
        bar.appendChild(rc.el('i'));
        main.appendChild(rc.el('div', 'dl-meta'));
      });
      running.forEach(function (d, i) { thumb(now.children[i].querySelector('.dl-thumb'), String(d.cover_url || '')); });
    }
    running.forEach(function (d, i) {
      var r = now.children[i];
      var stalled = isStalled(d);
      var pct = Math.max(0, Math.min(100, Number(d.pct) || 0));
      r.dataset.st = stalled ? 'stalled' : 'downloading';
      setText(r.querySelector('.dl-name'), String(d.name));
      var badge = r.querySelector('.badge');
      badge.className = 'badge st-' + (stalled ? 'stalled' : 'downloading');
      badge.textContent = stalled ? 'stalled' : pct + '%';
      setBar(r.querySelector('.bar'), r.querySelector('.bar i'), String(d.name), pct);
      var eta = rc.fmtEta(d.eta_s);
      setText(r.querySelector('.dl-meta'), stalled ? 'no data for ' + rc.fmtEta(d.idle_s)
        : [Number(d.speed_bps) > 0 ? rc.fmtSpeed(d.speed_bps) : '', eta ? eta + ' left' : ''].filter(Boolean).join(' \u00B7 '));
    });
    setText(document.getElementById('dash-queue'),
      queued ? queued + (queued === 1 ? ' download waits' : ' downloads wait') + ' in the queue.' : 'The queue is empty.');

    var recent = document.getElementById('dash-recent');
    var done = list.filter(function (d) { return String(d.status) === 'done'; }).slice(-RECENT).reverse();
    var rkey = done.map(function (d) { return d.id; }).join('\n');
    if (recent.dataset.key === rkey && recent.firstChild) return;
    recent.dataset.key = rkey;
    recent.textContent = '';
    if (!done.length) recent.appendChild(rc.el('li', 'note', 'Finished downloads show up here.'));
    done.forEach(function (d) {
      var li = recent.appendChild(rc.el('li'));
      thumb(li.appendChild(rc.el('div', 'dl-thumb')), String(d.cover_url || ''));
      li.appendChild(rc.el('span', 'recent-name', String(d.name)));
    });
  }

  function accountText(a) {
    if (a && a.configured === false) return { state: 'warn', lines: ['Not set up yet'], link: 'settings#provider' };
    if (!a || !a.reachable) return { state: 'err', lines: ['The provider did not answer.'] };
    if (String(a.auth) === '0') return { state: 'err', lines: ['The provider refused the account name or password.'] };
    var lines = [];
    var status = a.status ? String(a.status) : 'unknown';
    var exp = Number(a.exp_date);
    var state = /^active$/i.test(status) ? 'ok' : 'err';
    lines.push('Status: ' + status + (String(a.is_trial) === '1' ? ' (trial)' : ''));
    if (exp > 0) {
      var days = Math.floor((exp * 1000 - Date.now()) / 86400000);
      var date = new Date(exp * 1000).toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' });
      lines.push(days < 0 ? 'Expired on ' + date : 'Expires on ' + date + ' (in ' + days + (days === 1 ? ' day)' : ' days)'));
      if (days < 0) state = 'err';
      else if (days < 14 && state === 'ok') state = 'warn';
    } else {
      lines.push('No expiry date');
    }
    if (a.max_connections !== undefined) {
      lines.push('Connections: ' + (a.active_cons !== undefined ? a.active_cons + ' of ' : '') + a.max_connections);
    }
    return { state: state, lines: lines };
  }

  function loadAccount() {
    var box = document.getElementById('dash-account');
    if (!box) return;
    rc.getJSON('/api/account').then(null, function () { return null; }).then(function (a) {
      var t = accountText(a);
      box.removeAttribute('aria-busy');
      box.textContent = '';
      box.dataset.state = t.state;
      var ul = box.appendChild(rc.el('ul', 'acct'));
      t.lines.forEach(function (line, i) {
        var li = ul.appendChild(rc.el('li'));
        if (i === 0) li.appendChild(rc.icon(t.state === 'ok' ? 'check' : 'warn', t.state));
        if (t.link) {
          var a = li.appendChild(rc.el('a', '', line));
          a.href = t.link;
        } else {
          li.appendChild(document.createTextNode(line));
        }
      });
    });
  }

  // ---- polling ----

  function render(list) {
    if (document.getElementById('dl-table')) renderPage(list);
    if (document.getElementById('dash-now')) renderDash(list);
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
    var table = document.getElementById('dl-table') || document.getElementById('dash-now');
    if (!table) return;
    var note = document.getElementById('dl-offline');
    if (!note) {
      note = rc.el('p', 'dl-offline', rc.OFFLINE);
      note.id = 'dl-offline';
      note.setAttribute('role', 'status');
      table.parentNode.insertBefore(note, table);
    }
    note.hidden = !offline;
    // The server's "Loading" placeholder would claim more than is known.
    if (offline && !last.length) {
      table.textContent = '';
      table.removeAttribute('aria-busy');
    }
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

  // ---- controls ----

  function cancel(r) {
    var button = r.cancel;
    if (rc.isBusy(button)) return Promise.resolve();
    var name = r.name_, id = r.id;
    var running = r.st.indexOf('queued') === -1;
    return rc.ask({
      title: 'Cancel \u201C' + name + '\u201D?',
      text: running ? 'The part downloaded so far is kept, so that a retry goes on from there.'
        : 'It leaves the queue as a cancelled download, which you can retry.',
      yes: 'Cancel download', no: running ? 'Keep downloading' : 'Keep it queued', danger: true,
    }).then(function (yes) {
      if (!yes) return;
      return rc.busy(button, rc.post('/api/cancel', { id: id })).then(function () {
        rc.toast('Cancelling \u201C' + name + '\u201D.');
      }, function () {
        rc.toast('Could not cancel the download.', 'err');
      }).then(refresh);
    });
  }

  // Move to top and remove: they act at once and say what they did.
  function queueOp(r, button, path) {
    if (rc.isBusy(button)) return Promise.resolve();
    var name = r.name_;
    var top = path === '/api/queue/top';
    return rc.busy(button, rc.post(path, { id: r.id })).then(function (a) {
      var ok = Number(a && (top ? a.moved : a.removed)) > 0;
      rc.toast(ok ? '\u201C' + name + '\u201D ' + (top ? 'is next in the queue.' : 'was removed from the queue.')
        : '\u201C' + name + '\u201D ' + (top ? 'was not moved: ' : 'was not removed: ') + ((a && a.reason) || 'refused') + '.',
      ok ? 'ok' : 'err');
    }, function () {
      rc.toast('The server did not answer.', 'err');
    }).then(refresh);
  }

  // A removal cannot be undone: it asks first, and says what stays.
  function unqueue(r) {
    if (rc.isBusy(r.unqueue)) return Promise.resolve();
    return rc.ask({
      title: 'Remove \u201C' + r.name_ + '\u201D from the queue?',
      text: r.has_bytes ? 'It stays in the list as a cancelled download with the part downloaded so far, which you can retry.'
        : 'It leaves the queue and the list.',
      yes: 'Remove', no: 'Keep it queued', danger: true,
    }).then(function (yes) {
      if (yes) return queueOp(r, r.unqueue, '/api/queue/remove');
    });
  }

  function retryRow(r) {
    var button = r.retry;
    if (rc.isBusy(button)) return Promise.resolve();
    var name = r.name_;
    return rc.busy(button, rc.post('/api/retry', { id: r.id })).then(function (a) {
      var ok = Number(a && a.retried) > 0;
      rc.toast(ok ? 'Retrying \u201C' + name + '\u201D.' : '\u201C' + name + '\u201D was not retried: ' + ((a && a.reason) || 'refused') + '.',
        ok ? 'ok' : 'err');
    }, function () {
      rc.toast('The server did not answer.', 'err');
    }).then(refresh);
  }

  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  function control(button, path, body, report) {
    var before = last.length;
    return rc.busy(button, rc.post(path, body).then(function (answer) {
      return refresh().then(function () { rc.toast(report(answer, before - last.length), 'ok'); });
    }, function () {
      rc.toast('The server did not answer.', 'err');
    }));
  }

  // Each clear says what it removes and asks before it does; with nothing
  // of the kind in the list it only says so.
  var CLEARS = {
    done: { group: 'done', path: '/api/clear', body: { which: 'done' }, one: 'finished download', many: 'finished downloads' },
    failed: { group: 'error', path: '/api/clear', body: { which: 'failed' }, one: 'failed download', many: 'failed downloads' },
    cancelled: { group: 'stopped', path: '/api/clear-cancelled', body: {}, one: 'cancelled or interrupted download', many: 'cancelled or interrupted downloads' },
  };

  function clearRows(which, button) {
    var c = CLEARS[which] || CLEARS.done;
    if (rc.isBusy(button)) return Promise.resolve();
    var n = last.filter(function (d) { return group(d) === c.group; }).length;
    if (!n) {
      rc.toast('No ' + c.many + ' to clear.', 'ok');
      return Promise.resolve();
    }
    return rc.ask({
      title: 'Clear ' + plural(n, c.one, c.many) + ' from the list?',
      text: c.group === 'done' ? 'Only the rows go: files in your library stay where they are.'
        : 'The rows go, and with them what they had downloaded so far. Files in your library stay where they are.',
      yes: 'Clear', no: 'Keep them', danger: true,
    }).then(function (yes) {
      if (!yes) return;
      return control(button, c.path, c.body, function (a, gone) {
        return gone > 0 ? 'Cleared ' + plural(gone, c.one, c.many) + '.' : 'No ' + c.many + ' to clear.';
      });
    });
  }

  function retryInterrupted(button) {
    if (rc.isBusy(button)) return Promise.resolve();
    return control(button, '/api/retry-interrupted', {}, function (a) {
      var n = Number(a && a.retried) || 0;
      return n ? 'Retrying ' + plural(n, 'interrupted download', 'interrupted downloads') + '.' : 'No interrupted downloads to retry.';
    });
  }

  function cleanPartials(button) {
    if (rc.isBusy(button)) return Promise.resolve();
    return rc.ask({
      title: 'Delete leftover partial files?',
      text: 'Unfinished \u201C.part\u201D files in both libraries are deleted. The running download\u2019s file is spared.',
      yes: 'Delete', no: 'Keep them', danger: true,
    }).then(function (yes) {
      if (!yes) return;
      return control(button, '/api/clean-partials', {}, function () { return 'Leftover partial files deleted.'; });
    });
  }

  function init() {
    if (!document.getElementById('dl-table') && !document.getElementById('dash-now')) return;
    var f = document.getElementById('dl-filter');
    if (f) f.addEventListener('change', function () { applyFilter(document.getElementById('dl-table')); });
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'visible') poll(); else clearTimeout(timer);
    });
    loadAccount();
    poll();
  }

  init();

  return {
    clearRows: clearRows, retryInterrupted: retryInterrupted, cleanPartials: cleanPartials,
  };
})();

// The server's markup calls these by name; the button is the one clicked.
function clearDl(which) { return downloads.clearRows(which || 'done', window.event && window.event.currentTarget); }
function clearCancelled() { return downloads.clearRows('cancelled', window.event && window.event.currentTarget); }
function retryInterrupted() { return downloads.retryInterrupted(window.event && window.event.currentTarget); }
function cleanPartials() { return downloads.cleanPartials(window.event && window.event.currentTarget); }
