// The signed-in popover in Chromium, with a fake shell and a controlled clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, drawnAbove } from './harness.mjs';
import { ADA_PHONE, PHONE, signedIn, signedOut } from './fixtures.mjs';

const suite = browserSuite({ session: {}, hidpi: { dpr: 2 } });

const rows = (w) =>
  w.page.locator('.row').evaluateAll((els) =>
    els.map((e) => [e.querySelector('.row-name').textContent, e.querySelector('.row-sub').textContent]),
  );
const search = (w) => w.page.getByRole('textbox', { name: 'Search people or enter an email' });

test('a signed-in state lists other devices, approvals, requests and contacts', async () => {
  const w = await suite.session.open({ state: signedIn() });
  assert.deepEqual(await rows(w), [
    ['Pixel 8', 'Your phone'],
    ['Studio tower', 'Your PC · last seen 2 h ago'],
    ['Grace Hopper', 'wants to send compiler-notes.pdf · 3.2 MB'],
    ['Katherine Johnson', '“From the orbit team”'],
    ['Ada Lovelace', 'ada@lovelace.dev'],
    ['Grace Hopper', 'Offline · last seen 3 d ago'],
    ['Alan Turing', 'Not signed in on any device'],
    ['Lin Yu', 'Invited · waiting for them'],
  ]);
  assert.equal(await w.page.getByText('workstation').count(), 0, 'this device is not listed');
  assert.equal(await w.page.getByTitle('Connected').count(), 1);
  assert.equal(await w.page.getByRole('button', { name: 'Accept compiler-notes.pdf' }).count(), 1);
  assert.equal(await w.page.getByRole('button', { name: 'Accept Katherine Johnson' }).count(), 1);
  assert.deepEqual(
    await w.page.locator('.strip-item').evaluateAll((els) =>
      els.map((e) => [e.querySelector('.strip-name').textContent, e.querySelector('.strip-speed').textContent]),
    ),
    [
      ['Holiday photos', '17.5 MB/s'],
      ['Screenshots', 'waiting'],
    ],
  );
  assert.equal(await w.page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Search people or enter an email');
  assert.deepEqual(w.problems, []);

  // Approvals stay whatever the query; a query that matches nothing says so as typed.
  await search(w).fill('  zz ');
  assert.deepEqual((await rows(w)).map((r) => r[0]), ['Grace Hopper']);
  await w.emit('wisko://state', signedIn({ approvals: [] }));
  assert.equal(await w.page.locator('.empty').textContent(), 'No one matches “  zz ”');
});

test('text from other people is drawn as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const s = signedIn();
  s.contacts[0].user.name = evil;
  s.requests_in[0].note = '<b>hi</b>';
  s.approvals[0].root_name = '<script>window.__pwned=2</script>';
  const w = await suite.session.open({ state: s });
  await w.emit('wisko://knock', { from: '<i>Eve</i>', root_name: '<u>x</u>', total_bytes: 10 });
  assert.equal(await w.page.locator('.row-name', { hasText: evil }).count(), 1);
  assert.equal(await w.page.getByText('“<b>hi</b>”').count(), 1);
  assert.equal(await w.page.locator('.banner-text').first().innerText(), '<i>Eve</i> is sending you <u>x</u> (10 B)');
  assert.equal(await w.page.locator('.pop-panel img, .pop-panel script, .pop-panel i, .pop-panel u').count(), 0);
  assert.equal(await w.page.evaluate(() => window.__pwned), undefined);
});

