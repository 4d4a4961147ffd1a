// A user's way through the catalogue: the start page, the series categories,
// a category with its filter box and sort, a series with episodes picked in two seasons,
// the downloads page following them to the end, the files in the library,
// the notification of a finished download, and movies queued from a list and
// from the search page. Every page is also checked at phone size.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./helpers');

// Small files at a pace that keeps each transfer visible for about 3 s.
const SIZE = 1200000;
const RATE = 400000;

const env = h.useStack({ size: SIZE, rate: RATE });

test('index, series categories, a category and its filter box', async () => {
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/');
  assert.equal(await page.title(), 'Overview · reelcrate');
  assert.deepEqual(await page.locator('.nav a').allTextContents(), ['Series', 'Movies', 'Search', 'Downloads', 'Settings']);

  await page.click('.nav a:text("Series")');
  await page.waitForURL(/\/series$/);
  assert.equal(await page.title(), 'Series · reelcrate');
  assert.deepEqual(await page.locator('#g .card-name').allTextContents(),
    ['Drama', 'Comedy', 'Kids & Family', 'Documentary']);
  assert.equal(await page.locator('.nav a[aria-current]').textContent(), 'Series');

  // A page that waits on the provider shows a loading bar meanwhile.
  await page.route(/\/series\/cat\?id=20$/, async (route) => {
    await new Promise((r) => setTimeout(r, 800));
    await route.continue();
  });
  assert.equal(await page.evaluate(() => {
    [...document.querySelectorAll('#g .card')].find((c) => c.textContent === 'Drama').click();
    return document.documentElement.classList.contains('is-loading') && document.getElementById('main').getAttribute('aria-busy');
  }), 'true');
  await page.waitForURL(/\/series\/cat\?id=20$/);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('is-loading')), false);
  assert.equal(await page.locator('h1').textContent(), 'Series');
  assert.equal(await page.locator('.count').textContent(), '4 results');
  const names = ['Harbour Lights', 'The Long Winter Road', 'Glass Orchard', 'Saltmarsh'];
  assert.deepEqual(await page.locator('#g .card-name').allTextContents(), names);
  await h.until(() => page.evaluate(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0)),
    'the cover images');
  // Only now: taking the route away while the page's images are still on
  // their way through Playwright's interception can leave one of them
  // waiting for good.
  await page.unroute(/\/series\/cat\?id=20$/);
  await h.shot(page, 'category', { fullPage: true });

  const visible = () => page.locator('#g .card:visible .card-name').allTextContents();
  await page.fill('input.search', 'ORCH');
  assert.deepEqual(await visible(), ['Glass Orchard']);
  await page.fill('input.search', ' road');
  assert.deepEqual(await visible(), ['The Long Winter Road']);
  await page.fill('input.search', 'nothing like this');
  assert.deepEqual(await visible(), []);
  assert.match(await page.locator('#filter-none').textContent(), /nothing like this/);
  await page.fill('input.search', '');
  assert.deepEqual(await visible(), names);
  assert.equal(await page.locator('#filter-none').isVisible(), false);

  // Sorted by name, and back to the provider's order.
  await page.selectOption('.sort select', 'name');
  assert.deepEqual(await visible(), ['Glass Orchard', 'Harbour Lights', 'Saltmarsh', 'The Long Winter Road']);
  await page.selectOption('.sort select', 'new');
  const added = await page.locator('#g .card').evaluateAll((c) => c.map((x) => Number(x.dataset.added)));
  assert.deepEqual(added, [...added].sort((a, b) => b - a), 'newest first');
  assert.notDeepEqual(await visible(), names);
  await page.selectOption('.sort select', '');
  assert.deepEqual(await visible(), names);
  await h.closePage(page);
});

