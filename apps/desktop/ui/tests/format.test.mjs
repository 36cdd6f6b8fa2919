import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  avatarHue,
  deviceGlyphKind,
  deviceKindText,
  folderName,
  formatEta,
  formatSince,
  formatSize,
  initialsOf,
  looksLikeEmail,
  preferredDevice,
  stripHttpPrefix,
  transferPercent,
} from '../src/format.js';

function table(name, fn, cases) {
  test(name, async (t) => {
    for (const [input, want] of cases) {
      await t.test(`${JSON.stringify(input)} → ${JSON.stringify(want)}`, () => {
        assert.deepEqual(fn(...(Array.isArray(input) ? input : [input])), want);
      });
    }
  });
}

table('formatSize', formatSize, [
  [0, '0 B'],
  [1023, '1023 B'],
  [1024, '1 KB'],
  [1536, '2 KB'],
  [1_048_576, '1 MB'],
  [1_572_864, '1.5 MB'],
  [104_857_600, '100 MB'],
  [99.95 * 1_048_576, '100 MB'],
  [1024 ** 4, '1 TB'],
  [1024 ** 5, '1024 TB'],
  [-1, '–'],
  [NaN, '–'],
  [Infinity, '–'],
  ['12', '–'],
]);

const NOW = 1_000_000_000_000; // ms
const ago = (s) => [NOW / 1000 - s, NOW];
table('formatSince', formatSince, [
  [ago(89), 'just now'],
  [ago(90), '2 min ago'],
  [ago(3599), '60 min ago'],
  [ago(3600), '1 h ago'],
  [ago(86399), '24 h ago'],
  [ago(86400), '1 d ago'],
  [ago(-500), 'just now'],
  [[0, NOW], ''],
  [[null, NOW], ''],
]);

table('formatEta', formatEta, [
  [0, '1 s left'],
  [0.2, '1 s left'],
  [59.4, '59 s left'],
  [60, '1 min left'],
  [3599, '60 min left'],
  [3600, '1.0 h left'],
  [5400, '1.5 h left'],
  [-1, ''],
  [Infinity, ''],
]);

table('avatarHue', avatarHue, [
  ['abc', 0],
  ['a', 1],
  ['Wisko', 3],
  ['', 0],
]);

table('initialsOf', initialsOf, [
  ['   ', '?'],
  ['', '?'],
  ['ada lovelace king', 'AL'],
  ['  grace\t hopper ', 'GH'],
  ['émile', 'É'],
  ['😀 smile', '😀S'],
]);

const dev = (id, online, last_seen) => ({ id, online, last_seen });
table('preferredDevice', (list) => (preferredDevice(list) || { id: null }).id, [
  [[[]], null],
  [[[dev('a', false, 5), dev('b', true, 1), dev('c', true, 3)]], 'c'],
  [[[dev('a', false, 5), dev('b', false, 9)]], 'b'],
  [[[dev('a', true, null), dev('b', true, null)]], 'a'],
  [[[dev('a', true, 4), dev('b', true, 4)]], 'a'],
]);

table('transferPercent', transferPercent, [
  [{ total_bytes: 200, bytes_done: 50, status: { state: 'active' } }, 25],
  [{ total_bytes: 200, bytes_done: 400, status: { state: 'active' } }, 100],
  [{ total_bytes: 0, bytes_done: 0, status: { state: 'completed' } }, 100],
  [{ total_bytes: 0, bytes_done: 0, status: { state: 'active' } }, 0],
]);

table('deviceGlyphKind', deviceGlyphKind, [
  [['linux', 'Pixel 8'], 'phone'],
  [['ios', 'Work'], 'phone'],
  [['macos', 'Ada’s iMac'], 'desktop'],
  [['windows', 'gaming-pc'], 'desktop'],
  [['windows', 'pcbox'], 'laptop'],
  [['linux', 'Studio Tower'], 'desktop'],
  [['macos', 'MacBook Air'], 'laptop'],
]);

table('deviceKindText', deviceKindText, [
  [['android', 'Work'], 'phone'],
  [['macos', 'Galaxy tab'], 'phone'],
  [['macos', 'MacBook'], 'Mac'],
  [['windows', 'Desk'], 'PC'],
  [['linux', 'Desk'], 'computer'],
]);

table('looksLikeEmail', looksLikeEmail, [
  ['ada@example.com', true],
  ['a@b.c', true],
  ['ada@example', false],
  ['ada example.com', false],
  ['@example.com', false],
  ['ada@@example.com', false],
  ['ada@ex ample.com', false],
]);

table('stripHttpPrefix (the popover trims rejections)', stripHttpPrefix, [
  ['409 /api/contacts/request: already invited', 'already invited'],
  ['404 /api/devices/x: no such device: gone', 'no such device: gone'],
  ['calling /api/contacts/request', 'calling /api/contacts/request'],
  ['engine not ready', 'engine not ready'],
  ['4090 /api/x: y', '4090 /api/x: y'],
  ['x 409 /api/x: y', 'x 409 /api/x: y'],
  ['409 /api/x:y', '409 /api/x:y'],
]);

table('folderName', folderName, [
  ['/home/me/Shared/Ada', 'Ada'],
  ['/home/me/Ada/', 'Ada'],
  ['C:\\Users\\me\\Ada', 'Ada'],
  ['/', '/'],
]);
