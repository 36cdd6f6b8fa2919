import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createBridgeApi } from '../src/bridge.js';

function fakeNative(answer = () => null) {
  const calls = [];
  const native = {
    invoke(cmd, args) {
      calls.push([cmd, args]);
      return answer(cmd, args);
    },
  };
  return { native, calls };
}

test('each method invokes its command with its argument keys', async (t) => {
  const cases = [
    ['getState', [], 'get_state', {}],
    ['listTransfers', [], 'list_transfers', {}],
    ['loginStart', [], 'login_start', {}],
    ['loginStartApp', [], 'login_start_app', {}],
    ['loginPoll', ['dc'], 'login_poll', { deviceCode: 'dc' }],
    ['logout', [], 'logout', {}],
    ['sendFiles', [['/a', '/b'], 'dev'], 'send_files', { paths: ['/a', '/b'], deviceId: 'dev' }],
    ['cancelTransfer', ['id1'], 'cancel_transfer', { id: 'id1' }],
    ['approveTransfer', ['id1', true], 'approve_transfer', { id: 'id1', accept: true }],
    ['openPath', ['/p'], 'open_path', { path: '/p' }],
    ['revealPaths', [['/p']], 'reveal_paths', { paths: ['/p'] }],
    ['copyPaths', [['/p']], 'copy_paths', { paths: ['/p'] }],
    ['setAutoAccept', ['u1', false], 'set_auto_accept', { userId: 'u1', enabled: false }],
    ['checkForUpdates', [], 'check_for_updates', {}],
    ['restartToUpdate', [], 'restart_to_update', {}],
    ['contactRequest', ['a@b.c'], 'contact_request', { email: 'a@b.c', note: null }],
    ['contactRequest', ['a@b.c', 'hi'], 'contact_request', { email: 'a@b.c', note: 'hi' }],
    ['contactAction', ['u1', 'block'], 'contact_action', { userId: 'u1', action: 'block' }],
    ['setContactFolder', ['u1', null], 'set_contact_folder', { userId: 'u1', path: null }],
    ['setDownloadDir', ['/d'], 'set_download_dir', { path: '/d' }],
    ['setDeviceName', ['n'], 'set_device_name', { name: 'n' }],
    ['removeDevice', ['d1'], 'remove_device', { deviceId: 'd1' }],
    ['setAutostart', [true], 'set_autostart', { enabled: true }],
    ['setNotifications', [false], 'set_notifications', { enabled: false }],
    ['openUrl', ['https://x'], 'open_url', { url: 'https://x' }],
    ['openTarget', ['contact:u1', 'Ada'], 'open_target', { key: 'contact:u1', title: 'Ada' }],
    ['openSettingsWindow', [], 'open_settings_window', {}],
    ['hidePopover', [], 'hide_popover_window', {}],
    ['trayDragDone', [true], 'tray_drag_done', { dropped: true }],
    ['refresh', [], 'refresh', {}],
    ['clearFinished', [], 'clear_finished', {}],
    ['quit', [], 'quit_app', {}],
    ['shareSend', ['user:u1'], 'share_send', { target: 'user:u1' }],
    ['shareDiscard', [], 'share_discard', {}],
    ['thumb', ['/p.png'], 'thumb_data', { path: '/p.png' }],
    ['revealPath', ['/p'], 'reveal_path', { path: '/p' }],
    ['appResumed', [], 'app_resumed', {}],
    ['appPaused', [], 'app_paused', {}],
    ['takePendingTarget', [], 'take_pending_target', {}],
    ['notificationSetup', [{ incoming: true, results: false, requests: true }], 'notification_setup',
      { incoming: true, results: false, requests: true }],
    ['closeWindow', [], 'shell:close_window', {}],
    ['hideWindow', [], 'shell:hide_window', {}],
    ['setWindowSize', [300, 538], 'shell:set_window_size', { width: 300, height: 538 }],
    ['startDragging', [], 'shell:start_dragging', {}],
  ];
  for (const [method, args, cmd, want] of cases) {
    await t.test(`${method} → ${cmd}`, async () => {
      const { native, calls } = fakeNative();
      const api = createBridgeApi(native, {});
      assert.equal(await api[method](...args), null);
      assert.deepEqual(calls, [[cmd, want]]);
    });
  }
});

test('every one of the 40 commands is reachable', () => {
  const { native, calls } = fakeNative();
  const api = createBridgeApi(native, {});
  for (const [k, v] of Object.entries(api)) {
    if (typeof v === 'function' && !k.startsWith('on') && k !== 'pickFiles' && k !== 'pickPhotos') v();
  }
  const names = new Set(calls.map(([c]) => c).filter((c) => !c.startsWith('shell:')));
  assert.equal(names.size, 40);
});

