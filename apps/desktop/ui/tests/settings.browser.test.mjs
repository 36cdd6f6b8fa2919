// The settings window in Chromium, with a fake shell and a controlled clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { browserSuite } from './harness.mjs';
import { THIS, signedIn } from './fixtures.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const suite = browserSuite({ session: {} });

const GB = 1024 ** 3;
const open = (state, answers = {}) => suite.session.open({ state, answers, window: 'settings' });
const field = (w) => w.page.getByRole('textbox', { name: 'Device name' });
const save = (w) => w.page.getByRole('button', { name: 'Save' });
const renames = async (w) => (await w.calls('set_device_name')).map((c) => c.args.name);
const withUsage = (used, limit, extra = {}) =>
  signedIn({
    usage: { month: '2026-12', relay_bytes_used: used, transfers: 3, bytes_total: 9 * GB },
    limits: { relay_bytes_month: limit, max_devices: 5, invites: 10, max_concurrent_transfers: 0, max_transfer_bytes: 0 },
    ...extra,
  });

test('the relay meter: warning and failure steps, a full meter past the limit, no limit', async (t) => {
  const cases = [
    ['75 GB of 100 GB: warning', withUsage(75 * GB, 100 * GB), '75', 'warn', '75 GB of 100 GB'],
    ['95 GB: failure', withUsage(95 * GB, 100 * GB), '95', 'bad', '95 GB of 100 GB'],
    ['past the limit and blocked', withUsage(130 * GB, 100 * GB, { relay_blocked: true }), '100', 'bad', '130 GB of 100 GB — quota reached'],
    ['no limit', withUsage(12 * GB, 0), '0', '', '12 GB of unlimited'],
  ];
  const w = await open(cases[0][1]);
  assert.equal(await w.page.locator('.ssection-heading').nth(2).textContent(), 'Relay usage · 2026-12');
  assert.equal(
    await w.page.locator('.usage-limits').textContent(),
    'Up to 5 devices · unlimited concurrent transfers · no size limit',
  );
  for (const [name, state, now, step, text] of cases) {
    await t.test(name, async () => {
      await w.emit('wisko://state', state);
      const meter = w.page.getByRole('meter');
      assert.equal(await meter.getAttribute('aria-valuenow'), now);
      const fill = await meter.locator('span').evaluate((e) => ({
        cls: e.className,
        width: e.style.width,
        colour: getComputedStyle(e).backgroundColor,
      }));
      const colours = { warn: 'rgb(166, 105, 14)', bad: 'rgb(204, 58, 49)', '': 'rgb(239, 95, 26)' };
      assert.deepEqual(fill, { cls: step, width: `${now}%`, colour: colours[step] });
      assert.equal(await w.page.locator('.usage-line').textContent(), text);
    });
  }
  await t.test('without a profile: no limits line', async () => {
    await w.emit('wisko://state', signedIn());
    assert.equal(await w.page.locator('.usage-limits').count(), 0);
    assert.equal(await w.page.locator('.usage-line').textContent(), '0 B of unlimited');
  });
});

test('"Save": disabled for blanks and the current name; saves the trimmed name', async () => {
  const w = await open(signedIn(), { set_device_name: [{ result: null }] });
  assert.equal(await field(w).inputValue(), 'workstation');
  assert.equal(await save(w).isDisabled(), true, 'the current name');
  await field(w).fill('   ');
  assert.equal(await save(w).isDisabled(), true, 'blanks');
  await field(w).fill('  work laptop ');
  assert.equal(await save(w).isDisabled(), false);
  await save(w).click();
  await w.tick(50);
  assert.deepEqual(await renames(w), ['work laptop']);
  assert.deepEqual(await w.toasts(), ['Device renamed']);
  // A newer state does not touch what is typed, but "Save" compares with its name.
  await w.emit('wisko://state', signedIn({ device_name: 'work laptop' }));
  assert.equal(await field(w).inputValue(), '  work laptop ');
  assert.equal(await save(w).isDisabled(), true);
  await field(w).press('Enter');
  await w.tick(50);
  assert.deepEqual(await renames(w), ['work laptop', 'work laptop'], 'Enter saves an unchanged name again');
});

test('"Save" shows its spinner while the rename runs', async () => {
  const w = await open(signedIn(), { set_device_name: [{ hold: true }] });
  await field(w).fill('laptop');
  await save(w).click();
  await w.tick(50);
  assert.equal(await save(w).getAttribute('aria-busy'), 'true');
  assert.equal(await save(w).locator('.spinner').count(), 1);
  assert.deepEqual(await w.toasts(), []);
});

