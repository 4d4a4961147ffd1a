// Shared by the browser tests: starts the demo provider and the real program
// on free ports with a temporary configuration, drives Debian's chromium
// through playwright-core, records every console error of every page, and
// saves screenshots under test-output/screenshots/.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { before, after } = require('node:test');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.REELCRATE_BUILD || path.join(ROOT, 'build');
const SHOTS = path.join(ROOT, 'test-output', 'screenshots');
const children = new Set();

process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Resolves once `stream` has printed a line matching `re`; rejects when the
// child ends first, with everything it printed on either stream.
function waitForLine(child, stream, re, what, ms = 10000) {
  return new Promise((resolve, reject) => {
    let text = '';
    let all = '';
    const timer = setTimeout(() => done(new Error(`${what}: no ready line within ${ms} ms:\n${all}`)), ms);
    function done(err, m) {
      clearTimeout(timer);
      child[stream].off('data', onData);
      for (const s of outputs) s.off('data', onAny);
      child.off('close', onClose);
      if (err) reject(err); else resolve(m);
    }
    function onAny(d) { all += d; }
    function onData(d) {
      text += d;
      const m = text.match(re);
      if (m) done(null, m);
    }
    // 'close', not 'exit': it comes once the pipes are read to their end, so
    // the last words (a failed bind) are in the message.
    function onClose(code) { done(new Error(`${what} exited (${code}) before it was ready:\n${all}`)); }
    const outputs = [child.stdout, child.stderr].filter(Boolean);
    for (const s of outputs) { s.setEncoding('utf8'); s.on('data', onAny); }
    child[stream].on('data', onData);
    child.on('close', onClose);
  });
}

// A port picked in advance is only free while it is looked at: an outgoing
// connection (given its port from the same range) or another program may
// hold it by the time the child binds it. So a child that ends saying its
// port was taken is started again on another one; start(port) is one try.
const PORT_TAKEN = /cannot listen on port \d+: Address already in use|cannot listen on 127\.0\.0\.1/;

async function onFreePort(start, tries = 10) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await start(await freePort());
    } catch (e) {
      if (attempt >= tries || !PORT_TAKEN.test(e.message)) throw e;
    }
  }
}

function track(child) {
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', () => resolve());
    child.kill('SIGKILL');
  });
}

// The demo provider: its catalogue, and every stream `size` bytes sent at
// `rate` bytes per second.
// log holds its stream requests as they come, {path, range}.
async function startProvider({ size, rate }) {
  return onFreePort(async (port) => {
    const child = track(spawn(path.join(BUILD, 'tools', 'demo_provider'),
      ['--port', String(port), '--rate', String(rate), '--size', String(size), '--log'], { stdio: ['ignore', 'pipe', 'pipe'] }));
    const m = await waitForLine(child, 'stdout', /(http:\/\/127\.0\.0\.1:\d+)\s*\n/, 'demo_provider');
    const provider = { base: m[1], size, log: [], stop: () => stop(child) };
    let rest = '';
    child.stdout.on('data', (d) => {
      rest += d;
      const lines = rest.split('\n');
      rest = lines.pop();
      for (const line of lines) {
        const s = line.match(/^stream (\S+) range=(.*)$/);
        if (s) provider.log.push({ path: s[1], range: s[2] });
      }
    });
    return provider;
  });
}

