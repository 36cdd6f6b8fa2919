// The drop window's transfer cards in Chromium, with a fake shell and a controlled clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { NOW_MS, NOW_S, browserSuite } from './harness.mjs';
import {
  ADA,
  adaState,
  buttonsOf,
  cardNames,
  cardStatuses,
  lastSize,
  openDrop,
  received,
  shownText,
  withAda,
} from './drop-support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const suite = browserSuite({ session: {} });
const open = (state, key, answers) => openDrop(suite.session, state, key, answers);

test('a finished one-file receive offers Open, Copy and the reveal action; Open closes the window', async () => {
  const file = '/home/me/Downloads/slides.pdf';
  const w = await open(adaState([received([file], '/home/me/Downloads')]));
  assert.deepEqual(await buttonsOf(w), ['Open', 'Copy', 'Show in file manager']);
  assert.deepEqual(await cardStatuses(w), ['Received · 3.2 MB']);
  await w.page.getByRole('button', { name: 'Open' }).click();
  await w.tick(50);
  const calls = (await w.calls()).filter((c) => ['open_path', 'shell:close_window'].includes(c.cmd));
  assert.deepEqual(calls, [
    { cmd: 'open_path', args: { path: file } },
    { cmd: 'shell:close_window', args: {} },
  ]);
});

test('file actions on finished cards', async (t) => {
  await t.test('several items: Open opens the folder, Copy and reveal take the items', async () => {
    const items = ['/d/a', '/d/b'];
    const w = await open(adaState([received(items, '/d')]));
    await w.page.getByRole('button', { name: 'Open' }).click();
    await w.page.getByRole('button', { name: 'Copy' }).click();
    await w.page.getByRole('button', { name: 'Show in file manager' }).click();
    await w.tick(50);
    const calls = (await w.calls()).filter((c) => ['open_path', 'copy_paths', 'reveal_paths'].includes(c.cmd));
    assert.deepEqual(calls, [
      { cmd: 'open_path', args: { path: '/d' } },
      { cmd: 'copy_paths', args: { paths: items } },
      { cmd: 'reveal_paths', args: { paths: items } },
    ]);
  });
  await t.test('several items without a folder: no Open', async () => {
    const w = await open(adaState([received(['/d/a', '/d/b'], null)]));
    assert.deepEqual(await buttonsOf(w), ['Copy', 'Show in file manager']);
  });
  await t.test('a failure shows its text and the window stays', async () => {
    const w = await open(adaState([received(['/d/gone.pdf'], '/d')]), ADA, {
      reveal_paths: [{ error: 'those files are no longer on this device' }],
    });
    await w.page.getByRole('button', { name: 'Show in file manager' }).click();
    await w.tick(50);
    assert.deepEqual(await w.toasts(), ['those files are no longer on this device']);
    assert.equal((await w.calls('shell:close_window')).length, 0);
  });
  await t.test('a finished send: no file actions and no Cancel; a 0-byte one has a full green bar', async () => {
    const sent = withAda('s', 'completed', 30, { total_bytes: 0, bytes_done: 0 });
    const w = await open(adaState([sent]));
    assert.deepEqual(await buttonsOf(w), []);
    assert.deepEqual(await cardStatuses(w), ['Sent · 0 B']);
    await w.tick(100);
    const bar = await w.page.locator('.card .card-bar span').evaluate((e) => ({
      width: e.style.width,
      colour: getComputedStyle(e).backgroundColor,
    }));
    assert.deepEqual(bar, { width: '100%', colour: 'rgb(21, 138, 90)' });
  });
  await t.test('a live card cancels with a plain toast; nothing cancelled or a refusal shows nothing', async () => {
    const live = withAda('live', 'active', 30, { path: 'relay', speed_bps: 100 });
    // false: the transfer had ended, or the node did not know it, by the time the command ran.
    const answers = [{ result: false }, { error: 'bad id' }, { result: true }];
    const w = await open(adaState([live]), ADA, { cancel_transfer: answers });
    assert.equal(await w.page.locator('.card .route').textContent(), 'Relay');
    assert.deepEqual(await buttonsOf(w), ['Cancel']);
    for (let i = 0; i < answers.length; i++) {
      await w.page.getByRole('button', { name: 'Cancel' }).click();
      await w.tick(50);
      assert.deepEqual(await w.toasts(), i < 2 ? [] : ['Cancelled live']);
    }
    assert.deepEqual((await w.calls('cancel_transfer')).map((c) => c.args.id), [live.id, live.id, live.id]);
  });
});

