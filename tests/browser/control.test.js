// The downloads page's controls, as a user works them: cancel a running
// download (after a yes), the start page while another runs, the order of
// the list and its filter, clears that remove exactly what they say, how a
// stalled and a failed download look, and, after the server was killed
// mid-transfer (the open page saying so meanwhile) and started again, retry
// the interrupted download with its own button, which fetches only the rest.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./helpers');

// About 8 s per transfer: long enough to act on a running one, and for C,
// started on the start page, to be running still in the next test.
const SIZE = 4000000;
const RATE = 500000;

const A = { id: '3002', title: 'Northbound Night Train', ext: 'mp4' };
const B = { id: '3003', title: 'A House of Paper Cranes', ext: 'mp4' };
const C = { id: '3005', title: 'Winter in Valmont', ext: 'mp4' };
const D = { id: '3008', title: 'Songs for a Small Planet', ext: 'mp4' };

const env = h.useStack({ size: SIZE, rate: RATE });

const queue = (m) => env.app.api('/api/download_movie', { ...m, cover_url: `${env.provider.base}/img/movies/${m.id}.svg` });
const names = (page) => page.locator('.dl-row .dl-name').allTextContents();
const running = (page, name) => h.until(async () => {
  const s = await h.rowState(page, name);
  return s && s.status === 'downloading' && s.width > 0;
}, `${name} to be running`);
const status = (page, name, want, ms = 15000) =>
  h.until(async () => ((await h.rowState(page, name)) || {}).status === want, `${name} to be ${want}`, ms);
const partials = () => h.listFiles(env.app.movies).filter((f) => f.endsWith('.part'));
const dialog = (page) => page.locator('dialog[open]');
// Clicks a button, then the dialog's answer.
async function confirmed(page, button, answer, title) {
  await page.click(button);
  if (title) assert.equal(await dialog(page).locator('h2').textContent(), title);
  await dialog(page).locator(`button:text-is("${answer}")`).click();
}

test('the list is polled about once a second, and not while the page is hidden', async () => {
  const page = await h.openPage(env.browser);
  const polls = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/downloads')) polls.push(Date.now()); });
  const visibility = (state) => page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
  await page.goto(env.app.url + '/downloads');
  await page.waitForTimeout(2600);
  assert.ok(polls.length >= 2 && polls.length <= 4, `${polls.length} polls in 2.6 s`);
  await visibility('hidden');
  const hiddenAt = polls.length;
  await page.waitForTimeout(2200);
  assert.equal(polls.length, hiddenAt, 'no polls while hidden');
  await visibility('visible');
  await h.until(() => polls.length > hiddenAt, 'polling to resume', 1500);
  await h.closePage(page);
});

test('cancel stops a running download and the next one starts', async () => {
  await queue(A);
  await queue(B);
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/downloads');
  await running(page, A.title);
  assert.equal(await page.locator('.dl-row').nth(1).locator('.badge').textContent(), 'queued');

  const cancel = page.getByRole('button', { name: `Cancel ${A.title}`, exact: true });
  await cancel.click();
  await dialog(page).locator('button:text-is("Keep downloading")').click();
  assert.equal((await h.rowState(page, A.title)).status, 'downloading');
  await cancel.click();
  assert.equal(await dialog(page).locator('h2').textContent(), `Cancel “${A.title}”?`);
  await dialog(page).locator('button:text-is("Cancel download")').click();
  await page.locator(`.toast:has-text("Cancelling “${A.title}”.")`).waitFor();
  await status(page, A.title, 'cancelled');
  assert.equal(await cancel.isVisible(), false);
  // What it had received stays for a retry, which the row now offers.
  assert.ok(partials().includes(path.join(A.title, A.title + '.mp4.part')), 'the cancelled part is kept');
  assert.equal(await page.getByRole('button', { name: `Retry ${A.title}`, exact: true }).isVisible(), true);
  assert.equal(h.fileSize(path.join(env.app.movies, A.title, A.title + '.mp4')), -1);
  await running(page, B.title);
  await h.closePage(page);
});