test('episodes picked in two seasons are downloaded, shown moving to done, and land in the library', async () => {
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/series/cat?id=20');
  await page.click('#g .card:has-text("Harbour Lights")');
  await page.waitForURL(/\/series\/show\?id=101$/);
  assert.equal(await page.locator('h1').textContent(), 'Harbour Lights');
  assert.deepEqual(await page.locator('#tabs .tab').evaluateAll((t) => t.map((x) => x.firstChild.textContent)),
    ['Season 1', 'Season 2', 'Season 3']);

  const season = (n) => page.locator(`#seasons section[data-season="${n}"]`);
  assert.equal(await season(1).isVisible(), true);
  assert.equal(await season(2).isVisible(), false);
  const first = season(1).locator('.ep').first();
  assert.match(await first.textContent(), /^E01Harbour Lights - S01E01 - .+\d+ min/);

  // Select missing and none work on the open season only.
  await season(1).locator('button:text("Select missing")').click();
  assert.ok(await season(1).locator('input:checked').count() >= 3);
  await season(1).locator('button:text("None")').click();
  assert.equal(await season(1).locator('input:checked').count(), 0);

  await first.locator('input').check();
  await page.locator('#tabs .tab', { hasText: /^Season 2/ }).click();
  assert.equal(await season(1).isVisible(), false);
  await season(2).locator('.ep').nth(1).locator('input').check();
  assert.equal(await page.locator('#tabs .tab', { hasText: /^Season 1/ }).locator('.tab-sel').textContent(), '1');
  assert.equal(await page.locator('button.btn-g .btn-count').textContent(), '2');
  await h.shot(page, 'series');

  const posts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/download')) posts.push(JSON.parse(r.postData())); });
  await page.click('#dl-selected');
  await page.locator('.toast:has-text("2 episodes sent to the download queue.")').waitFor();
  assert.deepEqual(posts.map((p) => [p.series_title, p.season, p.episodes.map((e) => e.episode_num)]),
    [['Harbour Lights', '1', ['01']], ['Harbour Lights', '2', ['02']]]);
  // The program's own link to the cover, for the download list.
  assert.match(posts[0].cover_url, /^\/cover\?u=http:\/\/127\.0\.0\.1:\d+\/img\/series\/101\.svg&k=[0-9a-f]{24}$/);
  assert.deepEqual(Object.keys(posts[0].episodes[0]), ['id', 'episode_num', 'ext']);

  await page.click('.nav a:text("Downloads")');
  await page.waitForURL(/\/downloads$/);
  const e1 = 'Harbour Lights S01E01', e2 = 'Harbour Lights S02E02';
  await h.until(async () => (await h.rowState(page, e2)) !== null, 'both rows');

  // The bar of the running row grows in steps; its element stays the same.
  const rowEl = await page.locator('.dl-row').first().elementHandle();
  const widths = new Set();
  let timesShown = false;
  await h.until(async () => {
    const s = await h.rowState(page, e1);
    if (s.status === 'downloading' && s.width > 0 && s.width < 100) {
      widths.add(s.width);
      if (/left/.test(s.meta)) {
        assert.match(s.meta, /^\d+%[\d.]+ (B|KiB|MiB) \/ 1\.1 MiB[\d.]+ (KiB|MiB)\/s\d+:\d\d:\d\d left$/);
        timesShown = true;
      }
    }
    return s.status === 'done';
  }, 'the first episode to finish', 20000);
  assert.ok(widths.size >= 2, `the progress bar moved: ${[...widths]}`);
  assert.ok(timesShown, 'speed and time left were shown while downloading');
  assert.equal(await rowEl.evaluate((el) => el.isConnected), true, 'the row was updated in place');
  await h.until(async () => (await h.rowState(page, e2)).status === 'done', 'the second episode', 20000);
  const done = await h.rowState(page, e1);
  assert.equal(done.width, 100);
  assert.match(done.meta, /^100%1\.1 MiB \/ 1\.1 MiB$/);

  const show = path.join(env.app.tv, 'Harbour Lights');
  assert.equal(h.fileSize(path.join(show, 'Season 01', 'Harbour Lights S01E01.mp4')), SIZE);
  assert.equal(h.fileSize(path.join(show, 'Season 02', 'Harbour Lights S02E02.mp4')), SIZE);

  // The finished download was announced while the page was open.
  await page.locator(`.toast:has-text("Downloaded: ${e2}")`).waitFor({ timeout: 8000 });

  // Back on the series page the two episodes are in the library, and
  // "Select missing" leaves them out.
  await page.goBack();
  await page.waitForURL(/\/series\/show\?id=101$/);
  assert.equal(await first.locator('.ep-held').textContent(), 'in library');
  assert.equal(await first.locator('input').isDisabled(), true);
  const tab1 = page.locator('#tabs .tab', { hasText: /^Season 1/ });
  assert.match(await tab1.locator('.tab-lib').textContent(), /^1\/\d+ in library$/);
  const inSeason1 = await season(1).locator('.ep').count();
  await season(1).locator('button:text("Select missing")').click();
  assert.equal(await season(1).locator('input:checked').count(), inSeason1 - 1);
  assert.equal(await first.locator('input').isChecked(), false);
  assert.match(await season(1).locator('.note').textContent(), /selected · 1 in library$/);
  await season(1).locator('button:text("None")').click();
  await h.closePage(page);
});