test('a long transfer seen finishing keeps its card and its actions 900 s from then', async () => {
  const file = '/home/me/Downloads/big.iso';
  const running = received([file], '/home/me/Downloads', {
    root_name: 'big.iso',
    status: { state: 'active' },
    bytes_done: 1_000_000,
    started_at: NOW_S - 3 * 3600,
  });
  const w = await open(adaState([running]));
  assert.deepEqual(await cardNames(w), ['↓ big.iso']);
  const finished = { ...running, status: { state: 'completed' }, bytes_done: running.total_bytes };
  await w.answer('list_transfers', [{ result: [finished] }]);
  await w.tick(1000); // the next poll brings the end
  assert.deepEqual(await buttonsOf(w), ['Open', 'Copy', 'Show in file manager']);
  const seenAt = NOW_MS + 1050;
  const at = async (ms) => {
    await w.page.clock.setSystemTime(seenAt + ms);
    await w.tick(1000);
  };
  await at(898_000);
  assert.deepEqual(await cardNames(w), ['↓ big.iso'], 'still there just before 900 s');
  await at(901_000);
  assert.deepEqual(await cardNames(w), [], 'gone after 900 s');
  // The height stays with n: the transfer is still one of the target's.
  assert.deepEqual(await lastSize(w), { width: 300, height: 438 });
});

test('the status texts of declined, not accepted and awaiting acceptance', async () => {
  const t = (id, status) => withAda(id, status.state, 30, { status });
  const w = await open(
    adaState([
      t('declined', { state: 'failed', reason: 'declined' }),
      t('late', { state: 'failed', reason: 'offer not accepted within an hour' }),
    ]),
  );
  assert.deepEqual(await cardStatuses(w), ['Ada Lovelace declined', "Ada Lovelace didn't accept in time"]);
  assert.equal(await w.page.locator('.card-status.failed').count(), 2);
  await w.emit('wisko://transfers', [t('waiting', { state: 'waiting_for_peer', reason: 'waiting for acceptance' })]);
  assert.deepEqual(await cardStatuses(w), ['Waiting for Ada Lovelace to accept…']);
  assert.equal(await w.page.locator('.card.pending .card-bar .sweep').count(), 1);
  assert.equal(await w.page.locator('.card .route').count(), 0, 'no route badge while pending');
});

test('a failed card keeps why it failed in sight, shortening what failed', async (t) => {
  const cases = [
    ['a refusal', 'peer rejected the transfer: not authorized', 'Failed — not authorized'],
    ['a reason with a colon of its own', 'peer rejected the transfer: unsafe path in manifest: x', 'Failed — unsafe path in manifest: x'],
    ['a reason that fits whole', 'io: disk full', 'Failed — io: disk full'],
    ['a reason without a cause', 'connection lost', 'Failed — connection lost'],
  ];
  for (const [name, reason, shown] of cases) {
    await t.test(name, async () => {
      const w = await open(adaState([withAda('refused', 'failed', 30, { status: { state: 'failed', reason } })]));
      const status = w.page.locator('.card .card-status');
      assert.equal(await shownText(status), shown);
      assert.equal(await status.getAttribute('title'), `Failed — ${reason}`);
      // Nothing that shows is cut: the shortened piece went whole.
      const cut = await status.locator('span').evaluateAll((spans) =>
        spans.filter((s) => getComputedStyle(s).visibility === 'visible' && s.scrollWidth > s.clientWidth).length,
      );
      assert.equal(cut, 0);
    });
  }
});

test('screenshots of the drop window during a transfer, light and dark', async () => {
  const dir = process.env.UPDATE_SCREENSHOTS === '1' ? here : await mkdtemp(path.join(os.tmpdir(), 'wisko-ui-'));
  const page = suite.session.page;
  const s = adaState([
    withAda('Holiday photos', 'active', 40, {
      root_name: 'Holiday photos',
      total_bytes: 1_200_000_000,
      bytes_done: 420_000_000,
      speed_bps: 18_400_000,
      path: 'relay',
    }),
    received(['/home/me/Downloads/slides.pdf'], '/home/me/Downloads'),
  ]);
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const w = await open(s);
    const { width, height } = await lastSize(w);
    await page.setViewportSize({ width, height });
    await w.tick(500);
    await w.page.evaluate(() => document.fonts.ready);
    // Nothing runs past the window's edge.
    const bottom = await w.page.locator('.drop-folder').evaluate((e) => e.getBoundingClientRect().bottom);
    assert.ok(bottom <= height, `the folder link ends at ${bottom} of ${height}`);
    await page.screenshot({ path: path.join(dir, `drop-${scheme}.png`) });
    assert.deepEqual(w.problems, []);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 300, height: 500 });
});
