// Series page: builds the season tabs and episode lists from the globals the
// server wrote (TITLE: the provider's name, empty when it gave none;
// SERIES_ID: the provider's id, which names the show's folder when its
// title keeps no letter a file name may hold; COVER; SEASONS: the
// provider's episodes value, passed through untouched; LIB: what the
// library and the download list hold of each episode, by job id) and sends
// the chosen episodes, one request per season. Providers differ: SEASONS may
// map season keys to arrays or objects, or be an array of arrays; an
// episode's info may be [] and its number a string. While an episode is queued or downloading, and the page is
// visible, the status list is polled about once a second to keep the
// episodes' states current.
'use strict';

var seriesShow = (function () {
  var seasons = [];  // [{key, label, eps: [{id, job, num, ext, title, duration, plot, held, input}]}]
  var current = -1;
  var POLL_MS = 1000;
  var timer = 0;

  // An episode's state, {s, p}: s is "lib", "queued", "downloading" (p its
  // percentage), "failed" or "stopped"; null for none.
  var HELD_TEXT = { lib: 'in library', queued: 'queued', downloading: 'downloading', failed: 'failed', stopped: 'stopped' };
  function heldText(h) {
    if (!h || !HELD_TEXT[h.s]) return '';
    return h.s === 'downloading' ? 'downloading ' + (Number(h.p) || 0) + '%' : HELD_TEXT[h.s];
  }
  function isLiveHeld(h) { return !!h && (h.s === 'queued' || h.s === 'downloading'); }
  // In the library or on its way there: not picked again.
  function isHeld(h) { return !!h && (h.s === 'lib' || isLiveHeld(h)); }

  function numOr(v, dflt) {
    var n = isScalar(v) ? parseFloat(v) : NaN;
    return isFinite(n) ? n : dflt;
  }

  function durationText(info) {
    var secs = numOr(info.duration_secs, NaN);
    if (!(secs > 0) && typeof info.duration === 'string') {
      var p = info.duration.split(':').map(Number);
      if (p.length === 3 && p.every(isFinite)) secs = p[0] * 3600 + p[1] * 60 + p[2];
    }
    if (!(secs > 0)) return '';
    var m = Math.round(secs / 60);
    return m >= 60 ? Math.floor(m / 60) + ' h ' + (m % 60) + ' min' : Math.max(1, m) + ' min';
  }

  // Only a string or a number is a provider's text; any other kind counts
  // as absent, as the server counts it (and String() of a deeply nested
  // array would overflow the stack).
  function isScalar(v) { return typeof v === 'string' || typeof v === 'number'; }
  function scalar(v) { return isScalar(v) ? String(v) : ''; }

  function toEpisode(e, order) {
    if (!e || typeof e !== 'object' || !isScalar(e.id)) return null;
    var info = e.info && typeof e.info === 'object' && !Array.isArray(e.info) ? e.info : {};
    var num = scalar(e.episode_num);
    var ext = scalar(e.container_extension) || 'mp4';
    var title = scalar(e.title);
    return {
      id: String(e.id),
      // The download list names the episode so.
      job: String(e.id) + '.' + ext,
      num: num,
      ext: ext,
      title: title || (num ? 'Episode ' + num : 'Episode'),
      duration: durationText(info),
      plot: typeof info.plot === 'string' ? info.plot.trim() : '',
      order: order,
      held: null,
      input: null,
    };
  }

  function asList(v) {
    if (Array.isArray(v)) return v;
    if (v && typeof v === 'object') return Object.keys(v).map(function (k) { return v[k]; });
    return [];
  }

  // Season keys sort as numbers (so 10 follows 9); episodes by their number,
  // the provider's order breaking ties and placing unnumbered ones last.
  function normalise(raw) {
    var groups = [];
    if (Array.isArray(raw)) {
      raw.forEach(function (eps, i) {
        var list = asList(eps);
        var first = list.find(function (e) { return e && isScalar(e.season); });
        groups.push({ key: first ? String(first.season) : String(i + 1), list: list });
      });
    } else if (raw && typeof raw === 'object') {
      Object.keys(raw).forEach(function (k) { groups.push({ key: k, list: asList(raw[k]) }); });
    }
    var out = [];
    groups.forEach(function (g) {
      var eps = g.list.map(toEpisode).filter(Boolean);
      if (!eps.length) return;
      eps.sort(function (a, b) {
        return numOr(a.num, Infinity) - numOr(b.num, Infinity) || a.order - b.order;
      });
      var n = numOr(g.key, NaN);
      out.push({ key: g.key, sortKey: n, label: isFinite(n) ? (n === 0 ? 'Specials' : 'Season ' + n) : g.key, eps: eps });
    });
    out.sort(function (a, b) {
      var x = isFinite(a.sortKey) ? a.sortKey : Infinity, y = isFinite(b.sortKey) ? b.sortKey : Infinity;
      return x - y || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0);
    });
    return out;
  }

  // The server names files with the number as sent; 1 and 01 would give
  // S01E1 and S01E01, so numbers go out with at least two digits, as the
  // season does.
  function twoDigits(num) { return /^\d$/.test(num) ? '0' + num : num; }

  function selectedIn(s) { return s.eps.filter(function (e) { return e.input.checked; }); }

  function downloadButton() { return document.getElementById('dl-selected'); }

  function updateCounts() {
    var total = 0;
    seasons.forEach(function (s) {
      var n = selectedIn(s).length;
      total += n;
      // Empty rather than hidden "0", so the tab's text stays its name.
      s.tabCount.textContent = n ? String(n) : '';
      s.tabCount.hidden = n === 0;
      var have = s.eps.filter(function (e) { return e.held && e.held.s === 'lib'; }).length;
      showLibCount(s.tabLib, have ? have + '/' + s.eps.length : '');
      s.note.textContent = n + ' of ' + s.eps.length + ' selected' + (have ? ' \u00B7 ' + have + ' in library' : '');
    });
    var btn = downloadButton();
    if (btn) {
      var c = btn.querySelector('.btn-count');
      if (!c) { c = rc.el('span', 'btn-count'); btn.appendChild(c); }
      c.textContent = total ? String(total) : '';
      c.hidden = total === 0;
    }
  }

  function show(i) {
    current = i;
    seasons.forEach(function (s, j) {
      s.tab.setAttribute('aria-selected', j === i ? 'true' : 'false');
      s.tab.tabIndex = j === i ? 0 : -1;
      s.panel.hidden = j !== i;
    });
  }

  // How many of a season's episodes are in the library, said in words to a
  // screen reader; nothing at all for none, so that the tab's text stays its name.
  function showLibCount(box, count) {
    if (box.dataset.count === count) return;
    box.dataset.count = count;
    box.textContent = '';
    box.hidden = !count;
    if (!count) return;
    box.appendChild(rc.icon('check'));
    box.appendChild(document.createTextNode(count));
    box.appendChild(rc.el('span', 'sr', ' in library'));
  }

  // "Select missing" picks what is neither in the library nor on its way there.
  function setAll(s, on) {
    s.eps.forEach(function (e) { e.input.checked = on && !isHeld(e.held); });
    updateCounts();
  }

  // Shows an episode's state, and keeps one that is in the library or on its
  // way there from being picked.
  function showHeld(e) {
    var text = heldText(e.held);
    if (e.state.textContent !== text) e.state.textContent = text;
    e.state.hidden = !text;
    e.state.className = 'ep-held' + (text ? ' held-' + e.held.s : '');
    e.li.dataset.held = text ? e.held.s : '';
    var blocked = isHeld(e.held);
    e.input.disabled = blocked;
    if (blocked) e.input.checked = false;
  }

  function buildSeason(s, i, tabs, box) {
    var tab = rc.el('button', 'tab', s.label);
    tab.type = 'button';
    tab.id = 'tab-' + i;
    tab.setAttribute('role', 'tab');
    tab.setAttribute('aria-controls', 'season-' + i);
    s.tabCount = tab.appendChild(rc.el('span', 'tab-sel'));
    s.tabLib = tab.appendChild(rc.el('span', 'tab-lib'));
    tab.addEventListener('click', function () { show(i); });
    tabs.appendChild(tab);
    s.tab = tab;

    var panel = rc.el('section', 'season');
    panel.id = 'season-' + i;
    panel.setAttribute('role', 'tabpanel');
    panel.setAttribute('aria-labelledby', tab.id);
    panel.dataset.season = s.key;
    var bar = panel.appendChild(rc.el('div', 'season-bar'));
    [['Select missing', true], ['None', false]].forEach(function (b) {
      var btn = bar.appendChild(rc.el('button', 'btn btn-sm', b[0]));
      btn.type = 'button';
      btn.addEventListener('click', function () { setAll(s, b[1]); });
    });
    s.note = bar.appendChild(rc.el('span', 'note'));

    var ul = panel.appendChild(rc.el('ul', 'eps'));
    s.eps.forEach(function (e, j) {
      var li = e.li = ul.appendChild(rc.el('li'));
      var label = li.appendChild(rc.el('label', 'ep'));
      e.input = label.appendChild(rc.el('input'));
      e.input.type = 'checkbox';
      e.input.value = e.id;
      e.input.addEventListener('change', updateCounts);
      // The checkbox is named by the episode's number and title only; the
      // length and the plot are its description.
      var base = 'ep-' + i + '-' + j;
      var title = label.appendChild(rc.el('span', 'ep-title'));
      var names = [];
      if (e.num) {
        title.appendChild(rc.el('span', 'ep-num', 'E' + twoDigits(e.num))).id = base + '-n';
        names.push(base + '-n');
      }
      title.appendChild(rc.el('span', 'ep-name', e.title)).id = base + '-t';
      names.push(base + '-t');
      e.input.setAttribute('aria-labelledby', names.join(' '));
      e.state = title.appendChild(rc.el('span', 'ep-held'));
      e.state.id = base + '-h';
      var described = [base + '-h'];
      if (e.duration) {
        label.appendChild(rc.el('span', 'ep-meta', e.duration)).id = base + '-d';
        described.push(base + '-d');
      }
      if (e.plot) {
        var plot = label.appendChild(rc.el('p', 'ep-plot', e.plot));
        plot.title = e.plot;
        plot.id = base + '-p';
        described.push(base + '-p');
      }
      e.input.setAttribute('aria-describedby', described.join(' '));
      showHeld(e);
    });
    box.appendChild(panel);
    s.panel = panel;
  }

  // Arrow keys, Home and End move between tabs, as in any tab strip.
  function tabKeys(ev) {
    var n = seasons.length;
    var to = { ArrowRight: current + 1, ArrowLeft: current - 1, Home: 0, End: n - 1 }[ev.key];
    if (!n || to === undefined) return;
    var i = (to + n) % n;
    show(i);
    seasons[i].tab.focus();
    ev.preventDefault();
  }

  function addHero(cover) {
    var tabs = document.getElementById('tabs');
    if (!tabs) return;
    var hero = rc.el('div', 'hero');
    var text = rc.el('div', 'hero-text');
    // The server's breadcrumb and heading move beside the cover.
    var bc = document.querySelector('main .bc'), lbl = document.querySelector('main .lbl');
    if (bc) text.appendChild(bc);
    if (lbl) text.appendChild(lbl);
    if (cover) {
      var img = hero.appendChild(rc.el('img'));
      img.alt = '';
      img.loading = 'lazy';
      img.addEventListener('error', function () { img.remove(); });
      img.src = cover;
    }
    var n = seasons.reduce(function (a, s) { return a + s.eps.length; }, 0);
    text.appendChild(rc.el('div', 'hero-sub',
      seasons.length ? seasons.length + (seasons.length === 1 ? ' season' : ' seasons') + ' \u00B7 ' + n + (n === 1 ? ' episode' : ' episodes') : ''));
    hero.appendChild(text);
    tabs.parentNode.insertBefore(hero, tabs);
  }

  // What the marks beside the episodes mean.
  function addLegend(box) {
    var legend = rc.el('ul', 'held-legend');
    legend.setAttribute('aria-label', 'Episode states');
    ['lib', 'queued', 'downloading', 'failed', 'stopped'].forEach(function (s) {
      legend.appendChild(rc.el('li', 'ep-held held-' + s, HELD_TEXT[s]));
    });
    box.parentNode.insertBefore(legend, box);
  }

  // ---- live states ----

  function eachEpisode(f) { seasons.forEach(function (s) { s.eps.forEach(f); }); }

  function anyLive() {
    var live = false;
    eachEpisode(function (e) { live = live || isLiveHeld(e.held); });
    return live;
  }

  // An episode's state from the status list: a live row of its job says
  // queued or downloading; once it has ended, done means the library (the
  // file was just saved), a failure failed, a cancel or a restart stopped.
  // The library cannot be seen in the list, so a "lib" the page knows stays.
  function heldFrom(rows, prev) {
    var live = null, newest = null;
    rows.forEach(function (d) {
      var st = String(d.status);
      if (st === 'queued' || st === 'downloading') live = d;
      newest = d;
    });
    if (live) return String(live.status) === 'queued' ? { s: 'queued' } : { s: 'downloading', p: Number(live.pct) || 0 };
    if (prev && prev.s === 'lib') return prev;
    if (!newest) return null;
    var st = String(newest.status);
    if (st === 'done') return isLiveHeld(prev) ? { s: 'lib' } : prev;
    if (st.indexOf('error') === 0) return { s: 'failed' };
    return { s: 'stopped' };
  }

  function apply(list) {
    var byJob = {};
    list.forEach(function (d) { (byJob[String(d.id)] = byJob[String(d.id)] || []).push(d); });
    eachEpisode(function (e) {
      var h = heldFrom(byJob[e.job] || [], e.held);
      if (heldText(h) === heldText(e.held)) return;
      e.held = h;
      showHeld(e);
    });
    updateCounts();
  }

  var load = rc.single(function () {
    return rc.getJSON('/api/downloads').then(function (list) {
      if (Array.isArray(list)) apply(list);
    }, function () {});
  });

  // Polls while something is on its way and the page is in view.
  function schedule() {
    clearTimeout(timer);
    if (anyLive() && document.visibilityState !== 'hidden') timer = setTimeout(poll, POLL_MS);
  }

  function poll() { return load().then(schedule); }

  function init() {
    var tabs = document.getElementById('tabs');
    var box = document.getElementById('seasons');
    if (!tabs || !box) return;
    var raw = typeof SEASONS === 'undefined' ? {} : SEASONS;
    seasons = normalise(raw);
    addHero(typeof COVER === 'string' ? COVER : '');
    if (!seasons.length) {
      var p = box.appendChild(rc.el('p', 'empty', 'No episodes are listed for this series yet. '));
      var a = p.appendChild(rc.el('a', null, 'Back to series'));
      a.href = 'series';
      var btn = downloadButton();
      if (btn) btn.closest('.dl-bar').hidden = true;
      return;
    }
    tabs.setAttribute('role', 'tablist');
    tabs.setAttribute('aria-label', 'Seasons');
    tabs.addEventListener('keydown', tabKeys);
    var lib = typeof LIB === 'object' && LIB ? LIB : {};
    eachEpisode(function (e) { e.held = lib[e.job] || null; });
    seasons.forEach(function (s, i) { buildSeason(s, i, tabs, box); });
    addLegend(box);
    show(0);
    updateCounts();
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'visible') poll(); else clearTimeout(timer);
    });
    schedule();
  }

  // The button stays enabled and focused while the seasons go out; it only
  // says that it is busy.
  function dlSelected() {
    var btn = downloadButton();
    if (rc.isBusy(btn)) return Promise.resolve(0);
    var picks = seasons
      .map(function (s) { return { s: s, eps: selectedIn(s) }; })
      .filter(function (p) { return p.eps.length; });
    if (!picks.length) {
      rc.toast('Pick one or more episodes first.', 'err');
      return Promise.resolve(0);
    }
    var sent = 0;
    var refused = 0;
    var reasons = [];
    var chain = Promise.resolve();
    // One season after the other, so the queue keeps the seasons in order.
    picks.forEach(function (p) {
      chain = chain.then(function () {
        return rc.post('/api/download', {
          series_title: String(TITLE),
          series_id: String(SERIES_ID),
          season: p.s.key,
          cover_url: String(COVER),
          episodes: p.eps.map(function (e) { return { id: e.id, episode_num: twoDigits(e.num), ext: e.ext }; }),
        }).then(function (r) {
          sent += Number(r && r.queued) || 0;
          // The server names what it did not queue (a full list, already there).
          var no = Number(r && r.refused) || 0;
          refused += no;
          if (r && r.reason && reasons.indexOf(r.reason) === -1) reasons.push(r.reason);
          // The answer does not say which episodes it refused, so a season
          // with any refused keeps its picks and claims none as queued.
          if (!no) {
            p.eps.forEach(function (e) {
              e.input.checked = false;
              e.held = { s: 'queued' };
              showHeld(e);
            });
          }
        });
      });
    });
    return rc.busy(btn, chain.then(function () {
      var msg = sent + (sent === 1 ? ' episode' : ' episodes') + ' sent to the download queue.';
      if (refused) msg += ' ' + refused + ' not queued: ' + reasons.join('; ') + '.';
      rc.toast(msg, sent ? 'ok' : 'err', { href: 'downloads', text: 'Downloads' });
    }, function () {
      rc.toast('The server did not take every season' + (sent ? ' (' + sent + ' episodes sent).' : '.'), 'err');
    })).then(function () {
      updateCounts();
      schedule();
      return sent;
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();

  return { dlSelected: dlSelected, normalise: normalise };
})();

function dlSelected() { return seriesShow.dlSelected(); }
