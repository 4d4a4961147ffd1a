// A new user's first run, in the browser: the program starts with no
// provider and no libraries, the start page leads to the settings, a wrong
// password is shown with the provider's answer, an invalid and a missing
// directory are refused beside their fields (the missing one is then
// created), the provider test passes, the save lands in
// ~/.reelcrate/config.json, and an episode is browsed to and downloaded
// without a restart. Then: a failing provider named on the pages, a file
// edited by hand meanwhile replaced only after the page warned, and a
// missing interface warned about on the downloads page.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./helpers');

const SIZE = 300000;
const env = {};

before(async () => {
  env.provider = await h.startProvider({ size: SIZE, rate: 0 });
  env.app = await h.startApp(env.provider, {}, { firstRun: true });
  env.browser = await h.launchBrowser();
});
after(async () => {
  if (env.browser) await env.browser.close();
  if (env.app) await env.app.stop();
  if (env.provider) await env.provider.stop();
});

test('first run: set up the provider and libraries in the page, test, save, browse and download', async () => {
  const { app, provider } = env;
  const page = await h.openPage(env.browser);
  await page.goto(app.url + '/');
  await page.locator('h2:text("Set up your provider")').waitFor();
  // The account panel says what to do, not that a provider failed.
  const notSetUp = page.locator('#dash-account a:text("Not set up yet")');
  await notSetUp.waitFor();
  assert.equal(await notSetUp.getAttribute('href'), 'settings#provider');
  assert.equal(await page.locator('#dash-account:has-text("did not answer")').count(), 0);
  await page.goto(app.url + '/series');
  await page.locator('h2:text("Set up your provider")').waitFor();
  await page.click('a:text("Open the settings")');
  await page.waitForURL(/\/settings#provider$/);
  assert.equal(await page.locator('.nav a[aria-current]').textContent(), 'Settings');
  // The file found in the home directory was not written by the program.
  assert.match(await page.locator('#hand-written').textContent(), /comments and unknown keys in it will be lost/);
  assert.deepEqual(await page.locator('fieldset.group > legend').allTextContents(),
    ['Provider', 'Libraries', 'Network', 'Notifications', 'Security', 'Advanced']);
  assert.equal(await page.locator('#state-iptv_pass').textContent(), 'not set');

  await page.fill('#s-iptv_api', `${provider.base}/player_api.php`);
  await page.fill('#s-iptv_user', 'demo');
  await page.fill('#s-iptv_pass', 'wrong');
  await page.fill('#s-stream_base', provider.base);
  await page.click('button[data-test="provider"]');
  await page.locator('#test-provider.fail').waitFor();
  assert.equal(await page.locator('#test-provider').textContent(),
    '\u2717 the provider refused the account (wrong user name or password)');

  await page.fill('#s-iptv_pass', 'demo');
  await page.click('button[data-test="provider"]');
  await page.locator('#test-provider.ok').waitFor();
  assert.match(await page.locator('#test-provider').textContent(),
    /^\u2713 account Active, expires \d{4}-\d\d-\d\d, 4 series categories, \d+ movie categories$/);
  await page.click('button[data-test="stream"]');
  await page.locator('#test-stream.fail').waitFor();
  assert.equal(await page.locator('#test-stream').textContent(),
    '\u2717 this machine has no interface wg0-mullvad, which downloads are bound to');
  await page.selectOption('#s-bind_iface', '');
  await page.click('button[data-test="stream"]');
  await page.locator('#test-stream.ok').waitFor();

  // A relative directory is refused, a missing one offered to be made; nothing is written meanwhile.
  const before = fs.readFileSync(app.config, 'utf8');
  await page.fill('#s-dl_dir_tv', app.tv);
  await page.fill('#s-dl_dir_mov', 'Movies');
  await page.fill('#s-max_recv_speed', '0');
  await page.click('#save');
  await page.locator('#save-result.fail').waitFor();
  assert.equal(await page.locator('#err-dl_dir_mov').textContent(), 'must be an absolute path (starting with /)');
  assert.equal(await page.locator('#err-dl_dir_tv').textContent(), 'does not exist Create it');
  assert.equal(fs.readFileSync(app.config, 'utf8'), before);
  await h.shot(page, 'settings-refused');

  fs.mkdirSync(app.movies);
  await page.fill('#s-dl_dir_mov', app.movies);
  await page.click('#save');
  await page.locator('#err-dl_dir_tv button:text("Create it")').waitFor();
  assert.equal(await page.locator('#err-dl_dir_mov').textContent(), '');
  await page.click('#err-dl_dir_tv button:text("Create it")');
  await page.locator('#save-result.save-ok').waitFor();
  assert.equal(await page.locator('#save-result').textContent(), 'Saved. The changes apply from the next page and the next download.');
  assert.ok(fs.statSync(app.tv).isDirectory());
  assert.equal(await page.locator('#state-iptv_pass').textContent(), 'set');
  assert.equal(await page.locator('#s-iptv_pass').inputValue(), '');
  assert.equal(await page.locator('#hand-written').count(), 0);

  const saved = fs.readFileSync(app.config, 'utf8');
  assert.equal(fs.statSync(app.config).mode & 0o777, 0o600);
  for (const line of ['"iptv_user": "demo",', '"iptv_pass": "demo",', '"bind_iface": "",',
    `"dl_dir_tv": ${JSON.stringify(app.tv)},`, `"stream_base": ${JSON.stringify(provider.base)},`]) {
    assert.ok(saved.includes(`\n  ${line}\n`), `${line} in\n${saved}`);
  }
  // The page never holds a secret, not even after the save.
  for (const v of await page.locator("input[type=password]").evaluateAll((l) => l.map((i) => i.value))) assert.equal(v, "");
  await h.shot(page, 'settings', { fullPage: true });

  // Browse and download with the new settings, no restart.
  await page.click('.nav a:text("Series")');
  await page.click('#g .card:has-text("Drama")');
  await page.click('#g .card:has-text("Harbour Lights")');
  await page.waitForURL(/\/series\/show\?id=101$/);
  await page.locator('#seasons section[data-season="1"] .ep').first().locator('input').check();
  await page.click('button:text("Download Selected")');
  await page.locator('.toast:has-text("1 episode sent to the download queue.")').waitFor();
  const file = path.join(app.tv, 'Harbour Lights', 'Season 01', 'Harbour Lights S01E01.mp4');
  await h.until(() => h.fileSize(file) === SIZE, 'the episode in the library', 20000);

  // The episode is in the library now, and the open page says so and lets it be picked no more.
  const first = page.locator('#seasons section[data-season="1"] .ep').first();
  await h.until(async () => (await first.locator('.ep-held').textContent()) === 'in library', 'the page to say so');
  assert.equal(await first.locator('input').isDisabled(), true);
  // Asked for all the same (from a page opened before it landed), the server says so.
  const again = await app.api('/api/download', {
    series_title: 'Harbour Lights', season: '1',
    episodes: [{ id: await first.locator('input').inputValue(), episode_num: '01', ext: 'mp4' }],
  });
  assert.deepEqual(again, { queued: 0, refused: 1, reason: 'already downloaded' });
  // The two refused saves are answered with 400, which the browser logs.
  await h.closePage(page, /\/settings#provider: Failed to load resource: the server responded with a status of 400/);
});

test('a provider that fails is named on the catalogue and search pages, with a link to the test', async () => {
  const { app } = env;
  const r = await fetch(app.url + '/api/settings', { method: 'POST', body: JSON.stringify({ iptv_pass: 'changed' }) });
  assert.equal((await r.json()).ok, 1);
  const page = await h.openPage(env.browser);
  await page.goto(app.url + '/search?q=harbour');
  await page.locator('.provider-error h2:text("The provider did not answer")').waitFor();
  assert.equal(await page.locator('.provider-error p').first().textContent(), 'HTTP 401');
  assert.equal(await page.locator('text=0 results').count(), 0);
  await page.click('a:text("Test the provider connection")');
  await page.waitForURL(/\/settings#provider$/);
  await page.click('button[data-test="provider"]');
  await page.locator('#test-provider.fail').waitFor();
  await h.closePage(page);
});

test('a file changed by hand while the program runs is replaced only once the page has said so', async () => {
  const { app } = env;
  const page = await h.openPage(env.browser);
  await page.goto(app.url + '/settings');
  assert.equal(await page.locator('#file-changed').count(), 0);
  const byHand = fs.readFileSync(app.config, 'utf8').replace('"iptv_user": "demo"', '"iptv_user": "by-hand"');
  fs.writeFileSync(app.config, byHand);
  await page.fill('#s-jellyfin_token', 'tok');
  await page.click('#save');
  await page.locator('#save-result.fail').waitFor();
  assert.match(await page.locator('#save-result').textContent(), /changed on disk since this page was loaded/);
  await page.locator('#file-changed').waitFor();
  assert.equal(fs.readFileSync(app.config, 'utf8'), byHand);

  await page.click('#save');
  await page.locator('#save-result.save-ok').waitFor();
  assert.equal(await page.locator('#file-changed').count(), 0);
  const saved = fs.readFileSync(app.config, 'utf8');
  assert.ok(saved.includes('\n  "jellyfin_token": "tok",\n') && saved.includes('\n  "iptv_user": "demo",\n'), saved);
  await h.closePage(page, /status of 409/);
});

test('while bind_iface names a missing interface the downloads page warns and links to the setting', async () => {
  const { app } = env;
  const r = await fetch(app.url + '/api/settings', { method: 'POST', body: JSON.stringify({ bind_iface: 'lo' }) });
  assert.equal((await r.json()).ok, 1);
  // Hand-edited to an interface that is gone, as after removing a VPN.
  const text = fs.readFileSync(app.config, 'utf8').replace('"bind_iface": "lo"', '"bind_iface": "gone0"');
  fs.writeFileSync(app.config, text);
  await app.restart();
  const page = await h.openPage(env.browser);
  await page.goto(app.url + '/downloads');
  assert.match(await page.locator('#iface-warning').textContent(), /interface gone0, which this machine does not have/);
  await page.click('#iface-warning a');
  await page.waitForURL(/\/settings#f-bind_iface$/);
  assert.equal(await page.locator('#s-bind_iface option:checked').textContent(), 'gone0 (not on this machine)');
  await h.closePage(page);
});
