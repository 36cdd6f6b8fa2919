// The frame every window shares: first state, transfer updates, toasts, keys, the policy,
// and the reference screenshots of the signed-in popover.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { browserSuite, waitForMount } from './harness.mjs';
import { ADA_PHONE, PHONE, signedIn, signedOut, transfer } from './fixtures.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const suite = browserSuite();

const names = (w) => w.page.locator('.strip-name').allTextContents();

test('"Starting Wisko…" until the first state; transfer updates replace only the transfers', async () => {
  const w = await suite.session.open({ state: signedIn(), answers: { get_state: [{ hold: true }] } });
  assert.equal(await w.page.locator('.starting').innerText(), 'Starting Wisko…');
  assert.equal(await w.page.evaluate(() => document.body.dataset.native), '1');
  assert.equal(await w.page.evaluate(() => document.body.dataset.window), 'popover');
  assert.equal(await w.page.evaluate(() => document.body.dataset.platform), '');

  const early = signedIn().transfers.slice(0, 1);
  await w.emit('wisko://transfers', early);
  await w.tick(2000); // two polls too
  assert.equal(await w.page.locator('.starting').count(), 1, 'no state: transfers are dropped');

  await w.emit('wisko://state', signedIn({ platform: 'macos' }));
  assert.equal(await w.page.locator('.starting').count(), 0);
  assert.equal(await w.page.evaluate(() => document.body.dataset.platform), 'macos');
  assert.deepEqual(await names(w), ['Holiday photos', 'Screenshots']);

  const renamed = signedIn().transfers.map((t) => ({ ...t, root_name: `${t.root_name}!` }));
  await w.emit('wisko://transfers', renamed);
  assert.deepEqual(await names(w), ['Holiday photos!', 'Screenshots!']);
  assert.equal(await w.page.evaluate(() => document.body.dataset.platform), 'macos', 'the rest of the state stays');

  // The one-second poll replaces the list too.
  await w.answer('list_transfers', [{ result: [] }]);
  await w.tick(1000);
  assert.deepEqual(await names(w), []);
  assert.deepEqual(w.problems, []);
});

test('a failed get_state: the error toast shows once the first state arrives', async () => {
  const w = await suite.session.open({ state: signedIn(), answers: { get_state: [{ error: 'engine not ready' }] } });
  assert.equal(await w.page.locator('.starting').count(), 1);
  await w.emit('wisko://state', signedIn());
  assert.deepEqual(await w.toasts(), ['engine not ready']);
});

test('states out of order: the page listens before it asks, and an older state never undoes a newer one', async () => {
  const w = await suite.session.open({ state: signedOut(), answers: { get_state: [{ later: true }] } });
  const order = (await w.calls()).map((c) => (c.cmd === 'shell:listen' ? c.args.event : c.cmd));
  const listened = order.indexOf('wisko://state');
  assert.ok(listened >= 0 && listened < order.indexOf('get_state'), order.join(' '));
  const code = w.page.getByRole('button', { name: 'Sign in with a code from another device' });

  // The state changes while get_state is answered: its answer, read earlier, arrives last.
  await w.emit('wisko://state', signedOut({ node_ready: true, revision: 2 }));
  await w.settle('get_state', { result: signedOut({ revision: 1 }) });
  assert.equal(await code.isEnabled(), true);
  // Two events read on two threads of the engine, delivered in the other order.
  await w.emit('wisko://state', signedOut({ node_ready: false, revision: 4 }));
  await w.emit('wisko://state', signedOut({ node_ready: true, revision: 3 }));
  assert.equal(await code.isEnabled(), false);
  await w.emit('wisko://state', signedOut({ node_ready: true, revision: 5 }));
  assert.equal(await code.isEnabled(), true);
});

