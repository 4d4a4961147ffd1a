// Site script, loaded by the header on every page: the card filter and sort,
// movie queueing, toasts, the confirmation dialog, the notification panel and
// the loading indicator, plus the small helpers (JSON requests, icons, busy
// buttons, size and time formats) that the page scripts share via `rc`.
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

  // Line icons drawn in the page's own colours: no emoji font needed.
  var ICONS = {
    check: 'M5 12.5l4.5 4.5L19 7.5',
    cross: 'M6 6l12 12M18 6L6 18',
    warn: 'M12 3.5l9.5 16.5h-19zM12 10v4.5M12 17.5v.5',
    info: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 11v6M12 7.5v.5',
    download: 'M12 3v12M7 10l5 5 5-5M4 20h16',
    film: 'M3 4h18v16H3zM7 4v16M17 4v16M3 9h4M3 15h4M17 9h4M17 15h4',
    tv: 'M3 6h18v12H3zM8 21h8M12 18v3',
    clock: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 7v5l3 2',
    bell: 'M18 16V11a6 6 0 0 0-12 0v5l-2 2h16zM10 21h4',
    party: 'M4 20l5-14 9 9zM14 4v2M18 6l-1.5 1.5M20 10h-2',
    stop: 'M8 3h8l5 5v8l-5 5H8l-5-5V8zM8 12h8',
  };
  function icon(name, cls) {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', 'ico' + (cls ? ' ' + cls : ''));
    var path = document.createElementNS(ns, 'path');
    path.setAttribute('d', ICONS[name] || ICONS.info);
    svg.appendChild(path);
    return svg;
  }

  // The messages are written in the chat service's markup (and stored so):
  // short codes become icons, **bold** becomes <strong>, everything else
  // stays plain text. Unknown short codes are left as they are.
  var SHORTCODES = {
    white_check_mark: 'check ok', heavy_check_mark: 'check ok', x: 'cross err', warning: 'warn warn',
    tv: 'tv', movie_camera: 'film', film_frames: 'film', clapper: 'film',
    arrow_down: 'download', inbox_tray: 'download', hourglass: 'clock', tada: 'party',
    bell: 'bell', information_source: 'info', no_entry: 'stop err', stop_sign: 'stop err',
  };
  function renderChat(msg) {
    var frag = document.createDocumentFragment();
    var afterIcon = false;
    String(msg).split(/(:[a-z0-9_+-]+:)/).forEach(function (part, i) {
      var code = i % 2 ? part.slice(1, -1) : '';
      if (code && Object.prototype.hasOwnProperty.call(SHORTCODES, code)) {
        var shape = SHORTCODES[code].split(' ');
        frag.appendChild(icon(shape[0], shape[1]));
        afterIcon = true;
        return;
      }
      // The icon keeps its own distance from the text.
      if (afterIcon) part = part.replace(/^ /, '');
      afterIcon = false;
      var re = /\*\*(.+?)\*\*/g, last = 0, m;
      while ((m = re.exec(part)) !== null) {
        if (m.index > last) frag.appendChild(document.createTextNode(part.slice(last, m.index)));
        frag.appendChild(el('strong', null, m[1]));
        last = re.lastIndex;
      }
      if (last < part.length) frag.appendChild(document.createTextNode(part.slice(last)));
    });
    return frag;
  }

  // kind: 'ok', 'err' or nothing; body: a text or a node; link: optional
  // {href, text} shown after the message. A toast with a link lasts longer,
  // has a close button and stays while the pointer or the focus is on it, so
  // that a keyboard user can still reach the link.
  var TOAST_MS = 4000, TOAST_ERR_MS = 6000, TOAST_LINK_MS = 12000;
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
    var timer = 0;
    var from = null;  // where the focus came from into the toast
    function close() {
      clearTimeout(timer);
      var had = t.contains(document.activeElement);
      t.classList.add('out');
      setTimeout(function () { t.remove(); }, 300);
      // Focus goes back where it was, not to the start of the page.
      if (had && from && document.contains(from) && from.focus) from.focus();
      else if (had) document.body.focus();
    }
    function arm() {
      clearTimeout(timer);
      timer = setTimeout(close, link ? TOAST_LINK_MS : kind === 'err' ? TOAST_ERR_MS : TOAST_MS);
    }
    if (link) {
      var a = el('a', null, link.text);
      a.href = link.href;
      t.appendChild(a);
      var x = t.appendChild(el('button', 'icon-btn', '\u00D7'));
      x.type = 'button';
      x.setAttribute('aria-label', 'Close message');
      x.addEventListener('click', close);
      ['mouseenter', 'focusin'].forEach(function (e) { t.addEventListener(e, function () { clearTimeout(timer); }); });
      t.addEventListener('focusin', function (e) { if (e.relatedTarget && !t.contains(e.relatedTarget)) from = e.relatedTarget; });
      t.addEventListener('mouseleave', function () { if (!t.contains(document.activeElement)) arm(); });
      t.addEventListener('focusout', function (e) { if (!t.contains(e.relatedTarget)) arm(); });
    }
    box.appendChild(t);
    while (box.children.length > 4) box.removeChild(box.firstChild);
    arm();
    return t;
  }

  // ---- busy buttons and the confirmation dialog ----

  // A button whose action waits on the server says so (aria-busy) and
  // ignores further clicks; it is not disabled, since a disabled button
  // drops the keyboard focus to the page.
  function isBusy(btn) { return !!btn && btn.getAttribute('aria-busy') === 'true'; }
  function busy(btn, promise) {
    if (!btn) return promise;
    btn.setAttribute('aria-busy', 'true');
    btn.setAttribute('aria-disabled', 'true');
    function idle() { btn.removeAttribute('aria-busy'); btn.removeAttribute('aria-disabled'); }
    return Promise.resolve(promise).then(function (v) { idle(); return v; }, function (e) { idle(); throw e; });
  }

  // The one dialog of the page: a modal <dialog> (focus stays inside, Escape
  // answers no), given a question, a text and the labels of its two buttons.
  // Resolves true for the first. Focus goes back where it was.
  var dialogBox = null;
  // The question last asked and not yet answered: { resolve, back }.
  var question = null;

  // The browser fires a dialog's close event with the next frame, not at
  // once: a question asked before that event came (Escape, then Enter on
  // another card) must answer the earlier one first, and the late event
  // must not be taken for the answer to the question now open.
  function answer(restoreFocus) {
    var q = question;
    if (!q || dialogBox.open) return;
    question = null;
    if (restoreFocus && q.back && document.contains(q.back) && q.back.focus) q.back.focus();
    q.resolve(dialogBox.returnValue === 'yes');
  }

  function ask(o) {
    if (!dialogBox) {
      dialogBox = el('dialog', 'dlg');
      dialogBox.setAttribute('aria-labelledby', 'dlg-title');
      dialogBox.setAttribute('aria-describedby', 'dlg-text');
      var form = dialogBox.appendChild(el('form'));
      form.method = 'dialog';
      form.appendChild(el('h2', null)).id = 'dlg-title';
      form.appendChild(el('p', null)).id = 'dlg-text';
      var row = form.appendChild(el('div', 'dlg-buttons'));
      var yes = row.appendChild(el('button', 'btn'));
      yes.value = 'yes';
      yes.id = 'dlg-yes';
      var no = row.appendChild(el('button', 'btn'));
      no.value = 'no';
      no.id = 'dlg-no';
      // The page behind a modal dialog is inert, but Tab past its last
      // button would leave for the browser's own controls: it wraps instead.
      dialogBox.addEventListener('keydown', function (e) {
        if (e.key !== 'Tab') return;
        var first = dialogBox.querySelector('#dlg-yes'), lastBtn = dialogBox.querySelector('#dlg-no');
        if (e.shiftKey && document.activeElement === first) { lastBtn.focus(); e.preventDefault(); }
        else if (!e.shiftKey && document.activeElement === lastBtn) { first.focus(); e.preventDefault(); }
      });
      dialogBox.addEventListener('close', function () { answer(true); });
      document.body.appendChild(dialogBox);
    }
    var back = document.activeElement;
    if (question && dialogBox.open) {
      // Asked again while a question is open (no control behind the modal
      // dialog can do that today): the earlier one is answered no, and the
      // focus goes back where it was before it.
      back = question.back;
      var earlier = question;
      question = null;
      earlier.resolve(false);
    } else {
      answer(false);
    }
    dialogBox.querySelector('#dlg-title').textContent = o.title;
    var text = dialogBox.querySelector('#dlg-text');
    text.textContent = o.text || '';
    text.hidden = !o.text;
    var yesBtn = dialogBox.querySelector('#dlg-yes'), noBtn = dialogBox.querySelector('#dlg-no');
    yesBtn.textContent = o.yes;
    yesBtn.className = 'btn ' + (o.danger ? 'btn-r' : 'btn-s');
    noBtn.textContent = o.no || 'Cancel';
    dialogBox.returnValue = '';
    dialogBox.showModal();
    (o.danger ? noBtn : yesBtn).focus();
    return new Promise(function (resolve) { question = { resolve: resolve, back: back }; });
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

  // Escape in a filter box empties it (and shows every card again); an empty
  // box leaves Escape to others.
  function filterKeys(e) {
    var input = e.target;
    if (e.key !== 'Escape' || !input.matches || !input.matches('input.search[oninput]') || !input.value) return;
    input.value = '';
    filter(input);
    e.preventDefault();
    e.stopPropagation();
  }

  // By name, by newest (cards without a time last), or back to the order the
  // provider gave, which each card remembers on the first sort.
  function sortCards(select) {
    var grid = document.getElementById('g');
    if (!grid) return;
    var cards = Array.prototype.slice.call(grid.children);
    cards.forEach(function (c, i) { if (c.dataset.order === undefined) c.dataset.order = String(i); });
    var by = select.value;
    var coll = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
    cards.sort(function (a, b) {
      if (by === 'name') return coll.compare(a.dataset.name || '', b.dataset.name || '') || a.dataset.order - b.dataset.order;
      if (by === 'new') {
        var x = Number(a.dataset.added) || 0, y = Number(b.dataset.added) || 0;
        return y - x || a.dataset.order - b.dataset.order;
      }
      return a.dataset.order - b.dataset.order;
    });
    cards.forEach(function (c) { grid.appendChild(c); });
  }

  // A movie card asks first; focus comes back to the card either way.
  function dlMov(id, name, ext, icon, card) {
    if (isBusy(card)) return Promise.resolve(false);
    if (card && card.dataset.held === 'lib') {
      toast('\u201C' + name + '\u201D is in your movie library already.', 'ok');
      return Promise.resolve(false);
    }
    return ask({
      title: 'Download \u201C' + name + '\u201D?',
      text: 'The film joins the download queue and lands in your movie library.',
      yes: 'Download', no: 'Cancel',
    }).then(function (yes) {
      if (!yes) return false;
      return busy(card, post('/api/download_movie', { id: String(id), title: String(name), ext: String(ext), cover_url: String(icon) }))
        .then(function (r) {
          if (Number(r && r.queued) > 0) {
            if (card) card.classList.add('queued');
            toast('\u201C' + name + '\u201D was sent to the download queue.', 'ok', { href: 'downloads', text: 'Downloads' });
            return true;
          }
          // The server says why it did not queue the film (a full list, already there).
          toast('\u201C' + name + '\u201D was not queued: ' + ((r && r.reason) || 'the server refused it') + '.', 'err',
            { href: 'downloads', text: 'Downloads' });
          return false;
        }, function () {
          toast('Could not queue \u201C' + name + '\u201D: the server did not answer.', 'err');
          return false;
        });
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
    // The name starts with the count the button shows.
    btn.setAttribute('aria-label', notif.entries.length ? n + (n === '1' ? ' notification' : ' notifications') : 'Notifications');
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
      // The panel is no modal: when the focus moves on past it (Tab from its
      // last control, Shift+Tab from its first) it closes, so nothing that
      // has the focus is ever hidden behind it.
      // The button that opens it counts as part of it here, so Shift+Tab
      // past the button closes it too.
      [panel, btn].forEach(function (part) {
        part.addEventListener('focusout', function (e) {
          var to = e.relatedTarget;
          if (!panel.hidden && to && !panel.contains(to) && to !== btn) openPanel(false);
        });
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

  // ---- frame ----

  function markNav() {
    var first = location.pathname.split('/')[1] || '';
    var links = document.querySelectorAll('.nav a[data-nav]');
    for (var i = 0; i < links.length; i++) {
      if (links[i].getAttribute('data-nav') === first) links[i].setAttribute('aria-current', 'page');
    }
  }

  // Links to the pages that ask the provider, and the search form, may take
  // a while: a bar runs along the top until the next page arrives.
  var SLOW_PAGES = /^\/(series|movies|search)(\/|$)/;
  function showLoading() {
    document.documentElement.classList.add('is-loading');
    var main = document.getElementById('main');
    if (main) main.setAttribute('aria-busy', 'true');
  }
  function initLoading() {
    var bar = el('div', 'page-loading');
    bar.setAttribute('role', 'progressbar');
    bar.setAttribute('aria-label', 'Loading the page');
    document.body.appendChild(bar);
    document.addEventListener('click', function (e) {
      var a = e.target.closest ? e.target.closest('a[href]') : null;
      if (!a || e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      if (a.target || a.origin !== location.origin || !SLOW_PAGES.test(a.pathname)) return;
      if (a.pathname === location.pathname && a.search === location.search) return;
      showLoading();
    });
    document.addEventListener('submit', function (e) {
      if (!e.defaultPrevented && e.target.method !== 'dialog') showLoading();
    });
    // A page shown again from the back-forward cache is no longer loading.
    window.addEventListener('pageshow', function () {
      document.documentElement.classList.remove('is-loading');
      var main = document.getElementById('main');
      if (main) main.removeAttribute('aria-busy');
    });
  }

  function init() {
    markNav();
    initLoading();
    document.addEventListener('keydown', filterKeys);
    initNotifs();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();

  return {
    el: el, post: post, getJSON: getJSON, toast: toast, icon: icon, busy: busy, isBusy: isBusy, ask: ask,
    fmtBytes: fmtBytes, fmtSpeed: fmtSpeed, fmtEta: fmtEta, fmtAgo: fmtAgo, renderChat: renderChat,
    single: single, occurrenceKeys: occurrenceKeys, OFFLINE: OFFLINE,
    filter: filter, sortCards: sortCards, dlMov: dlMov, refreshNotifs: loadNotifs.fresh,
  };
})();

// The server's markup calls these by name.
function filter(input) { rc.filter(input); }
function sortCards(select) { rc.sortCards(select); }
function dlMov(id, name, ext, icon, card) { return rc.dlMov(id, name, ext, icon, card); }
