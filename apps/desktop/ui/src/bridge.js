// The only way from the page to the native side: the backend over the shell's injected global
// (see BRIDGE.md). It imports nothing, so it stays a small chunk of its own.

export const NATIVE_GLOBAL = '__wiskoNative';

/** Window size in logical pixels, as the shell's set-size call takes it. */
export class LogicalSize {
  constructor(width, height) {
    this.type = 'Logical';
    this.width = width;
    this.height = height;
  }
}

/** A position in physical pixels, as the shell reports drag positions. */
export class PhysicalPosition {
  constructor(x, y) {
    this.type = 'Physical';
    this.x = x;
    this.y = y;
  }
  toLogical(ratio) {
    const r = ratio || 1;
    return { x: this.x / r, y: this.y / r };
  }
}

// The arguments of a command whose method takes one object and sends it as it is.
const AS_GIVEN = null;

// Every command the page calls, once: method name, native command, argument keys in call order.
const COMMANDS = [
  ['getState', 'get_state', []],
  ['listTransfers', 'list_transfers', []],
  ['loginStart', 'login_start', []],
  ['loginStartApp', 'login_start_app', []],
  ['loginPoll', 'login_poll', ['deviceCode']],
  ['logout', 'logout', []],
  ['refresh', 'refresh', []],
  ['unlockKeychain', 'unlock_keychain', []],
  ['sendFiles', 'send_files', ['paths', 'deviceId']],
  ['shareSend', 'share_send', ['target']],
  ['shareDiscard', 'share_discard', []],
  ['cancelTransfer', 'cancel_transfer', ['id']],
  ['approveTransfer', 'approve_transfer', ['id', 'accept']],
  ['clearFinished', 'clear_finished', []],
  ['contactRequest', 'contact_request', ['email', 'note']],
  ['contactAction', 'contact_action', ['userId', 'action']],
  ['setAutoAccept', 'set_auto_accept', ['userId', 'enabled']],
  ['setDeviceName', 'set_device_name', ['name']],
  ['removeDevice', 'remove_device', ['deviceId']],
  ['setDownloadDir', 'set_download_dir', ['path']],
  ['setContactFolder', 'set_contact_folder', ['userId', 'path']],
  ['setNotifications', 'set_notifications', ['enabled']],
  ['notificationSetup', 'notification_setup', AS_GIVEN],
  ['setAutostart', 'set_autostart', ['enabled']],
  ['openPath', 'open_path', ['path']],
  ['openUrl', 'open_url', ['url']],
  ['revealPath', 'reveal_path', ['path']],
  ['revealPaths', 'reveal_paths', ['paths']],
  ['copyPaths', 'copy_paths', ['paths']],
  ['thumb', 'thumb_data', ['path']],
  ['openTarget', 'open_target', ['key', 'title']],
  ['openSettingsWindow', 'open_settings_window', []],
  ['hidePopover', 'hide_popover_window', []],
  ['trayDragDone', 'tray_drag_done', ['dropped']],
  ['quit', 'quit_app', []],
  ['takePendingTarget', 'take_pending_target', []],
  ['checkForUpdates', 'check_for_updates', []],
  ['restartToUpdate', 'restart_to_update', []],
  ['appResumed', 'app_resumed', []],
  ['appPaused', 'app_paused', []],
];

// Optional arguments that the native side reads as "missing" when null.
const NULL_WHEN_UNDEFINED = new Set(['note', 'path']);

const EVENTS = [
  ['onState', 'wisko://state'],
  ['onTransfers', 'wisko://transfers'],
  ['onKnock', 'wisko://knock'],
  ['onFatal', 'wisko://fatal'],
  ['onNotice', 'wisko://notice'],
  ['onPopoverShown', 'wisko://popover-shown'],
  ['onTrayDrag', 'wisko://tray-drag'],
  ['onOpenTarget', 'wisko://open-target'],
  ['onOpenSettings', 'wisko://open-settings'],
];

export const DRAG_DROP_EVENT = 'shell://drag-drop';

function rejectionText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

/**
 * BackendApi over `native` (the injected global). `win` gives the device pixel ratio and is
 * where the page installs its event entry point.
 */
export function createBridgeApi(native, win = globalThis) {
  // Every rejection is one plain text, whatever form the shell used.
  const call = (cmd, args) => {
    let pending;
    try {
      pending = Promise.resolve(native.invoke(cmd, args));
    } catch (e) {
      pending = Promise.reject(e);
    }
    return pending.then(
      (v) => (v === undefined ? null : v),
      (e) => Promise.reject(rejectionText(e)),
    );
  };

  const listeners = new Map(); // event name -> Set of handlers
  native.emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const h of Array.from(set)) {
      try {
        h(payload);
      } catch (e) {
        console.error(`handler of ${event} failed`, e);
      }
    }
  };

  async function listen(event, handler) {
    let set = listeners.get(event);
    const first = !set;
    if (first) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(handler);
    if (first) await call('shell:listen', { event });
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      set.delete(handler);
      if (set.size === 0 && listeners.get(event) === set) {
        listeners.delete(event);
        call('shell:unlisten', { event }).catch(() => {});
      }
    };
  }

  const api = { native: true };
  for (const [method, cmd, keys] of COMMANDS) {
    if (keys === AS_GIVEN) {
      api[method] = (given) => call(cmd, { ...given });
      continue;
    }
    api[method] = (...values) => {
      const args = {};
      keys.forEach((k, i) => {
        const v = values[i];
        args[k] = v === undefined && NULL_WHEN_UNDEFINED.has(k) ? null : v;
      });
      return call(cmd, args);
    };
  }
  for (const [method, event] of EVENTS) api[method] = (handler) => listen(event, handler);

  api.onDragDrop = (handler) =>
    listen(DRAG_DROP_EVENT, (p) => {
      if (!p || typeof p.type !== 'string') return;
      if (p.type === 'leave') return handler({ type: 'leave' });
      const ratio = win.devicePixelRatio || 1;
      const pos = new PhysicalPosition(Number(p.x), Number(p.y)).toLogical(ratio);
      if (p.type === 'drop') {
        const paths = Array.isArray(p.paths) ? p.paths.filter((x) => typeof x === 'string') : [];
        return handler({ type: 'drop', x: pos.x, y: pos.y, paths });
      }
      if (p.type === 'enter' || p.type === 'over') return handler({ type: p.type, ...pos });
    });

  api.pickFiles = async (options = {}) => {
    const picked = await call('shell:pick_files', {
      multiple: options.multiple ?? true,
      directory: options.directory ?? false,
      title: options.title ?? null,
      filters: options.filters ?? null,
    });
    if (picked == null) return [];
    return Array.isArray(picked) ? picked : [picked];
  };
  api.pickPhotos = (options = {}) => api.pickFiles(options);
  api.closeWindow = () => call('shell:close_window', {});
  api.hideWindow = () => call('shell:hide_window', {});
  api.setWindowSize = (width, height) => {
    const size = new LogicalSize(width, height);
    return call('shell:set_window_size', { width: size.width, height: size.height });
  };
  api.startDragging = () => call('shell:start_dragging', {});
  return api;
}
