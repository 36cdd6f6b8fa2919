// What a drop window shows, derived from the state and its target key on every drawing. No DOM
// here, so node's test runner can check it.
import {
  folderName,
  formatEta,
  formatSince,
  formatSize,
  formatSpeed,
  isFinal,
  isPhone,
  preferredDevice,
} from './format.js';

/** How long a finished transfer keeps its card, in seconds. */
export const CARD_KEEP_S = 900;
export const WINDOW_WIDTH = 300;

// This build names the system's file manager, not another platform's.
export const REVEAL_LABEL = 'Show in file manager';

const PHOTO_EXTENSIONS = new Set([
  'png', 'jpg', 'jpeg', 'heic', 'heif', 'gif', 'webp', 'tiff', 'tif', 'raw',
  'dng', 'cr2', 'nef', 'arw', 'mp4', 'mov', 'm4v', 'avi', 'mkv',
]);

/** The drop window's target for a key, or null when the key names nobody in the state. */
export function resolveTarget(state, key) {
  const k = String(key || '');
  if (k.startsWith('device:')) {
    const id = k.slice('device:'.length);
    const d = (state.own_devices || []).find((x) => x.id === id);
    return d ? { kind: 'device', name: d.name, devices: [d], folder: null } : null;
  }
  if (k.startsWith('contact:')) {
    const uid = k.slice('contact:'.length);
    const c = (state.contacts || []).find((x) => x.user && x.user.id === uid);
    return c
      ? { kind: 'contact', name: c.user.name, userId: uid, devices: c.devices || [], folder: c.folder || null }
      : null;
  }
  return null;
}

/** The picked device while it still belongs to the target, else the preferred one. */
export function chosenDevice(target, pickedId) {
  if (!target || target.devices.length === 0) return null;
  return target.devices.find((d) => d.id === pickedId) || preferredDevice(target.devices);
}

/** The first four of the state's transfers with one of the target's devices. */
export function targetTransfers(state, target) {
  if (!target) return [];
  const ids = new Set(target.devices.map((d) => d.id));
  return (state.transfers || []).filter((t) => ids.has(t.peer)).slice(0, 4);
}

export function targetApprovals(state, target) {
  if (!target || target.kind !== 'contact') return [];
  return (state.approvals || []).filter((a) => a.peer_user_id === target.userId);
}

/**
 * Watches transfers end. The snapshot carries no finish time, and a transfer that ran for more
 * than the keep time would otherwise lose its card (and its Open button) the moment it ends: so
 * a transfer this window saw running is kept from when the window first saw it finished. One
 * that was already finished when first seen can only be judged by its start.
 */
export class FinishWatch {
  constructor() {
    this.running = new Set();
    this.finishedAt = new Map();
  }

  /** Records what `transfers` show at `nowS` (Unix seconds). */
  observe(transfers, nowS) {
    for (const t of transfers) {
      if (!isFinal(t)) {
        this.running.add(t.id);
        this.finishedAt.delete(t.id);
      } else if (this.running.has(t.id) && !this.finishedAt.has(t.id)) {
        this.finishedAt.set(t.id, nowS);
      }
    }
  }

  keeps(t, nowS) {
    if (!isFinal(t)) return true;
    if (nowS - t.started_at < CARD_KEEP_S) return true;
    const at = this.finishedAt.get(t.id);
    return at !== undefined && nowS - at < CARD_KEEP_S;
  }
}

/** The transfers that get a card: at most two of the target's, live or recently finished. */
export function cardTransfers(transfers, nowS, watch) {
  const keeps = watch ? (t) => watch.keeps(t, nowS) : (t) => !isFinal(t) || nowS - t.started_at < CARD_KEEP_S;
  return transfers.filter(keeps).slice(0, 2);
}

/** The window height in logical pixels: a card takes 78, an approval 124, the "more" line 22. */
export function windowHeight(n, approvals) {
  return 360 + 78 * Math.min(n, 2) + 124 * approvals + (n > 2 ? 22 : 0);
}

