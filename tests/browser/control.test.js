// The downloads page's controls, as a user works them: cancel a running
// download, clear finished rows while another runs, and, after the server was
// killed mid-transfer (the open page saying so meanwhile) and started again,
// retry the interrupted download.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./helpers');

// About 8 s per transfer: long enough to act on a running one, and for C,
// started in one test, to be running still when the next kills the server.
const SIZE = 4000000;
const RATE = 500000;

const A = { id: '3002', title: 'Northbound Night Train', ext: 'mp4' };
const B = { id: '3003', title: 'A House of Paper Cranes', ext: 'mp4' };
const C = { id: '3005', title: 'Winter in Valmont', ext: 'mp4' };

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

  await page.locator('.dl-row', { hasText: A.title }).locator('button:text("cancel")').click();
  await page.locator(`.toast:has-text("Cancelling “${A.title}”.")`).waitFor();
  await status(page, A.title, 'cancelled');
  assert.equal(await page.locator('.dl-row', { hasText: A.title }).locator('button:text("cancel")').isVisible(), false);
  await h.until(() => partials().length === 0 || partials()[0].startsWith(B.title), 'the partial file to go');
  assert.equal(h.fileSize(path.join(env.app.movies, A.title, A.title + '.mp4')), -1);
  await running(page, B.title);
  await h.closePage(page);
});

test('clear all finished removes ended rows and keeps the live ones', async () => {
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/downloads');
  await status(page, B.title, 'done');
  await queue(C);
  await running(page, C.title);
  assert.deepEqual(await names(page), [A.title, B.title, C.title]);
  await h.until(async () => /left/.test((await h.rowState(page, C.title)).meta), 'the time left');
  await h.shot(page, 'downloads');

  await page.click('button:text("clear all finished")');
  await page.locator('.toast:has-text("Cleared 2 finished downloads.")').waitFor();
  assert.deepEqual(await names(page), [C.title]);
  assert.equal(h.fileSize(path.join(env.app.movies, B.title, B.title + '.mp4')), SIZE, 'clearing keeps the files');

  await page.click('button:text("clear cancelled")');
  await page.locator('.toast:has-text("Nothing cancelled or interrupted to clear.")').waitFor();
  assert.deepEqual(await names(page), [C.title]);
  await h.closePage(page);
});

test('while the server is down the page says so, and after the restart the interrupted download is retried', async () => {
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/downloads');
  await running(page, C.title);
  await env.app.kill();

  // The last list stays in view under a notice, in the panel too.
  const offline = /reach the server; trying again/;
  await page.locator('#dl-offline').waitFor();
  assert.match(await page.locator('#dl-offline').textContent(), offline);
  assert.deepEqual(await names(page), [C.title]);
  await page.click('#notif-btn');
  await page.locator('#notif-state').waitFor();
  assert.match(await page.locator('#notif-state').textContent(), offline);
  await page.keyboard.press('Escape');

  await env.app.start();
  await status(page, C.title, 'interrupted');
  assert.equal(await page.locator('#dl-offline').isVisible(), false);
  assert.deepEqual(partials(), [], 'the start-up removed the partial file');

  // A stray partial file left by some earlier run is removed on request.
  const stray = path.join(env.app.movies, 'Stray', 'Stray.mp4.part');
  fs.mkdirSync(path.dirname(stray), { recursive: true });
  fs.writeFileSync(stray, 'x');
  await page.click('button:text("clean partial files")');
  await page.locator('.toast:has-text("Leftover partial files removed.")').waitFor();
  assert.equal(fs.existsSync(stray), false);

  await page.click('button:text("retry interrupted")');
  await page.locator('.toast:has-text("Retrying 1 interrupted download.")').waitFor();
  await running(page, C.title);
  await status(page, C.title, 'done');
  assert.equal(h.fileSize(path.join(env.app.movies, C.title, C.title + '.mp4')), SIZE);

  await page.click('button:text("retry interrupted")');
  await page.locator('.toast:has-text("No interrupted downloads to retry.")').waitFor();
  assert.equal(await page.locator('#notif-state').isVisible(), false);
  await h.closePage(page, /net::ERR_CONNECTION_REFUSED/);
});
