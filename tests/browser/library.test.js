// What the pages know of the library and the queue: a series page whose
// episodes go from queued to downloading to the library while it is open, a
// movie card of a film already downloaded, queued rows moved to the top or
// taken off the queue on the downloads page, and a cancelled film retried
// from its row, which fetches only the rest.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./helpers');

// About 3 s per transfer: the states in between stay long enough to be seen.
const SIZE = 1500000;
const RATE = 500000;

const env = h.useStack({ size: SIZE, rate: RATE });

const queue = (m) => env.app.api('/api/download_movie', { ...m, cover_url: '' });
const names = (page) => page.locator('.dl-row .dl-name').allTextContents();
const status = (page, name, want, ms = 15000) =>
  h.until(async () => ((await h.rowState(page, name)) || {}).status === want, `${name} to be ${want}`, ms);

test('a series page follows its episodes into the library while it is open', async () => {
  const page = await h.openPage(env.browser);
  const polls = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/downloads')) polls.push(Date.now()); });
  await page.goto(env.app.url + '/series/show?id=103');
  assert.equal(await page.locator('h1').textContent(), 'Glass Orchard');
  assert.deepEqual(await page.locator('.held-legend li').allTextContents(),
    ['in library', 'queued', 'downloading', 'failed', 'stopped']);
  const season1 = page.locator('#seasons section[data-season="1"]');
  const ep = (i) => season1.locator('.ep').nth(i);
  const held = (i) => ep(i).locator('.ep-held').textContent();
  const tab = page.locator('#tabs .tab', { hasText: /^Season 1/ }).locator('.tab-lib');
  assert.equal(await tab.isVisible(), false, 'nothing in the library yet');
  await page.waitForTimeout(1500);
  assert.deepEqual(polls, [], 'nothing on its way, nothing polled');

  await ep(0).locator('input').check();
  await ep(1).locator('input').check();
  await page.click('#dl-selected');
  await page.locator('.toast:has-text("2 episodes sent to the download queue.")').waitFor();
  assert.deepEqual([await held(0), await held(1)], ['queued', 'queued']);
  assert.equal(await ep(0).locator('input').isDisabled(), true);

  // Without a reload: the running one shows its percentage, then each lands in the library.
  const seen = new Set();
  await h.until(async () => {
    const t = await held(0);
    if (/^downloading \d+%$/.test(t)) seen.add(t);
    return t === 'in library';
  }, 'the first episode in the library', 20000);
  assert.ok(seen.size >= 1, 'its percentage was shown');
  await h.until(async () => (await held(1)) === 'in library', 'the second episode', 20000);
  const count = await season1.locator('.ep').count();
  assert.equal(await tab.textContent(), `2/${count} in library`);
  await page.evaluate(() => window.scrollTo(0, 0));
  await h.shot(page, 'series-library');

  // Nothing left on its way: the polling stops.
  const after = polls.length;
  await page.waitForTimeout(2200);
  assert.equal(polls.length, after, 'no polls once nothing is live');

  // As the server sees it after a reload, and the files are where it says.
  await page.reload();
  assert.deepEqual([await held(0), await held(1)], ['in library', 'in library']);
  await season1.locator('button:text("Select missing")').click();
  assert.equal(await season1.locator('input:checked').count(), count - 2);
  const dir = path.join(env.app.tv, 'Glass Orchard', 'Season 01');
  assert.equal(h.fileSize(path.join(dir, 'Glass Orchard S01E01.mp4')), SIZE);
  assert.equal(h.fileSize(path.join(dir, 'Glass Orchard S01E02.mp4')), SIZE);
  await h.closePage(page);
});

test('a film in the library carries a badge on its card and is not asked for again', async () => {
  await queue({ id: '3004', title: "The Cartographer's Daughter", ext: 'mp4' });
  await h.until(async () => (await env.app.api('/api/downloads')).some((d) => d.id === '3004.mp4' && d.status === 'done'),
    'the film downloaded', 20000);
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/movies/cat?id=1');
  const card = page.locator('#g .card:has-text("The Cartographer")');
  assert.equal(await card.locator('.held-tag').textContent(), 'in library');
  assert.equal(await card.getAttribute('aria-label'), "Download The Cartographer's Daughter in library");
  assert.equal(await page.locator('#g .held-tag').count(), 1, 'only that one');
  await card.click();
  await page.locator('.toast:has-text("“The Cartographer\'s Daughter” is in your movie library already.")').waitFor();
  assert.equal(await page.locator('dialog[open]').count(), 0);
  await h.closePage(page);
});

