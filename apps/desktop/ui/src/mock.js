// The demonstration backend for an ordinary browser: a pretend shell over a fixed account,
// behind the same bridge the real shell is called through, so that it answers the bridge's
// command names and never lists the methods again. A chunk of its own, fetched only outside the
// shell; it loads the bridge's chunk at run time, which shares no code between the two.
const { createBridgeApi } = await import('./bridge.js');

const HOUR = 3600;

function demoState(flags, now) {
  const dev = (id, name, platform, online, lastSeen, current = false) => ({
    id,
    name,
    platform,
    online,
    is_current: current,
    last_seen: lastSeen,
  });
  const user = (id, name, email) => ({ id, name, email, is_admin: false });
  const contact = (u, devices, extra = {}) => ({
    user: u,
    status: 'accepted',
    note: null,
    devices,
    folder: null,
    online: devices.some((d) => d.online),
    auto_accept: false,
    ...extra,
  });
  const t = (id, direction, peer, root, total, done, path, speed, status, peerName, peerDevice, ago) => ({
    id,
    direction,
    peer,
    root_name: root,
    total_bytes: total,
    total_files: 3,
    bytes_done: done,
    files_done: 1,
    relayed_bytes: path === 'relay' ? done : 0,
    path,
    speed_bps: speed,
    status,
    started_at: now - ago,
    dest_dir: direction === 'receive' ? '/home/demo/Downloads' : null,
    dest_paths: direction === 'receive' ? [`/home/demo/Downloads/${root}`] : [],
    pending_approval: false,
    peer_name: peerName,
    peer_device: peerDevice,
  });
  const empty = flags.empty;
  const ada = dev('d-ada-1', 'Ada’s MacBook', 'macos', true, now - 30);
  const contacts = empty
    ? []
    : [
        contact(user('u-ada', 'Ada Lovelace', 'ada@example.com'), [ada]),
        contact(user('u-grace', 'Grace Hopper', 'grace@example.com'), [
          dev('d-grace-1', 'Grace’s ThinkPad', 'linux', false, now - 3 * HOUR),
        ]),
        contact(user('u-alan', 'Alan Turing', 'alan@example.com'), [], { auto_accept: true }),
      ];
  const transfers =
    empty || flags.notransfers
      ? []
      : [
          t('a1', 'send', 'd-ada-1', 'Quarterly report', 480e6, 120e6, 'lan', 42e6, { state: 'active' }, 'Ada Lovelace', 'Ada’s MacBook', 20),
          t('a2', 'receive', 'd-phone', 'Holiday photos', 1.2e9, 300e6, 'relay', 6e6, { state: 'active' }, 'You', 'Pixel 8', 40),
          t('a3', 'send', 'd-grace-1', 'design.fig', 24e6, 0, 'unknown', 0, { state: 'waiting_for_peer', reason: 'peer offline' }, 'Grace Hopper', 'Grace’s ThinkPad', 60),
          t('a4', 'receive', 'd-ada-1', 'notes.txt', 12e3, 12e3, 'direct', 0, { state: 'completed' }, 'Ada Lovelace', 'Ada’s MacBook', 400),
          t('a5', 'send', 'd-grace-1', 'video.mov', 2e9, 1e8, 'relay', 0, { state: 'failed', reason: 'declined' }, 'Grace Hopper', 'Grace’s ThinkPad', 900),
        ];
  const offline = flags.offline;
  return {
    version: '0.2.0',
    platform: flags.platform || 'linux',
    node_ready: true,
    endpoint_id: 'ab'.repeat(32),
    logged_in: !flags.screen,
    user: flags.screen ? null : { id: 'u-me', email: 'me@example.com', name: 'Demo User', is_admin: true },
    device_id: 'd-this',
    device_name: 'This laptop',
    download_dir: '/home/demo/Downloads',
    api_base: 'https://wisko.example',
    autostart: true,
    tray_shown: !flags.notray,
    notifications: true,
    notif_incoming: true,
    notif_results: true,
    notif_requests: true,
    notif_prompted: !flags.notifsetup,
    own_devices: empty
      ? [dev('d-this', 'This laptop', 'linux', true, now, true)]
      : [
          dev('d-this', 'This laptop', 'linux', true, now, true),
          dev('d-phone', 'Pixel 8', 'android', true, now - 60),
          dev('d-tower', 'Studio tower', 'windows', false, now - 2 * 86400),
        ],
    contacts,
    requests_in: empty ? [] : [{ ...contact(user('u-kat', 'Katherine Johnson', 'kat@example.com'), []), status: 'pending_in', note: 'From the orbit team' }],
    requests_out: empty ? [] : [{ ...contact(user('u-lin', 'Lin Yu', 'lin@example.com'), []), status: 'pending_out' }],
    blocked: [],
    limits: { relay_bytes_month: 100e9, max_devices: 5, invites: 10, max_concurrent_transfers: 4, max_transfer_bytes: 0 },
    usage: { month: '2026-12', relay_bytes_used: 12e9, transfers: 42, bytes_total: 80e9 },
    relay_blocked: !!flags.relayblocked,
    relays: [],
    directory_online: !offline,
    transfers,
    approvals: flags.approval
      ? [{ id: 'f'.repeat(32), peer_user_id: 'u-ada', peer_name: 'Ada Lovelace', peer_device: 'Ada’s MacBook', root_name: 'Slides.key', total_bytes: 88e6, total_files: 1 }]
      : [],
    share_pending: null,
    received: [],
    update_ready: flags.update ? '0.2.27' : null,
    update_checking: false,
    update_error: null,
    update_off: false,
    keychain_locked: false,
    keychain: '',
  };
}

