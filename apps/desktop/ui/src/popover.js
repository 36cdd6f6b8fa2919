// The popover under the tray icon: people, devices, offers and live transfers.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { Icon } from './icons.js';
import { Avatar, ContextMenu, CutLine, DeviceGlyph, IconButton, LinkButton } from './ui.js';
import { SignInPanel } from './signin.js';
import {
  deviceKindText,
  errorText,
  folderName,
  formatSince,
  formatSize,
  formatSpeed,
  stripHttpPrefix,
  transferPercent,
} from './format.js';
import {
  derivePopover,
  deviceForKey,
  emptyText,
  knockSender,
  locateDrop,
  targetOfTransfer,
  titleForKey,
} from './popover-model.js';

/**
 * The first row, in document order, whose rectangle holds the point (edges included). Only the
 * part of a row that the list shows counts: a row scrolled out of sight lies under the header or
 * the transfer strip, and a drop there must not reach someone the user cannot see.
 */
function hitTest(x, y) {
  for (const el of document.querySelectorAll('[data-drop]')) {
    const r = el.getBoundingClientRect();
    const list = el.closest('.list');
    const v = list ? list.getBoundingClientRect() : r;
    const left = Math.max(r.left, v.left);
    const right = Math.min(r.right, v.right);
    const top = Math.max(r.top, v.top);
    const bottom = Math.min(r.bottom, v.bottom);
    if (x >= left && x <= right && y >= top && y <= bottom) return el.getAttribute('data-drop');
  }
  return null;
}