test('the notification panel lists a finished download and dismiss removes it', async () => {
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/series');
  await h.until(async () => (await page.locator('#notif-count').textContent()) === '2', 'the count of 2');
  await page.click('#notif-btn');
  const items = page.locator('#notif-list .notif');
  await items.first().waitFor();
  // Newest first; the chat markup reads as an icon and bold text.
  assert.deepEqual(await items.locator('.notif-msg').allTextContents(),
    ['Downloaded: Harbour Lights S02E02', 'Downloaded: Harbour Lights S01E01']);
  assert.equal(await items.first().locator('strong').textContent(), 'Harbour Lights S02E02');
  assert.equal(await items.locator('.notif-msg svg.ico.ok').count(), 2);
  await h.shot(page, 'notifications');

  // Dismissed by keyboard, focus moves on to the entry that takes its place.
  await items.first().locator('button[aria-label="Dismiss"]').focus();
  await page.keyboard.press('Enter');
  await h.until(async () => (await items.count()) === 1, 'the entry to go');
  await h.until(() => items.first().locator('button[aria-label="Dismiss"]').evaluate((b) => b === document.activeElement),
    'the focus on the next entry');
  assert.equal(await items.locator('.notif-msg').textContent(), 'Downloaded: Harbour Lights S01E01');
  assert.equal(await page.locator('#notif-count').textContent(), '1');
  const left = await env.app.api('/api/notifications');
  assert.deepEqual(left.map((n) => n.msg), [':white_check_mark: Downloaded: **Harbour Lights S01E01**']);

  // The test button adds the two samples, which also pop up as toasts.
  await page.click('#notif-test');
  await h.until(async () => (await items.count()) === 3, 'the samples');
  assert.equal(await items.first().locator('.notif-msg').textContent(),
    'Download failed: Test Episode S01E00 — connection timeout');
  assert.equal(await items.first().locator('.notif-msg svg.ico.err').count(), 1);
  await page.locator('.toast:has-text("Download failed: Test Episode S01E00")').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#notif-panel').isVisible(), false);
  await h.closePage(page);
});