test('one long word from someone else wraps inside the panel instead of running past it', async () => {
  const word = 'averyveryverylongnamewithoutanyspaceswhatsoever';
  const w = await suite.session.open({
    state: signedIn({ approvals: [] }),
    answers: { contact_request: [{ error: `500 /api/contacts/request: ${word}` }] },
  });
  await w.emit('wisko://knock', { from: word, root_name: `${word}.tar.gz`, total_bytes: 10 });
  await search(w).fill(`${word}@x.org`);
  await search(w).press('Enter');
  await w.tick(50);
  await search(w).fill(word);
  const panel = await w.page.locator('.pop-panel').evaluate((e) => e.getBoundingClientRect().right);
  for (const sel of ['.banner-text', '.empty', '.toast span']) {
    const box = await w.page
      .locator(sel)
      .first()
      .evaluate((e) => ({ right: e.getBoundingClientRect().right, over: e.scrollWidth - e.clientWidth }));
    assert.ok(box.right <= panel && box.over <= 0, `${sel} stays inside: ${JSON.stringify(box)}`);
  }
});

test('an approval row keeps the file name in sight and shortens the rest', async (t) => {
  const long = 'averyveryverylongnamewithoutanyspaces.pdf';
  const cases = [
    ['a short name keeps its size', 'a.pdf', 'a.pdf · 3.2 MB', false],
    ['a longer name goes before its size', 'compiler-notes.pdf', 'compiler-notes.pdf', false],
    ['a name too long for the row is cut at its end, alone', long, long, true],
  ];
  for (const [name, root, shown, cut] of cases) {
    await t.test(name, async () => {
      const s = signedIn();
      s.approvals[0].root_name = root;
      const w = await suite.session.open({ state: s });
      const line = w.page.locator('.row-sub .cutline');
      const got = await line.evaluate((l) => {
        const visible = Array.from(l.children).filter((x) => getComputedStyle(x).visibility === 'visible');
        return {
          text: visible.map((x) => x.textContent).join(''),
          cut: visible.some((x) => x.scrollWidth > x.clientWidth),
        };
      });
      assert.deepEqual(got, { text: shown, cut });
      assert.equal(await line.locator('xpath=..').getAttribute('title'), root);
    });
  }
});

test('a right-click menu is drawn above the toasts', async () => {
  const w = await suite.session.open({ state: signedIn() });
  await w.emit('wisko://notice', 'The directory is unreachable right now');
  // Opened low in the window, where the toast lies.
  await w.page.mouse.click(40, 400, { button: 'right' });
  await w.tick(50);
  assert.deepEqual(await drawnAbove(w.page, '.menu', '.toast'), { overlap: true, above: true });
});

test('a contact request trims and lowers the address, then shows the sent note', async () => {
  const w = await suite.session.open({ state: signedIn(), answers: { contact_request: [{ result: null }] } });
  await search(w).fill(' Ada@Example.COM ');
  assert.deepEqual((await rows(w))[0], ['Invite ada@example.com', 'Sends a request — they accept once']);
  await search(w).press('Enter');
  await w.tick(50);
  assert.deepEqual((await w.calls('contact_request')).map((c) => c.args), [{ email: 'ada@example.com', note: null }]);
  assert.equal(await search(w).inputValue(), '');
  assert.deepEqual(await w.toasts(), ['Request sent to ada@example.com']);
  assert.equal(
    await w.page.locator('.sent-note').innerText(),
    "Request sent to ada@example.com. They'll appear here once they accept.",
  );
  // Typing again clears the note.
  await search(w).fill('a');
  assert.equal(await w.page.locator('.sent-note').count(), 0);
});

test('a rejection with an HTTP status and path shows only the message and keeps the query', async () => {
  const w = await suite.session.open({
    state: signedIn(),
    answers: { contact_request: [{ error: '409 /api/contacts/request: already invited' }] },
  });
  await search(w).fill(' Ada@Example.COM ');
  await w.page.getByText('Invite ada@example.com').click();
  await w.tick(50);
  assert.deepEqual(await w.toasts(), ['already invited']);
  assert.equal(await search(w).inputValue(), ' Ada@Example.COM ');
  assert.equal(await w.page.locator('.row.dim').count(), 0, 'the invite row is usable again');
  assert.equal(await w.page.locator('.sent-note').count(), 0);
});