test('Enter with an emptied field still asks, and shows the refusal', async () => {
  const w = await open(signedIn(), { set_device_name: [{ error: 'name required' }] });
  await field(w).fill('');
  assert.equal(await save(w).isDisabled(), true);
  await field(w).press('Enter');
  await w.tick(50);
  assert.deepEqual(await renames(w), ['']);
  assert.deepEqual(await w.toasts(), ['name required']);
  assert.equal(await w.page.locator('.toast.error').count(), 1);
  assert.equal(await field(w).inputValue(), '', 'the field keeps its text');
});

test('the account section: sign out, the account link, the admin link only for an administrator', async (t) => {
  const links = (w) => w.page.locator('.srow.link .srow-title').allTextContents();
  await t.test('a user', async () => {
    const w = await open(signedIn());
    assert.equal(await w.page.locator('.srow .avatar').textContent(), 'ME');
    assert.deepEqual(await links(w), ['Devices & invites', 'Get Wisko for another device']);
    await w.page.getByRole('button', { name: 'Devices & invites' }).click();
    await w.page.getByRole('button', { name: 'Get Wisko for another device' }).click();
    await w.page.getByRole('button', { name: 'Sign out' }).click();
    await w.tick(50);
    const calls = (await w.calls()).filter((c) => ['open_url', 'logout'].includes(c.cmd));
    assert.deepEqual(calls, [
      { cmd: 'open_url', args: { url: 'https://wisko.example/account' } },
      { cmd: 'open_url', args: { url: 'https://wisko.example/download' } },
      { cmd: 'logout', args: {} },
    ]);
    assert.equal(
      await w.page.locator('.srow.link .srow-desc').first().textContent(),
      'Manage your devices and invite colleagues on wisko.example',
    );
  });
  await t.test('an administrator', async () => {
    const s = signedIn();
    s.user.is_admin = true;
    const w = await open(s);
    assert.deepEqual(await links(w), ['Devices & invites', 'Admin dashboard', 'Get Wisko for another device']);
    await w.page.getByRole('button', { name: 'Admin dashboard' }).click();
    await w.tick(50);
    assert.deepEqual((await w.calls('open_url')).map((c) => c.args.url), ['https://wisko.example/admin']);
  });
  await t.test('signed out: "?" and empty texts', async () => {
    const s = signedIn({ logged_in: false, user: null });
    const w = await open(s);
    assert.equal(await w.page.locator('.srow .avatar').textContent(), '?');
    assert.deepEqual(await links(w), ['Devices & invites', 'Get Wisko for another device']);
  });
});

test('update checks: the downloaded version, the latest one, a failure; restart when ready', async (t) => {
  const check = (w) => w.page.getByRole('button', { name: 'Check for updates' });
  const cases = [
    ['a new version', { result: '0.2.27' }, 'Wisko 0.2.27 downloaded — restart to update', 'success'],
    ['already the latest', { result: null }, "You're on the latest version", 'info'],
    ['a failure', { error: 'feed unreachable' }, 'Update check failed: feed unreachable', 'error'],
  ];
  // One window: each click takes the next scripted answer.
  const w = await open(signedIn(), { check_for_updates: cases.map((c) => c[1]) });
  for (const [name, , toast, kind] of cases) {
    await t.test(name, async () => {
      await check(w).click();
      await w.tick(50);
      const shown = await w.toasts();
      assert.equal(shown[shown.length - 1], toast);
      assert.equal(await w.page.locator('.toast').last().getAttribute('class'), `toast ${kind}`);
    });
  }
  await t.test('the About row follows the state', async () => {
    const w = await open(signedIn({ update_checking: true }));
    const line = w.page.locator('.update-line');
    assert.equal(await line.textContent(), 'Checking for updates…');
    assert.equal(await check(w).getAttribute('aria-busy'), 'true');
    await w.emit('wisko://state', signedIn({ update_error: 'feed unreachable' }));
    assert.equal(await line.textContent(), 'Update check failed: feed unreachable');
    await w.emit('wisko://state', signedIn({ update_ready: '0.2.27' }));
    assert.equal(await line.textContent(), 'Wisko 0.2.27 is downloaded — restart to update');
    assert.equal(await check(w).count(), 0);
    await w.page.getByRole('button', { name: 'Restart to update' }).click();
    await w.tick(50);
    assert.equal((await w.calls('restart_to_update')).length, 1);
    assert.equal(
      await w.page.locator('.srow-desc').filter({ hasText: 'Engine' }).textContent(),
      'Engine running · public relays (development) · wisko.example',
    );
  });
});

