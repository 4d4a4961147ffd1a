// The search page as a user types: results follow the box without a
// submission, one request at a time, and an answer for an older text never
// replaces the newest; without scripts the form still submits. Covers on the
// results come through the program, never from the provider's host.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const env = h.useStack({ size: 1000, rate: 1000000 });

test('results follow the box while typing, newest text wins', async () => {
  const page = await h.openPage(env.browser);
  const asked = [];
  let inflight = 0;
  let most = 0;
  // The first answer is held back, so the rest of the word is typed while it is on its way.
  await page.route('**/search/results?*', async (route) => {
    asked.push(new URL(route.request().url()).searchParams.get('q'));
    inflight += 1;
    most = Math.max(most, inflight);
    if (asked.length === 1) await new Promise((r) => setTimeout(r, 800));
    const response = await route.fetch();
    inflight -= 1;
    await route.fulfill({ response });
  });
  const outside = [];
  page.on('request', (r) => { if (!r.url().startsWith(env.app.url)) outside.push(r.url()); });

  await page.goto(env.app.url + '/search');
  await page.evaluate(() => {
    window.shownCounts = [];
    new MutationObserver(() => {
      const l = document.querySelector('#results .count');
      if (l) window.shownCounts.push(l.textContent);
    }).observe(document.getElementById('results'), { childList: true });
  });
  const box = page.locator('input[name=q]');
  await box.pressSequentially('or');
  await h.until(() => asked.length === 1, 'the first request');
  await box.pressSequentially('chard');
  await h.until(() => page.url().endsWith('/search?q=orchard&type=series'), 'the address of the newest text');

  assert.deepEqual(await page.locator('#g .card-name').allTextContents(), ['Glass Orchard']);
  assert.equal(await page.locator('#results .count').textContent(), '1 result');
  assert.deepEqual(asked, ['or', 'orchard'], 'the texts typed while a request was on its way are not asked for');
  assert.equal(most, 1, 'one request at a time');
  assert.deepEqual(await page.evaluate(() => window.shownCounts), ['1 result'], 'the older answer was never shown');

  await page.selectOption('select[name=type]', 'movies');
  await h.until(() => page.url().endsWith('/search?q=orchard&type=movies'), 'the movie results');
  assert.deepEqual(await page.locator('#g .card-name').allTextContents(), ['The Quiet Orchard']);
  await h.until(() => page.evaluate(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0)),
    'the cover images');
  assert.deepEqual(outside, [], 'nothing but the program is asked');

  await box.fill('');
  await h.until(async () => (await page.locator('#results').innerHTML()) === '', 'the results cleared');
  await h.closePage(page);
});

test('without scripts the search form still submits', async () => {
  const context = await env.browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(env.app.url + '/search');
  await page.fill('input[name=q]', 'harbour');
  await page.click('button:text("go")');
  await page.waitForURL(/\/search\?q=harbour&type=series$/);
  assert.deepEqual(await page.locator('#g .card-name').allTextContents(), ['Harbour Lights']);
  await context.close();
});
