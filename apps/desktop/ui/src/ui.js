// Small components shared by the views.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { Icon } from './icons.js';
import { avatarHue, deviceGlyphKind, initialsOf } from './format.js';

// Copies `text` to the clipboard and answers [copied, copy]: `copied` stays true for a moment
// after a copy that worked, for a "Copied" mark; a copy while it is shown changes nothing.
const COPIED_MS = 1500;
export function useCopied() {
  const [copied, setCopied] = useState(false);
  const timer = useRef(null);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
      clearTimeout(timer.current);
    },
    [],
  );
  const copy = async (text) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      return;
    }
    if (!mounted.current || timer.current) return;
    setCopied(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      if (mounted.current) setCopied(false);
    }, COPIED_MS);
  };
  return [copied, copy];
}

export function Button({ variant, size, loading, disabled, onClick, children, class: cls, ...rest }) {
  const classes = ['btn'];
  if (variant === 'primary') classes.push('primary');
  if (size) classes.push(size);
  if (loading) classes.push('loading');
  if (cls) classes.push(cls);
  return html`<button
    type="button"
    class=${classes.join(' ')}
    disabled=${!!disabled}
    aria-busy=${loading ? 'true' : undefined}
    onClick=${(e) => {
      if (loading || disabled) return;
      if (onClick) onClick(e);
    }}
    ...${rest}
  >
    <span class="btn-label">${children}</span>
    ${loading ? html`<span class="spinner" aria-hidden="true"></span>` : null}
  </button>`;
}

export function IconButton({ icon, label, size, onClick, class: cls, disabled, ...rest }) {
  return html`<button
    type="button"
    class=${`iconbtn ${size || ''} ${cls || ''}`}
    title=${label}
    aria-label=${label}
    disabled=${!!disabled}
    onClick=${onClick}
    ...${rest}
  >
    <${Icon} name=${icon} size=${size === 'sm' ? 14 : 16} />
  </button>`;
}

export function LinkButton({ onClick, children, quiet, disabled, ...rest }) {
  return html`<button
    type="button"
    class=${`linkbtn ${quiet ? 'quiet' : ''}`}
    disabled=${!!disabled}
    onClick=${onClick}
    ...${rest}
  >
    ${children}
  </button>`;
}

/** Reports the inverted value; the switch moves only when the next state says so. */
export function Toggle({ checked, onChange, label, disabled }) {
  return html`<button
    type="button"
    role="switch"
    class="toggle"
    aria-checked=${checked ? 'true' : 'false'}
    aria-label=${label}
    disabled=${!!disabled}
    onClick=${() => onChange && onChange(!checked)}
  >
    <span class="knob"></span>
  </button>`;
}

export function Avatar({ name, size }) {
  return html`<span class=${`avatar h${avatarHue(name)} ${size || ''}`} aria-hidden="true"
    >${initialsOf(name)}</span
  >`;
}

export function DeviceGlyph({ platform, name, size = 16 }) {
  return html`<${Icon} name=${deviceGlyphKind(platform, name)} size=${size} />`;
}

const ROUTES = {
  lan: ['wifi', 'Local', 'Same network: fastest path', 'lan'],
  direct: ['link', 'Direct', 'Device-to-device over the internet', 'direct'],
  relay: ['relay', 'Relay', 'No direct path found; an encrypted relay is forwarding this transfer', 'relay'],
};

export function RouteBadge({ path }) {
  if (path === 'unknown' || path == null) return null;
  const [icon, label, tip, cls] = ROUTES[path] || ROUTES.relay;
  return html`<span class=${`route ${cls}`} title=${tip}><${Icon} name=${icon} size=${11} />${label}</span>`;
}

/** The waiting line: a short track with a sweeping accent segment. */
export function WaitLine({ text }) {
  return html`<div class="waitline">
    <div class="waitbar"><span></span></div>
    ${text ? html`<div class="waittext">${text}</div>` : null}
  </div>`;
}

