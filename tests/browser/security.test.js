// What only the user's own browser may do, in a real browser: a page of
// another site (served here on another port) tries a self-submitting form, a
// text/plain fetch and a read of the API; a rebinding name (mapped to
// 127.0.0.1 inside the browser) asks for the pages; and, with a password
// and an API key configured, the login, the pages behind it, the log-out
// button and the key.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./helpers');

const BUILD = process.env.REELCRATE_BUILD || path.join(h.ROOT, 'build');
const PASSWORD = 'correct horse battery';
const KEY = 'browser-test-key-0123456789';

const env = {};
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// The serious and critical axe violations on the page as it stands.
async function violations(page) {
  await page.addScriptTag({ content: AXE });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => v.id);
  });
}

// The attacker's page: a fetch that needs no preflight, a read, and a form
// that submits itself, all aimed at the program.
function attackerPage(app) {
  return `<!doctype html><title>evil</title>
<form id="f" method="post" action="${app}/api/clear" enctype="text/plain">
<input type="hidden" name='{"x":"' value='"}'></form>
<script>
window.results = {};
fetch('${app}/api/notifications/test', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '{}' })
  .then(() => { results.post = 'sent'; }, () => { results.post = 'failed'; })
  .then(() => fetch('${app}/api/downloads').then((r) => r.text()).then((t) => { results.read = t; }, () => { results.read = 'blocked'; }))
  .then(() => { results.done = true; });
</script>`;
}

before(async () => {
  env.provider = await h.startProvider({ size: 20000, rate: 10000000 });
  env.open = await h.startApp(env.provider);
  const hashed = spawnSync(path.join(BUILD, 'reelcrate'), ['--hash-password'], { input: `${PASSWORD}\n`, encoding: 'utf8' });
  assert.equal(hashed.status, 0, hashed.stderr);
  env.hash = hashed.stdout.trim();
  env.locked = await h.startApp(env.provider, { auth_password_hash: env.hash, api_key: KEY });
  env.attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(attackerPage(env.open.url));
  });
  // Port 0: the kernel picks one nobody holds, and it stays held.
  await new Promise((r) => env.attacker.listen(0, '127.0.0.1', r));
  env.attackerPort = env.attacker.address().port;
  // Inside this browser evil.example is 127.0.0.1, as after a rebinding.
  env.browser = await h.launchBrowser(['--host-resolver-rules=MAP evil.example 127.0.0.1']);
});

after(async () => {
  if (env.browser) await env.browser.close();
  if (env.attacker) env.attacker.close();
  for (const app of [env.open, env.locked]) if (app) await app.stop();
  if (env.provider) await env.provider.stop();
});

test('a page of another site can neither drive nor read the program', async () => {
  const app = env.open;
  await app.api('/api/download_movie', { id: '3002', title: 'Northbound Night Train', ext: 'mp4' });
  await h.until(async () => (await app.api('/api/downloads')).some((r) => r.status === 'done'), 'the movie to finish');
  await app.api('/api/notifications/test', {});
  const notifications = JSON.stringify(await app.api('/api/notifications'));
  const downloads = JSON.stringify(await app.api('/api/downloads'));

  // localhost and 127.0.0.1 are different sites to the browser.
  for (const origin of [`http://localhost:${env.attackerPort}`, `http://127.0.0.1:${env.attackerPort}`]) {
    const page = await h.openPage(env.browser);
    const refused = page.waitForResponse((r) => r.url() === `${app.url}/api/notifications/test`);
    await page.goto(`${origin}/`);
    assert.equal((await refused).status(), 403, origin);
    await page.waitForFunction(() => window.results && window.results.done);
    assert.deepEqual(await page.evaluate(() => window.results), { post: 'sent', read: 'blocked', done: true }, origin);
    await Promise.all([page.waitForURL(`${app.url}/api/clear`), page.evaluate(() => document.getElementById('f').submit())]);
    assert.equal(await page.textContent('body'), '{"error":"cross-site request refused"}', origin);
    await page.context().close();
  }
  assert.equal(JSON.stringify(await app.api('/api/notifications')), notifications);
  assert.equal(JSON.stringify(await app.api('/api/downloads')), downloads);
});

test('under a rebinding name the pages and the API answer only a refusal', async () => {
  const port = env.open.port;
  const page = await h.openPage(env.browser);
  const r = await page.goto(`http://evil.example:${port}/downloads`);
  assert.equal(r.status(), 403);
  assert.match(await page.textContent('body'), /allowed_hosts/);
  const api = await page.goto(`http://evil.example:${port}/api/downloads`);
  assert.equal(api.status(), 403);
  assert.equal(await page.textContent('body'), '{"error":"host not allowed"}');
  await h.closePage(page, /403/);
});

test('the login leads to the page asked for, the pages work behind it, and log-out ends it', async () => {
  const app = env.locked;
  const page = await h.openPage(env.browser);
  await page.goto(`${app.url}/downloads`);
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(new URL(page.url()).searchParams.get('next'), '/downloads');
  assert.equal(await page.getByLabel('Password').getAttribute('type'), 'password');
  await h.shot(page, 'login');
  assert.deepEqual(await violations(page), []);
  assert.equal(await page.locator('h1').count(), 1);

  await page.getByLabel('Password').fill('not it');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('alert').filter({ hasText: 'Wrong password.' }).waitFor();
  await page.setViewportSize({ width: 360, height: 740 });
  assert.deepEqual(await violations(page), [], 'at phone width, with the message');
  await page.setViewportSize({ width: 1280, height: 800 });

  await page.getByLabel('Password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForURL(`${app.url}/downloads`);
  const cookies = await page.context().cookies();
  assert.equal(cookies.length, 1);
  assert.equal(cookies[0].name, 'reelcrate_session');
  assert.equal(cookies[0].httpOnly, true);
  assert.equal(cookies[0].sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie), '', 'the page script cannot read the session');

  // The page's own polling and writes go through with the session.
  await page.locator('.dl-row, .empty').first().waitFor();
  assert.deepEqual(await page.evaluate(() => rc.post('/api/notifications/test')), { ok: 1, added: 2 });
  await page.locator('#notif-btn').click();
  await page.locator('#notif-list .notif').first().waitFor();
  await page.keyboard.press('Escape');
  await h.shot(page, 'downloads-logged-in');

  await Promise.all([page.waitForURL(`${app.url}/login`), page.getByRole('button', { name: 'Log out' }).click()]);
  assert.equal(await page.evaluate(() => fetch('/api/downloads').then((r) => r.status)), 401);
  await h.closePage(page, /401/);
});

test('the API key is served without a session; a wrong one is not', async () => {
  const app = env.locked;
  const page = await h.openPage(env.browser);
  await page.goto(`${app.url}/login`);
  const status = (key) => page.evaluate((k) => fetch('/api/downloads', { headers: k ? { 'X-Api-Key': k } : {} })
    .then((r) => r.status), key);
  assert.equal(await status(KEY), 200);
  assert.equal(await status(`${KEY}x`), 401);
  assert.equal(await status(''), 401);
  const body = await page.content();
  assert.ok(!body.includes(env.hash) && !body.includes(KEY));
  await h.closePage(page, /401/);
});
