// The popover's list: the invite row, own devices, offers, requests, people and invitations.
import { html } from './html.js';
import { Icon } from './icons.js';
import { Avatar, CutLine, DeviceGlyph, IconButton } from './ui.js';
import { deviceKindText, formatSince, formatSize } from './format.js';
import { emptyText } from './popover-model.js';

/**
 * The first row, in document order, whose rectangle holds the point (edges included). Only the
 * part of a row that the list shows counts: a row scrolled out of sight lies under the header or
 * the transfer strip, and a drop there must not reach someone the user cannot see.
 */
export function hitTest(x, y) {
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

/**
 * `d`: what derivePopover made of the state and the query; `menus`: rowMenus' builders;
 * `openMenu(event, key, items)` opens one at the pointer.
 */
export function PopoverList({
  api,
  d,
  query,
  busy,
  hoverKey,
  menu,
  lastInvite,
  action,
  menus,
  openMenu,
  invite,
  openContact,
  openDevice,
}) {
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
      onContextMenu=${(e) => openMenu(e, dev.id, menus.device(dev))}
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
      onContextMenu=${(e) => openMenu(e, c.user.id, menus.contact(c))}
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
      onContextMenu=${(e) => openMenu(e, c.user.id, menus.outgoing(c))}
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

  return html`<div class="list">${rows}</div>`;
}