test('the start page shows the running download, the queue, the last finished ones, the libraries and the account', async () => {
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/');
  await h.until(async () => (await env.app.api('/api/downloads')).some((d) => d.name === B.title && d.status === 'done'),
    `${B.title} to be done`);
  await queue(C);
  const now = page.locator('#dash-now .now-row');
  await h.until(async () => (await now.locator('.dl-name').textContent().catch(() => '')) === C.title, 'the running download');
  await h.until(async () => Number(await now.locator('.bar').getAttribute('aria-valuenow')) > 0, 'its bar to move');
  assert.equal(await page.locator('#dash-queue').textContent(), 'The queue is empty.');
  assert.deepEqual(await page.locator('#dash-recent .recent-name').allTextContents(), [B.title]);
  assert.equal(await page.locator('#dash-recent img').getAttribute('alt'), '');
  assert.deepEqual(await page.locator('.lib code').allTextContents(), [env.app.tv, env.app.movies]);
  assert.match(await page.locator('.lib').first().textContent(), /free of/);
  await h.until(async () => /Status: Active/.test(await page.locator('#dash-account').textContent()), 'the account');
  assert.match(await page.locator('#dash-account').textContent(), /Expires on .+ \(in 36[45] days\)/);
  assert.equal(await page.locator('#dash-account').textContent().then((t) => /demo-pass/.test(t)), false);
  assert.equal(await page.locator('.panel a[href="settings"]').count(), 1);
  await h.until(async () => /left/.test(await now.locator('.dl-meta').textContent()), 'the time left');
  await h.shot(page, 'index');
  await h.closePage(page);
});

test('the list runs active first, then ended newest first; the filter and each clear do what they say', async () => {
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/downloads');
  await running(page, C.title);
  assert.deepEqual(await names(page), [C.title, B.title, A.title]);
  await h.until(async () => /left/.test((await h.rowState(page, C.title)).meta), 'the time left');
  await h.shot(page, 'downloads');

  const shown = () => page.locator('.dl-row:visible .dl-name').allTextContents();
  await page.selectOption('#dl-filter', 'done');
  assert.deepEqual(await shown(), [B.title]);
  await page.selectOption('#dl-filter', 'error');
  assert.deepEqual(await shown(), []);
  assert.equal(await page.locator('#dl-table .filter-none').textContent(), 'No downloads in this state.');
  await page.selectOption('#dl-filter', '');

  // Keeping them changes nothing; "Clear finished" takes the done row only.
  await page.click('button:text-is("Clear finished")');
  await dialog(page).locator('button:text-is("Keep them")').click();
  assert.deepEqual(await names(page), [C.title, B.title, A.title]);
  await confirmed(page, 'button:text-is("Clear finished")', 'Clear', 'Clear 1 finished download from the list?');
  await page.locator('.toast:has-text("Cleared 1 finished download.")').waitFor();
  assert.deepEqual(await names(page), [C.title, A.title]);
  assert.equal(h.fileSize(path.join(env.app.movies, B.title, B.title + '.mp4')), SIZE, 'clearing keeps the files');

  await page.click('button:text-is("Clear failed")');
  await page.locator('.toast:has-text("No failed downloads to clear.")').waitFor();
  assert.equal(await dialog(page).count(), 0, 'nothing to ask about');
  await confirmed(page, 'button:text-is("Clear cancelled and interrupted")', 'Clear');
  await page.locator('.toast:has-text("Cleared 1 cancelled or interrupted download.")').waitFor();
  assert.deepEqual(await names(page), [C.title]);
  assert.equal(partials().some((f) => f.startsWith(A.title)), false, 'the cleared row took its part along');
  await h.closePage(page);
});

test('a stalled download says so with the time since its last byte, a failed one names its file', async () => {
  const page = await h.openPage(env.browser);
  const rows = [
    { id: '1.mp4', name: 'Slow One', status: 'downloading', downloaded: 820, total: 1000, pct: 82, speed_bps: 0, eta_s: -1, cover_url: '', idle_s: 75, file: 'Slow One.mp4' },
    { id: '2.mp4', name: 'Broken', status: 'error: HTTP 404', downloaded: 0, total: 0, pct: 0, speed_bps: 0, eta_s: -1, cover_url: '', idle_s: -1, file: 'Broken.mkv' },
  ];
  await page.route(/\/api\/downloads$/, (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(rows) }));
  await page.goto(env.app.url + '/downloads');
  await h.until(async () => (await h.rowState(page, 'Broken')) !== null, 'the rows');
  assert.equal((await h.rowState(page, 'Slow One')).status, 'stalled');
  assert.match((await h.rowState(page, 'Slow One')).meta, /no data for 0:01:15/);
  assert.equal((await h.rowState(page, 'Broken')).status, 'failed');
  assert.equal(await page.locator('.dl-row', { hasText: 'Broken' }).locator('.dl-err').textContent(), 'Broken.mkv: HTTP 404');
  await h.closePage(page);
});

