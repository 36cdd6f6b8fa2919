import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FinishWatch,
  cardStatus,
  cardStatusParts,
  cardTransfers,
  chosenDevice,
  keepPhotos,
  openTarget,
  pathsToOpen,
  resolveTarget,
  savesToText,
  targetApprovals,
  targetStatus,
  targetTransfers,
  windowHeight,
} from '../src/drop-model.js';
import { engineLine, limitsText, relayMeter, updateLine } from '../src/settings.js';
import { NOW_MS, NOW_S } from './harness.mjs';
import { ADA_LAPTOP, ADA_PHONE, PHONE, device, signedIn, transfer } from './fixtures.mjs';

const GB = 1024 ** 3;

test('target keys name an own device, a contact, or nobody', async (t) => {
  const s = signedIn();
  const cases = [
    [`device:${PHONE}`, { kind: 'device', name: 'Pixel 8', ids: [PHONE] }],
    ['contact:u-ada', { kind: 'contact', name: 'Ada Lovelace', ids: [ADA_LAPTOP, ADA_PHONE] }],
    ['contact:u-alan', { kind: 'contact', name: 'Alan Turing', ids: [] }],
    ['device:nope', null],
    ['contact:u-lin', null], // an invitation is no contact yet
    ['u-ada', null],
    ['', null],
  ];
  for (const [key, want] of cases) {
    await t.test(key || '(empty)', () => {
      const got = resolveTarget(s, key);
      assert.deepEqual(got && { kind: got.kind, name: got.name, ids: got.devices.map((d) => d.id) }, want);
    });
  }
});

test('the chosen device: the picked one while it is a target device, else the preferred one', () => {
  const target = resolveTarget(signedIn(), 'contact:u-ada');
  assert.equal(chosenDevice(target, null).id, ADA_PHONE, 'online beats seen later');
  assert.equal(chosenDevice(target, ADA_LAPTOP).id, ADA_LAPTOP);
  assert.equal(chosenDevice(target, PHONE).id, ADA_PHONE, 'a foreign id falls back');
  assert.equal(chosenDevice(resolveTarget(signedIn(), 'contact:u-alan'), null), null);
  assert.equal(chosenDevice(null, null), null);
});

test('target transfers are the first four with its devices; approvals only for a contact', () => {
  const s = signedIn();
  const mk = (i, peer) => transfer(String(i).repeat(32), 'send', peer, `t${i}`, 10, 0, { state: 'active' }, 'Ada', 'x');
  s.transfers = [mk(1, ADA_PHONE), mk(2, PHONE), mk(3, ADA_LAPTOP), mk(4, ADA_PHONE), mk(5, ADA_PHONE), mk(6, ADA_LAPTOP)];
  const ada = resolveTarget(s, 'contact:u-ada');
  assert.deepEqual(targetTransfers(s, ada).map((t) => t.root_name), ['t1', 't3', 't4', 't5']);
  s.approvals = [{ ...s.approvals[0], id: 'a', peer_user_id: 'u-ada' }, { ...s.approvals[0], id: 'b' }];
  assert.deepEqual(targetApprovals(s, ada).map((a) => a.id), ['a']);
  assert.deepEqual(targetApprovals(s, resolveTarget(s, `device:${PHONE}`)), []);
  assert.deepEqual(targetTransfers(s, null), []);
});

test('window height follows n and the approvals', async (t) => {
  const cases = [
    [[0, 0], 360],
    [[1, 0], 438],
    [[2, 0], 516],
    [[3, 0], 538],
    [[4, 0], 538],
    [[0, 1], 484],
    [[2, 2], 764],
  ];
  for (const [[n, a], want] of cases) {
    await t.test(`n=${n} approvals=${a}`, () => assert.equal(windowHeight(n, a), want));
  }
});

test('cards: live ones, and finished ones started less than 900 s ago, two at most', () => {
  const at = (id, state, ago) =>
    transfer(id, 'send', ADA_PHONE, id, 10, 10, { state }, 'Ada', 'x', { started_at: NOW_S - ago });
  const list = [at('old-done', 'completed', 900), at('live-old', 'active', 5000), at('new-fail', 'failed', 899), at('c', 'active', 1)];
  assert.deepEqual(cardTransfers(list, NOW_S).map((t) => t.id), ['live-old', 'new-fail']);
  assert.deepEqual(cardTransfers(list, NOW_S, new FinishWatch()).map((t) => t.id), ['live-old', 'new-fail']);
});

