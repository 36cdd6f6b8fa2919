// Pure helpers shared by the views. Node's test runner imports this module directly, so it
// must not touch the DOM or the framework.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Byte count as "1.5 MB"; "–" for anything that is not a size. */
export function formatSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '–';
  let v = bytes;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  let n;
  if (unit <= 1) n = Math.round(v);
  else if (v < 100) n = Math.round(v * 10) / 10;
  else n = Math.round(v);
  // String(1.0) is "1": the trailing ".0" goes by itself.
  return `${String(n)} ${UNITS[unit]}`;
}

export function formatSpeed(bps) {
  return `${formatSize(bps)}/s`;
}

/** Unix seconds as "2 min ago"; empty for none or 0. `nowMs` is injectable for tests. */
export function formatSince(unixSecs, nowMs = Date.now()) {
  if (!unixSecs) return '';
  const d = Math.max(0, Math.floor(nowMs / 1000) - unixSecs);
  if (d < 90) return 'just now';
  if (d < 3600) return `${Math.round(d / 60)} min ago`;
  if (d < 86400) return `${Math.round(d / 3600)} h ago`;
  return `${Math.round(d / 86400)} d ago`;
}

export function formatEta(secs) {
  if (typeof secs !== 'number' || !Number.isFinite(secs) || secs < 0) return '';
  if (secs < 60) return `${Math.max(1, Math.round(secs))} s left`;
  if (secs < 3600) return `${Math.round(secs / 60)} min left`;
  return `${(secs / 3600).toFixed(1)} h left`;
}

export function transferPercent(t) {
  if (t.total_bytes > 0) return Math.min(100, (t.bytes_done / t.total_bytes) * 100);
  return t.status && t.status.state === 'completed' ? 100 : 0;
}

/** The online device seen last, else the device seen last; ties keep the list's order. */
export function preferredDevice(devices) {
  if (!devices || devices.length === 0) return null;
  const pool = devices.some((d) => d.online) ? devices.filter((d) => d.online) : devices;
  let best = pool[0];
  for (const d of pool) if ((d.last_seen || 0) > (best.last_seen || 0)) best = d;
  return best;
}

export function initialsOf(name) {
  const parts = String(name || '')
    .split(/\s+/)
    .filter((p) => p.length > 0)
    .slice(0, 2);
  const text = parts.map((p) => Array.from(p)[0].toUpperCase()).join('');
  return text || '?';
}

/** One of six avatar colours, stable for a name (31-multiplier hash over UTF-16 units). */
export function avatarHue(name) {
  const s = String(name || '');
  let h = 0;
  for (let i = 0; i < s.length; i++) h = (h * 31 + s.charCodeAt(i)) % 4294967296;
  return h % 6;
}

const PHONE_WORDS = ['phone', 'iphone', 'android', 'pixel', 'galaxy'];
const DESKTOP_WORDS = ['imac', 'studio', 'desktop', 'tower'];

export function isPhone(platform, name) {
  const n = String(name || '').toLowerCase();
  return PHONE_WORDS.some((w) => n.includes(w)) || platform === 'ios' || platform === 'android';
}

/** "phone", "desktop" or "laptop": which glyph a device gets. */
export function deviceGlyphKind(platform, name) {
  if (isPhone(platform, name)) return 'phone';
  const n = String(name || '').toLowerCase();
  if (DESKTOP_WORDS.some((w) => n.includes(w)) || /pc\b/.test(n)) return 'desktop';
  return 'laptop';
}

/** The {kind} of "Your {kind}". */
export function deviceKindText(platform, name) {
  if (isPhone(platform, name)) return 'phone';
  if (platform === 'macos') return 'Mac';
  if (platform === 'windows') return 'PC';
  return 'computer';
}

export function looksLikeEmail(text) {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text);
}

/** A rejection as text: the bridge rejects with an Error, the demonstration backend with text. */
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

/** Drops a leading "409 /api/path: " so that only the service's message remains. */
export function stripHttpPrefix(text) {
  return String(text).replace(/^\d{3} \S+: /, '');
}

/** Last non-empty component of a path split at "/" and "\"; the whole path when none. */
export function folderName(path) {
  const parts = String(path).split(/[/\\]/).filter((p) => p.length > 0);
  return parts.length ? parts[parts.length - 1] : String(path);
}

export function hostOf(apiBase) {
  return String(apiBase || '').replace(/^https?:\/\//, '');
}

const FINAL = new Set(['completed', 'failed', 'cancelled']);

export function isFinal(t) {
  return FINAL.has(t.status && t.status.state);
}
