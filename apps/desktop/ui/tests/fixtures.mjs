// States as the engine would send them.
import { NOW_S } from './harness.mjs';

export const device = (id, name, platform, online, lastSeen, current = false) => ({
  id,
  name,
  platform,
  online,
  is_current: current,
  last_seen: lastSeen,
});

export const contact = (id, name, email, devices, extra = {}) => ({
  user: { id, email, name, is_admin: false },
  status: 'accepted',
  note: null,
  devices,
  folder: null,
  online: devices.some((d) => d.online),
  auto_accept: false,
  ...extra,
});

export const transfer = (id, direction, peer, rootName, total, done, status, peerName, peerDevice, extra = {}) => ({
  id,
  direction,
  peer,
  root_name: rootName,
  total_bytes: total,
  total_files: 2,
  bytes_done: done,
  files_done: 0,
  relayed_bytes: 0,
  path: 'lan',
  speed_bps: 0,
  status,
  started_at: NOW_S - 30,
  dest_dir: null,
  dest_paths: [],
  pending_approval: false,
  peer_name: peerName,
  peer_device: peerDevice,
  ...extra,
});

export const ADA_LAPTOP = 'a1'.repeat(32);
export const ADA_PHONE = 'a2'.repeat(32);
export const PHONE = 'c1'.repeat(32);
export const TOWER = 'c2'.repeat(32);
export const THIS = 'c0'.repeat(32);

export function signedOut(overrides = {}) {
  return {
    version: '0.2.16',
    platform: 'linux',
    node_ready: false,
    endpoint_id: THIS,
    logged_in: false,
    user: null,
    device_id: null,
    device_name: 'workstation',
    download_dir: '/home/me/Downloads',
    api_base: 'https://wisko.example',
    autostart: false,
    tray_shown: true,
    notifications: true,
    notif_incoming: true,
    notif_results: true,
    notif_requests: true,
    notif_prompted: false,
    own_devices: [],
    contacts: [],
    requests_in: [],
    requests_out: [],
    blocked: [],
    limits: null,
    usage: null,
    relay_blocked: false,
    relays: [],
    directory_online: false,
    transfers: [],
    approvals: [],
    share_pending: null,
    received: [],
    update_ready: null,
    update_checking: false,
    update_error: null,
    update_off: false,
    keychain_locked: false,
    keychain: '',
    ...overrides,
  };
}

export function signedIn(overrides = {}) {
  return signedOut({
    node_ready: true,
    logged_in: true,
    directory_online: true,
    user: { id: 'u-me', email: 'me@example.com', name: 'Mira Ek', is_admin: false },
    device_id: THIS,
    own_devices: [
      device(THIS, 'workstation', 'linux', true, NOW_S, true),
      device(PHONE, 'Pixel 8', 'android', true, NOW_S - 20),
      device(TOWER, 'Studio tower', 'windows', false, NOW_S - 2 * 3600),
    ],
    contacts: [
      // The laptop was seen last but is offline: the phone is the preferred device.
      contact('u-ada', 'Ada Lovelace', 'ada@lovelace.dev', [
        device(ADA_LAPTOP, 'Ada’s laptop', 'macos', false, NOW_S - 10),
        device(ADA_PHONE, 'Ada’s phone', 'ios', true, NOW_S - 600),
      ]),
      contact('u-grace', 'Grace Hopper', 'grace@navy.example', [
        device('d3'.repeat(32), 'grace-pc', 'windows', false, NOW_S - 3 * 86400),
      ]),
      contact('u-alan', 'Alan Turing', 'alan@bletchley.example', []),
    ],
    requests_in: [
      contact('u-kat', 'Katherine Johnson', 'kat@orbit.example', [], {
        status: 'pending_in',
        note: 'From the orbit team',
      }),
    ],
    requests_out: [contact('u-lin', 'Lin Yu', 'lin@example.org', [], { status: 'pending_out' })],
    blocked: [contact('u-bob', 'Bob', 'bob@spam.example', [], { status: 'blocked' })],
    approvals: [
      {
        id: 'e'.repeat(32),
        peer_user_id: 'u-grace',
        peer_name: 'Grace Hopper',
        peer_device: 'grace-pc',
        root_name: 'compiler-notes.pdf',
        total_bytes: 3_400_000,
        total_files: 1,
      },
    ],
    transfers: [
      transfer('1'.repeat(32), 'send', ADA_PHONE, 'Holiday photos', 1_200_000_000, 420_000_000,
        { state: 'active' }, 'Ada Lovelace', 'Ada’s phone', { speed_bps: 18_400_000 }),
      transfer('2'.repeat(32), 'receive', PHONE, 'Screenshots', 52_000_000, 0,
        { state: 'waiting_for_peer', reason: 'waiting for acceptance' }, 'You', 'Pixel 8'),
      transfer('3'.repeat(32), 'send', TOWER, 'old.zip', 1000, 1000, { state: 'completed' }, 'You', 'Studio tower'),
    ],
    ...overrides,
  });
}