test('own and blocked addresses are not invitable', async (t) => {
  for (const q of ['ME@example.com', ' bob@spam.example']) {
    await t.test(q, async () => {
      const w = await suite.session.open({ state: signedIn({ approvals: [] }) });
      await search(w).fill(q);
      assert.deepEqual(await rows(w), []);
      assert.equal(await w.page.locator('.empty').innerText(), 'Already in your list');
    });
  }
});

/** Centre of the row holding `text`, in CSS pixels. */
const centreOf = (w, text) =>
  w.page.locator('.row', { hasText: text }).evaluate((e) => {
    const r = e.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });

test('a drag from the tray over a contact row sends to their preferred device', async () => {
  const w = await suite.hidpi.open({ state: signedIn() });
  await w.emit('wisko://tray-drag');
  assert.equal(await w.page.getByText('Drop on a person to send').count(), 1);
  const ada = await centreOf(w, 'ada@lovelace.dev');
  // The shell reports physical pixels: twice the CSS pixels here.
  await w.emit('shell://drag-drop', { type: 'over', x: ada.x * 2, y: ada.y * 2 });
  assert.equal(await w.page.locator('.row.hovered .row-name').innerText(), 'Ada Lovelace');
  // Released over the search field, off every row: the last row seen takes it.
  const field = await search(w).evaluate((e) => {
    const r = e.getBoundingClientRect();
    return { x: r.left + 20, y: r.top + r.height / 2 };
  });
  await w.emit('shell://drag-drop', { type: 'drop', x: field.x * 2, y: field.y * 2, paths: ['/home/me/plan.pdf'] });
  const calls = (await w.calls()).filter((c) => ['tray_drag_done', 'send_files', 'open_target'].includes(c.cmd));
  assert.deepEqual(calls, [
    { cmd: 'tray_drag_done', args: { dropped: true } },
    { cmd: 'send_files', args: { paths: ['/home/me/plan.pdf'], deviceId: ADA_PHONE } },
    { cmd: 'open_target', args: { key: 'contact:u-ada', title: 'Ada Lovelace' } },
  ]);
  assert.equal(await w.page.getByText('Drop on a person to send').count(), 0);
  assert.equal(await w.page.locator('.row.hovered').count(), 0);
});

