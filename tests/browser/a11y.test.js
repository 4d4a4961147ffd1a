// Accessibility: axe-core (from the lock file) on every page, with a download
// running, the notification panel and the confirmation dialog open, at
// desktop and phone width, failing on any serious or critical violation;
// one level-one heading per page; and the keyboard paths a user takes: a
// movie card queued with Enter and with Space after its question, a
// question asked before the last one's close event came answered for
// itself, the series page's checkboxes and button in order with the focus
// kept and never under the sticky button, a cancel by keyboard, the
// notification panel closing once the focus leaves it, and Escape in a
// filter box.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./helpers');

// Slow enough that the first movie is still running while every page is checked.
const SIZE = 40000000;
const RATE = 400000;

const env = h.useStack({ size: SIZE, rate: RATE });
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// The serious and critical violations on the page as it stands, one line each.
async function violations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: AXE });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.impact} ${v.id}: ${v.nodes.slice(0, 4).map((n) => n.target.join(' ')).join(', ')}`);
  });
}

async function a11yPage(viewport) {
  // The page's own policy (if it has one) must not keep axe out.
  const page = await h.openPage(env.browser, viewport, { bypassCSP: true, reducedMotion: 'reduce' });
  return page;
}

// Whether the focused control shows at its centre, not covered by a panel
// or a sticky bar.
const focusInSight = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const r = a.getBoundingClientRect();
  const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return a === at || a.contains(at) || [...(a.labels || [])].some((l) => l.contains(at));
});

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a ? a.getAttribute('aria-label') || a.textContent.trim().slice(0, 60) || a.id : null;
});

test('no serious or critical axe violation and one h1 on any page, at desktop and phone width', async () => {
  await env.app.api('/api/download_movie', { id: '3001', title: 'The Quiet Orchard', ext: 'mp4', cover_url: '' });
  await env.app.api('/api/download_movie', { id: '3002', title: 'Northbound Night Train', ext: 'mp4', cover_url: '' });
  await env.app.api('/api/notifications/test', {});
  const pages = ['/', '/series', '/series/cat?id=20', '/series/show?id=101', '/movies', '/movies/cat?id=1',
    '/search', '/search?q=the&type=movies', '/search?q=harbour', '/downloads'];
  // Pages that other work adds are checked as soon as they exist.
  for (const p of ['/login', '/settings']) {
    const r = await fetch(env.app.url + p);
    if (r.status === 200) pages.push(p);
  }
  for (const viewport of [{ width: 1280, height: 800 }, { width: 360, height: 740 }]) {
    const page = await a11yPage(viewport);
    const found = [];
    for (const p of pages) {
      await page.goto(env.app.url + p);
      await page.waitForLoadState('load');
      // The live parts of the start and downloads pages have had their first answer.
      await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
      if (p === '/' || p === '/downloads') {
        await h.until(async () => (await page.locator('.bar[aria-valuenow]:not([aria-valuenow="0"])').count()) > 0,
          `a running download on ${p}`);
      }
      assert.equal(await page.locator('h1').count(), 1, `${p}: one h1`);
      assert.equal(await page.locator('.card img:not([alt=""])').count(), 0, `${p}: covers with an empty alt`);
      for (const v of await violations(page)) found.push(`${viewport.width} px ${p}: ${v}`);
    }
    // The notification panel open, and the confirmation dialog open.
    await page.click('#notif-btn');
    await page.locator('#notif-list .notif').first().waitFor();
    for (const v of await violations(page)) found.push(`${viewport.width} px notification panel: ${v}`);
    await page.keyboard.press('Escape');
    await page.goto(env.app.url + '/movies/cat?id=1');
    await page.locator('#g .card').first().click();
    await page.locator('dialog[open]').waitFor();
    for (const v of await violations(page)) found.push(`${viewport.width} px dialog: ${v}`);
    await page.keyboard.press('Escape');
    assert.deepEqual(found, []);
    await h.closePage(page);
  }
});

test('a movie card is a button that asks first, by Enter and by Space, and the focus comes back to it', async () => {
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/movies/cat?id=1');
  const card = page.getByRole('button', { name: 'Download Winter in Valmont', exact: true });
  await card.focus();
  const posts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/download_movie')) posts.push(JSON.parse(r.postData()).title); });

  // Space asks; Escape answers no, and nothing is queued.
  await page.keyboard.press('Space');
  const dialog = page.locator('dialog[open]');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').textContent(), 'Download “Winter in Valmont”?');
  assert.equal(await focused(page), 'Download');
  assert.equal(await page.evaluate(() => window.scrollY), 0, 'Space did not scroll the page');
  await page.keyboard.press('Escape');
  assert.equal(await dialog.count(), 0);
  assert.equal(await focused(page), 'Download Winter in Valmont');

  // Tab stays inside the open dialog.
  await page.keyboard.press('Enter');
  await dialog.waitFor();
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => !!document.activeElement.closest('dialog[open]')), 'focus inside the dialog');
  }
  await page.getByRole('button', { name: 'Download', exact: true }).focus();
  await page.keyboard.press('Enter');
  await page.locator('.toast:has-text("“Winter in Valmont” was sent to the download queue.")').waitFor();
  assert.deepEqual(posts, ['Winter in Valmont']);
  assert.equal(await card.evaluate((c) => c.classList.contains('queued')), true);
  assert.equal(await focused(page), 'Download Winter in Valmont');
  // The toast closed from the keyboard gives the focus back.
  await page.locator('.toast .icon-btn').focus();
  await page.keyboard.press('Enter');
  assert.equal(await focused(page), 'Download Winter in Valmont', 'focus back from the toast');
  await env.app.api('/api/cancel', { id: '3005.mp4' });
  await h.closePage(page);
});

// The browser fires a dialog's close event with the next frame: a question
// asked again before it came (Escape, then at once Enter on a card) once
// took that late event for its own answer, so a film confirmed in the second
// dialog was never queued and a dismissed one could be taken as a yes.
test('a question asked before the last one\'s close event came gets its own answer', async () => {
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/movies/cat?id=1');
  // [first answer, second answer, frames the second question stays open]:
  // with frames, the first one's close event comes while the second is open.
  const cases = [['no', 'yes', 0], ['yes', 'no', 0], ['no', 'yes', 2], ['yes', 'no', 2]];
  for (const [first, second, frames] of cases) {
    const answers = await page.evaluate(async ([a, b, n]) => {
      const one = rc.ask({ title: 'One?', yes: 'Yes' });
      document.getElementById('dlg-' + a).click();
      const two = rc.ask({ title: 'Two?', yes: 'Yes' });
      for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(r));
      document.getElementById('dlg-' + b).click();
      return [await one, await two];
    }, [first, second, frames]);
    assert.deepEqual(answers, [first === 'yes', second === 'yes'], `${first} then ${second} after ${frames} frames`);
  }
  // Asked again while the first is open: the first is answered no.
  const whileOpen = await page.evaluate(async () => {
    const one = rc.ask({ title: 'One?', yes: 'Yes' });
    const two = rc.ask({ title: 'Two?', yes: 'Yes' });
    document.getElementById('dlg-yes').click();
    return [await one, await two];
  });
  assert.deepEqual(whileOpen, [false, true], 'asked again while open');
  await h.closePage(page);
});

test('series page: checkboxes named by number and title, the button after them, the focus kept after sending', async () => {
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/series/show?id=102');
  const boxes = page.locator('#seasons section:visible input[type=checkbox]');
  const first = page.getByRole('checkbox', { name: 'E01 The Long Winter Road - S01E01 -', exact: false });
  const name = await first.evaluate((i) => i.getAttribute('aria-labelledby').split(' ')
    .map((id) => document.getElementById(id).textContent).join(' '));
  assert.match(name, /^E01 The Long Winter Road - S01E01 - [A-Za-z ]+$/, 'no length or plot in the name');
  await first.focus();
  await page.keyboard.press('Space');
  assert.equal(await first.isChecked(), true);

  // Tab from the last episode reaches the download button.
  await boxes.last().focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dl-selected');
  // While the request waits the button says it is busy, and keeps the focus.
  await page.route(/\/api\/download$/, async (route) => {
    await new Promise((r) => setTimeout(r, 500));
    await route.continue();
  });
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#dl-selected').getAttribute('aria-busy'), 'true');
  await page.keyboard.press('Enter');
  await page.locator('.toast:has-text("1 episode sent to the download queue.")').waitFor();
  assert.equal(await page.locator('.toast').count(), 1, 'a second press while busy sent nothing');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dl-selected', 'focus kept on the button');
  assert.equal(await page.locator('#dl-selected').getAttribute('aria-busy'), null);
  await env.app.api('/api/cancel', { id: (await first.getAttribute('value')) + '.mp4' });
  await h.closePage(page);
});

test('on a short window, no episode that Tab reaches is hidden under the sticky download button', async () => {
  for (const viewport of [{ width: 360, height: 480 }, { width: 1280, height: 500 }]) {
    const page = await h.openPage(env.browser, viewport);
    await page.goto(env.app.url + '/series/show?id=101');
    await page.locator('#tabs .tab').first().focus();
    const hidden = [];
    for (let i = 0; i < 8 && await page.evaluate(() => document.activeElement.id !== 'dl-selected'); i++) {
      await page.keyboard.press('Tab');
      if (!(await focusInSight(page))) hidden.push(await page.evaluate(() => document.activeElement.closest('li, div').textContent.slice(0, 40)));
    }
    assert.equal(await page.evaluate(() => document.activeElement.id), 'dl-selected', `${viewport.width} px: Tab reached the button`);
    assert.deepEqual(hidden, [], `${viewport.width} px`);
    await h.closePage(page);
  }
});

test('a cancel by keyboard names its row, asks, and leaves the focus on the row', async () => {
  const page = await h.openPage(env.browser);
  await page.goto(env.app.url + '/downloads');
  const title = 'The Quiet Orchard';
  const cancel = page.getByRole('button', { name: `Cancel ${title}`, exact: true });
  await h.until(async () => ((await h.rowState(page, title)) || {}).status === 'downloading', 'the running row');
  // Running first, then the queue.
  assert.deepEqual((await page.locator('.dl-row .dl-name').allTextContents()).slice(0, 2), [title, 'Northbound Night Train']);
  await cancel.focus();
  await page.keyboard.press('Enter');
  const dialog = page.locator('dialog[open]');
  await dialog.waitFor();
  assert.equal(await focused(page), 'Keep downloading', 'the safe answer has the focus');
  await page.keyboard.press('Enter');
  await page.waitForTimeout(300);
  assert.equal((await h.rowState(page, title)).status, 'downloading', 'kept');
  assert.equal(await focused(page), `Cancel ${title}`);

  await page.keyboard.press('Enter');
  await dialog.waitFor();
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), 'Cancel download');
  await page.keyboard.press('Enter');
  await h.until(async () => (await h.rowState(page, title)).status === 'cancelled', 'the cancel');
  await h.until(() => page.evaluate((t) => {
    const a = document.activeElement;
    return a.classList.contains('dl-row') && a.querySelector('.dl-name').textContent === t;
  }, title), 'the focus on the row');
  await h.closePage(page);
});

test('the notification panel closes once the focus leaves it, and Escape clears a filter box', async () => {
  const page = await h.openPage(env.browser, { width: 360, height: 740 });
  await page.goto(env.app.url + '/downloads');
  await page.locator('#notif-btn').focus();
  await page.keyboard.press('Enter');
  const panel = page.locator('#notif-panel');
  await panel.waitFor();
  assert.equal(await focused(page), 'Close notifications');
  for (let i = 0; i < 20 && await panel.isVisible(); i++) await page.keyboard.press('Tab');
  assert.equal(await panel.isVisible(), false, 'closed when Tab left it');
  assert.ok(await focusInSight(page), 'the focused control is not covered');
  // Back out past the bell button: it closes as well.
  await page.locator('#notif-btn').focus();
  await page.keyboard.press('Enter');
  await panel.waitFor();
  for (let i = 0; i < 20 && await panel.isVisible(); i++) await page.keyboard.press('Shift+Tab');
  assert.equal(await panel.isVisible(), false, 'closed when Shift+Tab left it');
  assert.ok(await focusInSight(page), 'the focused control is not covered');

  await page.goto(env.app.url + '/series/cat?id=20');
  const input = page.locator('input.search');
  await input.fill('orch');
  assert.equal(await page.locator('#g .card:visible').count(), 1);
  await page.keyboard.press('Escape');
  assert.equal(await input.inputValue(), '');
  assert.equal(await page.locator('#g .card:visible').count(), 4);
  await h.closePage(page);
});
