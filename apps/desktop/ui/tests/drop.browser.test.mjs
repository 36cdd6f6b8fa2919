// The drop window in Chromium, with a fake shell and a controlled clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NOW_S, browserSuite, drawnAbove } from './harness.mjs';
import { ADA_LAPTOP, ADA_PHONE, PHONE, device, signedIn, transfer } from './fixtures.mjs';
import { ADA, adaState, cardNames, cardStatuses, drop, lastSize, openDrop, sends, withAda } from './drop-support.mjs';

const suite = browserSuite({ session: {} });
const open = (state, key, answers) => openDrop(suite.session, state, key, answers);
/** A new state from the engine; the fake's polls answer with its transfers from then on. */
const show = async (w, state) => {
  await w.page.evaluate((st) => (window.__fake.state = st), state);
  await w.emit('wisko://state', state);
};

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
  // One window through every case: each state replaces the last, as the engine's would.
  const w = await open(adaState([]));
  let k = 0;
  for (const [name, transfers, cards, more, height] of cases) {
    await t.test(name, async () => {
      // Ids of their own per case, so that no case sees another's transfer end.
      const own = transfers.map((x) => ({ ...x, id: `${k}`.padEnd(32, x.id) }));
      k++;
      await show(w, adaState(own));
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
  const w = await open(adaState([]));
  for (const [name, button, picked, sent, toasts] of cases) {
    await t.test(name, async () => {
      const before = { picks: (await w.calls('shell:pick_files')).length, sends: (await sends(w)).length };
      await w.answer('shell:pick_files', [{ result: picked }]);
      await w.page.getByRole('button', { name: button }).click();
      await w.tick(50);
      assert.deepEqual((await w.calls('shell:pick_files')).slice(before.picks).map((c) => c.args), [titles[button]]);
      assert.deepEqual((await sends(w)).slice(before.sends).map((x) => x.paths), sent);
      assert.deepEqual(await w.toasts(), toasts);
      if (toasts.length) assert.equal(await w.page.locator('.toast.error').count(), 0, 'a plain toast');
      await w.tick(3500); // the next case starts without toasts
    });
  }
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

test('"Send Photos…" and "Send Files…" are equal buttons side by side, whole at any text size', async (t) => {
  // WebKitGTK draws these labels about 5 px wider than Chromium does on the same fonts: the wider
  // spacing stands in for it. A larger text size (1.5 × 13.5 px) wraps the labels instead of
  // cutting them; the buttons grow together, and the window by as much.
  const cases = [
    ['as drawn here', '.drop-buttons .btn-label { letter-spacing: 0px; }', 1],
    ['as wide as WebKitGTK draws them', '.drop-buttons .btn-label { letter-spacing: 0.45px; }', 1],
    ['at 1.5 times the text size', '.drop-buttons .btn { font-size: 20.25px; letter-spacing: 0.45px; }', 2],
  ];
  for (const [name, css, lines] of cases) {
    await t.test(name, async () => {
      const w = await openDrop(suite.session, adaState([]));
      await w.page.addStyleTag({ content: css });
      await w.tick(50);
      const buttons = await w.page.locator('.drop-buttons .btn').evaluateAll((els) =>
        els.map((b) => {
          const label = b.querySelector('.btn-label');
          const range = document.createRange();
          range.selectNodeContents(label);
          return {
            text: label.textContent,
            width: b.getBoundingClientRect().width,
            height: b.getBoundingClientRect().height,
            lines: new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size,
            cut: label.scrollWidth > label.clientWidth || label.scrollHeight > label.clientHeight,
          };
        }),
      );
      const height = lines === 1 ? 36 : buttons[0].height;
      const same = { width: buttons[0].width, height, lines, cut: false };
      assert.deepEqual(buttons, [
        { text: 'Send Photos…', ...same },
        { text: 'Send Files…', ...same },
      ]);
      assert.ok(height >= 36);
      assert.deepEqual(await lastSize(w), { width: 300, height: 360 + Math.ceil(height) - 36 });
    });
  }
});

test('the device list is drawn above the toasts', async () => {
  const many = Array.from({ length: 6 }, (_, i) => device(`${i}`.repeat(64), `Ada’s device ${i}`, 'linux', i === 0, NOW_S));
  const s = adaState([]);
  s.contacts[0].devices = many;
  const page = suite.session.page;
  await page.setViewportSize({ width: 300, height: 360 });
  try {
    const w = await open(s);
    await w.emit('wisko://notice', 'The directory is unreachable right now');
    await w.page.locator('.picker-toggle').click();
    await w.tick(50);
    assert.deepEqual(await drawnAbove(w.page, '.picker', '.toast'), { overlap: true, above: true });
  } finally {
    await page.setViewportSize({ width: 300, height: 500 });
  }
});
