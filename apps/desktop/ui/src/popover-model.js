// What the popover lists, derived from the state and the query on every drawing. No DOM here,
// so node's test runner can check it.
import { isFinal, looksLikeEmail, preferredDevice } from './format.js';

function matches(field, q) {
  return q === '' || String(field || '').toLowerCase().includes(q);
}

function userMatches(c, q) {
  return matches(c.user && c.user.name, q) || matches(c.user && c.user.email, q);
}

export function derivePopover(state, query) {
  const q = String(query || '').trim().toLowerCase();
  const devices = (state.own_devices || []).filter((d) => !d.is_current && matches(d.name, q));
  const contacts = (state.contacts || []).filter((c) => userMatches(c, q));
  const requestsIn = (state.requests_in || []).filter((c) => userMatches(c, q));
  const requestsOut = (state.requests_out || []).filter((c) => userMatches(c, q));
  const approvals = state.approvals || [];
  const known = new Set();
  for (const list of [state.contacts, state.requests_in, state.requests_out, state.blocked]) {
    for (const c of list || []) known.add(String((c.user && c.user.email) || '').toLowerCase());
  }
  const ownEmail = String((state.user && state.user.email) || '').toLowerCase();
  const invitable = looksLikeEmail(q) && !known.has(q) && q !== ownEmail;
  const live = (state.transfers || []).filter((t) => !isFinal(t));
  const connected = !!(state.logged_in && state.directory_online);
  const empty =
    !invitable &&
    devices.length === 0 &&
    approvals.length === 0 &&
    requestsIn.length === 0 &&
    contacts.length === 0 &&
    requestsOut.length === 0;
  return { q, devices, contacts, requestsIn, requestsOut, approvals, invitable, live, connected, empty };
}

/** The text of the empty list, as lines. */
export function emptyText(q, query) {
  if (q !== '' && looksLikeEmail(q)) return ['Already in your list'];
  if (q !== '') return [`No one matches “${query}”`];
  return [
    'No one here yet.',
    "Type a colleague's email above to invite them, or install Wisko on another device.",
  ];
}

/** The device a drop on a target key goes to, or null. */
export function deviceForKey(state, key) {
  if (key.startsWith('device:')) return key.slice('device:'.length);
  if (key.startsWith('contact:')) {
    const uid = key.slice('contact:'.length);
    const c = (state.contacts || []).find((x) => x.user.id === uid);
    const d = c ? preferredDevice(c.devices) : null;
    return d ? d.id : null;
  }
  return null;
}

export function titleForKey(state, key) {
  if (key.startsWith('device:')) {
    const id = key.slice('device:'.length);
    const d = (state.own_devices || []).find((x) => x.id === id);
    return d ? d.name : 'Device';
  }
  const uid = key.slice('contact:'.length);
  const c = (state.contacts || []).find((x) => x.user.id === uid);
  return c ? c.user.name : 'Contact';
}

/** Key and title of the drop window that a transfer of the strip opens. */
export function targetOfTransfer(state, t) {
  if (t.peer_name === 'You') return { key: `device:${t.peer}`, title: t.peer_device };
  const c = (state.contacts || []).find((x) => (x.devices || []).some((d) => d.id === t.peer));
  return { key: `contact:${c ? c.user.id : t.peer}`, title: t.peer_name };
}

/**
 * The key under a drop. The shell hands over exact CSS pixels, so the direct hit comes first,
 * then the row the last drag-over found; the scaled tries only serve a drop that no drag-over
 * located, so a drop between rows on a HiDPI screen never lands, scaled, on someone else's row.
 */
export function locateDrop(hit, x, y, ratio, lastKey) {
  const r = ratio || 1;
  return hit(x, y) || lastKey || hit(x / r, y / r) || hit(x * r, y * r) || null;
}

/**
 * The receives a knock announced: from its sending device and, when it names one, of its root
 * name. A knock without a device (an older engine) announces nothing that can be followed.
 */
export function knockTransfers(knock, transfers) {
  if (!knock || !knock.from_device) return [];
  return (transfers || []).filter(
    (t) =>
      t.direction === 'receive' && t.peer === knock.from_device && (!knock.root_name || t.root_name === knock.root_name),
  );
}

/** Ids of the announced receives that had already ended when the knock came: older ones. */
export function knockEndedBefore(knock, transfers) {
  return new Set(knockTransfers(knock, transfers).filter(isFinal).map((t) => t.id));
}

/** Whether a receive the knock announced has ended since the knock came. */
export function knockSettled(knock, transfers, endedBefore) {
  return knockTransfers(knock, transfers).some((t) => isFinal(t) && !(endedBefore && endedBefore.has(t.id)));
}

/** Who the banner names: one's own device by its name, anyone else as the directory names them. */
export function knockSender(state, knock) {
  const own = knock.from_device && (state.own_devices || []).find((d) => d.id === knock.from_device);
  return own ? own.name : knock.from;
}