test('a result comes back as it is; undefined becomes null', async () => {
  const state = { logged_in: true };
  const api = createBridgeApi(fakeNative((cmd) => (cmd === 'get_state' ? Promise.resolve(state) : undefined)).native, {});
  assert.equal(await api.getState(), state);
  assert.equal(await api.logout(), null);
});

test('a rejection is the plain text, whatever form the shell used', async (t) => {
  const cases = [
    ['Error', () => Promise.reject(new Error('engine not ready')), 'engine not ready'],
    ['text', () => Promise.reject('bad id'), 'bad id'],
    ['thrown synchronously', () => { throw new Error('no handler'); }, 'no handler'],
    ['other value', () => Promise.reject(42), '42'],
  ];
  for (const [name, answer, want] of cases) {
    await t.test(name, async () => {
      const api = createBridgeApi(fakeNative(answer).native, {});
      await assert.rejects(api.cancelTransfer('x'), (e) => e === want);
    });
  }
});

test('pickFiles turns the dialog answer into a list', async (t) => {
  const cases = [
    [null, []],
    ['/one', ['/one']],
    [['/a', '/b'], ['/a', '/b']],
  ];
  for (const [answer, want] of cases) {
    await t.test(JSON.stringify(answer), async () => {
      const { native, calls } = fakeNative(() => answer);
      const api = createBridgeApi(native, {});
      assert.deepEqual(await api.pickFiles({ directory: true, multiple: false, title: 'T' }), want);
      assert.deepEqual(calls[0], [
        'shell:pick_files',
        { multiple: false, directory: true, title: 'T', filters: null },
      ]);
    });
  }
  await t.test('defaults', async () => {
    const { native, calls } = fakeNative();
    await createBridgeApi(native, {}).pickFiles();
    assert.deepEqual(calls[0][1], { multiple: true, directory: false, title: null, filters: null });
  });
});

test('events: listen once per event, deliver payloads, unlisten when the last handler ends', async () => {
  const { native, calls } = fakeNative();
  const api = createBridgeApi(native, {});
  const got = [];
  const end1 = await api.onState((s) => got.push(['a', s]));
  const end2 = await api.onState((s) => got.push(['b', s]));
  native.emit('wisko://state', { n: 1 });
  native.emit('wisko://other', { n: 2 });
  end1();
  end1();
  native.emit('wisko://state', { n: 3 });
  end2();
  native.emit('wisko://state', { n: 4 });
  assert.deepEqual(got, [['a', { n: 1 }], ['b', { n: 1 }], ['b', { n: 3 }]]);
  assert.deepEqual(
    calls.map(([c, a]) => [c, a.event]),
    [['shell:listen', 'wisko://state'], ['shell:unlisten', 'wisko://state']],
  );
});

test('a failing handler does not stop the others', async () => {
  const { native } = fakeNative();
  const api = createBridgeApi(native, {});
  const got = [];
  const err = console.error;
  console.error = () => {};
  try {
    await api.onNotice(() => {
      throw new Error('boom');
    });
    await api.onNotice((t) => got.push(t));
    native.emit('wisko://notice', 'hello');
  } finally {
    console.error = err;
  }
  assert.deepEqual(got, ['hello']);
});

test('drag records are turned from physical into CSS pixels', async (t) => {
  const cases = [
    ['drop at (300, 200), ratio 2', 2, { type: 'drop', x: 300, y: 200, paths: ['/a'] }, { type: 'drop', x: 150, y: 100, paths: ['/a'] }],
    ['over, no ratio', undefined, { type: 'over', x: 30, y: 20 }, { type: 'over', x: 30, y: 20 }],
    ['enter, ratio 1.5', 1.5, { type: 'enter', x: 30, y: 15 }, { type: 'enter', x: 20, y: 10 }],
    ['leave carries only its type', 2, { type: 'leave', x: 1, y: 2 }, { type: 'leave' }],
    ['drop without paths', 1, { type: 'drop', x: 1, y: 2 }, { type: 'drop', x: 1, y: 2, paths: [] }],
    ['drop keeps only text paths', 1, { type: 'drop', x: 1, y: 2, paths: ['/a', 3, null] }, { type: 'drop', x: 1, y: 2, paths: ['/a'] }],
  ];
  for (const [name, ratio, payload, want] of cases) {
    await t.test(name, async () => {
      const { native } = fakeNative();
      const api = createBridgeApi(native, { devicePixelRatio: ratio });
      const got = [];
      await api.onDragDrop((r) => got.push(r));
      native.emit('shell://drag-drop', payload);
      assert.deepEqual(got, [want]);
    });
  }
  await t.test('unknown or malformed records are dropped', async () => {
    const { native } = fakeNative();
    const api = createBridgeApi(native, {});
    const got = [];
    await api.onDragDrop((r) => got.push(r));
    native.emit('shell://drag-drop', null);
    native.emit('shell://drag-drop', { type: 'bounce', x: 1, y: 1 });
    assert.deepEqual(got, []);
  });
});
