// The drop window and its transfer cards in Chromium, with a fake shell and a controlled clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { NOW_MS, NOW_S, browserSuite } from './harness.mjs';
import { ADA_LAPTOP, ADA_PHONE, PHONE, signedIn, transfer } from './fixtures.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const suite = browserSuite({ session: {} });

const ADA = 'contact:u-ada';
const open = (state, key = ADA, answers = {}) =>
  suite.session.open({ state, answers, query: `window=drop&target=${encodeURIComponent(key)}` });

const sends = async (w) => (await w.calls('send_files')).map((c) => c.args);
const lastSize = async (w) => {
  const sizes = await w.calls('shell:set_window_size');
  return sizes.length ? sizes[sizes.length - 1].args : null;
};
const cardNames = (w) => w.page.locator('.card .card-name').allTextContents();
const cardStatuses = (w) => w.page.locator('.card .card-status').allTextContents();
const drop = (w, paths) => w.emit('shell://drag-drop', { type: 'drop', x: 10, y: 10, paths });

// A transfer with one of Ada's devices; `ago` is how long before now it started.
const withAda = (id, state, ago = 30, extra = {}) =>
  transfer(id.padEnd(32, '0'), 'send', ADA_PHONE, id, 1000, 500, { state }, 'Ada Lovelace', 'Ada’s phone', {
    started_at: NOW_S - ago,
    ...extra,
  });

/** A state with `transfers` and no approvals, so that the cards alone decide the height. */
const adaState = (transfers, extra = {}) => signedIn({ approvals: [], transfers, ...extra });

test('a contact with one device online and one offline: the online one is chosen, the other can be picked', async () => {
  const w = await open(adaState([]));
  assert.equal(await w.page.title(), 'Ada Lovelace');
  assert.deepEqual(await lastSize(w), { width: 300, height: 360 });
  const toggle = w.page.locator('.picker-toggle');
  assert.equal(await toggle.textContent(), 'Online · Ada’s phone');
  assert.equal(await toggle.locator('b').textContent(), 'Ada’s phone');

  await drop(w, ['/home/me/plan.pdf']);
  assert.deepEqual(await sends(w), [{ paths: ['/home/me/plan.pdf'], deviceId: ADA_PHONE }]);

  await toggle.click();
  await w.tick(50);
  const options = w.page.getByRole('option');
  assert.deepEqual(await options.allTextContents(), ['Ada’s laptop · offline', 'Ada’s phone']);
  assert.equal(await w.page.getByRole('option', { selected: true }).textContent(), 'Ada’s phone');
  await options.first().click();
  await w.tick(50);
  assert.equal(await w.page.getByRole('listbox').count(), 0, 'a pick closes the list');
  assert.equal(await toggle.textContent(), 'Online · Ada’s laptop');
  await drop(w, ['/home/me/plan.pdf']);
  assert.deepEqual((await sends(w))[1], { paths: ['/home/me/plan.pdf'], deviceId: ADA_LAPTOP });

  // The transfer to the offline laptop waits for it.
  const waiting = transfer('9'.repeat(32), 'send', ADA_LAPTOP, 'plan.pdf', 1000, 0, { state: 'connecting' }, 'Ada Lovelace', 'Ada’s laptop');
  await w.emit('wisko://transfers', [waiting]);
  assert.deepEqual(await cardStatuses(w), ['Will start when Ada Lovelace is back']);
  assert.deepEqual(await lastSize(w), { width: 300, height: 438 });
  // The picked device outlives new states.
  await w.emit('wisko://state', adaState([waiting]));
  assert.equal(await toggle.textContent(), 'Online · Ada’s laptop');
  assert.deepEqual(w.problems, []);
});

test('the window is a drop zone: over while a drag is above it, a drop anywhere sends', async () => {
  const w = await open(adaState([]), `device:${PHONE}`);
  assert.equal(await w.page.locator('.drop-status').textContent(), 'Your phone');
  assert.equal(await w.page.locator('.drop-hint').textContent(), 'Drop files or folders here');
  await w.emit('shell://drag-drop', { type: 'enter', x: 5, y: 5 });
  assert.equal(await w.page.locator('.dropview.over').count(), 1);
  assert.equal(await w.page.locator('.drop-hint').textContent(), 'Drop to send');
  await w.emit('shell://drag-drop', { type: 'leave' });
  assert.equal(await w.page.locator('.dropview.over').count(), 0);
  await w.emit('shell://drag-drop', { type: 'over', x: 290, y: 350 });
  await w.emit('shell://drag-drop', { type: 'drop', x: 290, y: 350, paths: ['/a', '/b/'] });
  assert.equal(await w.page.locator('.dropview.over').count(), 0);
  assert.deepEqual(await sends(w), [{ paths: ['/a', '/b/'], deviceId: PHONE }]);
  await drop(w, []);
  assert.equal((await sends(w)).length, 1, 'an empty drop sends nothing');
});