test('updates off for good: the About row says why and offers no check', async (t) => {
  const check = (w) => w.page.getByRole('button', { name: 'Check for updates' });
  const cases = [
    ['a build without a signing key', 'updates are turned off in this build', 'Updates are turned off in this build'],
    [
      'a program from a package manager',
      'updates come from the package manager that installed Wisko: it cannot write in /usr/bin',
      'Updates come from the package manager that installed Wisko: it cannot write in /usr/bin',
    ],
  ];
  for (const [name, error, line] of cases) {
    await t.test(name, async () => {
      const w = await open(signedIn({ update_off: true, update_error: error }));
      assert.equal(await w.page.locator('.update-line').textContent(), line);
      assert.equal(await check(w).count(), 0);
      assert.equal(await w.page.locator('.srow').filter({ hasText: 'Wisko 0.2.16' }).locator('button').count(), 0);
      // The whole reason shows: the line wraps rather than cut it.
      const box = await w.page.locator('.update-line').evaluate((e) => ({ s: e.scrollWidth, c: e.clientWidth }));
      assert.ok(box.s <= box.c, `${box.s} > ${box.c}`);
    });
  }
  await t.test('a check that finds updates off takes the button away', async () => {
    const w = await open(signedIn());
    assert.equal(await check(w).count(), 1);
    await w.emit('wisko://state', signedIn({ update_off: true, update_error: 'updates are turned off in this build' }));
    assert.equal(await check(w).count(), 0);
    assert.equal(await w.page.locator('.update-line').textContent(), 'Updates are turned off in this build');
  });
});

test('"Restart to update": a refused install says why, as the popover does', async (t) => {
  const cases = [
    ['the restart goes ahead', { result: null }, []],
    [
      'the install is refused',
      { error: "couldn't install the update: cannot write in /opt/wisko" },
      ["couldn't install the update: cannot write in /opt/wisko"],
    ],
    ['a refused directory call keeps only its message', { error: '503 /api/update: try later' }, ['try later']],
  ];
  for (const [name, answer, toasts] of cases) {
    await t.test(name, async () => {
      const w = await open(signedIn({ update_ready: '0.2.27' }), { restart_to_update: [answer] });
      await w.page.getByRole('button', { name: 'Restart to update' }).click();
      await w.tick(50);
      assert.deepEqual(await w.toasts(), toasts);
      assert.equal(await w.page.locator('.toast.error').count(), toasts.length);
    });
  }
});

test('a failed engine start: the About row says so and keeps the text', async () => {
  const w = await open(signedIn({ node_ready: false }));
  assert.equal(
    await w.page.locator('.srow-desc.wrap').filter({ hasText: 'relays' }).textContent(),
    'Engine starting · public relays (development) · wisko.example',
  );
  await w.emit('wisko://fatal', 'identity.key is malformed');
  await w.tick(7000);
  assert.deepEqual(await w.toasts(), [], 'the toast has gone');
  assert.equal(
    await w.page.locator('.srow-desc.wrap').filter({ hasText: 'relays' }).textContent(),
    "Engine couldn't start · public relays (development) · wisko.example",
  );
  assert.equal(await w.page.locator('.engine-fatal').textContent(), 'Engine error: identity.key is malformed');
});

test('switches and the download folder', async (t) => {
  const w = await open(signedIn(), {
    set_autostart: [{ error: 'could not write the autostart file' }],
    set_notifications: [{ error: 'disk full' }],
    'shell:pick_files': [{ result: '/home/me/Inbox' }],
  });
  await t.test('start at login refused: the error, and the switch stays', async () => {
    const sw = w.page.getByRole('switch', { name: 'Start at login' });
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    await sw.click();
    await w.tick(50);
    assert.deepEqual((await w.calls('set_autostart')).map((c) => c.args), [{ enabled: true }]);
    assert.deepEqual(await w.toasts(), ['could not write the autostart file']);
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    assert.equal(
      await w.page.locator('.srow', { hasText: 'Start Wisko at login' }).locator('.srow-desc').textContent(),
      'Stays in the system tray so files can arrive any time',
    );
    await w.tick(7000);
  });
  await t.test('notifications refused: nothing shown', async () => {
    await w.page.getByRole('switch', { name: 'Notifications' }).click();
    await w.tick(50);
    assert.deepEqual((await w.calls('set_notifications')).map((c) => c.args), [{ enabled: false }]);
    assert.deepEqual(await w.toasts(), []);
  });
  await t.test('a new download folder', async () => {
    await w.page.getByRole('button', { name: 'Change' }).click();
    await w.tick(50);
    assert.deepEqual((await w.calls('shell:pick_files')).map((c) => c.args), [
      { multiple: false, directory: true, title: 'Where should received files go?', filters: null },
    ]);
    assert.deepEqual((await w.calls('set_download_dir')).map((c) => c.args), [{ path: '/home/me/Inbox' }]);
    assert.deepEqual(await w.toasts(), ['Received files now go to Inbox']);
  });
});

