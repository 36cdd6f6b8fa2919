// Helpers of the drop window's browser tests: states with Ada's devices and what the fake
// shell recorded.
import { NOW_S } from './harness.mjs';
import { ADA_PHONE, signedIn, transfer } from './fixtures.mjs';

export const ADA = 'contact:u-ada';
export const openDrop = (session, state, key = ADA, answers = {}) =>
  session.open({ state, answers, query: `window=drop&target=${encodeURIComponent(key)}` });

export const sends = async (w) => (await w.calls('send_files')).map((c) => c.args);
export const lastSize = async (w) => {
  const sizes = await w.calls('shell:set_window_size');
  return sizes.length ? sizes[sizes.length - 1].args : null;
};
export const cardNames = (w) => w.page.locator('.card .card-name').allTextContents();
export const cardStatuses = (w) => w.page.locator('.card .card-status').allTextContents();
export const drop = (w, paths) => w.emit('shell://drag-drop', { type: 'drop', x: 10, y: 10, paths });

// A transfer with one of Ada's devices; `ago` is how long before now it started.
export const withAda = (id, state, ago = 30, extra = {}) =>
  transfer(id.padEnd(32, '0'), 'send', ADA_PHONE, id, 1000, 500, { state }, 'Ada Lovelace', 'Ada’s phone', {
    started_at: NOW_S - ago,
    ...extra,
  });

/** A state with `transfers` and no approvals, so that the cards alone decide the height. */
export const adaState = (transfers, extra = {}) => signedIn({ approvals: [], transfers, ...extra });

/** A finished receive from Ada's phone into `dir`, of the top-level items `paths`. */
export const received = (paths, dir, extra = {}) =>
  transfer('r'.padEnd(32, '0'), 'receive', ADA_PHONE, 'slides.pdf', 3_400_000, 3_400_000, { state: 'completed' },
    'Ada Lovelace', 'Ada’s phone', { dest_dir: dir, dest_paths: paths, ...extra });

/** The accessible names of the first card's buttons, in order. */
export const buttonsOf = (w) =>
  w.page
    .locator('.card')
    .first()
    .locator('.card-top button')
    .evaluateAll((b) => b.map((x) => x.getAttribute('aria-label')));

/** What a CutLine shows: its pieces that have not given way. */
export const shownText = (locator) =>
  locator.evaluate((line) =>
    Array.from(line.children)
      .filter((s) => getComputedStyle(s).visibility === 'visible')
      .map((s) => s.textContent)
      .join(''),
  );