// The real program with a configuration of its own in a fresh directory
// (`settings` added to it);
// restart() keeps the directory, so the history survives as after a crash,
// and the port, so that open pages find the server again. With firstRun the
// program is set up as a new user finds it: no provider, no libraries, the
// default bind_iface; its file, found by the search order in the home
// directory, holds only the port and directories a test machine needs in
// place of the installed defaults.
async function startApp(provider, settings = {}, { firstRun = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'reelcrate-browser-'));
  const app = {
    dir,
    tv: path.join(dir, 'TV'),
    movies: path.join(dir, 'Movies'),
    port: 0,
    url: '',
    child: null,
    err: '',
  };
  const home = path.join(dir, 'home');
  const config = firstRun ? path.join(home, '.reelcrate', 'config.json') : path.join(dir, 'config.json');
  app.config = config;
  const configure = (port) => {
    app.port = port;
    app.url = `http://127.0.0.1:${port}`;
    if (firstRun) {
      fs.mkdirSync(path.dirname(config), { recursive: true });
      fs.writeFileSync(config, JSON.stringify({
        port, template_dir: path.join(ROOT, 'assets'), data_dir: path.join(dir, 'data'),
      }, null, 2));
      return;
    }
    fs.writeFileSync(config, JSON.stringify({
      port,
      bind_iface: '',
      iptv_api: `${provider.base}/player_api.php`,
      iptv_user: 'demo',
      iptv_pass: 'demo',
      stream_base: provider.base,
      dl_dir_tv: app.tv,
      dl_dir_mov: app.movies,
      template_dir: path.join(ROOT, 'assets'),
      data_dir: path.join(dir, 'data'),
      max_recv_speed: 0,
      ...settings,
    }, null, 2));
  };
  app.start = async () => {
    const child = track(spawn(path.join(BUILD, 'reelcrate'), firstRun ? [] : ['--config', config], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, HOME: home, REELCRATE_CONFIG: '' },
    }));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => { app.err += d; });
    app.child = child;
    await waitForLine(child, 'stderr', new RegExp(`reelcrate :${app.port} \\(`), 'reelcrate');
  };
  app.kill = () => stop(app.child);
  app.restart = async () => { await app.kill(); await app.start(); };
  app.stop = async () => { await app.kill(); fs.rmSync(dir, { recursive: true, force: true }); };
  app.api = async (p, body) => {
    const r = await fetch(app.url + p, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return r.json();
  };
  await onFreePort((port) => { configure(port); return app.start(); });
  return app;
}

// `args`: more command-line switches for chromium.
function launchBrowser(args = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...args],
  });
}

// A page whose console errors and uncaught exceptions are collected; the
// tests assert that there are none. `options` go to the browser context.
async function openPage(browser, viewport = { width: 1280, height: 800 }, options = {}) {
  const context = await browser.newContext({ viewport, reducedMotion: 'no-preference', ...options });
  const page = await context.newPage();
  page.errors = [];
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(`${page.url()}: ${m.text()}`); });
  page.on('pageerror', (e) => page.errors.push(`${page.url()}: ${e.message}`));
  return page;
}

// Closes the page, then asserts that its console stayed clean. `expected`
// matches errors the test itself provoked (the browser's own line for a
// request to a server that is down).
async function closePage(page, expected = null) {
  await page.context().close();
  const errors = expected ? page.errors.filter((e) => !expected.test(e)) : page.errors;
  assert.deepEqual(errors, [], 'errors on the browser console');
}

// Before the file's tests: the demo provider streaming `size` bytes at `rate`
// bytes per second, the program configured for it and a browser; after them,
// all three stopped. The returned object is filled in by then.
function useStack({ size, rate }) {
  const env = {};
  before(async () => {
    env.provider = await startProvider({ size, rate });
    env.app = await startApp(env.provider);
    env.browser = await launchBrowser();
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.app) await env.app.stop();
    if (env.provider) await env.provider.stop();
  });
  return env;
}

async function shot(page, name, opts = {}) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), animations: 'disabled', ...opts });
}

// Polls fn until it returns a truthy value.
async function until(fn, what, ms = 15000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

function fileSize(p) {
  try { return fs.statSync(p).size; } catch { return -1; }
}

function listFiles(dir) {
  const out = [];
  (function walk(d) {
    let ents = [];
    try { ents = fs.readdirSync(d, { withFileTypes: true }); } catch { return; }
    for (const e of ents) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p); else out.push(path.relative(dir, p));
    }
  })(dir);
  return out.sort();
}

// A row of the downloads page by its shown name: badge text and bar width.
async function rowState(page, name) {
  return page.evaluate((n) => {
    const row = [...document.querySelectorAll('.dl-row')].find((r) => r.querySelector('.dl-name').textContent === n);
    if (!row) return null;
    return {
      status: row.querySelector('.badge').textContent,
      width: parseFloat(row.querySelector('.bar i').style.width) || 0,
      meta: row.querySelector('.dl-meta').textContent,
      el: true,
    };
  }, name);
}

module.exports = {
  ROOT, useStack, startProvider, startApp, launchBrowser, openPage, closePage, shot, until, fileSize, listFiles, rowState,
};