test('a transfer watched while it ran keeps its card 900 s from when it was first seen finished', () => {
  const long = (state) =>
    transfer('long', 'receive', ADA_PHONE, 'big.iso', 10, 10, { state }, 'Ada', 'x', { started_at: NOW_S - 7200 });
  const watch = new FinishWatch();
  watch.observe([long('active')], NOW_S);
  watch.observe([long('completed')], NOW_S + 10);
  // Seen again later: the first sight of the end counts.
  watch.observe([long('completed')], NOW_S + 500);
  assert.equal(watch.keeps(long('completed'), NOW_S + 909), true);
  assert.equal(watch.keeps(long('completed'), NOW_S + 910), false);
  // One that was already finished when first seen has only its start to go by.
  const other = new FinishWatch();
  other.observe([long('completed')], NOW_S);
  assert.equal(other.keeps(long('completed'), NOW_S), false);
});

test('photos: 19 extensions in any case, the text after the last dot', () => {
  assert.deepEqual(
    keepPhotos(['/a/IMG_1.HEIC', '/a/doc.pdf', '/a/b.JPG', '/a/clip.mkv', '/a/x.tar.gz', '/a/raw', '/a/.png', '/a/v.M4V']),
    ['/a/IMG_1.HEIC', '/a/b.JPG', '/a/clip.mkv', '/a/.png', '/a/v.M4V'],
  );
  assert.deepEqual(keepPhotos(['/a/report.pdf']), []);
});

test('status line of the target', async (t) => {
  const s = signedIn();
  const dev = (name, platform, online) => ({ kind: 'device', name, devices: [device('d', name, platform, online, 0)] });
  const person = (devices, folder = null) => ({ kind: 'contact', name: 'Ada', devices, folder });
  const cases = [
    ['phone by name', dev('Galaxy S9', 'linux', true), 'Your phone'],
    ['phone by platform, offline', dev('Kit', 'ios', false), 'Your phone · offline'],
    ['Mac', dev('Air', 'macos', true), 'Your Mac'],
    ['PC', dev('Box', 'windows', true), 'Your PC'],
    ['computer', dev('Box', 'linux', false), 'Your computer · offline'],
    ['no devices', person([]), "Hasn't signed in on a device yet"],
    ['one online', resolveTarget(s, 'contact:u-ada'), 'Online'],
    ['two online', person([device('1', 'a', 'linux', true, 0), device('2', 'b', 'linux', true, 0)]), 'Online on 2 devices'],
    ['offline, seen', resolveTarget(s, 'contact:u-grace'), 'Offline · last seen 3 d ago'],
    ['offline, never seen', person([device('1', 'a', 'linux', false, null)]), 'Offline'],
  ];
  for (const [name, target, want] of cases) {
    await t.test(name, () => assert.equal(targetStatus(target, NOW_MS), want));
  }
  await t.test('folder of a contact', () => {
    assert.equal(savesToText(person([], '/home/me/Ada/')), ' · saves to Ada');
    assert.equal(savesToText(person([], 'C:\\Users\\me\\Inbox')), ' · saves to Inbox');
    assert.equal(savesToText(person([])), '');
  });
});

