// The root of every window: the state copy, the subscriptions, toasts and window keys.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { ToastStack, WaitLine } from './ui.js';
import { errorText } from './format.js';
import { Popover } from './popover.js';
import { DropView } from './drop.js';
import { SettingsTitleBar, SettingsView } from './settings.js';
import { knockEndedBefore, knockSettled } from './popover-model.js';
import { usePageEvents } from './page-events.js';

const KNOCK_MS = 20000;
const POLL_MS = 1000;

// The newer of two whole states. The engine numbers each state as it reads it, and states can
// reach the page out of order: read on two of its threads at once, or an answer to get_state
// overtaken by an event. One without a number (the demonstration backend's) is always taken.
function newerState(current, next) {
  if (!current || !next) return next;
  if (typeof current.revision !== 'number' || typeof next.revision !== 'number') return next;
  return next.revision >= current.revision ? next : current;
}

export function AppRoot({ api, view, target, native }) {
  const [state, setState] = useState(null);
  const [knock, setKnock] = useState(null);
  // The text of a failed engine start, kept for the views that would wait for the engine.
  const [fatal, setFatal] = useState(null);
  const [toasts, setToasts] = useState([]);
  const nextToast = useRef(1);
  const knockTimer = useRef(null);
  const knockOld = useRef(null);
  const stateRef = useRef(null);
  stateRef.current = state;

  const removeToast = useCallback((id) => setToasts((list) => list.filter((t) => t.id !== id)), []);

  const notify = useCallback(
    (text, kind) => {
      const id = nextToast.current++;
      // The two newest stay beside the new one: at most three, the oldest dropped first.
      setToasts((list) => [...list.slice(-2), { id, text, kind }]);
      setTimeout(() => removeToast(id), kind === 'error' ? 7000 : 3500);
    },
    [removeToast],
  );

  const replaceTransfers = useCallback(
    (transfers) => setState((s) => (s && Array.isArray(transfers) ? { ...s, transfers } : s)),
    [],
  );

  useEffect(() => {
    let gone = false;
    const take = (s) => !gone && setState((current) => newerState(current, s));
    // Subscribed before the first get_state, so that no change can fall between the answer and
    // the subscription and leave the page on an old state until the next one.
    const subscribed = api.onState(take);
    const ask = () =>
      api.getState().then(take, (e) => !gone && notify(errorText(e), 'error'));
    subscribed.then(ask, ask);
    const poll = setInterval(() => {
      api.listTransfers().then(
        (list) => !gone && replaceTransfers(list),
        () => {},
      );
    }, POLL_MS);
    return () => {
      gone = true;
      subscribed.then(
        (end) => end(),
        () => {},
      );
      clearInterval(poll);
      clearTimeout(knockTimer.current);
    };
  }, [api, notify]);

  usePageEvents(
    () => [
      api.onTransfers(replaceTransfers),
      api.onKnock((k) => {
        const s = stateRef.current;
        knockOld.current = knockEndedBefore(k, s && s.transfers);
        setKnock(k);
        clearTimeout(knockTimer.current);
        knockTimer.current = setTimeout(() => setKnock(null), KNOCK_MS);
      }),
      api.onFatal((text) => {
        setFatal(String(text));
        notify(`Engine error: ${text}`, 'error');
      }),
      api.onNotice((text) => notify(String(text), 'error')),
    ],
    [api, notify],
  );

  // The banner ends with the transfer it announced.
  const transfers = state && state.transfers;
  useEffect(() => {
    if (knock && knockSettled(knock, transfers, knockOld.current)) {
      clearTimeout(knockTimer.current);
      setKnock(null);
    }
  }, [knock, transfers]);

  const platform = state ? state.platform : '';
  useEffect(() => {
    const b = document.body;
    b.dataset.window = view;
    b.dataset.platform = platform || '';
    b.dataset.native = native ? '1' : '0';
  }, [view, platform, native]);

  useEffect(() => {
    const onKey = (e) => {
      const mod = e.metaKey || e.ctrlKey;
      if (mod && (e.key === 'w' || e.key === 'W')) {
        if (view === 'popover') return;
        e.preventDefault();
        api.closeWindow().catch(() => {});
      } else if (mod && e.key === ',') {
        e.preventDefault();
        api.openSettingsWindow().catch(() => {});
      } else if (e.key === 'Escape') {
        if (view === 'popover') api.hidePopover().catch(() => {});
        else api.closeWindow().catch(() => {});
      }
    };
    const noMenu = (e) => e.preventDefault();
    // Window-drag marker: a press on a marked region (not on a control in it) moves the window.
    const onDown = (e) => {
      if (e.button !== 0) return;
      const region = e.target.closest && e.target.closest('[data-drag-region]');
      if (!region || e.target.closest('button, input, textarea, a, select')) return;
      if (api.startDragging) api.startDragging().catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    document.addEventListener('contextmenu', noMenu);
    document.addEventListener('mousedown', onDown);
    return () => {
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('contextmenu', noMenu);
      document.removeEventListener('mousedown', onDown);
    };
  }, [api, view]);

  if (!state) {
    return html`<div class="starting"><${WaitLine} text="Starting Wisko…" /></div>`;
  }

  let body;
  if (view === 'popover') {
    body = html`<${Popover}
      api=${api}
      state=${state}
      knock=${knock}
      fatal=${fatal}
      onDismissKnock=${() => {
        clearTimeout(knockTimer.current);
        setKnock(null);
      }}
      notify=${notify}
    />`;
  } else if (view === 'drop') {
    body = html`<${DropView} api=${api} state=${state} targetKey=${target} notify=${notify} />`;
  } else if (view === 'settings') {
    body = html`<${SettingsTitleBar} api=${api} platform=${platform} />
      <div class="settings-scroll"><${SettingsView} api=${api} state=${state} fatal=${fatal} notify=${notify} /></div>`;
  } else {
    // The phone layout is no part of the desktop application: its window shows the frame only.
    body = html`<div class="view-pending"></div>`;
  }
  return html`<div class=${`win ${view}`} data-platform=${platform}>
    ${body}
    <${ToastStack} toasts=${toasts} onRemove=${removeToast} />
  </div>`;
}