test('toasts: three at most, errors outlive others, fatal and notice texts, a click removes', async () => {
  const w = await suite.session.open({ state: signedIn() });
  await w.emit('wisko://fatal', 'identity.key is malformed');
  await w.emit('wisko://notice', 'Sign-in didn\'t complete: 400 /api/auth/app/exchange: bad code');
  assert.deepEqual(await w.toasts(), [
    'Engine error: identity.key is malformed',
    "Sign-in didn't complete: 400 /api/auth/app/exchange: bad code",
  ]);
  assert.equal(await w.page.locator('.toast.error').count(), 2);
  // A success toast queued at the same moment as an error.
  await w.page.evaluate(() => window.__fake.emit('wisko://notice', 'late error'));
  const field = w.page.getByRole('textbox', { name: 'Search people or enter an email' });
  await field.fill('new@example.org');
  await field.press('Enter');
  await w.tick(50);
  assert.deepEqual(await w.toasts(), [
    "Sign-in didn't complete: 400 /api/auth/app/exchange: bad code",
    'late error',
    'Request sent to new@example.org',
  ]);
  await w.tick(3500);
  assert.deepEqual(await w.toasts(), ["Sign-in didn't complete: 400 /api/auth/app/exchange: bad code", 'late error']);
  await w.tick(3500);
  assert.deepEqual(await w.toasts(), []);
  await w.emit('wisko://notice', 'click me');
  await w.page.locator('.toast').click();
  await w.tick(50);
  assert.deepEqual(await w.toasts(), []);
});

test('the knock banner lasts 20 s; a newer knock gets its own 20 s', async () => {
  const w = await suite.session.open({ state: signedIn() });
  await w.emit('wisko://knock', { from: 'Ada Lovelace', root_name: '', total_bytes: 1_572_864 });
  const banner = () => w.page.locator('.banner-text').allTextContents();
  assert.deepEqual(await banner(), ['Ada Lovelace is sending you files (1.5 MB)']);
  await w.tick(15_000);
  await w.emit('wisko://knock', { from: 'Grace Hopper', root_name: 'x.iso', total_bytes: 0 });
  await w.tick(10_000);
  assert.deepEqual(await banner(), ['Grace Hopper is sending you x.iso (0 B)']);
  await w.tick(10_000);
  assert.deepEqual(await banner(), []);
});

test('the knock banner ends with the transfer it announced', async (t) => {
  const knock = { from: 'Ada Lovelace', root_name: 'Holiday photos', total_bytes: 1_200_000_000, from_device: ADA_PHONE };
  const receive = (id, state, extra = {}) =>
    transfer(id.padEnd(32, '0'), 'receive', ADA_PHONE, 'Holiday photos', 1_200_000_000, 0, { state }, 'Ada Lovelace',
      'Ada’s phone', extra);
  const cases = [
    // name, transfers when the knock comes, transfers after, banner still shown
    ['the announced receive completes', [], [receive('a', 'completed')], false],
    ['it runs, then fails', [receive('a', 'active')], [receive('a', 'failed')], false],
    ['it is cancelled', [receive('a', 'waiting_for_peer')], [receive('a', 'cancelled')], false],
    ['still running', [], [receive('a', 'active')], true],
    ['a receive from another device ends', [], [receive('a', 'completed', { peer: PHONE })], true],
    ['another receive from that device ends', [], [receive('a', 'completed', { root_name: 'x.iso' })], true],
    ['an earlier receive of the same name had already ended', [receive('a', 'completed')], [receive('a', 'completed')], true],
  ];
  for (const [name, before, after, stays] of cases) {
    await t.test(name, async () => {
      const w = await suite.session.open({ state: signedIn({ transfers: before }) });
      await w.emit('wisko://knock', knock);
      assert.equal(await w.page.locator('.banner-text').count(), 1);
      await w.emit('wisko://transfers', after);
      assert.equal(await w.page.locator('.banner-text').count(), stays ? 1 : 0);
    });
  }
  await t.test('a knock that names no device lasts its 20 s', async () => {
    const w = await suite.session.open({ state: signedIn({ transfers: [] }) });
    await w.emit('wisko://knock', { ...knock, from_device: undefined });
    await w.emit('wisko://transfers', [receive('a', 'completed')]);
    assert.equal(await w.page.locator('.banner-text').count(), 1);
    await w.tick(20_000);
    assert.equal(await w.page.locator('.banner-text').count(), 0);
  });
});