export function mockApi(params) {
  const flag = (k) => params.get(k) === '1';
  const screen = params.get('screen');
  const flags = {
    screen: screen === 'login' || screen === 'code' ? screen : null,
    platform: params.get('platform'),
    empty: flag('empty'),
    approval: flag('approval'),
    notransfers: flag('notransfers'),
    relayblocked: flag('relayblocked'),
    offline: flag('offline'),
    knock: flag('knock'),
    drag: flag('drag'),
    update: flag('update'),
    notifsetup: flag('notifsetup'),
    notray: flag('notray'),
  };
  let state = demoState(flags, Math.floor(Date.now() / 1000));
  // The bridge installs `emit` on the pretend shell and delivers only what the page listens to.
  const native = {};
  const emit = (event, payload) => native.emit(event, payload);
  const publish = () => emit('wisko://state', state);

  setInterval(() => {
    let moved = false;
    state.transfers = state.transfers.map((t) => {
      if (t.status.state !== 'active' || t.bytes_done >= t.total_bytes) return t;
      moved = true;
      return { ...t, bytes_done: Math.min(t.total_bytes, t.bytes_done + t.speed_bps * 0.3) };
    });
    if (moved) emit('wisko://transfers', state.transfers);
  }, 300);

  // What a page's first handler of an event sets off.
  const onListen = {
    'wisko://knock': () => {
      if (flags.knock) setTimeout(() => emit('wisko://knock', { from: 'Ada Lovelace', root_name: 'Slides.key', total_bytes: 88e6, from_device: 'd-ada-1' }), 100);
    },
    'shell://drag-drop': () => {
      // The shell reports physical pixels; the bridge turns them back into these CSS pixels.
      const r = globalThis.devicePixelRatio || 1;
      if (flags.drag) setTimeout(() => emit('shell://drag-drop', { type: 'over', x: 150 * r, y: 180 * r }), 150);
    },
  };

  // The commands with something to show; every other one answers null.
  const answers = {
    get_state: () => state,
    list_transfers: () => state.transfers,
    login_start: () =>
      ({ device_code: 'demo', user_code: 'WSK-4821', verification_url: 'https://wisko.example/device', interval_secs: 5, expires_in: 600 }),
    login_start_app: () =>
      ({ pending: 'demo', google_url: 'https://wisko.example/google', email_url: 'https://wisko.example/email', expires_in: 600 }),
    login_poll: () => false,
    send_files: ({ paths, deviceId }) => {
      const dev = state.own_devices.find((d) => d.id === deviceId) || state.own_devices[1] || state.own_devices[0];
      const id = Math.random().toString(16).slice(2).padEnd(32, '0').slice(0, 32);
      const name = String((paths && paths[0]) || 'files').split('/').pop();
      state = {
        ...state,
        transfers: [
          { ...state.transfers[0], id, direction: 'send', peer: dev.id, root_name: name, bytes_done: 0, total_bytes: 50e6, speed_bps: 8e6, path: 'lan', status: { state: 'active' }, peer_name: 'You', peer_device: dev.name },
          ...state.transfers,
        ],
      };
      publish();
      return id;
    },
    cancel_transfer: ({ id }) => {
      state = { ...state, transfers: state.transfers.map((t) => (t.id === id ? { ...t, status: { state: 'cancelled' } } : t)) };
      publish();
      return true;
    },
    approve_transfer: ({ id }) => {
      state = { ...state, approvals: state.approvals.filter((a) => a.id !== id) };
      publish();
      return true;
    },
    contact_request: () => new Promise((r) => setTimeout(() => r(null), 400)),
    thumb_data: () => Promise.reject('no thumbs in mock'),
    'shell:pick_files': () => [],
    'shell:listen': ({ event }) => {
      onListen[event]?.();
      return null;
    },
  };
  native.invoke = (cmd, args) => (answers[cmd] ? answers[cmd](args) : null);

  return { ...createBridgeApi(native, globalThis), native: false, autoCodeSignIn: flags.screen === 'code' };
}