test('queued rows are moved to the top or taken off the queue before they start', async () => {
  const X = { id: '3005', title: 'Winter in Valmont', ext: 'mp4' };
  const Y = { id: '3007', title: 'The Last Ferry to Oren', ext: 'mp4' };
  const Z = { id: '3008', title: 'Songs for a Small Planet', ext: 'mp4' };
  for (const m of [X, Y, Z]) await queue(m);
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/downloads');
  await status(page, X.title, 'downloading');
  const button = (label) => page.getByRole('button', { name: label, exact: true });
  assert.equal(await button(`Move to top: ${X.title}`).isVisible(), false, 'not for the running one');
  assert.equal(await button(`Retry ${Y.title}`).isVisible(), false, 'not for a queued one');

  await button(`Move to top: ${Z.title}`).click();
  await page.locator(`.toast:has-text("“${Z.title}” is next in the queue.")`).waitFor();
  assert.deepEqual((await names(page)).slice(0, 3), [X.title, Z.title, Y.title]);

  // A removal asks first; a new download with nothing on disk leaves the list.
  const dialog = page.locator('dialog[open]');
  await button(`Remove ${Y.title} from the queue`).click();
  assert.equal(await dialog.locator('h2').textContent(), `Remove “${Y.title}” from the queue?`);
  assert.equal(await dialog.locator('p').textContent(), 'It leaves the queue and the list.');
  await dialog.locator('button:text-is("Keep it queued")').click();
  assert.equal((await h.rowState(page, Y.title)).status, 'queued');
  await button(`Remove ${Y.title} from the queue`).click();
  await dialog.locator('button:text-is("Remove")').click();
  await page.locator(`.toast:has-text("“${Y.title}” was removed from the queue.")`).waitFor();
  assert.equal(await h.rowState(page, Y.title), null);

  await status(page, X.title, 'done', 20000);
  await status(page, Z.title, 'done', 20000);
  const fetched = env.provider.log.map((r) => r.path.replace(/^.*\//, ''));
  assert.ok(fetched.indexOf(`${Z.id}.mp4`) > fetched.indexOf(`${X.id}.mp4`), 'Z ran after X');
  assert.equal(fetched.includes(`${Y.id}.mp4`), false, 'the removed one was never fetched');
  await h.closePage(page);
});

test('a cancelled film is retried from its row and fetches only what it lacks', async () => {
  const F = { id: '3012', title: 'The Accidental Ambassador', ext: 'mp4' };
  await queue(F);
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/downloads');
  await h.until(async () => ((await h.rowState(page, F.title)) || {}).width >= 20, 'a fifth of it');
  await env.app.api('/api/cancel', { id: `${F.id}.${F.ext}` });
  await status(page, F.title, 'cancelled');
  const have = h.fileSize(path.join(env.app.movies, F.title, `${F.title}.mp4.part`));
  assert.ok(have > 0 && have < SIZE, `${have} bytes kept`);

  const asked = env.provider.log.length;
  const retry = page.getByRole('button', { name: `Retry ${F.title}`, exact: true });
  await retry.click();
  await page.locator(`.toast:has-text("Retrying “${F.title}”.")`).waitFor();
  await status(page, F.title, 'done', 20000);
  assert.equal(await retry.isVisible(), false);
  assert.equal(h.fileSize(path.join(env.app.movies, F.title, `${F.title}.mp4`)), SIZE);
  assert.deepEqual(env.provider.log.slice(asked), [{ path: `/movie/demo/demo/${F.id}.mp4`, range: `bytes=${have}-` }]);
  console.log(`retry of a cancelled film: ${have} of ${SIZE} bytes kept, ${SIZE - have} fetched on the retry`);
  await h.closePage(page);
});
