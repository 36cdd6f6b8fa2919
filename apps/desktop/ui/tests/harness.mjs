// Browser harness: serves dist/ with the real security policy, drives Debian's Chromium through
// playwright-core, and puts a fake shell global at the bridge's seam.
import { createServer } from 'node:http';
import { after, before } from 'node:test';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const distDir = path.join(here, '..', 'dist');

// A fixed moment, so that "last seen" texts and timers are the same on every run.
export const NOW_MS = Date.UTC(2026, 11, 15, 12, 0, 0);
export const NOW_S = NOW_MS / 1000;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
};

/** Static server for dist/ on loopback; every page carries the policy that the shell will send. */
export async function startServer() {
  const manifest = JSON.parse(await readFile(path.join(distDir, 'manifest.json'), 'utf8'));
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const rel = url.pathname === '/' ? '/index.html' : url.pathname;
    if (rel === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    if (!manifest.assets.includes(rel)) {
      res.writeHead(404).end('not found');
      return;
    }
    const body = await readFile(path.join(distDir, rel));
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(rel)] || 'application/octet-stream',
      'Content-Security-Policy': manifest.csp,
      'Cache-Control': 'no-store',
    });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { base: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)), manifest };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.WISKO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// Runs in the page before any of its scripts: the shell's global, recording every call. Its
// set-up travels in the address's fragment, which the page itself never reads.
// `answers[cmd]` is a queue of {result} | {error} | {hold} | {later}; its last entry keeps
// answering. A {later} call waits until the test settles it (`settle` below).
function installFakeShell() {
  const m = /[#&]fake=([^&]*)/.exec(location.hash);
  if (!m) return;
  const init = JSON.parse(decodeURIComponent(m[1]));
  const calls = [];
  const listening = new Set();
  const fake = { state: init.state, answers: init.answers || {}, calls, listening, later: [] };
  const native = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? {} : args)) });
      if (cmd === 'shell:listen') {
        listening.add(args.event);
        return Promise.resolve(null);
      }
      if (cmd === 'shell:unlisten') {
        listening.delete(args.event);
        return Promise.resolve(null);
      }
      const queue = fake.answers[cmd];
      const a = queue && queue.length ? (queue.length > 1 ? queue.shift() : queue[0]) : null;
      if (!a) {
        if (cmd === 'get_state') return Promise.resolve(fake.state);
        if (cmd === 'list_transfers') return Promise.resolve(fake.state ? fake.state.transfers : []);
        return Promise.resolve(null);
      }
      if ('error' in a) return Promise.reject(new Error(a.error));
      if ('hold' in a) return new Promise(() => {});
      if ('later' in a) return new Promise((resolve, reject) => fake.later.push({ cmd, resolve, reject }));
      return Promise.resolve(a.result);
    },
  };
  fake.emit = (event, payload) => {
    // Like the shell: only events that the page listens to are delivered.
    if (listening.has(event) && typeof native.emit === 'function') native.emit(event, payload);
  };
  window.__wiskoNative = native;
  window.__fake = fake;
}

/**
 * The main script imports its backend before it mounts, in real time: wait for the mount, so
 * that the next tick of the page's clock runs its effects (subscriptions, the first get_state).
 */
export async function waitForMount(page) {
  for (let i = 0; i < 1000; i++) {
    if (await page.evaluate(() => document.getElementById('root').childElementCount > 0)) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('the page did not mount');
}

/**
 * One browser tab with a fake shell and a controlled clock. Each `open` loads a fresh copy of
 * the page into it (a new tab costs seconds; a new page in the same tab a fraction of that).
 */
export async function openSession(browser, server, ctx = {}) {
  const context = await browser.newContext({
    viewport: { width: 300, height: 500 },
    deviceScaleFactor: ctx.dpr || 1,
    colorScheme: ctx.colorScheme || 'light',
    reducedMotion: 'reduce',
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
  const page = await context.newPage();
  let problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  // Paused: time moves only when a test says so, however slow the machine is. The installed
  // clock runs until the pause, which must still be ahead of it: an hour ahead holds for any
  // set-up (a second did not, on two busy cores), and with no page loaded yet the jump fires
  // nothing.
  await page.clock.install({ time: NOW_MS - 60 * 60 * 1000 });
  await page.clock.pauseAt(NOW_MS);
  await page.addInitScript(installFakeShell);

  let loads = 0;
  async function open(opts = {}) {
    problems = [];
    await page.clock.setSystemTime(NOW_MS);
    const init = encodeURIComponent(JSON.stringify({ state: opts.state ?? null, answers: opts.answers || {} }));
    const query = opts.query || `window=${opts.window || 'popover'}`;
    // A fresh document each time: the counter keeps two loads from being one same-page jump.
    loads++;
    await page.goto(`${server.base}/index.html?${query}&load=${loads}#fake=${init}`);
    const w = {
      page,
      get problems() {
        return problems;
      },
      /** Moves the page's clock; timers, animation frames and effects due in that span run. */
      tick: (ms = 50) => page.clock.runFor(ms),
      calls: (cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd || null),
      emit: async (event, payload) => {
        await page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload === undefined ? null : payload]);
        await page.clock.runFor(50);
      },
      answer: (cmd, queue) => page.evaluate(([c, q]) => (window.__fake.answers[c] = q), [cmd, queue]),
      /** Answers the oldest waiting {later} call of `cmd` with {result} or {error}. */
      settle: async (cmd, a) => {
        await page.evaluate(
          ([c, x]) => {
            const i = window.__fake.later.findIndex((p) => p.cmd === c);
            if (i < 0) throw new Error(`no waiting ${c}`);
            const [p] = window.__fake.later.splice(i, 1);
            if ('error' in x) p.reject(new Error(x.error));
            else p.resolve(x.result);
          },
          [cmd, a],
        );
        await page.clock.runFor(50);
      },
      toasts: () => page.locator('.toast').allInnerTexts(),
    };
    await waitForMount(page);
    await w.tick(50);
    return w;
  }
  return { page, open, close: () => context.close() };
}

/**
 * Registers a test file's set-up and tear-down: one server, one browser, and a session for each
 * entry of `sessions` (name → openSession options). The returned object holds them from `before` on.
 */
export function browserSuite(sessions = { session: {} }) {
  const suite = {};
  before(async () => {
    suite.server = await startServer();
    suite.browser = await launchBrowser();
    for (const [name, options] of Object.entries(sessions)) {
      suite[name] = await openSession(suite.browser, suite.server, options);
    }
  });
  after(async () => {
    for (const name of Object.keys(sessions).reverse()) await suite[name]?.close();
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

/**
 * Where the first elements matching `upper` and `lower` overlap, whether the one drawn on top
 * at the middle of that overlap belongs to `upper`: { overlap, above }.
 */
export function drawnAbove(page, upper, lower) {
  return page.evaluate(
    ([u, l]) => {
      const a = document.querySelector(u).getBoundingClientRect();
      const b = document.querySelector(l).getBoundingClientRect();
      const overlap = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      const x = (Math.max(a.left, b.left) + Math.min(a.right, b.right)) / 2;
      const y = (Math.max(a.top, b.top) + Math.min(a.bottom, b.bottom)) / 2;
      const hit = document.elementFromPoint(x, y);
      return { overlap, above: !!(hit && hit.closest(u)) };
    },
    [upper, lower],
  );
}