test('card status texts, first rule that applies', async (t) => {
  const mk = (status, extra = {}) =>
    transfer('x'.repeat(32), 'send', ADA_PHONE, 'r', 100 * 1_048_576, 25 * 1_048_576, status, 'Ada Lovelace', 'Ada’s phone', extra);
  const cases = [
    ['sent', mk({ state: 'completed' }), true, 'Sent · 100 MB'],
    ['received', mk({ state: 'completed' }, { direction: 'receive' }), true, 'Received · 100 MB'],
    ['declined by a contact', mk({ state: 'failed', reason: 'declined' }), true, 'Ada Lovelace declined'],
    ['declined by own device', mk({ state: 'failed', reason: 'declined' }, { peer_name: 'You' }), true, 'Your device declined'],
    ['not accepted in time', mk({ state: 'failed', reason: 'offer not accepted within an hour' }), true, "Ada Lovelace didn't accept in time"],
    ['other failure', mk({ state: 'failed', reason: 'disk full' }), true, 'Failed — disk full'],
    ['cancelled', mk({ state: 'cancelled' }), true, 'Cancelled'],
    ['preparing', mk({ state: 'preparing' }), false, 'Reading files…'],
    ['connecting, online', mk({ state: 'connecting' }), true, 'Connecting…'],
    ['connecting, offline', mk({ state: 'connecting' }), false, 'Will start when Ada Lovelace is back'],
    ['awaiting acceptance', mk({ state: 'waiting_for_peer', reason: 'waiting for acceptance' }), false, 'Waiting for Ada Lovelace to accept…'],
    ['own device to accept', mk({ state: 'waiting_for_peer', reason: 'acceptance' }, { peer_name: 'You' }), true, 'Waiting for your device to accept…'],
    ['waiting, online', mk({ state: 'waiting_for_peer', reason: 'peer offline' }), true, 'Waiting for their device…'],
    ['waiting, offline', mk({ state: 'waiting_for_peer', reason: 'peer offline' }), false, 'Will start when Ada Lovelace is back'],
    ['pending approval', mk({ state: 'active' }, { pending_approval: true }), true, 'Waiting for Ada Lovelace to accept… · 25 MB of 100 MB'],
    ['active, no speed', mk({ state: 'active' }), true, '25 MB of 100 MB'],
    ['active with speed', mk({ state: 'active' }, { speed_bps: 1_048_576 }), true, '25 MB of 100 MB · 1 MB/s · 1 min left'],
  ];
  for (const [name, tr, online, want] of cases) {
    await t.test(name, () => assert.equal(cardStatus(tr, online, 'Ada Lovelace'), want));
  }
});

test('card status pieces: of a failure, what failed gives way before why', async (t) => {
  const mk = (status) =>
    transfer('x'.repeat(32), 'send', ADA_PHONE, 'r', 100, 25, status, 'Ada Lovelace', 'Ada’s phone');
  const failed = (reason) => mk({ state: 'failed', reason });
  const cases = [
    ['a refusal', failed('peer rejected the transfer: not authorized'), [
      { text: 'Failed —', cut: 2 }, { text: ' peer rejected the transfer:', cut: 1 }, { text: ' not authorized', cut: 3 },
    ]],
    ['why has a colon of its own', failed('peer rejected the transfer: unsafe path in manifest: x'), [
      { text: 'Failed —', cut: 2 }, { text: ' peer rejected the transfer:', cut: 1 }, { text: ' unsafe path in manifest: x', cut: 3 },
    ]],
    ['no colon: one piece', failed('disk full'), [{ text: 'Failed — disk full', cut: 3 }]],
    ['a leading colon is no cause', failed(': x'), [{ text: 'Failed — : x', cut: 3 }]],
    ['declined keeps its own text', failed('declined'), [{ text: 'Ada Lovelace declined', cut: 3 }]],
    ['not accepted keeps its own text', failed('offer not accepted: within an hour'), [{ text: "Ada Lovelace didn't accept in time", cut: 3 }]],
    ['any other state: one piece', mk({ state: 'cancelled' }), [{ text: 'Cancelled', cut: 3 }]],
  ];
  for (const [name, tr, want] of cases) {
    await t.test(name, () => {
      const parts = cardStatusParts(tr, true, 'Ada Lovelace');
      assert.deepEqual(parts, want);
      assert.equal(parts.map((p) => p.text).join(''), cardStatus(tr, true, 'Ada Lovelace'), 'the pieces make the text');
    });
  }
});

test('what a finished receive opens', async (t) => {
  const mk = (dir, paths) => ({ dest_dir: dir, dest_paths: paths });
  const cases = [
    ['one file', mk('/d', ['/d/a.pdf']), ['/d/a.pdf'], '/d/a.pdf'],
    ['several items: the folder', mk('/d', ['/d/a', '/d/b']), ['/d/a', '/d/b'], '/d'],
    ['several items without a folder: nothing to open', mk(null, ['/d/a', '/d/b']), ['/d/a', '/d/b'], null],
    ['only the folder', mk('/d', []), ['/d'], '/d'],
    ['nothing', mk(null, []), [], null],
  ];
  for (const [name, tr, paths, open] of cases) {
    await t.test(name, () => {
      assert.deepEqual(pathsToOpen(tr), paths);
      assert.equal(openTarget(tr), open);
    });
  }
});