test('of the rows one title has, only the one a retry means offers it', async () => {
  const page = await h.openPage(env.browser);
  const row = (id, status) => ({ id, name: `Film ${id}`, status, downloaded: 10, total: 100, pct: 10, speed_bps: 0, eta_s: -1, cover_url: '', idle_s: -1, file: 'f.mp4' });
  // Oldest first, as the server lists them; the retry button of each row by its key.
  const cases = [
    { rows: [row('1', 'cancelled'), row('1', 'done')], want: { '1#1': false, '1#2': false } },
    { rows: [row('2', 'error: x'), row('2', 'interrupted')], want: { '2#1': false, '2#2': true } },
    { rows: [row('3', 'cancelled'), row('3', 'queued'), row('3', 'error: y')], want: { '3#1': false, '3#2': false, '3#3': false } },
    { rows: [row('4', 'cancelled')], want: { '4#1': true } },
  ];
  const list = cases.flatMap((c) => c.rows);
  await page.route(/\/api\/downloads$/, (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(list) }));
  await page.goto(env.app.url + '/downloads');
  await h.until(async () => (await page.locator('.dl-row').count()) === list.length, 'the rows');
  const offered = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.dl-row')].map((r) =>
    [r.dataset.key, !r.querySelector('button.btn-g').hidden])));
  assert.deepEqual(offered, Object.assign({}, ...cases.map((c) => c.want)));
  await h.closePage(page);
});

test('while the server is down the page says so, and after the restart the interrupted download resumes', async () => {
  const page = await h.openPage(env.browser);
  await queue(D);
  await page.goto(env.app.url + '/downloads');
  await running(page, D.title);
  await env.app.kill();

  // The last list stays in view under a notice, in the panel too.
  const offline = /reach the server; trying again/;
  await page.locator('#dl-offline').waitFor();
  assert.match(await page.locator('#dl-offline').textContent(), offline);
  assert.deepEqual(await names(page), [D.title, C.title]);
  await page.click('#notif-btn');
  await page.locator('#notif-state').waitFor();
  assert.match(await page.locator('#notif-state').textContent(), offline);
  await page.keyboard.press('Escape');

  // A stray partial file that no row names, left by some earlier run.
  const stray = path.join(env.app.movies, 'Stray', 'Stray.mp4.part');
  fs.mkdirSync(path.dirname(stray), { recursive: true });
  fs.writeFileSync(stray, 'x');
  await env.app.start();
  await status(page, D.title, 'interrupted');
  assert.equal(await page.locator('#dl-offline').isVisible(), false);
  // The start-up keeps what the interrupted row can resume, and only that.
  const part = path.join(D.title, D.title + '.mp4.part');
  assert.deepEqual(partials(), [part]);
  const have = h.fileSize(path.join(env.app.movies, part));
  assert.ok(have > 0 && have < SIZE, `${have} bytes kept`);
  // The row counts what the part holds, not what the last save knew.
  assert.equal((await h.rowState(page, D.title)).width, Math.floor(have * 100 / SIZE), 'the bar shows the kept part');

  const asked = env.provider.log.length;
  await page.getByRole('button', { name: `Retry ${D.title}`, exact: true }).click();
  await page.locator(`.toast:has-text("Retrying “${D.title}”.")`).waitFor();
  await running(page, D.title);
  // Resumed, the bar starts where the kept part ends.
  assert.ok((await h.rowState(page, D.title)).width >= Math.floor(have * 100 / SIZE), 'the bar counts the kept part');
  await status(page, D.title, 'done');
  assert.equal(h.fileSize(path.join(env.app.movies, D.title, D.title + '.mp4')), SIZE);
  assert.deepEqual(env.provider.log.slice(asked), [{ path: `/movie/demo/demo/${D.id}.${D.ext}`, range: `bytes=${have}-` }],
    'only the rest was asked for');
  console.log(`resume in the browser: ${have} of ${SIZE} bytes kept, ${SIZE - have} fetched on the retry`);

  // "Delete partial files" removes every partial file but the running one.
  fs.mkdirSync(path.dirname(stray), { recursive: true });
  fs.writeFileSync(stray, 'x');
  await confirmed(page, 'button:text-is("Delete partial files")', 'Delete');
  await page.locator('.toast:has-text("Leftover partial files deleted.")').waitFor();
  assert.equal(fs.existsSync(stray), false);

  await page.click('button:text("retry interrupted")');
  await page.locator('.toast:has-text("No interrupted downloads to retry.")').waitFor();
  assert.equal(await page.locator('#notif-state').isVisible(), false);
  // A poll on its way when the server is killed ends in a reset.
  await h.closePage(page, /net::ERR_CONNECTION_(REFUSED|RESET)/);
});