test('no device to send to, a refused send, and a target that leaves the list', async (t) => {
  await t.test('a contact without devices', async () => {
    const w = await open(adaState([]), 'contact:u-alan');
    assert.equal(await w.page.locator('.drop-status').textContent(), "Hasn't signed in on a device yet");
    await drop(w, ['/a']);
    assert.deepEqual(await sends(w), []);
    assert.deepEqual(await w.toasts(), [
      'Alan Turing hasn\'t opened Wisko on any device yet — ask them to install it and sign in.',
    ]);
  });
  await t.test('a refused send shows the whole text', async () => {
    const w = await open(adaState([]), ADA, { send_files: [{ error: '403 /api/send: relay quota reached' }] });
    await drop(w, ['/a']);
    assert.deepEqual(await w.toasts(), ['Could not start: 403 /api/send: relay quota reached']);
  });
  await t.test('gone, then back', async () => {
    const w = await open(adaState([]));
    const gone = adaState([]);
    gone.contacts = gone.contacts.filter((c) => c.user.id !== 'u-ada');
    await w.emit('wisko://state', gone);
    assert.equal(await w.page.locator('.dropview.gone p').textContent(), 'This person is no longer in your list.');
    assert.equal(await w.page.title(), 'Wisko');
    await drop(w, ['/a']);
    assert.deepEqual(await w.toasts(), [
      "This contact hasn't opened Wisko on any device yet — ask them to install it and sign in.",
    ]);
    await w.emit('wisko://state', adaState([]));
    assert.equal(await w.page.locator('.drop-name').textContent(), 'Ada Lovelace');
    await w.emit('wisko://state', gone);
    await w.page.getByRole('button', { name: 'Close' }).click();
    await w.tick(50);
    assert.equal((await w.calls('shell:close_window')).length, 1);
  });
});

test('recent transfers give their cards, the "+N more" line and the window size', async (t) => {
  const cases = [
    ['three recent', [withAda('a', 'active'), withAda('b', 'completed'), withAda('c', 'active')], ['a', 'b'], '+1 more', 538],
    [
      'four, two finished long ago',
      [withAda('a', 'completed', 2000), withAda('b', 'active'), withAda('c', 'failed', 901), withAda('d', 'cancelled', 100)],
      ['b', 'd'],
      '+2 more',
      538,
    ],
    ['ten: n stays 4', Array.from({ length: 10 }, (_, i) => withAda(`t${i}`, 'active')), ['t0', 't1'], '+2 more', 538],
    ['one', [withAda('a', 'preparing')], ['a'], null, 438],
    ['none', [], [], null, 360],
  ];
  for (const [name, transfers, cards, more, height] of cases) {
    await t.test(name, async () => {
      const w = await open(adaState(transfers));
      assert.deepEqual(await cardNames(w), cards.map((c) => `↑ ${c}`));
      const line = w.page.locator('.cards-more');
      assert.equal(more === null ? await line.count() : await line.textContent(), more === null ? 0 : more);
      assert.deepEqual(await lastSize(w), { width: 300, height });
    });
  }
  await t.test('one approval, no transfers: 484 px; its card answers without a toast', async () => {
    const s = signedIn({ transfers: [] });
    s.approvals[0] = { ...s.approvals[0], peer_user_id: 'u-ada', peer_name: 'Ada Lovelace', peer_device: 'Ada’s phone', total_files: 3 };
    const w = await open(s);
    assert.deepEqual(await lastSize(w), { width: 300, height: 484 });
    const card = w.page.getByRole('group', { name: 'Ada Lovelace wants to send you compiler-notes.pdf' });
    assert.equal(await card.locator('.card-name').textContent(), '↓ compiler-notes.pdf');
    assert.equal(await card.locator('.card-status').textContent(), '3.2 MB · 3 files · from Ada’s phone');
    assert.equal(await card.locator('.approval-note').textContent(), 'Next time, their files start automatically.');
    await card.getByRole('button', { name: 'Accept' }).click();
    await w.tick(50);
    assert.deepEqual((await w.calls('approve_transfer')).map((c) => c.args), [{ id: 'e'.repeat(32), accept: true }]);
    assert.deepEqual(await w.toasts(), []);
    // The next state removes it and the window shrinks back.
    await w.emit('wisko://state', signedIn({ transfers: [], approvals: [] }));
    assert.deepEqual(await lastSize(w), { width: 300, height: 360 });
  });
});