function Row({ drop, hovered, menuOpen, offline, onClick, onContextMenu, lead, name, sub, subTitle, right, dim }) {
  const cls = ['row'];
  if (onClick) cls.push('clickable');
  if (offline) cls.push('offline');
  if (hovered) cls.push('hovered');
  if (menuOpen) cls.push('menu-open');
  if (dim) cls.push('dim');
  const interactive = onClick
    ? {
        role: 'button',
        tabIndex: 0,
        onClick,
        onKeyDown: (e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            onClick();
          }
        },
      }
    : {};
  return html`<div class=${cls.join(' ')} data-drop=${drop} onContextMenu=${onContextMenu} ...${interactive}>
    <div class="row-lead">${lead}</div>
    <div class="row-main">
      <div class="row-name">${name}</div>
      <div class="row-sub" title=${subTitle}>${sub}</div>
    </div>
    <div class="row-right">${right}</div>
  </div>`;
}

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

  useEffect(() => {
    let gone = false;
    const ends = [];
    const keep = (p) => p.then((end) => (gone ? end() : ends.push(end)), () => {});
    const endDrag = () => {
      dragRef.current = false;
      lastKey.current = null;
      setDragging(false);
      setHoverKey(null);
    };
    keep(
      api.onPopoverShown(() => {
        setQuery('');
        setMenu(null);
        if (searchRef.current) searchRef.current.focus();
      }),
    );
    keep(
      api.onTrayDrag(() => {
        dragRef.current = true;
        setDragging(true);
        setHoverKey(null);
      }),
    );
    keep(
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
    );
    return () => {
      gone = true;
      ends.forEach((end) => end());
    };
  }, [api]);

  useEffect(() => {
    if (searchRef.current) searchRef.current.focus();
  }, [state.logged_in]);

  const dot = d.connected
    ? ['ok', 'Connected']
    : state.logged_in
      ? ['warn', 'Reconnecting…']
      : ['off', 'Signed out'];

  const header = html`<header class="pop-header">
    <${IconButton} icon="gear" label="Settings" onClick=${() => api.openSettingsWindow().catch(() => {})} />
    <h1 class="pop-title">Wisko</h1>
    <span class=${`status-dot ${dot[0]}`} title=${dot[1]} aria-label=${dot[1]}></span>
  </header>`;

  if (!state.logged_in) {
    return html`<div class="pop-frame" role="dialog" aria-label="Wisko">
      <div class="pop-arrow"></div>
      <div class="pop-panel">${header}<${SignInPanel} api=${api} state=${state} fatal=${fatal} notify=${notify} /></div>
    </div>`;
  }

  const openMenu = (e, key, items) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY, key, items });
  };

  const contactMenu = (c) => {
    const name = c.user.name;
    const uid = c.user.id;
    const items = [
      { label: 'Send files…', icon: 'files', onSelect: () => openContact(c) },
      {
        label: 'Save their files to…',
        icon: 'inbox',
        onSelect: async () => {
          try {
            const [dir] = await api.pickFiles({
              directory: true,
              multiple: false,
              title: `Where should ${name}'s files go?`,
            });
            if (!dir) return;
            await api.setContactFolder(uid, dir);
            notify(`${name}'s files now go to ${folderName(dir)}`, 'success');
          } catch (e) {
            // A failed folder choice shows nothing; the next state tells.
          }
        },
      },
    ];
    if (c.folder) {
      items.push({
        label: 'Use the default folder',
        icon: 'refresh',
        onSelect: () => api.setContactFolder(uid, null).catch(() => {}),
      });
    }
    items.push(
      c.auto_accept
        ? {
            label: 'Ask before receiving',
            icon: 'inbox',
            onSelect: () =>
              action(uid, () => api.setAutoAccept(uid, false), `You'll be asked before ${name}'s files start`),
          }
        : {
            label: 'Accept files automatically',
            icon: 'check',
            onSelect: () =>
              action(uid, () => api.setAutoAccept(uid, true), `${name}'s files will start without asking`),
          },
      'sep',
      {
        label: 'Remove…',
        icon: 'trash',
        onSelect: () => action(uid, () => api.contactAction(uid, 'remove'), `${name} removed`),
      },
      {
        label: 'Block…',
        icon: 'block',
        danger: true,
        onSelect: () => action(uid, () => api.contactAction(uid, 'block'), `${name} blocked`),
      },
    );
    return items;
  };

  const deviceMenu = (dev) => [
    { label: 'Send files…', icon: 'files', onSelect: () => openDevice(dev) },
    'sep',
    {
      label: 'Remove from my account…',
      icon: 'trash',
      danger: true,
      onSelect: () => action(dev.id, () => api.removeDevice(dev.id), `${dev.name} removed`),
    },
  ];

  const outgoingMenu = (c) => [
    {
      label: 'Cancel invitation',
      icon: 'close',
      onSelect: () => action(c.user.id, () => api.contactAction(c.user.id, 'remove')),
    },
  ];

  const onEnter = () => {
    if (d.invitable) {
      if (busy !== 'invite') invite(d.q);
    } else if (d.contacts.length) openContact(d.contacts[0]);
    else if (d.devices.length) openDevice(d.devices[0]);
  };

  const search = html`<div class="search">
    <${Icon} name="search" size=${15} class="search-icon" />
    <input
      ref=${searchRef}
      type="text"
      placeholder="Name or Email"
      aria-label="Search people or enter an email"
      spellcheck=${false}
      autocomplete="off"
      value=${query}
      onInput=${(e) => {
        setQuery(e.currentTarget.value);
        setLastInvite(null);
      }}
      onKeyDown=${(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          onEnter();
        }
      }}
    />
    ${query !== ''
      ? html`<${IconButton}
          icon="close"
          label="Clear"
          size="sm"
          onClick=${() => {
            setQuery('');
            if (searchRef.current) searchRef.current.focus();
          }}
        />`
      : null}
  </div>`;

  const banners = [];
  if (dragging) {
    banners.push(html`<div class="banner accent" key="drop"><${Icon} name="send" size=${15} />Drop on a person to send</div>`);
  }
  if (knock) {
    banners.push(html`<div class="banner accent" key="knock">
      <${Icon} name="down" size=${15} />
      <span class="banner-text"
        ><b>${knockSender(state, knock)}</b> is sending you ${knock.root_name || 'files'} (${formatSize(knock.total_bytes)})</span
      >
      <${IconButton} icon="close" label="Dismiss" size="sm" onClick=${onDismissKnock} />
    </div>`);
  }
  if (state.update_ready) {
    banners.push(html`<div class="banner" key="update">
      <${Icon} name="refresh" size=${15} />
      <span class="banner-text"><b>Wisko ${state.update_ready}</b> is ready to install</span>
      <${LinkButton} onClick=${() => action('restart', () => api.restartToUpdate())}>Restart<//>
    </div>`);
  }

  const rows = [];
  if (d.invitable) {
    rows.push(html`<${Row}
      key="invite"
      dim=${busy === 'invite'}
      onClick=${busy === 'invite' ? undefined : () => invite(d.q)}
      lead=${html`<span class="lead-circle accent"><${Icon} name="plus" size=${16} /></span>`}
      name=${`Invite ${d.q}`}
      sub="Sends a request — they accept once"
      right=${html`<${Icon} name="send" size=${16} class="quiet" />`}
    />`);
  }
  if (lastInvite && query === '') {
    rows.push(html`<p class="sent-note" key="sent">
      Request sent to ${lastInvite}. They'll appear here once they accept.
    </p>`);
  }
  for (const dev of d.devices) {
    const key = `device:${dev.id}`;
    const extra = dev.online ? '' : dev.last_seen ? ` · last seen ${formatSince(dev.last_seen)}` : ' · offline';
    rows.push(html`<${Row}
      key=${key}
      drop=${key}
      hovered=${hoverKey === key}
      menuOpen=${menu && menu.key === dev.id}
      offline=${!dev.online}
      onClick=${() => openDevice(dev)}
      onContextMenu=${(e) => openMenu(e, dev.id, deviceMenu(dev))}
      lead=${html`<span class="lead-circle accent"><${DeviceGlyph} platform=${dev.platform} name=${dev.name} /></span>`}
      name=${dev.name}
      sub=${`Your ${deviceKindText(dev.platform, dev.name)}${extra}`}
      right=${html`<span class="quiet"><${DeviceGlyph} platform=${dev.platform} name=${dev.name} /></span>`}
    />`);
  }
  for (const a of d.approvals) {
    rows.push(html`<${Row}
      key=${`approval:${a.id}`}
      lead=${html`<${Avatar} name=${a.peer_name} />`}
      name=${a.peer_name}
      sub=${html`<${CutLine}
        parts=${[
          { text: 'wants to send ', cut: 1 },
          { text: a.root_name, cut: 3 },
          { text: ` · ${formatSize(a.total_bytes)}`, cut: 2 },
        ]}
      />`}
      subTitle=${a.root_name}
      right=${html`<${IconButton}
          icon="check"
          class="ok"
          label=${`Accept ${a.root_name}`}
          onClick=${() => api.approveTransfer(a.id, true).catch(() => {})}
        /><${IconButton}
          icon="close"
          label=${`Decline ${a.root_name}`}
          onClick=${() => api.approveTransfer(a.id, false).catch(() => {})}
        />`}
    />`);
  }
  for (const c of d.requestsIn) {
    const name = c.user.name;
    const sub = c.note ? `“${c.note}”` : c.user.email;
    rows.push(html`<${Row}
      key=${`in:${c.user.id}`}
      dim=${busy === c.user.id}
      lead=${html`<${Avatar} name=${name} />`}
      name=${name}
      sub=${sub}
      subTitle=${c.note || c.user.email}
      right=${html`<${IconButton}
          icon="check"
          class="ok"
          label=${`Accept ${name}`}
          disabled=${busy === c.user.id}
          onClick=${() => action(c.user.id, () => api.contactAction(c.user.id, 'accept'), `${name} added`)}
        /><${IconButton}
          icon="close"
          label=${`Decline ${name}`}
          disabled=${busy === c.user.id}
          onClick=${() => action(c.user.id, () => api.contactAction(c.user.id, 'decline'))}
        />`}
    />`);
  }
  for (const c of d.contacts) {
    const key = `contact:${c.user.id}`;
    let sub = c.user.email;
    if (!c.online) {
      const seen = Math.max(0, ...(c.devices || []).map((x) => x.last_seen || 0));
      if (seen > 0) sub = `Offline · last seen ${formatSince(seen)}`;
      else sub = (c.devices || []).length ? 'Offline' : 'Not signed in on any device';
    }
    const tip = c.online ? 'Wisko is running on their device' : "Wisko isn't running on any of their devices";
    rows.push(html`<${Row}
      key=${key}
      drop=${key}
      hovered=${hoverKey === key}
      menuOpen=${menu && menu.key === c.user.id}
      offline=${!c.online}
      onClick=${() => openContact(c)}
      onContextMenu=${(e) => openMenu(e, c.user.id, contactMenu(c))}
      lead=${html`<${Avatar} name=${c.user.name} />`}
      name=${c.user.name}
      sub=${sub}
      right=${html`<span class=${`presence ${c.online ? 'on' : ''}`} title=${tip} aria-label=${tip}></span>`}
    />`);
  }
  for (const c of d.requestsOut) {
    rows.push(html`<${Row}
      key=${`out:${c.user.id}`}
      offline
      onContextMenu=${(e) => openMenu(e, c.user.id, outgoingMenu(c))}
      lead=${html`<${Avatar} name=${c.user.name} />`}
      name=${c.user.name}
      sub="Invited · waiting for them"
    />`);
  }
  if (d.empty) {
    const [first, second] = emptyText(d.q, query);
    rows.push(html`<div class="empty" key="empty">
      <p>${first}</p>
      ${second ? html`<p class="quiet">${second}</p>` : null}
    </div>`);
  }

  const live = d.live;
  const strip = live.length
    ? html`<div class="strip">
        ${live.slice(0, 2).map((t) => {
          const target = targetOfTransfer(state, t);
          const right =
            t.speed_bps > 0 ? formatSpeed(t.speed_bps) : t.status.state === 'waiting_for_peer' ? 'waiting' : '…';
          const pct = t.total_bytes > 0 ? transferPercent(t) : 0;
          return html`<button
            type="button"
            class="strip-item"
            key=${t.id}
            title="Open"
            onClick=${() => openTarget(target.key, target.title)}
          >
            <${Icon} name=${t.direction === 'send' ? 'up' : 'down'} size=${14} />
            <span class="strip-main">
              <span class="strip-name">${t.root_name}</span>
              <span class="bar"><span style=${{ width: `${pct}%` }}></span></span>
            </span>
            <span class="strip-speed tnum">${right}</span>
          </button>`;
        })}
        ${live.length > 2 ? html`<div class="strip-more">+${live.length - 2} more in progress</div>` : null}
      </div>`
    : null;

  let footer = null;
  if (d.connected && state.relay_blocked) {
    footer = html`<footer class="pop-footer"><span class="status-dot warn"></span>Relay quota reached — direct transfers only</footer>`;
  } else if (state.logged_in && !d.connected) {
    footer = html`<footer class="pop-footer">Reconnecting to Wisko…</footer>`;
  }

  return html`<div class="pop-frame" role="dialog" aria-label="Wisko">
    <div class="pop-arrow"></div>
    <div class=${`pop-panel ${dragging ? 'dragging' : ''}`}>
      ${header} ${search} ${banners}
      <div class="list">${rows}</div>
      ${strip} ${footer}
    </div>
    ${menu
      ? html`<${ContextMenu} x=${menu.x} y=${menu.y} items=${menu.items} onClose=${() => setMenu(null)} />`
      : null}
  </div>`;
}