test('drops that find no one, contacts without devices, failed sends and a leave', async (t) => {
  const dropCalls = async (w) =>
    (await w.calls()).filter((c) => ['tray_drag_done', 'send_files', 'open_target'].includes(c.cmd));
  await t.test('nothing located: nothing sent, reported as not dropped', async () => {
    const w = await suite.session.open({ state: signedIn() });
    await w.emit('wisko://tray-drag');
    await w.emit('shell://drag-drop', { type: 'over', x: 150, y: 20 });
    await w.emit('shell://drag-drop', { type: 'drop', x: 150, y: 20, paths: ['/a'] });
    assert.deepEqual(await dropCalls(w), [{ cmd: 'tray_drag_done', args: { dropped: false } }]);
  });
  await t.test('a device row sends to that device', async () => {
    const w = await suite.session.open({ state: signedIn() });
    // The drop hint moves the rows down: find them once drag mode is on.
    await w.emit('shell://drag-drop', { type: 'enter', x: 1, y: 1 });
    const p = await centreOf(w, 'Pixel 8');
    await w.emit('shell://drag-drop', { type: 'over', x: p.x, y: p.y });
    await w.emit('shell://drag-drop', { type: 'drop', x: p.x, y: p.y, paths: ['/a', '/b'] });
    assert.deepEqual(await dropCalls(w), [
      { cmd: 'tray_drag_done', args: { dropped: true } },
      { cmd: 'send_files', args: { paths: ['/a', '/b'], deviceId: PHONE } },
      { cmd: 'open_target', args: { key: `device:${PHONE}`, title: 'Pixel 8' } },
    ]);
  });
  await t.test('a contact without devices: the notice, and the window still opens', async () => {
    const w = await suite.session.open({ state: signedIn() });
    await w.emit('shell://drag-drop', { type: 'drop', x: 1, y: 1, paths: ['/a'] });
    assert.deepEqual(await dropCalls(w), [], 'a drop outside drag mode is ignored');
    await w.emit('wisko://tray-drag');
    // Alan's row is below the fold: scroll it into sight, as a person would.
    await w.page.locator('.row', { hasText: 'Alan Turing' }).scrollIntoViewIfNeeded();
    const p = await centreOf(w, 'Alan Turing');
    await w.emit('shell://drag-drop', { type: 'over', x: p.x, y: p.y });
    await w.emit('shell://drag-drop', { type: 'drop', x: p.x, y: p.y, paths: ['/a'] });
    assert.deepEqual(await dropCalls(w), [
      { cmd: 'tray_drag_done', args: { dropped: true } },
      { cmd: 'open_target', args: { key: 'contact:u-alan', title: 'Alan Turing' } },
    ]);
    assert.deepEqual(await w.toasts(), ["They haven't opened Wisko on any device yet."]);
  });
  await t.test('a refused send: "Could not start: …" in full', async () => {
    const w = await suite.session.open({ state: signedIn(), answers: { send_files: [{ error: 'engine not ready' }] } });
    await w.emit('wisko://tray-drag');
    const p = await centreOf(w, 'Pixel 8');
    await w.emit('shell://drag-drop', { type: 'over', x: p.x, y: p.y });
    await w.emit('shell://drag-drop', { type: 'drop', x: p.x, y: p.y, paths: ['/a'] });
    assert.deepEqual(await w.toasts(), ['Could not start: engine not ready']);
    assert.equal((await w.calls('open_target')).length, 1);
  });
  await t.test('a row scrolled out of the list is no target, even where its rectangle lies', async () => {
    const w = await suite.session.open({ state: signedIn() });
    await w.emit('wisko://tray-drag');
    // Alan's row is below the list's visible part, under the transfer strip.
    const p = await centreOf(w, 'Alan Turing');
    const list = await w.page.locator('.list').evaluate((e) => e.getBoundingClientRect().bottom);
    assert.ok(p.y > list, 'the row is out of sight');
    await w.emit('shell://drag-drop', { type: 'over', x: p.x, y: p.y });
    assert.equal(await w.page.locator('.row.hovered').count(), 0);
    await w.emit('shell://drag-drop', { type: 'drop', x: p.x, y: p.y, paths: ['/a'] });
    assert.deepEqual(await dropCalls(w), [{ cmd: 'tray_drag_done', args: { dropped: false } }]);
  });
  await t.test('a leave ends drag mode and reports nothing dropped', async () => {
    const w = await suite.session.open({ state: signedIn() });
    await w.emit('wisko://tray-drag');
    await w.emit('shell://drag-drop', { type: 'leave' });
    assert.deepEqual(await dropCalls(w), [{ cmd: 'tray_drag_done', args: { dropped: false } }]);
    assert.equal(await w.page.getByText('Drop on a person to send').count(), 0);
    await w.emit('shell://drag-drop', { type: 'leave' });
    assert.equal((await dropCalls(w)).length, 1, 'a leave outside drag mode is ignored');
  });
});

test('three live transfers: two in the strip and "+1 more in progress"; a 0-byte one has an empty bar', async () => {
  const s = signedIn();
  const extra = { ...s.transfers[0], id: '4'.repeat(32), root_name: 'empty', total_bytes: 0, bytes_done: 0 };
  s.transfers = [extra, ...s.transfers];
  const w = await suite.session.open({ state: s });
  assert.equal(await w.page.locator('.strip-item').count(), 2);
  assert.equal(await w.page.locator('.strip-more').innerText(), '+1 more in progress');
  assert.equal(await w.page.locator('.strip-item .bar span').first().evaluate((e) => e.style.width), '0%');
  await w.page.locator('.strip-item').nth(1).click();
  await w.tick(50);
  assert.deepEqual((await w.calls('open_target')).map((c) => c.args), [{ key: 'contact:u-ada', title: 'Ada Lovelace' }]);
});

