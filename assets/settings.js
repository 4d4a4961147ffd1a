// Settings page: sends only what changed (a secret only when a new value is
// typed or "clear" is ticked), shows each refusal beside its field, offers to
// create a missing library directory, and runs the connection tests with the
// values on the form, so a provider can be tried before it is saved. Each
// save hands back the state of the file the page warned about (or found
// unchanged), so a file edited by hand meanwhile is not replaced unasked.
'use strict';

(function () {
  var form = document.getElementById('settings-form');
  if (!form) return;
  var saveResult = document.getElementById('save-result');

  function fields() { return form.querySelectorAll('input[name], select[name]'); }

  // The changed values, keyed by setting name.
  function changes() {
    var out = {};
    fields().forEach(function (f) {
      if (f.dataset.secret) {
        var clear = form.querySelector('input[data-clear="' + f.name + '"]');
        if (f.value !== '') out[f.name] = f.value;
        else if (clear && clear.checked) out[f.name] = '';
      } else if (f.value !== f.dataset.initial) {
        out[f.name] = f.value;
      }
    });
    return out;
  }

  function clearErrors() {
    form.querySelectorAll('.field.invalid').forEach(function (f) { f.classList.remove('invalid'); });
    form.querySelectorAll('.err').forEach(function (e) { e.textContent = ''; });
  }

  function showError(key, message, canCreate, body) {
    var err = document.getElementById('err-' + key);
    if (!err) {
      saveResult.textContent = message;
      saveResult.className = 'fail';
      return;
    }
    err.textContent = message;
    document.getElementById('f-' + key).classList.add('invalid');
    if (canCreate) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn btn-sm';
      b.textContent = 'Create it';
      b.addEventListener('click', function () {
        var again = Object.assign({}, body, { create_dirs: (body.create_dirs || []).concat([key]) });
        save(again);
      });
      err.appendChild(document.createTextNode(' '));
      err.appendChild(b);
    }
  }

  // The warning that the file on disk is not the one the program read.
  function warnFileChanged() {
    if (document.getElementById('file-changed')) return;
    var p = document.createElement('p');
    p.className = 'warn';
    p.id = 'file-changed';
    p.setAttribute('role', 'note');
    p.textContent = 'This file was changed on disk since the program read it, and those changes are not in ' +
      'force. Saving here replaces the file with the settings below; to use the file\'s instead, start the ' +
      'program again.';
    form.parentNode.insertBefore(p, form);
  }

  function send(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    }).then(function (r) { return r.json(); });
  }

  // After a save the form's values are the saved ones.
  function settle(body) {
    fields().forEach(function (f) {
      if (!(f.name in body)) return;
      if (f.dataset.secret) {
        var set = body[f.name] !== '';
        document.getElementById('state-' + f.name).textContent = set ? 'set' : 'not set';
        f.value = '';
        f.placeholder = set ? 'type to replace' : 'type to set';
        var clear = form.querySelector('input[data-clear="' + f.name + '"]');
        if (clear) { clear.checked = false; clear.disabled = !set; }
      } else {
        f.dataset.initial = f.value;
      }
    });
    ['hand-written', 'file-changed'].forEach(function (id) {
      var note = document.getElementById(id);
      if (note) note.remove();
    });
  }

  function save(body) {
    clearErrors();
    saveResult.className = '';
    saveResult.textContent = 'saving\u2026';
    var withToken = Object.assign({ file_token: form.dataset.fileToken }, body);
    return send('/api/settings', withToken).then(function (a) {
      if (a.file_changed) {
        // Told now; a second save replaces the file that was told about.
        form.dataset.fileToken = a.file_token;
        warnFileChanged();
        saveResult.className = 'fail';
        saveResult.textContent = 'Not saved: the file was changed on disk since this page was loaded. ' +
          'Save again to replace it with these settings.';
        return;
      }
      if (a.errors) {
        var create = a.can_create || [];
        Object.keys(a.errors).forEach(function (k) { showError(k, a.errors[k], create.indexOf(k) >= 0, body); });
        saveResult.className = 'fail';
        saveResult.textContent = 'Not saved: correct the fields marked in red.';
        var first = form.querySelector('.field.invalid input, .field.invalid select');
        if (first) first.focus();
        return;
      }
      settle(body);
      saveResult.className = 'save-ok';
      saveResult.textContent = a.restart_needed && a.restart_needed.length
        ? 'Saved. Restart the program for ' + a.restart_needed.join(', ') + ' to take effect.'
        : 'Saved. The changes apply from the next page and the next download.';
    }, function () {
      saveResult.className = 'fail';
      saveResult.textContent = 'Not saved: the server did not answer.';
    });
  }

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    var body = changes();
    if (Object.keys(body).length === 0) {
      saveResult.className = '';
      saveResult.textContent = 'Nothing has changed.';
      return;
    }
    save(body);
  });

  form.querySelectorAll('button[data-test]').forEach(function (b) {
    b.addEventListener('click', function () {
      var out = document.getElementById('test-' + b.dataset.test);
      out.className = 'test-result';
      out.textContent = 'testing\u2026';
      b.disabled = true;
      send('/api/settings/test/' + b.dataset.test, changes()).then(function (a) {
        out.className = 'test-result ' + (a.ok ? 'ok' : 'fail');
        out.textContent = (a.ok ? '\u2713 ' : '\u2717 ') + a.text;
      }, function () {
        out.className = 'test-result fail';
        out.textContent = '\u2717 the server did not answer';
      }).finally(function () { b.disabled = false; });
    });
  });
})();