test('pickers: the photo filter, its toast, and a cancelled dialog', async (t) => {
  const cases = [
    ['a .HEIC is a photo', 'Send Photos…', ['/p/IMG_1.HEIC'], [['/p/IMG_1.HEIC']], []],
    ['a PDF alone: the toast, nothing sent', 'Send Photos…', ['/p/report.pdf'], [], ['None of those are photos or videos — use Send Files… for other types.']],
    ['a JPG and a PDF: only the JPG', 'Send Photos…', ['/p/a.JPG', '/p/b.pdf'], [['/p/a.JPG']], []],
    ['files: everything', 'Send Files…', ['/p/a.JPG', '/p/b.pdf'], [['/p/a.JPG', '/p/b.pdf']], []],
    ['a cancelled dialog', 'Send Photos…', null, [], []],
    ['a folder', 'or send a folder…', '/p/album', [['/p/album']], []],
  ];
  const titles = {
    'Send Photos…': { multiple: true, directory: false, title: 'Choose photos or videos to send to Ada Lovelace', filters: null },
    'Send Files…': { multiple: true, directory: false, title: 'Choose files to send to Ada Lovelace', filters: null },
    'or send a folder…': { multiple: false, directory: true, title: 'Choose a folder to send to Ada Lovelace', filters: null },
  };
  for (const [name, button, picked, sent, toasts] of cases) {
    await t.test(name, async () => {
      const w = await open(adaState([]), ADA, { 'shell:pick_files': [{ result: picked }] });
      await w.page.getByRole('button', { name: button }).click();
      await w.tick(50);
      assert.deepEqual((await w.calls('shell:pick_files')).map((c) => c.args), [titles[button]]);
      assert.deepEqual((await sends(w)).map((s) => s.paths), sent);
      assert.deepEqual(await w.toasts(), toasts);
      if (toasts.length) assert.equal(await w.page.locator('.toast.error').count(), 0, 'a plain toast');
    });
  }
});

const received = (paths, dir, extra = {}) =>
  transfer('r'.padEnd(32, '0'), 'receive', ADA_PHONE, 'slides.pdf', 3_400_000, 3_400_000, { state: 'completed' }, 'Ada Lovelace', 'Ada’s phone', {
    dest_dir: dir,
    dest_paths: paths,
    ...extra,
  });
const buttonsOf = (w) => w.page.locator('.card').first().locator('.card-top button').evaluateAll((b) => b.map((x) => x.getAttribute('aria-label')));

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
  await t.test('a live card cancels with a plain toast; a refused cancel shows nothing', async () => {
    const live = withAda('live', 'active', 30, { path: 'relay', speed_bps: 100 });
    const w = await open(adaState([live]), ADA, { cancel_transfer: [{ result: true }, { error: 'bad id' }] });
    assert.equal(await w.page.locator('.card .route').textContent(), 'Relay');
    assert.deepEqual(await buttonsOf(w), ['Cancel']);
    await w.page.getByRole('button', { name: 'Cancel' }).click();
    await w.tick(50);
    await w.page.getByRole('button', { name: 'Cancel' }).click();
    await w.tick(50);
    assert.deepEqual((await w.calls('cancel_transfer')).map((c) => c.args.id), [live.id, live.id]);
    assert.deepEqual(await w.toasts(), ['Cancelled live']);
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

test('text from other people is drawn as text', async () => {
  const s = adaState([withAda('x', 'active', 30, { root_name: '<img src=x onerror="window.__pwned=1">' })]);
  s.contacts[0].user.name = '<b>Ada</b>';
  const w = await open(s);
  assert.equal(await w.page.locator('.drop-name').textContent(), '<b>Ada</b>');
  assert.equal(await w.page.locator('.card-name').textContent(), '↑ <img src=x onerror="window.__pwned=1">');
  assert.equal(await w.page.locator('.dropview img, .drop-name b').count(), 0);
  assert.equal(await w.page.evaluate(() => window.__pwned), undefined);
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
