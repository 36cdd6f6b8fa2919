import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  derivePopover,
  deviceForKey,
  emptyText,
  knockEndedBefore,
  knockSender,
  knockSettled,
  locateDrop,
  targetOfTransfer,
  titleForKey,
} from '../src/popover-model.js';
import { ADA_LAPTOP, ADA_PHONE, PHONE, signedIn, transfer } from './fixtures.mjs';

test('lists derived from the query', async (t) => {
  const s = signedIn();
  const names = (d) => ({
    devices: d.devices.map((x) => x.name),
    contacts: d.contacts.map((x) => x.user.name),
    in: d.requestsIn.map((x) => x.user.name),
    out: d.requestsOut.map((x) => x.user.name),
    approvals: d.approvals.length,
    invitable: d.invitable,
    empty: d.empty,
  });
  const cases = [
    ['empty query lists all but the current device', '', {
      devices: ['Pixel 8', 'Studio tower'],
      contacts: ['Ada Lovelace', 'Grace Hopper', 'Alan Turing'],
      in: ['Katherine Johnson'], out: ['Lin Yu'], approvals: 1, invitable: false, empty: false,
    }],
    ['the current device never matches', 'workstation', {
      devices: [], contacts: [], in: [], out: [], approvals: 1, invitable: false, empty: false,
    }],
    ['matches e-mail, any case', '  NAVY.example ', {
      devices: [], contacts: ['Grace Hopper'], in: [], out: [], approvals: 1, invitable: false, empty: false,
    }],
    ['a new address is invitable', ' Ada@Example.COM ', {
      devices: [], contacts: [], in: [], out: [], approvals: 1, invitable: true, empty: false,
    }],
    ['own address is not', 'ME@example.com', {
      devices: [], contacts: [], in: [], out: [], approvals: 1, invitable: false, empty: false,
    }],
    ['a blocked address is not', 'bob@spam.example', {
      devices: [], contacts: [], in: [], out: [], approvals: 1, invitable: false, empty: false,
    }],
  ];
  for (const [name, query, want] of cases) {
    await t.test(name, () => assert.deepEqual(names(derivePopover(s, query)), want));
  }
  await t.test('without approvals an unknown query is empty', () => {
    const d = derivePopover(signedIn({ approvals: [] }), 'bob@spam.example');
    assert.equal(d.empty, true);
    assert.deepEqual(emptyText(d.q, 'bob@spam.example'), ['Already in your list']);
  });
  await t.test('live transfers skip finished ones', () => {
    assert.deepEqual(derivePopover(s, '').live.map((x) => x.root_name), ['Holiday photos', 'Screenshots']);
  });
});

test('empty texts', () => {
  assert.deepEqual(emptyText('zed', ' Zed '), ['No one matches “ Zed ”']);
  assert.equal(emptyText('', '').length, 2);
});

test('targets of keys and transfers', () => {
  const s = signedIn();
  assert.equal(deviceForKey(s, 'contact:u-ada'), ADA_PHONE);
  assert.equal(deviceForKey(s, 'contact:u-alan'), null);
  assert.equal(deviceForKey(s, `device:${PHONE}`), PHONE);
  assert.equal(titleForKey(s, `device:${PHONE}`), 'Pixel 8');
  assert.equal(titleForKey(s, 'device:nope'), 'Device');
  assert.equal(titleForKey(s, 'contact:nope'), 'Contact');
  assert.deepEqual(targetOfTransfer(s, s.transfers[0]), { key: 'contact:u-ada', title: 'Ada Lovelace' });
  assert.deepEqual(targetOfTransfer(s, s.transfers[1]), { key: `device:${PHONE}`, title: 'Pixel 8' });
  assert.deepEqual(
    targetOfTransfer(s, { ...s.transfers[0], peer: 'ff', peer_name: 'ff…' }),
    { key: 'contact:ff', title: 'ff…' },
  );
});

test('locating a drop', async (t) => {
  // One row at x 0..100, y 100..140.
  const hit = (x, y) => (x >= 0 && x <= 100 && y >= 100 && y <= 140 ? 'row' : null);
  const cases = [
    ['direct hit', [50, 120, 2, 'other'], 'row'],
    ['edge included', [100, 140, 1, null], 'row'],
    ['off-row: the last drag-over wins over scaling', [50, 240, 2, 'other'], 'other'],
    ['off-row, nothing hovered: divided by the ratio', [50, 240, 2, null], 'row'],
    ['off-row, nothing hovered: multiplied by the ratio', [25, 60, 2, null], 'row'],
    ['nothing anywhere', [500, 500, 2, null], null],
  ];
  for (const [name, args, want] of cases) {
    await t.test(name, () => assert.equal(locateDrop(hit, ...args), want));
  }
});

test('a knock follows the receive it announced', async (t) => {
  const knock = { from: 'Ada Lovelace', root_name: 'Holiday photos', total_bytes: 10, from_device: ADA_PHONE };
  const rx = (id, state, extra = {}) =>
    transfer(id.padEnd(32, '0'), 'receive', ADA_PHONE, 'Holiday photos', 10, 0, { state }, 'Ada Lovelace', 'Ada’s phone', extra);
  const cases = [
    // name, knock, transfers when it came, transfers now, settled
    ['completed', knock, [], [rx('a', 'completed')], true],
    ['failed after running', knock, [rx('a', 'active')], [rx('a', 'failed')], true],
    ['cancelled', knock, [], [rx('a', 'cancelled')], true],
    ['still running', knock, [], [rx('a', 'active')], false],
    ['nothing yet', knock, [], [], false],
    ['ended before the knock', knock, [rx('a', 'completed')], [rx('a', 'completed')], false],
    ['an older one ended before, a new one ends', knock, [rx('a', 'completed')], [rx('b', 'completed'), rx('a', 'completed')], true],
    ['another device of the same person', knock, [], [rx('a', 'completed', { peer: ADA_LAPTOP })], false],
    ['another name', knock, [], [rx('a', 'completed', { root_name: 'x' })], false],
    ['a send, not a receive', knock, [], [rx('a', 'completed', { direction: 'send' })], false],
    ['a knock without a name follows any receive of that device', { ...knock, root_name: '' }, [], [rx('a', 'completed', { root_name: 'x' })], true],
    ['a knock without a device follows nothing', { ...knock, from_device: undefined }, [], [rx('a', 'completed')], false],
  ];
  for (const [name, k, then, now, want] of cases) {
    await t.test(name, () => assert.equal(knockSettled(k, now, knockEndedBefore(k, then)), want));
  }
});

test('a knock names one of the own devices by its name', async (t) => {
  const s = signedIn();
  const cases = [
    ['own device', { from: 'Mira Ek', from_device: PHONE }, 'Pixel 8'],
    ['a contact', { from: 'Ada Lovelace', from_device: ADA_PHONE }, 'Ada Lovelace'],
    ['no device', { from: 'Ada Lovelace' }, 'Ada Lovelace'],
  ];
  for (const [name, k, want] of cases) await t.test(name, () => assert.equal(knockSender(s, k), want));
});