test('a knock from one of the own devices names the device', async (t) => {
  const cases = [
    ['an own device', { from: 'Mira Ek', from_device: PHONE }, 'Pixel 8 is sending you Screenshots (49.6 MB)'],
    ['a contact', { from: 'Ada Lovelace', from_device: ADA_PHONE }, 'Ada Lovelace is sending you Screenshots (49.6 MB)'],
    ['a device nobody lists', { from: 'Someone', from_device: 'f'.repeat(64) }, 'Someone is sending you Screenshots (49.6 MB)'],
  ];
  for (const [name, sender, text] of cases) {
    await t.test(name, async () => {
      const w = await suite.session.open({ state: signedIn() });
      await w.emit('wisko://knock', { ...sender, root_name: 'Screenshots', total_bytes: 52_000_000 });
      assert.equal(await w.page.locator('.banner-text').innerText(), text);
    });
  }
});

test('keys: Escape hides the popover, Ctrl+, opens settings, Ctrl+W does nothing in the popover', async () => {
  const w = await suite.session.open({ state: signedIn() });
  await w.page.keyboard.press('Control+Comma');
  await w.page.keyboard.press('Control+w');
  await w.page.keyboard.press('Escape');
  const cmds = (await w.calls()).map((c) => c.cmd);
  assert.deepEqual(
    cmds.filter((c) => ['open_settings_window', 'hide_popover_window', 'shell:close_window'].includes(c)),
    ['open_settings_window', 'hide_popover_window'],
  );
  const other = await suite.session.open({ state: signedIn(), window: 'settings' });
  await other.page.keyboard.press('Control+w');
  await other.page.keyboard.press('Escape');
  assert.deepEqual(
    (await other.calls()).map((c) => c.cmd).filter((c) => c === 'shell:close_window'),
    ['shell:close_window', 'shell:close_window'],
  );
});

test('the page loads under the policy: module scripts only by origin and digest, no inline script', async () => {
  assert.match(suite.server.manifest.csp, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+$/);
  assert.equal(suite.server.manifest.policy.length, 150);
  assert.equal(suite.server.manifest.script_digests.length, 3);
  const w = await suite.session.open({ state: signedIn() });
  const violations = await w.page.evaluate(async () => {
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.head.appendChild(s);
    await new Promise((r) => queueMicrotask(r));
    return { seen, ran: window.__inline === 1 };
  });
  assert.equal(violations.ran, false);
  assert.deepEqual(w.problems.filter((p) => !p.includes('Content Security Policy')), []);
  // The display font comes from the page's own origin, allowed by the policy.
  const faces = await w.page.evaluate(async () =>
    (await document.fonts.load('700 15px "Bricolage Grotesque"')).map((f) => [f.family, f.status]),
  );
  assert.deepEqual(faces, [['Bricolage Grotesque', 'loaded']]);
});

test('the demonstration backend runs in an ordinary browser', async () => {
  const page = suite.session.page;
  await page.goto(`${suite.server.base}/index.html?window=popover&approval=1&knock=1`);
  await waitForMount(page);
  await page.clock.runFor(500);
  assert.equal(await page.evaluate(() => document.body.dataset.native), '0');
  assert.ok((await page.locator('.row-name').allTextContents()).includes('Pixel 8'));
  assert.deepEqual(await page.locator('.banner-text').allTextContents(), [
    'Ada Lovelace is sending you Slides.key (83.9 MB)',
  ]);
});

test('screenshots of the signed-in popover, light and dark', async () => {
  // Written next to the tests with UPDATE_SCREENSHOTS=1 (the reference pictures), else to a
  // temporary folder so that a run leaves the tree unchanged.
  const dir = process.env.UPDATE_SCREENSHOTS === '1' ? here : await mkdtemp(path.join(os.tmpdir(), 'wisko-ui-'));
  for (const scheme of ['light', 'dark']) {
    await suite.session.page.emulateMedia({ colorScheme: scheme });
    const w = await suite.session.open({ state: signedIn() });
    await w.emit('wisko://knock', { from: 'Ada Lovelace', root_name: 'Holiday photos', total_bytes: 1_200_000_000 });
    await w.tick(500);
    await w.page.evaluate(() => document.fonts.ready);
    await w.page.screenshot({ path: path.join(dir, `popover-${scheme}.png`), omitBackground: true });
    assert.deepEqual(w.problems, []);
  }
  await suite.session.page.emulateMedia({ colorScheme: 'light' });
});
