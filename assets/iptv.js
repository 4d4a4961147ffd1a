// Site script, loaded by the header on every page: the card filter, movie
// queueing, toasts and the notification panel, plus the small helpers
// (JSON requests, size and time formats) that the page scripts share via `rc`.
// Text that comes from the provider or the server is only ever set as text.
'use strict';

var rc = (function () {
  var NOTIF_POLL_MS = 4000;

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  // Bodies go out as JSON.stringify output: compact, each key once, which is
  // what the server's first-occurrence key lookup needs.
  function post(path, obj) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(obj === undefined ? {} : obj),
    }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    });
  }

  // A server that takes the connection but never answers must not hold a
  // poller's one request for ever; the abort counts as a failed poll.
  var GET_TIMEOUT_MS = 10000;

  function getJSON(path) {
    var ctl = new AbortController();
    var timer = setTimeout(function () { ctl.abort(); }, GET_TIMEOUT_MS);
    return fetch(path, { cache: 'no-store', signal: ctl.signal }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    }).finally(function () { clearTimeout(timer); });
  }

  // At most one request of a poller on its way: a slow server gets no pile of
  // overlapping ones. `load` handles its own failed requests; a fault in the
  // script itself is thrown again apart, so that it is seen on the console
  // and still does not stop the polling. `fresh()` is for callers that just
  // changed something: a request already on its way may predate the change,
  // so it waits for that one and asks again.
  function single(load) {
    var inflight = null;
    function done() { inflight = null; }
    function run() {
      if (!inflight) {
        inflight = load().then(done, function (err) {
          done();
          setTimeout(function () { throw err; });
        });
      }
      return inflight;
    }
    run.fresh = function () { return (inflight || Promise.resolve()).then(run); };
    return run;
  }

  // Rows can repeat (a film queued again after a cancel, two identical test
  // notifications within one second): the n-th occurrence of a key gets a
  // name of its own, so repeats are told apart from one poll to the next.
  function occurrenceKeys(list, keyOf) {
    var seen = Object.create(null);
    return list.map(function (x) {
      var k = keyOf(x);
      seen[k] = (seen[k] || 0) + 1;
      return k + '#' + seen[k];
    });
  }

  function fmtBytes(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + ' B';
    var units = ['KiB', 'MiB', 'GiB', 'TiB'];
    var i = -1;
    do { n /= 1024; i++; } while (n >= 1024 && i < units.length - 1);
    return (n >= 100 ? n.toFixed(0) : n.toFixed(1)) + ' ' + units[i];
  }

  function fmtSpeed(bps) {
    bps = Number(bps) || 0;
    if (bps >= 1024 * 1024) return (bps / 1048576).toFixed(1) + ' MiB/s';
    return (bps / 1024).toFixed(1) + ' KiB/s';
  }

  // h:mm:ss; nothing when the server cannot tell (-1).
  function fmtEta(s) {
    s = Math.floor(Number(s));
    if (!(s >= 0)) return '';
    var h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = s % 60;
    return h + ':' + (m < 10 ? '0' : '') + m + ':' + (sec < 10 ? '0' : '') + sec;
  }

  function fmtAgo(ts) {
    var d = Math.floor(Date.now() / 1000) - Number(ts);
    if (!(d >= 0) || d < 45) return 'just now';
    if (d < 3600) return Math.round(d / 60) + ' min ago';
    if (d < 86400) return Math.round(d / 3600) + ' h ago';
    return new Date(Number(ts) * 1000).toLocaleDateString();
  }

  // The messages are written in the chat service's markup. Short codes become
  // emoji; **bold** becomes <strong>; everything else stays plain text.
  var EMOJI = {
    white_check_mark: '\u2705', heavy_check_mark: '\u2714\uFE0F', x: '\u274C', warning: '\u26A0\uFE0F',
    tv: '\uD83D\uDCFA', movie_camera: '\uD83C\uDFA5', film_frames: '\uD83C\uDF9E\uFE0F', clapper: '\uD83C\uDFAC',
    arrow_down: '\u2B07\uFE0F', inbox_tray: '\uD83D\uDCE5', hourglass: '\u231B', tada: '\uD83C\uDF89',
    bell: '\uD83D\uDD14', information_source: '\u2139\uFE0F', no_entry: '\u26D4', stop_sign: '\uD83D\uDED1',
  };
  function renderChat(msg) {
    var text = String(msg).replace(/:([a-z0-9_+-]+):/g, function (all, code) {
      return Object.prototype.hasOwnProperty.call(EMOJI, code) ? EMOJI[code] : all;
    });
    var frag = document.createDocumentFragment();
    var re = /\*\*(.+?)\*\*/g, last = 0, m;
    while ((m = re.exec(text)) !== null) {
      if (m.index > last) frag.appendChild(document.createTextNode(text.slice(last, m.index)));
      frag.appendChild(el('strong', null, m[1]));
      last = re.lastIndex;
    }
    if (last < text.length) frag.appendChild(document.createTextNode(text.slice(last)));
    return frag;
  }

  // kind: 'ok', 'err' or nothing; body: a text or a node; link: optional
  // {href, text} shown after the message.
  function toast(body, kind, link) {
    var box = document.getElementById('toasts');
    if (!box) {
      box = el('div', 'toasts');
      box.id = 'toasts';
      box.setAttribute('role', 'status');
      box.setAttribute('aria-live', 'polite');
      document.body.appendChild(box);
    }
    var t = el('div', 'toast' + (kind ? ' ' + kind : ''));
    var span = el('span');
    if (typeof body === 'string') span.textContent = body; else span.appendChild(body);
    t.appendChild(span);
    if (link) {
      var a = el('a', null, link.text);
      a.href = link.href;
      t.appendChild(a);
    }
    box.appendChild(t);
    while (box.children.length > 4) box.removeChild(box.firstChild);
    setTimeout(function () {
      t.classList.add('out');
      setTimeout(function () { t.remove(); }, 300);
    }, kind === 'err' ? 6000 : 4000);
    return t;
  }

  // ---- catalogue ----

  function filter(input) {
    var grid = document.getElementById('g');
    if (!grid) return;
    var q = String(input.value || '').trim().toLowerCase();
    var cards = grid.querySelectorAll('.card');
    var shown = 0;
    for (var i = 0; i < cards.length; i++) {
      var name = cards[i].querySelector('.card-name');
      var hit = !q || (name ? name.textContent : '').toLowerCase().indexOf(q) !== -1;
      cards[i].hidden = !hit;
      if (hit) shown++;
    }
    var note = document.getElementById('filter-none');
    if (!note) {
      note = el('p', 'filter-none');
      note.id = 'filter-none';
      note.setAttribute('role', 'status');
      grid.parentNode.insertBefore(note, grid.nextSibling);
    }
    note.textContent = shown || !cards.length ? '' : 'Nothing here matches \u201C' + input.value.trim() + '\u201D.';
    note.hidden = !note.textContent;
  }

  function dlMov(id, name, ext, icon) {
    var ev = window.event;
    var card = ev && ev.target && ev.target.closest ? ev.target.closest('.card') : null;
    post('/api/download_movie', { id: String(id), title: String(name), ext: String(ext), cover_url: String(icon) })
      .then(function (r) {
        if (Number(r && r.queued) > 0) {
          if (card) card.classList.add('queued');
          toast('\u201C' + name + '\u201D was sent to the download queue.', 'ok', { href: 'downloads', text: 'Downloads' });
        } else {
          toast('\u201C' + name + '\u201D was not queued: ' + ((r && r.reason) || 'the server refused it') + '.', 'err',
            { href: 'downloads', text: 'Downloads' });
        }
      })
      .catch(function () {
        toast('Could not queue \u201C' + name + '\u201D: the server did not answer.', 'err');
      });
  }

  // ---- notifications ----

  var OFFLINE = 'Can\u2019t reach the server; trying again\u2026';
  // keys: those of the entries last shown, null before the first answer.
  var notif = { keys: null, entries: [], offline: false, timer: 0 };

  function notifKeys(list) {
    return occurrenceKeys(list, function (n) { return n.ts + '\n' + n.type + '\n' + n.msg; });
  }

  function showCount(bump) {
    var count = document.getElementById('notif-count');
    var btn = document.getElementById('notif-btn');
    if (!count || !btn) return;
    var n = String(notif.entries.length);
    var changed = count.textContent !== n;
    count.textContent = n;
    count.hidden = notif.entries.length === 0;
    btn.setAttribute('aria-label', 'Notifications (' + n + ')');
    if (changed && bump) {
      btn.classList.remove('bump');
      void btn.offsetWidth;  // restarts the animation
      btn.classList.add('bump');
    }
  }

  function notifItem(n) {
    var li = el('li', 'notif notif-' + (n.type === 'error' ? 'error' : 'done'));
    var msg = li.appendChild(el('div', 'notif-msg'));
    msg.appendChild(renderChat(n.msg));
    var x = li.appendChild(el('button', 'icon-btn', '\u00D7'));
    x.type = 'button';
    x.setAttribute('aria-label', 'Dismiss');
    x.addEventListener('click', function () { dismiss(n.ts, x); });
    var time = li.appendChild(el('time', 'notif-time', fmtAgo(n.ts)));
    time.dataset.ts = n.ts;
    var when = new Date(Number(n.ts) * 1000);
    if (isFinite(when)) {
      time.dateTime = when.toISOString();
      time.title = when.toLocaleString();
    }
    return li;
  }

  // The list is rebuilt only when its entries changed, so a keyboard user's
  // focus on a dismiss button survives the polls; otherwise only the ages move.
  function renderNotifs(changed, bump) {
    showCount(bump);
    var list = document.getElementById('notif-list');
    if (!list) return;
    var state = document.getElementById('notif-state');
    if (!state) {
      state = el('p', 'notif-state');
      state.id = 'notif-state';
      list.parentNode.insertBefore(state, list);
    }
    state.textContent = notif.offline ? OFFLINE : '';
    state.hidden = !notif.offline;
    if (!changed) {
      list.querySelectorAll('time[data-ts]').forEach(function (t) { t.textContent = fmtAgo(t.dataset.ts); });
      return;
    }
    list.textContent = '';
    if (!notif.entries.length) {
      list.appendChild(el('li', 'notif-empty', 'No notifications. Finished and failed downloads show up here.'));
      return;
    }
    notif.entries.forEach(function (n) { list.appendChild(notifItem(n)); });
  }

  // Entries not seen before are announced, except on the first look after
  // the page opened: those were already there.
  var loadNotifs = single(function () {
    return getJSON('/api/notifications').then(function (arr) {
      if (!Array.isArray(arr)) arr = [];
      var keys = notifKeys(arr);
      var first = notif.keys === null;
      if (!first) {
        var seen = new Set(notif.keys);
        arr.filter(function (n, i) { return !seen.has(keys[i]); })
          .reverse()
          .forEach(function (n) { toast(renderChat(n.msg), n.type === 'error' ? 'err' : 'ok'); });
      }
      var changed = first || keys.length !== notif.keys.length ||
        keys.some(function (k, i) { return k !== notif.keys[i]; });
      notif.keys = keys;
      notif.entries = arr;
      notif.offline = false;
      renderNotifs(changed, !first);
    }, function () {
      notif.offline = true;
      renderNotifs(false, false);
    });
  });

  // After a dismiss by keyboard, focus goes to the entry that took the
  // removed one's place, or to the close button when none is left.
  function refocus(index) {
    var buttons = document.querySelectorAll('#notif-list .icon-btn');
    var next = buttons[Math.min(index, buttons.length - 1)] || document.getElementById('notif-close');
    if (next) next.focus();
  }

  function dismiss(ts, button) {
    var hadFocus = document.activeElement === button;
    var index = Array.prototype.indexOf.call(document.querySelectorAll('#notif-list .icon-btn'), button);
    button.disabled = true;
    // The server removes the oldest entry with this ts, which need not be the
    // row clicked when two share a second; the list is read again either way.
    post('/api/notifications/dismiss', { ts: Number(ts) })
      .then(null, function () {
        button.disabled = false;
        toast('Could not dismiss the notification.', 'err');
      })
      .then(loadNotifs.fresh)
      .then(function () { if (hadFocus && !document.contains(button)) refocus(index); });
  }

  function scheduleNotifs() {
    clearTimeout(notif.timer);
    if (document.visibilityState === 'hidden') return;
    notif.timer = setTimeout(pollNotifs, NOTIF_POLL_MS);
  }

  function pollNotifs() { return loadNotifs().then(scheduleNotifs); }

  function openPanel(open) {
    var panel = document.getElementById('notif-panel');
    var btn = document.getElementById('notif-btn');
    if (!panel || !btn) return;
    panel.hidden = !open;
    btn.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open) {
      loadNotifs();
      document.getElementById('notif-close').focus();
    }
  }

  function initNotifs() {
    var panel = document.getElementById('notif-panel');
    var btn = document.getElementById('notif-btn');
    if (btn && panel) {
      btn.addEventListener('click', function (e) {
        e.stopPropagation();
        openPanel(panel.hidden);
      });
      document.getElementById('notif-close').addEventListener('click', function () { openPanel(false); btn.focus(); });
      document.getElementById('notif-test').addEventListener('click', function () {
        post('/api/notifications/test').then(loadNotifs.fresh, function () {
          toast('Could not add a test notification.', 'err');
        });
      });
      document.addEventListener('keydown', function (e) {
        if (e.key === 'Escape' && !panel.hidden) { openPanel(false); btn.focus(); }
      });
      // A click on a dismiss button whose entry is already gone is no click
      // outside the panel.
      document.addEventListener('click', function (e) {
        if (!panel.hidden && !panel.contains(e.target) && document.contains(e.target)) openPanel(false);
      });
    }
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'visible') pollNotifs(); else clearTimeout(notif.timer);
    });
    pollNotifs();
  }

  // The server's filter and search boxes carry only a placeholder, which a
  // screen reader does not take for a label.
  function labelInputs() {
    document.querySelectorAll('input.search:not([aria-label])').forEach(function (input) {
      input.setAttribute('aria-label', input.name === 'q' ? 'Search by name' : 'Filter by name');
    });
    var kind = document.querySelector('.sform select');
    if (kind && !kind.hasAttribute('aria-label')) kind.setAttribute('aria-label', 'Search in');
  }

  // ---- frame ----

  function markNav() {
    var first = location.pathname.split('/')[1] || '';
    var links = document.querySelectorAll('.nav a[data-nav]');
    for (var i = 0; i < links.length; i++) {
      if (links[i].getAttribute('data-nav') === first) links[i].setAttribute('aria-current', 'page');
    }
  }

  var ICONS = {
    series: 'M3 6h18v12H3zM8 21h8M12 18v3',
    movies: 'M3 4h18v16H3zM7 4v16M17 4v16M3 9h4M3 15h4M17 9h4M17 15h4',
    search: 'M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14zM20 20l-3.6-3.6',
    downloads: 'M12 3v12M7 10l5 5 5-5M4 20h16',
  };
  function icon(name) {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('fill', 'none');
    svg.setAttribute('stroke', 'currentColor');
    svg.setAttribute('stroke-width', '1.8');
    svg.setAttribute('stroke-linecap', 'round');
    svg.setAttribute('stroke-linejoin', 'round');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', 'hub-ico');
    var path = document.createElementNS(ns, 'path');
    path.setAttribute('d', ICONS[name]);
    svg.appendChild(path);
    return svg;
  }

  function initHome() {
    if (location.pathname !== '/' || !document.getElementById('main')) return;
    var hub = el('div', 'hub');
    [
      ['series', 'Series', 'Browse shows by category and pick episodes'],
      ['movies', 'Movies', 'Browse films by category, one click to queue'],
      ['search', 'Search', 'Find a series or a movie by name'],
      ['downloads', 'Downloads', 'Progress, history, retries'],
    ].forEach(function (t) {
      var a = el('a');
      a.href = t[0];
      a.appendChild(icon(t[0]));
      a.appendChild(el('b', null, t[1]));
      a.appendChild(el('span', null, t[2]));
      hub.appendChild(a);
    });
    document.getElementById('main').appendChild(hub);
  }

  function init() {
    markNav();
    labelInputs();
    initHome();
    initNotifs();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();

  return {
    el: el, post: post, getJSON: getJSON, toast: toast,
    fmtBytes: fmtBytes, fmtSpeed: fmtSpeed, fmtEta: fmtEta, renderChat: renderChat,
    single: single, occurrenceKeys: occurrenceKeys, OFFLINE: OFFLINE,
    filter: filter, dlMov: dlMov, refreshNotifs: loadNotifs.fresh,
  };
})();

// The server's markup calls these by name.
function filter(input) { rc.filter(input); }
function dlMov(id, name, ext, icon) { rc.dlMov(id, name, ext, icon); }
