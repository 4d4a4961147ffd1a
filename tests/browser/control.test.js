// The downloads page's controls, as a user works them: cancel a running
// download, clear finished rows while another runs, and after the server was
// killed mid-transfer and started again, retry the interrupted download.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./helpers');

// About 4 s per transfer: long enough to act on a running one.
const SIZE = 2000000;
const RATE = 500000;

const A = { id: '3002', title: 'Northbound Night Train', ext: 'mp4' };
const B = { id: '3003', title: 'A House of Paper Cranes', ext: 'mp4' };
const C = { id: '3005', title: 'Winter in Valmont', ext: 'mp4' };

let provider, app, browser;

before(async () => {
  provider = await h.startProvider({ size: SIZE, rate: RATE });
  app = await h.startApp(provider);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
  if (provider) await provider.stop();
});

const queue = (m) => app.api('/api/download_movie', { ...m, cover_url: `${provider.base}/img/movies/${m.id}.svg` });
const names = (page) => page.locator('.dl-row .dl-name').allTextContents();
const running = (page, name) => h.until(async () => {
  const s = await h.rowState(page, name);
  return s && s.status === 'downloading' && s.width > 0;
}, `${name} to be running`);
const status = (page, name, want, ms = 15000) =>
  h.until(async () => ((await h.rowState(page, name)) || {}).status === want, `${name} to be ${want}`, ms);
const partials = () => h.listFiles(app.movies).filter((f) => f.endsWith('.part'));

test('the list is polled about once a second, and not while the page is hidden', async () => {
  const page = await h.openPage(browser);
  const polls = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/downloads')) polls.push(Date.now()); });
  const visibility = (state) => page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
  await page.goto(app.url + '/downloads');
  await page.waitForTimeout(2600);
  assert.ok(polls.length >= 2 && polls.length <= 4, `${polls.length} polls in 2.6 s`);
  await visibility('hidden');
  const hiddenAt = polls.length;
  await page.waitForTimeout(2200);
  assert.equal(polls.length, hiddenAt, 'no polls while hidden');
  await visibility('visible');
  await h.until(() => polls.length > hiddenAt, 'polling to resume', 1500);
  h.assertNoErrors(page);
  await page.context().close();
});

test('cancel stops a running download and the next one starts', async () => {
  await queue(A);
  await queue(B);
  const page = await h.openPage(browser);
  await page.goto(app.url + '/downloads');
  await running(page, A.title);
  assert.equal(await page.locator('.dl-row').nth(1).locator('.badge').textContent(), 'queued');

  await page.locator('.dl-row', { hasText: A.title }).locator('button:text("cancel")').click();
  await page.locator(`.toast:has-text("Cancelling “${A.title}”.")`).waitFor();
  await status(page, A.title, 'cancelled');
  assert.equal(await page.locator('.dl-row', { hasText: A.title }).locator('button:text("cancel")').isVisible(), false);
  await h.until(() => partials().length === 0 || partials()[0].startsWith(B.title), 'the partial file to go');
  assert.equal(h.fileSize(path.join(app.movies, A.title, A.title + '.mp4')), -1);
  await running(page, B.title);
  h.assertNoErrors(page);
  await page.context().close();
});

test('clear all finished removes ended rows and keeps the live ones', async () => {
  const page = await h.openPage(browser);
  await page.goto(app.url + '/downloads');
  await status(page, B.title, 'done');
  await queue(C);
  await running(page, C.title);
  assert.deepEqual(await names(page), [A.title, B.title, C.title]);
  await h.until(async () => /left/.test((await h.rowState(page, C.title)).meta), 'the time left');
  await h.shot(page, 'downloads');

  await page.click('button:text("clear all finished")');
  await page.locator('.toast:has-text("Cleared 2 finished downloads.")').waitFor();
  assert.deepEqual(await names(page), [C.title]);
  assert.equal(h.fileSize(path.join(app.movies, B.title, B.title + '.mp4')), SIZE, 'clearing keeps the files');

  await page.click('button:text("clear cancelled")');
  await page.locator('.toast:has-text("Nothing cancelled or interrupted to clear.")').waitFor();
  assert.deepEqual(await names(page), [C.title]);
  h.assertNoErrors(page);
  await page.context().close();
});

test('after a restart the interrupted download is retried to the end', async () => {
  let page = await h.openPage(browser);
  await page.goto(app.url + '/downloads');
  await running(page, C.title);
  // The page goes first: polls to a dead server would fill the console.
  await page.context().close();
  await app.restart();

  page = await h.openPage(browser);
  await page.goto(app.url + '/downloads');
  await status(page, C.title, 'interrupted');
  assert.deepEqual(partials(), [], 'the start-up removed the partial file');

  // A stray partial file left by some earlier run is removed on request.
  const stray = path.join(app.movies, 'Stray', 'Stray.mp4.part');
  fs.mkdirSync(path.dirname(stray), { recursive: true });
  fs.writeFileSync(stray, 'x');
  await page.click('button:text("clean partial files")');
  await page.locator('.toast:has-text("Leftover partial files removed.")').waitFor();
  assert.equal(fs.existsSync(stray), false);

  await page.click('button:text("retry interrupted")');
  await page.locator('.toast:has-text("Retrying 1 interrupted download.")').waitFor();
  await running(page, C.title);
  await status(page, C.title, 'done');
  assert.equal(h.fileSize(path.join(app.movies, C.title, C.title + '.mp4')), SIZE);

  await page.click('button:text("retry interrupted")');
  await page.locator('.toast:has-text("No interrupted downloads to retry.")').waitFor();
  h.assertNoErrors(page);
  await page.context().close();
});
