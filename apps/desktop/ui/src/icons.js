// The icon set: line drawings on a 24 x 24 grid in the current text colour.
import { html } from './html.js';

const P = (d) => html`<path d=${d} />`;

const DRAWINGS = {
  send: () => html`${P('M7 17 17 7')}${P('M8 7h9v9')}`,
  gear: () => html`<circle cx="12" cy="12" r="3" />${P(
    'M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z',
  )}`,
  back: () => P('m15 18-6-6 6-6'),
  search: () => html`<circle cx="11" cy="11" r="7" />${P('m20 20-3.5-3.5')}`,
  plus: () => P('M12 5v14M5 12h14'),
  check: () => P('m5 12.5 4.5 4.5L19 7.5'),
  close: () => P('M6 6l12 12M18 6 6 18'),
  folder: () => P('M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'),
  photo: () => html`<rect x="3" y="4" width="18" height="16" rx="2" /><circle cx="9" cy="9.5" r="1.8" />${P(
    'm21 16-5-5-9 9',
  )}`,
  file: () => html`${P('M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z')}${P('M14 3v5h5')}`,
  files: () => html`${P('M9 7V5a2 2 0 0 1 2-2h5l4 4v9a2 2 0 0 1-2 2h-2')}${P(
    'M4 9a2 2 0 0 1 2-2h5l4 4v8a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2z',
  )}`,
  copy: () => html`<rect x="9" y="9" width="12" height="12" rx="2" />${P(
    'M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1',
  )}`,
  up: () => P('M12 19V5M6 11l6-6 6 6'),
  down: () => P('M12 5v14M6 13l6 6 6-6'),
  wifi: () => html`${P('M5 12.5a10 10 0 0 1 14 0')}${P('M8.5 16a5 5 0 0 1 7 0')}<circle
      cx="12"
      cy="19.5"
      r=".6"
    />`,
  link: () => html`${P('M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7')}${P(
    'M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7',
  )}`,
  relay: () => html`${P('M12 11v10M9 21h6')}<circle cx="12" cy="9" r="2" />${P(
    'M7.8 4.8a6 6 0 0 0 0 8.4M16.2 4.8a6 6 0 0 1 0 8.4',
  )}`,
  laptop: () => html`<rect x="4" y="5" width="16" height="11" rx="1.5" />${P('M2 19h20')}`,
  desktop: () => html`<rect x="3" y="4" width="18" height="12" rx="1.5" />${P('M12 16v4M8 20h8')}`,
  phone: () => html`<rect x="7" y="2.5" width="10" height="19" rx="2.5" />${P('M11 18.5h2')}`,
  alert: () => html`${P('M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z')}${P(
    'M12 9v4M12 17h.01',
  )}`,
  inbox: () => html`${P('M22 12h-6l-2 3h-4l-2-3H2')}${P(
    'M5.5 5h13l3.5 7v6a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2v-6z',
  )}`,
  block: () => html`<circle cx="12" cy="12" r="9" />${P('m5.6 5.6 12.8 12.8')}`,
  trash: () => html`${P('M3 6h18M8 6V4h8v2')}${P('M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6')}${P(
    'M10 11v6M14 11v6',
  )}`,
  external: () => html`${P('M14 4h6v6M20 4l-9 9')}${P('M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5')}`,
  refresh: () => html`${P('M20 11a8 8 0 1 0-2.3 5.7')}${P('M20 4v7h-7')}`,
};

// The application mark is the one filled drawing: a boat over a wave.
const MARK = () => html`<path d="M6 14h12l-2.2 3.2a2 2 0 0 1-1.6.8H9.8a2 2 0 0 1-1.6-.8z" /><path
    d="M11 4.5v8.3H6.2z"
  /><path d="M12.4 6.2 17 12.8h-4.6z" /><path
    d="M2 20.6c1.6 0 1.6-1.1 3.3-1.1s1.7 1.1 3.3 1.1 1.7-1.1 3.4-1.1 1.7 1.1 3.3 1.1 1.7-1.1 3.4-1.1 1.6 1.1 3.3 1.1v1.4c-1.7 0-1.7-1.1-3.3-1.1s-1.7 1.1-3.4 1.1-1.7-1.1-3.3-1.1-1.7 1.1-3.4 1.1-1.7-1.1-3.3-1.1S3.6 22 2 22z"
  />`;

export const ICON_NAMES = ['wisko', ...Object.keys(DRAWINGS)];

export function Icon({ name, size = 16, class: cls }) {
  if (name === 'wisko') {
    return html`<svg
      class=${`icon ${cls || ''}`}
      width=${size}
      height=${size}
      viewBox="0 0 24 24"
      fill="currentColor"
      aria-hidden="true"
    >
      ${MARK()}
    </svg>`;
  }
  return html`<svg
    class=${`icon ${cls || ''}`}
    width=${size}
    height=${size}
    viewBox="0 0 24 24"
    fill="none"
    stroke="currentColor"
    stroke-width="2"
    stroke-linecap="round"
    stroke-linejoin="round"
    aria-hidden="true"
  >
    ${DRAWINGS[name] ? DRAWINGS[name]() : null}
  </svg>`;
}