test('the contact menu: items, keyboard, and actions with their toasts', async () => {
  const w = await suite.session.open({ state: signedIn() });
  await w.page.locator('.row', { hasText: 'ada@lovelace.dev' }).click({ button: 'right' });
  await w.tick(50);
  const items = w.page.getByRole('menuitem');
  assert.deepEqual(await items.allInnerTexts(), [
    'Send files…',
    'Save their files to…',
    'Accept files automatically',
    'Remove…',
    'Block…',
  ]);
  assert.equal(await w.page.evaluate(() => document.activeElement.textContent), 'Send files…');
  await w.page.keyboard.press('ArrowUp');
  assert.equal(await w.page.evaluate(() => document.activeElement.textContent), 'Block…');
  await w.page.keyboard.press('Enter');
  await w.tick(50);
  assert.equal(await w.page.getByRole('menu').count(), 0);
  assert.deepEqual((await w.calls('contact_action')).map((c) => c.args), [{ userId: 'u-ada', action: 'block' }]);
  assert.deepEqual(await w.toasts(), ['Ada Lovelace blocked']);
});

test('"wisko://popover-shown" empties the query and focuses the search field', async () => {
  const w = await suite.session.open({ state: signedIn() });
  await search(w).fill('grace');
  await w.page.getByRole('button', { name: 'Settings' }).focus();
  await w.emit('wisko://popover-shown');
  assert.equal(await search(w).inputValue(), '');
  assert.equal(await w.page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Search people or enter an email');
  await w.page.keyboard.press('Escape');
  assert.equal((await w.calls('hide_popover_window')).length, 1);
});

test('Enter opens the first shown contact, else the first shown device', async (t) => {
  const cases = [
    ['grace', { key: 'contact:u-grace', title: 'Grace Hopper' }],
    ['PIXEL', { key: `device:${PHONE}`, title: 'Pixel 8' }],
    ['nobody', null],
  ];
  for (const [query, want] of cases) {
    await t.test(query, async () => {
      const w = await suite.session.open({ state: signedIn() });
      await search(w).fill(query);
      await search(w).press('Enter');
      await w.tick(50);
      assert.deepEqual((await w.calls('open_target')).map((c) => c.args), want ? [want] : []);
      assert.equal((await w.calls('contact_request')).length, 0);
    });
  }
});

test('status dot, footer and update banner follow the state', async (t) => {
  const cases = [
    ['connected', {}, 'Connected', null],
    ['relay quota reached', { relay_blocked: true }, 'Connected', 'Relay quota reached — direct transfers only'],
    ['directory offline', { directory_online: false, relay_blocked: true }, 'Reconnecting…', 'Reconnecting to Wisko…'],
  ];
  for (const [name, over, dot, footer] of cases) {
    await t.test(name, async () => {
      const w = await suite.session.open({ state: signedIn(over) });
      assert.equal(await w.page.getByTitle(dot).count(), 1);
      const f = w.page.locator('.pop-footer');
      assert.equal(footer === null ? await f.count() : await f.innerText(), footer === null ? 0 : footer);
    });
  }
  await t.test('update ready: Restart asks for the restart, a refusal is shown', async () => {
    const w = await suite.session.open({
      state: signedIn({ update_ready: '0.2.27' }),
      answers: { restart_to_update: [{ error: 'no update has been downloaded yet' }] },
    });
    assert.equal(await w.page.locator('.banner-text').innerText(), 'Wisko 0.2.27 is ready to install');
    await w.page.getByRole('button', { name: 'Restart' }).click();
    await w.tick(50);
    assert.equal((await w.calls('restart_to_update')).length, 1);
    assert.deepEqual(await w.toasts(), ['no update has been downloaded yet']);
  });
});

// Where no tray shows the icon the shell makes the popover an ordinary window and says so on the
// root: no arrow, the panel fills the window, and the one way out of the program is there.
test('as the window of a desktop without a tray: no arrow, no margins, and a way to quit', async () => {
  for (const state of [signedIn(), signedOut()]) {
    const w = await suite.session.open({ state });
    const quit = w.page.getByRole('button', { name: 'Quit Wisko' });
    assert.equal(await quit.isVisible(), false, 'a tray has its own Quit entry');
    assert.equal(await w.page.locator('.pop-arrow').isVisible(), true);

    await w.page.evaluate(() => (document.documentElement.dataset.frame = 'window'));
    assert.equal(await w.page.locator('.pop-arrow').isVisible(), false);
    const panel = await w.page.locator('.pop-panel').boundingBox();
    const view = w.page.viewportSize();
    assert.deepEqual([panel.x, panel.y, panel.width, panel.height], [0, 0, view.width, view.height]);
    assert.equal(await quit.isVisible(), true);
    // At the bottom of the window, signed out as signed in.
    const line = await w.page.locator('.pop-quit').boundingBox();
    assert.equal(Math.round(line.y + line.height), view.height);
    await quit.click();
    assert.deepEqual(await w.calls('quit_app'), [{ cmd: 'quit_app', args: {} }]);
    assert.deepEqual(w.problems, []);
    await w.page.evaluate(() => delete document.documentElement.dataset.frame);
  }
});

// Held inside the screen at its edge, the popover is not centred on the tray icon: the shell
// says where the icon is (--arrow-x, from the window's left edge), and the arrow points there,
// up or down, but never off the panel's straight edge into its rounded corners.
test('the arrow points at the icon where the popover could not be centred on it', async () => {
  const w = await suite.session.open({ state: signedIn() });
  const arrowCentre = async () => {
    const box = await w.page.locator('.pop-arrow').boundingBox();
    return Math.round(box.x + box.width / 2);
  };
  const width = w.page.viewportSize().width;
  assert.equal(await arrowCentre(), width / 2, 'in the middle unless told');
  const cases = [
    { arrow: 'up', x: 240, centre: 240 },
    { arrow: 'down', x: 240, centre: 240 },
    { arrow: 'up', x: 299, centre: width - 32 },
    { arrow: 'up', x: 12, centre: 32 },
  ];
  for (const c of cases) {
    await w.page.evaluate(({ arrow, x }) => {
      document.documentElement.dataset.arrow = arrow;
      document.documentElement.style.setProperty('--arrow-x', `${x}px`);
    }, c);
    assert.equal(await arrowCentre(), c.centre, `${c.arrow} at ${c.x}`);
  }
  await w.page.evaluate(() => {
    document.documentElement.style.removeProperty('--arrow-x');
    delete document.documentElement.dataset.arrow;
  });
  assert.equal(await arrowCentre(), width / 2);
  assert.deepEqual(w.problems, []);
});

// A person's click lands where the line shows, whatever else the window shows then: toasts (three
// at most, each of up to several lines) rise above the line rather than over it.
test('in the window of a desktop without a tray, toasts never cover Quit Wisko', async () => {
  for (const state of [signedIn(), signedOut()]) {
    const w = await suite.session.open({ state });
    await w.page.evaluate(() => (document.documentElement.dataset.frame = 'window'));
    for (const text of ['Could not reach the directory', 'a notice long enough to wrap '.repeat(6), 'third']) {
      await w.emit('wisko://notice', text);
    }
    assert.equal((await w.toasts()).length, 3);
    const line = await w.page.locator('.pop-quit').boundingBox();
    const stack = await w.page.locator('.toasts').boundingBox();
    assert.ok(stack.y + stack.height <= line.y, `toasts end at ${stack.y + stack.height}, the line starts at ${line.y}`);
    const quit = await w.page.getByRole('button', { name: 'Quit Wisko' }).boundingBox();
    await w.page.mouse.click(quit.x + quit.width / 2, quit.y + quit.height / 2);
    assert.deepEqual(await w.calls('quit_app'), [{ cmd: 'quit_app', args: {} }]);
    assert.equal((await w.toasts()).length, 3, 'the click was not taken by a toast');
    await w.page.evaluate(() => delete document.documentElement.dataset.frame);
  }
});