// The text under Start at login says what a start at login does: with a tray the icon stays
// there; without one no window opens, and the program only runs.
test('start at login: its text with a tray and without one', async () => {
  const cases = [
    { tray_shown: true, text: 'Stays in the system tray so files can arrive any time' },
    { tray_shown: false, text: 'Starts with your session so files can arrive any time' },
  ];
  for (const c of cases) {
    const w = await open(signedIn({ tray_shown: c.tray_shown }));
    const desc = w.page.locator('.srow', { hasText: 'Start Wisko at login' }).locator('.srow-desc');
    assert.equal(await desc.textContent(), c.text, `tray shown: ${c.tray_shown}`);
  }
});

test('the device id: twenty characters shown, the whole id copied, "Copied" for 1,500 ms', async () => {
  const w = await open(signedIn());
  const desc = w.page.locator('.srow-desc.mono');
  assert.equal(await desc.textContent(), `${THIS.slice(0, 20)}…`);
  await w.page.getByRole('button', { name: 'Copy device ID' }).click();
  await w.tick(50);
  assert.equal(await w.page.evaluate(() => navigator.clipboard.readText()), THIS);
  assert.equal(await w.page.getByRole('button', { name: 'Copied' }).count(), 1);
  await w.tick(1500);
  assert.equal(await w.page.getByRole('button', { name: 'Copy device ID' }).count(), 1);
});

test('the title bar: Close on this platform, none and an inset on macOS', async () => {
  const w = await open(signedIn());
  const title = w.page.locator('.titlebar');
  assert.notEqual(await title.getAttribute('data-drag-region'), null);
  await w.page.getByRole('button', { name: 'Close' }).click();
  await w.tick(50);
  assert.equal((await w.calls('shell:close_window')).length, 1);
  assert.equal(await title.evaluate((e) => getComputedStyle(e).paddingLeft), '16px');
  const mac = await open(signedIn({ platform: 'macos' }));
  assert.equal(await mac.page.getByRole('button', { name: 'Close' }).count(), 0);
  assert.equal(await mac.page.locator('.titlebar').evaluate((e) => getComputedStyle(e).paddingLeft), '90px');
  assert.equal(
    await mac.page.locator('.srow', { hasText: 'Start Wisko at login' }).locator('.srow-desc').textContent(),
    'Stays in the menu bar so files can arrive any time',
  );
});

test('screenshots of the settings view, light and dark', async () => {
  const dir = process.env.UPDATE_SCREENSHOTS === '1' ? here : await mkdtemp(path.join(os.tmpdir(), 'wisko-ui-'));
  const page = suite.session.page;
  const state = withUsage(78 * GB, 100 * GB, { relays: ['https://relay.wisko.example'] });
  state.limits.max_concurrent_transfers = 4;
  state.limits.max_transfer_bytes = 50 * GB;
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.setViewportSize({ width: 460, height: 640 });
    const w = await open(state);
    // The whole view, as it scrolls inside the 460 px wide window.
    const height = await w.page.evaluate(() => document.querySelector('.settings-view').scrollHeight + 52);
    await page.setViewportSize({ width: 460, height });
    await w.tick(500);
    await w.page.evaluate(() => document.fonts.ready);
    const over = await w.page.locator('.srow-main').evaluateAll((els) => els.filter((e) => e.scrollWidth > e.clientWidth).length);
    assert.equal(over, 0, 'no row runs past its group');
    await page.screenshot({ path: path.join(dir, `settings-${scheme}.png`) });
    assert.deepEqual(w.problems, []);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 300, height: 500 });
});
