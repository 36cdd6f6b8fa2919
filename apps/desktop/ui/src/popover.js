// The popover under the tray icon: people, devices, offers and live transfers. This file holds
// its state and the page events it follows; its parts are drawn by the popover-*.js beside it.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { ContextMenu } from './ui.js';
import { SignInPanel } from './signin.js';
import { errorText, stripHttpPrefix } from './format.js';
import { derivePopover, deviceForKey, locateDrop, titleForKey } from './popover-model.js';
import { usePageEvents } from './page-events.js';
import { PopoverFooter, PopoverHeader, QuitLine } from './popover-header.js';
import { SearchField } from './popover-search.js';
import { PopoverBanners } from './popover-banners.js';
import { PopoverList, hitTest } from './popover-list.js';
import { rowMenus } from './popover-menus.js';
import { TransferStrip } from './popover-strip.js';

export function Popover({ api, state, knock, fatal, onDismissKnock, notify }) {
  const [query, setQuery] = useState('');
  const [menu, setMenu] = useState(null);
  const [busy, setBusy] = useState(null);
  const [dragging, setDragging] = useState(false);
  const [hoverKey, setHoverKey] = useState(null);
  const [lastInvite, setLastInvite] = useState(null);
  const lastKey = useRef(null);
  const dragRef = useRef(false);
  const stateRef = useRef(state);
  stateRef.current = state;
  const searchRef = useRef(null);

  const d = derivePopover(state, query);

  const action = useCallback(
    async (key, run, successText) => {
      setBusy(key);
      try {
        await run();
        if (successText) notify(successText, 'success');
        return true;
      } catch (e) {
        notify(stripHttpPrefix(errorText(e)), 'error');
        return false;
      } finally {
        setBusy(null);
      }
    },
    [notify],
  );

  const openTarget = (key, title) => api.openTarget(key, title).catch(() => {});
  const openContact = (c) => openTarget(`contact:${c.user.id}`, c.user.name);
  const openDevice = (dev) => openTarget(`device:${dev.id}`, dev.name);

  const invite = async (q) => {
    const ok = await action('invite', () => api.contactRequest(q, null), `Request sent to ${q}`);
    if (ok) {
      setLastInvite(q);
      setQuery('');
    }
  };

  const sendToKey = async (key, paths) => {
    const s = stateRef.current;
    const device = deviceForKey(s, key);
    if (!device) {
      notify("They haven't opened Wisko on any device yet.", 'error');
    } else {
      try {
        await api.sendFiles(paths, device);
      } catch (e) {
        notify(`Could not start: ${errorText(e)}`, 'error');
      }
    }
    openTarget(key, titleForKey(stateRef.current, key));
  };

  usePageEvents(() => {
    const endDrag = () => {
      dragRef.current = false;
      lastKey.current = null;
      setDragging(false);
      setHoverKey(null);
    };
    return [
      api.onPopoverShown(() => {
        setQuery('');
        setMenu(null);
        if (searchRef.current) searchRef.current.focus();
      }),
      api.onTrayDrag(() => {
        dragRef.current = true;
        setDragging(true);
        setHoverKey(null);
      }),
      api.onDragDrop((ev) => {
        if (ev.type === 'enter' || ev.type === 'over') {
          const key = hitTest(ev.x, ev.y);
          dragRef.current = true;
          lastKey.current = key;
          setDragging(true);
          setHoverKey(key);
        } else if (ev.type === 'leave') {
          if (!dragRef.current) return;
          endDrag();
          api.trayDragDone(false).catch(() => {});
        } else if (ev.type === 'drop') {
          if (!dragRef.current) return;
          const key = locateDrop(hitTest, ev.x, ev.y, window.devicePixelRatio, lastKey.current);
          endDrag();
          api.trayDragDone(!!key).catch(() => {});
          if (key) sendToKey(key, ev.paths);
        }
      }),
    ];
  }, [api]);

  useEffect(() => {
    if (searchRef.current) searchRef.current.focus();
  }, [state.logged_in]);

  const header = html`<${PopoverHeader} api=${api} state=${state} connected=${d.connected} />`;

  if (!state.logged_in) {
    return html`<div class="pop-frame" role="dialog" aria-label="Wisko">
      <div class="pop-arrow"></div>
      <div class="pop-panel">
        ${header}<${SignInPanel} api=${api} state=${state} fatal=${fatal} notify=${notify} /><${QuitLine} api=${api} />
      </div>
    </div>`;
  }

  const openMenu = (e, key, items) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY, key, items });
  };

  const onEnter = () => {
    if (d.invitable) {
      if (busy !== 'invite') invite(d.q);
    } else if (d.contacts.length) openContact(d.contacts[0]);
    else if (d.devices.length) openDevice(d.devices[0]);
  };

  const search = html`<${SearchField}
    query=${query}
    inputRef=${searchRef}
    onQuery=${(value) => {
      setQuery(value);
      setLastInvite(null);
    }}
    onEnter=${onEnter}
    onClear=${() => {
      setQuery('');
      if (searchRef.current) searchRef.current.focus();
    }}
  />`;

  const restart = () => action('restart', () => api.restartToUpdate());
  const banners = html`<${PopoverBanners} state=${state} dragging=${dragging} knock=${knock} onDismissKnock=${onDismissKnock} onRestart=${restart} />`;

  const strip = html`<${TransferStrip} state=${state} live=${d.live} onOpen=${openTarget} />`;
  const footer = html`<${PopoverFooter} state=${state} connected=${d.connected} />`;

  return html`<div class="pop-frame" role="dialog" aria-label="Wisko">
    <div class="pop-arrow"></div>
    <div class=${`pop-panel ${dragging ? 'dragging' : ''}`}>
      ${header} ${search} ${banners}
      <${PopoverList}
        api=${api}
        d=${d}
        query=${query}
        busy=${busy}
        hoverKey=${hoverKey}
        menu=${menu}
        lastInvite=${lastInvite}
        action=${action}
        menus=${rowMenus({ api, notify, action, openContact, openDevice })}
        openMenu=${openMenu}
        invite=${invite}
        openContact=${openContact}
        openDevice=${openDevice}
      />
      ${strip} ${footer}
      <${QuitLine} api=${api} />
    </div>
    ${menu
      ? html`<${ContextMenu} x=${menu.x} y=${menu.y} items=${menu.items} onClose=${() => setMenu(null)} />`
      : null}
  </div>`;
}