export function ContextMenu({ x, y, items, onClose }) {
  const ref = useRef(null);
  const [pos, setPos] = useState({ left: x, top: y, shown: false });

  useLayoutEffect(() => {
    const el = ref.current;
    const w = el.offsetWidth;
    const h = el.offsetHeight;
    const left = Math.max(8, Math.min(x, window.innerWidth - w - 8));
    const top = Math.max(8, Math.min(y, window.innerHeight - h - 8));
    setPos({ left, top, shown: true });
    const first = el.querySelector('[role=menuitem]');
    if (first) first.focus();
  }, [x, y]);

  useEffect(() => {
    const down = (e) => {
      if (ref.current && !ref.current.contains(e.target)) onClose();
    };
    const blur = () => onClose();
    document.addEventListener('mousedown', down, true);
    window.addEventListener('blur', blur);
    return () => {
      document.removeEventListener('mousedown', down, true);
      window.removeEventListener('blur', blur);
    };
  }, [onClose]);

  const onKeyDown = (e) => {
    const entries = Array.from(ref.current.querySelectorAll('[role=menuitem]'));
    const i = entries.indexOf(document.activeElement);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      const next = (i + step + entries.length) % entries.length;
      entries[next].focus();
    } else if (e.key === 'Escape') {
      onClose();
    }
  };

  return html`<div
    class=${`menu ${pos.shown ? 'shown' : ''}`}
    role="menu"
    ref=${ref}
    style=${{ left: `${pos.left}px`, top: `${pos.top}px` }}
    onKeyDown=${onKeyDown}
    onContextMenu=${(e) => {
      e.preventDefault();
      e.stopPropagation();
    }}
  >
    ${items.map((it, i) =>
      it === 'sep'
        ? html`<div class="menu-sep" role="separator" key=${`s${i}`}></div>`
        : html`<button
            type="button"
            role="menuitem"
            key=${it.label}
            class=${`menu-item ${it.danger ? 'danger' : ''}`}
            onClick=${() => {
              onClose();
              it.onSelect();
            }}
          >
            <${Icon} name=${it.icon} size=${15} /><span>${it.label}</span>
          </button>`,
    )}
  </div>`;
}

export function ToastStack({ toasts, onRemove }) {
  return html`<div class="toasts" aria-live="polite">
    ${toasts.map(
      (t) => html`<div
        key=${t.id}
        class=${`toast ${t.kind || ''}`}
        role="status"
        onClick=${() => onRemove(t.id)}
      >
        <${Icon} name=${t.kind === 'error' ? 'alert' : t.kind === 'success' ? 'check' : 'wisko'} size=${15} />
        <span>${t.text}</span>
      </div>`,
    )}
  </div>`;
}

/** Width of an element's text as laid out, clipped or not. */
function textWidth(el) {
  const range = document.createRange();
  range.selectNodeContents(el);
  return range.getBoundingClientRect().width;
}

/**
 * One line of text pieces that gives up its room in turn, so that the piece carrying the meaning
 * stays readable: while the line does not fit, the pieces of the lowest `cut` step go whole (a
 * piece cut to a few letters says nothing), then the next step; the piece or pieces of the
 * highest step stay and end in an ellipsis when even they are too long. Pieces without `cut`
 * always stay.
 */
export function CutLine({ parts, class: cls, title }) {
  const ref = useRef(null);
  const [gone, setGone] = useState(0); // pieces with a lower step than this are left out
  const steps = [...new Set(parts.map((p) => p.cut).filter(Boolean))].sort((a, b) => a - b);
  const last = steps.length ? steps[steps.length - 1] : 0;
  const text = parts.map((p) => `${p.cut || 0}:${p.text}`).join('\n');

  useLayoutEffect(() => {
    const fit = () => {
      const el = ref.current;
      if (!el) return;
      const room = el.getBoundingClientRect().width;
      const widths = Array.from(el.children, textWidth);
      const total = (below) => widths.reduce((sum, w, i) => (parts[i].cut && parts[i].cut < below ? sum : sum + w), 0);
      let below = 0;
      for (const step of steps) {
        if (step === last || total(below) <= room + 0.5) break;
        below = step + 1;
      }
      setGone(below);
    };
    fit();
    window.addEventListener('resize', fit);
    return () => window.removeEventListener('resize', fit);
  }, [text]);

  return html`<div class=${`cutline ${cls || ''}`} title=${title} ref=${ref}>
    ${parts.map((p, i) => {
      const c = p.cut ? (p.cut < gone ? 'gone' : p.cut === last ? 'cut-last' : '') : '';
      return html`<span key=${i} class=${c}>${p.text}</span>`;
    })}
  </div>`;
}