test('settings: relay meter steps and texts', async (t) => {
  const st = (used, limit, blocked = false) => ({
    usage: used === null ? null : { month: '2026-12', relay_bytes_used: used, transfers: 0, bytes_total: 0 },
    limits: limit === null ? null : { relay_bytes_month: limit, max_devices: 3, invites: 0, max_concurrent_transfers: 2, max_transfer_bytes: GB },
    relay_blocked: blocked,
  });
  const cases = [
    ['below the warning', st(70 * GB, 100 * GB), { percent: 70, step: '', text: '70 GB of 100 GB' }],
    ['warning', st(75 * GB, 100 * GB), { percent: 75, step: 'warn', text: '75 GB of 100 GB' }],
    ['failure', st(95 * GB, 100 * GB), { percent: 95, step: 'bad', text: '95 GB of 100 GB' }],
    ['over the limit', st(120 * GB, 100 * GB, true), { percent: 100, step: 'bad', text: '120 GB of 100 GB — quota reached' }],
    ['no limit', st(5 * GB, 0), { percent: 0, step: '', text: '5 GB of unlimited' }],
    ['no profile', st(null, null), { percent: 0, step: '', text: '0 B of unlimited' }],
  ];
  for (const [name, s, want] of cases) {
    await t.test(name, () => assert.deepEqual(relayMeter(s), want));
  }
});

test('settings: limits, engine and update lines', async (t) => {
  const lim = (extra) => ({ relay_bytes_month: 0, max_devices: 5, invites: 1, max_concurrent_transfers: 3, max_transfer_bytes: 2 * GB, ...extra });
  const limitCases = [
    ['all set', lim({}), 'Up to 5 devices · 3 concurrent transfers · 2 GB size limit'],
    ['zeros', lim({ max_devices: 0, max_concurrent_transfers: 0, max_transfer_bytes: 0 }), 'Up to 0 devices · unlimited concurrent transfers · no size limit'],
    ['none', null, null],
  ];
  for (const [name, l, want] of limitCases) await t.test(`limits: ${name}`, () => assert.equal(limitsText(l), want));
  const base = { node_ready: true, api_base: 'https://wisko.example', relays: [] };
  const engineCases = [
    [{ ...base }, 'Engine running · public relays (development) · wisko.example'],
    [{ ...base, node_ready: false, relays: ['r'], api_base: 'http://127.0.0.1:9' }, 'Engine starting · 1 relay · 127.0.0.1:9'],
    [{ ...base, relays: ['a', 'b', 'c'] }, 'Engine running · 3 relays · wisko.example'],
  ];
  for (const [s, want] of engineCases) await t.test(want, () => assert.equal(engineLine(s), want));
  const fatalCases = [
    [{ ...base, node_ready: false }, "Engine couldn't start · public relays (development) · wisko.example"],
    [{ ...base }, 'Engine running · public relays (development) · wisko.example'],
  ];
  for (const [s, want] of fatalCases) {
    await t.test(`after a failed start: ${want}`, () => assert.equal(engineLine(s, 'identity.key is malformed'), want));
  }
  const u = { update_ready: null, update_checking: false, update_error: null, update_off: false };
  const updateCases = [
    [{ ...u, update_ready: '0.2.27', update_checking: true, update_error: 'x' }, 'Wisko 0.2.27 is downloaded — restart to update'],
    [{ ...u, update_checking: true, update_error: 'x' }, 'Checking for updates…'],
    [{ ...u, update_error: 'feed unreachable' }, 'Update check failed: feed unreachable'],
    [{ ...u, update_error: 'updates are turned off in this build', update_off: true }, 'Updates are turned off in this build'],
    [u, 'Updates install automatically'],
  ];
  for (const [s, want] of updateCases) await t.test(want, () => assert.equal(updateLine(s), want));
});

