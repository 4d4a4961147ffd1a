// Search page: results while typing. Each change of the name or the type
// asks /search/results (the same results part the server puts into the page
// on a plain submission) after a short pause, with at most one request on its
// way; when it comes back and the box has changed meanwhile, the newest text
// is asked for at once and the older answer is never shown over it. Without
// scripts the form still submits to /search as before.
'use strict';

(function () {
  var DEBOUNCE_MS = 150;
  var form = document.querySelector('form.sform');
  var results = document.getElementById('results');
  if (!form || !results) return;
  var box = form.querySelector('input[name=q]');
  var type = form.querySelector('select[name=type]');

  var inflight = false;
  var timer = null;
  var asked = null;  // the last text asked for, so a failing one is not asked for in a loop
  // What the results part shows now, as "type|text".
  var shown = box.value.trim() ? type.value + '|' + box.value : '';

  function wanted() { return box.value.trim() ? type.value + '|' + box.value : ''; }

  // The server's fragment is markup it escaped itself, the same it sends in
  // the page; it is parsed apart and its nodes moved in.
  function show(html) {
    var t = document.createElement('template');
    t.innerHTML = html;
    results.replaceChildren(t.content);
  }

  function ask() {
    timer = null;
    if (inflight) return;  // the answer's handler asks again for the newest text
    var want = wanted();
    if (want === shown) return;
    if (!want) {
      show('');
      shown = want;
      return;
    }
    inflight = true;
    asked = want;
    var params = new URLSearchParams({ q: box.value, type: type.value });
    fetch('/search/results?' + params.toString(), { cache: 'no-store' })
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.text();
      })
      .then(function (html) {
        if (wanted() === want) {
          show(html);
          shown = want;
          history.replaceState(null, '', 'search?' + params.toString());
        }
      })
      .catch(function () { /* the next change asks again; a plain submission still works */ })
      .finally(function () {
        inflight = false;
        if (wanted() !== shown && wanted() !== asked && !timer) ask();
      });
  }

  function changed() {
    if (timer) clearTimeout(timer);
    timer = setTimeout(ask, DEBOUNCE_MS);
  }

  box.addEventListener('input', changed);
  type.addEventListener('change', changed);
})();