test('a movie card on a list page and one on the search page queue the movie once the user says so', async () => {
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/movies');
  await page.click('#g .card:has-text("Feature Films")');
  await page.waitForURL(/\/movies\/cat\?id=1$/);
  const card = page.locator('#g .card:has-text("The Quiet Orchard")');
  const dialog = page.locator('dialog[open]');
  await card.click();
  assert.equal(await dialog.locator('h2').textContent(), 'Download “The Quiet Orchard”?');
  await dialog.locator('button:text("Cancel")').click();
  assert.deepEqual(await env.app.api('/api/downloads').then((r) => r.filter((d) => d.id === '3001.mp4')), [],
    'nothing queued without a yes');
  await card.click();
  await dialog.locator('button:text("Download")').click();
  await page.locator('.toast:has-text("“The Quiet Orchard” was sent to the download queue.")').waitFor();
  assert.equal(await card.evaluate((c) => c.classList.contains('queued')), true);
  // Asked again, the server refuses it and the page says why.
  await card.click();
  await dialog.locator('button:text("Download")').click();
  await page.locator('.toast.err:has-text("“The Quiet Orchard” was not queued: already")').waitFor();
  assert.match(page.url(), /\/movies\/cat\?id=1$/, 'the card does not navigate');

  await page.click('.nav a:text("Search")');
  await page.fill('input[name=q]', 'FERRY');
  await page.selectOption('select[name=type]', 'movies');
  await page.click('button:text("go")');
  await page.waitForURL(/\/search\?q=FERRY&type=movies$/);
  assert.equal(await page.locator('#results .count').textContent(), '2 results');
  assert.deepEqual(await page.locator('#g .card-name').allTextContents(),
    ['The Last Ferry to Oren', "The Ferryman's Debt"]);
  await h.until(() => page.evaluate(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0)),
    'the cover images');
  await h.shot(page, 'search');
  await page.click('#g .card:has-text("The Ferryman\'s Debt")');
  await dialog.locator('button:text("Download")').click();
  await page.locator('.toast:has-text("“The Ferryman\'s Debt” was sent to the download queue.")').waitFor();

  const rows = await env.app.api('/api/downloads');
  // The download list shows the covers through the program too.
  const cover = (u) => (u.startsWith('/cover?u=') ? u.replace(/^.*\/img\//, '').replace(/&k=[0-9a-f]+$/, '') : u);
  assert.deepEqual(rows.filter((r) => !/Harbour/.test(r.name)).map((r) => [r.id, r.name, cover(r.cover_url)]),
    [['3001.mp4', 'The Quiet Orchard', 'movies/3001.svg'], ['3026.mp4', 'The Ferrymans Debt', 'movies/3026.svg']]);
  await h.until(() => h.fileSize(path.join(env.app.movies, 'The Ferrymans Debt', 'The Ferrymans Debt.mp4')) === SIZE,
    'the second movie on disk', 20000);
  assert.equal(h.fileSize(path.join(env.app.movies, 'The Quiet Orchard', 'The Quiet Orchard.mp4')), SIZE);
  await h.closePage(page);
});

// The series page with the provider's episodes value replaced, as the server
// writes it for providers that number, name and file episodes loosely. The
// cover goes too: chromium will not let a page that did not come from the
// network load images from a loopback address. So do the episodes' states
// (LIB), which the page then does not know.
async function seriesPageWith(page, seasons) {
  await page.route(/\/series\/show\?id=101$/, async (route) => {
    const response = await route.fetch();
    const body = (await response.text())
      .replace(/var COVER='[^']*';/, "var COVER='';")
      .replace(/var SEASONS=[\s\S]*?;<\/script>/, () => `var SEASONS=${JSON.stringify(seasons)};</script>`);
    await route.fulfill({ response, body });
  });
  await page.goto(env.app.url + '/series/show?id=101');
  await page.unroute(/\/series\/show\?id=101$/);
}

test('the series page copes with loosely shaped episode data and with none at all', async () => {
  const page = await h.openPage(env.browser);
  const loose = {
    10: [{ id: 'a10', episode_num: '1', title: 'Ten One', container_extension: 'mkv', season: 10, info: [] }],
    2: [{ id: 'b2', episode_num: '10', title: 'Two Ten', container_extension: 'mp4', season: 2, info: {} },
      { id: 'b9', episode_num: 9, season: '3', info: { duration: '01:02:00', plot: 'A <b>plot</b>' } }],
    1: [{ id: 'c1', episode_num: 1, title: '<img src=x onerror=alert(1)>', container_extension: 'mkv', info: { duration_secs: 2712 } }],
  };
  await seriesPageWith(page, loose);
  const tabs = await page.locator('#tabs .tab').evaluateAll((t) => t.map((x) => x.firstChild.textContent));
  assert.deepEqual(tabs, ['Season 1', 'Season 2', 'Season 10']);
  const open = () => page.locator('#seasons section:visible').getAttribute('data-season');
  await page.locator('#tabs .tab').first().focus();
  for (const [key, season] of [['ArrowRight', '2'], ['End', '10'], ['ArrowRight', '1'], ['ArrowLeft', '10'], ['Home', '1']]) {
    await page.keyboard.press(key);
    assert.equal(await open(), season, `after ${key}`);
  }
  assert.equal(await page.locator('#seasons section[data-season="1"] .ep-title').evaluate((t) => t.childNodes[1].textContent),
    '<img src=x onerror=alert(1)>');
  assert.equal(await page.locator('#seasons img').count(), 0);
  await page.locator('#tabs .tab', { hasText: /^Season 2/ }).click();
  const s2 = page.locator('#seasons section[data-season="2"] .ep');
  assert.deepEqual(await s2.locator('.ep-title').evaluateAll((t) => t.map((x) => x.firstChild.textContent + ' ' + x.childNodes[1].textContent)),
    ['E09 Episode 9', 'E10 Two Ten']);
  assert.equal(await s2.first().locator('.ep-meta').textContent(), '1 h 2 min');
  assert.equal(await s2.first().locator('.ep-plot').textContent(), 'A <b>plot</b>');

  const posts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/download')) posts.push(JSON.parse(r.postData())); });
  await s2.first().locator('input').check();
  await page.locator('#tabs .tab', { hasText: /^Season 10/ }).click();
  await page.locator('#seasons section[data-season="10"] input').check();
  await page.click('#dl-selected');
  await page.locator('.toast:has-text("2 episodes sent to the download queue.")').waitFor();
  assert.deepEqual(posts.map((p) => [p.season, p.episodes]), [
    ['2', [{ id: 'b9', episode_num: '09', ext: 'mp4' }]],
    ['10', [{ id: 'a10', episode_num: '01', ext: 'mkv' }]],
  ]);
  // The page shows them queued and lets them be picked no more.
  assert.equal(await s2.first().locator('.ep-held').textContent(), 'queued');
  assert.equal(await s2.first().locator('input').isDisabled(), true);
  // The same episode again from a page that does not know (its states left
  // out): the page says that it was not queued, and why.
  await seriesPageWith(page, loose);
  await page.locator('#tabs .tab', { hasText: /^Season 2/ }).click();
  await s2.first().locator('input').check();
  await page.click('button:text("Download Selected")');
  await page.locator('.toast.err:has-text("0 episodes sent to the download queue. 1 not queued: already")').waitFor();
  assert.equal(await s2.first().locator('input').isChecked(), true, 'a refused pick stays picked');

  await seriesPageWith(page, {});
  assert.match(await page.locator('#seasons').textContent(), /No episodes are listed for this series yet/);
  assert.equal(await page.locator('#dl-selected').isVisible(), false);
  await h.closePage(page);
});

test('at phone size no page scrolls sideways', async () => {
  const page = await h.openPage(env.browser, { width: 360, height: 740 });
  const pages = ['/', '/series', '/series/cat?id=20', '/series/show?id=101', '/movies', '/movies/cat?id=1',
    '/search?q=the&type=movies', '/search', '/downloads', '/settings'];
  for (const p of pages) {
    await page.goto(env.app.url + p);
    await page.waitForLoadState('load');
    await page.waitForTimeout(200);
    const [scroll, width] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(scroll <= width, `${p} is ${scroll} px wide in a ${width} px window`);
  }
  await page.click('#notif-btn');
  await page.locator('#notif-list .notif').first().waitFor();
  const box = await page.locator('#notif-panel').boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 360, 'the panel fits the screen');
  await h.shot(page, 'phone-downloads');
  await h.closePage(page);
});