/** Lower-case text after the last "."; empty when there is none. */
export function extensionOf(path) {
  const name = String(path);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function keepPhotos(paths) {
  return paths.filter((p) => PHOTO_EXTENSIONS.has(extensionOf(p)));
}

/** The status line under the target's name, before any device picker or folder. */
export function targetStatus(target, nowMs = Date.now()) {
  if (target.kind === 'device') {
    const d = target.devices[0];
    let kind = 'Your computer';
    if (isPhone(d.platform, d.name)) kind = 'Your phone';
    else if (d.platform === 'macos') kind = 'Your Mac';
    else if (d.platform === 'windows') kind = 'Your PC';
    return d.online ? kind : `${kind} · offline`;
  }
  const devices = target.devices;
  if (devices.length === 0) return "Hasn't signed in on a device yet";
  const online = devices.filter((d) => d.online).length;
  if (online > 0) return online > 1 ? `Online on ${online} devices` : 'Online';
  const seen = Math.max(0, ...devices.map((d) => d.last_seen || 0));
  return seen > 0 ? `Offline · last seen ${formatSince(seen, nowMs)}` : 'Offline';
}

export function savesToText(target) {
  return target.kind === 'contact' && target.folder ? ` · saves to ${folderName(target.folder)}` : '';
}

export function cardClass(t) {
  const s = t.status && t.status.state;
  if (s === 'completed') return 'done';
  if (s === 'failed' || s === 'cancelled') return 'bad';
  if (s === 'waiting_for_peer' || s === 'connecting' || s === 'preparing') return 'pending';
  return '';
}

/** The paths a finished receive offers: its top-level items, else its folder. */
export function pathsToOpen(t) {
  if (t.dest_paths && t.dest_paths.length) return t.dest_paths;
  if (t.dest_dir) return [t.dest_dir];
  return [];
}

/**
 * What "Open" opens: the one item, or the folder of several. Null when several items came
 * without a folder: then only copying and revealing them make sense.
 */
export function openTarget(t) {
  const paths = pathsToOpen(t);
  if (paths.length === 1) return paths[0];
  if (paths.length > 1) return t.dest_dir || null;
  return null;
}

/** The card's one-line status; `who` names the target in "Will start when {who} is back". */
export function cardStatus(t, peerOnline, who) {
  return cardStatusParts(t, peerOnline, who)
    .map((p) => p.text)
    .join('');
}

/**
 * The status as pieces of a CutLine. A failure's reason reads "{what failed}: {why}": when the
 * line is too long, what failed gives way first and "Failed — " next, so that why stays readable.
 */
export function cardStatusParts(t, peerOnline, who) {
  const state = t.status && t.status.state;
  const reason = String((t.status && t.status.reason) || '');
  if (state === 'failed' && reason !== 'declined' && !reason.includes('not accepted')) {
    const colon = reason.indexOf(': ');
    if (colon > 0) {
      return [
        // Each blank starts the piece after it, so that none doubles when a piece goes.
        { text: 'Failed —', cut: 2 },
        { text: ` ${reason.slice(0, colon + 1)}`, cut: 1 },
        { text: reason.slice(colon + 1), cut: 3 },
      ];
    }
  }
  return [{ text: statusText(t, peerOnline, who), cut: 3 }];
}

function statusText(t, peerOnline, who) {
  const state = t.status && t.status.state;
  const reason = String((t.status && t.status.reason) || '');
  const you = t.peer_name === 'You';
  const done = formatSize(t.bytes_done);
  const total = formatSize(t.total_bytes);
  switch (state) {
    case 'completed':
      return `${t.direction === 'send' ? 'Sent' : 'Received'} · ${total}`;
    case 'failed':
      if (reason === 'declined') return `${you ? 'Your device' : t.peer_name} declined`;
      if (reason.includes('not accepted')) return `${t.peer_name} didn't accept in time`;
      return `Failed — ${reason}`;
    case 'cancelled':
      return 'Cancelled';
    case 'preparing':
      return 'Reading files…';
    case 'connecting':
      return peerOnline ? 'Connecting…' : `Will start when ${who} is back`;
    case 'waiting_for_peer':
      if (reason.includes('acceptance')) return `Waiting for ${you ? 'your device' : t.peer_name} to accept…`;
      return peerOnline ? 'Waiting for their device…' : `Will start when ${who} is back`;
    default:
      break;
  }
  if (t.pending_approval) return `Waiting for ${t.peer_name} to accept… · ${done} of ${total}`;
  let text = `${done} of ${total}`;
  if (t.speed_bps > 0) {
    text += ` · ${formatSpeed(t.speed_bps)}`;
    const eta = formatEta((t.total_bytes - t.bytes_done) / t.speed_bps);
    if (eta) text += ` · ${eta}`;
  }
  return text;
}
