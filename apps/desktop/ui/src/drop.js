// The drop window of one target (an own device or a contact): the whole window takes drops,
// the pickers send, and cards follow the target's transfers.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { Icon } from './icons.js';
import { Button, CutLine, DeviceGlyph, IconButton, LinkButton, RouteBadge } from './ui.js';
import { avatarHue, errorText, formatSize, initialsOf, transferPercent } from './format.js';
import {
  FinishWatch,
  REVEAL_LABEL,
  WINDOW_WIDTH,
  cardClass,
  cardStatus,
  cardStatusParts,
  cardTransfers,
  chosenDevice,
  keepPhotos,
  openTarget,
  pathsToOpen,
  resolveTarget,
  savesToText,
  targetApprovals,
  targetStatus,
  targetTransfers,
  windowHeight,
} from './drop-model.js';
import { usePageEvents } from './page-events.js';

function ApprovalCard({ api, a }) {
  let size = formatSize(a.total_bytes);
  if (a.total_files > 1) size += ` · ${a.total_files} files`;
  size += ` · from ${a.peer_device}`;
  // The next state removes the card; a failure leaves it for another try.
  const answer = (accept) => api.approveTransfer(a.id, accept).catch(() => {});
  return html`<div class="approval" role="group" aria-label=${`${a.peer_name} wants to send you ${a.root_name}`}>
    <div class="card-top"><span class="card-name">↓ ${a.root_name}</span></div>
    <div class="card-status tnum">${size}</div>
    <div class="approval-buttons">
      <${Button} size="sm" onClick=${() => answer(false)}>Decline<//>
      <${Button} size="sm" variant="primary" onClick=${() => answer(true)}>Accept<//>
    </div>
    <div class="approval-note">Next time, their files start automatically.</div>
  </div>`;
}

export function TransferCard({ api, t, notify, peerOnline, who }) {
  const cls = cardClass(t);
  const done = cls === 'done';
  const bad = cls === 'bad';
  const pending = cls === 'pending';
  const paths = pathsToOpen(t);
  const open = openTarget(t);
  const text = cardStatus(t, peerOnline, who);
  const failed = t.status && t.status.state === 'failed';

  // The bar grows from nothing into place, from the frame after the card is first drawn.
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    const id = requestAnimationFrame(() => setDrawn(true));
    return () => cancelAnimationFrame(id);
  }, []);
  const width = !drawn ? 0 : done ? 100 : transferPercent(t);

  const fileCall = (run) =>
    run().then(
      () => api.closeWindow().catch(() => {}),
      (e) => notify(errorText(e), 'error'),
    );
  // False: the transfer had ended or was unknown by then, so nothing was cancelled.
  const cancel = () =>
    api.cancelTransfer(t.id).then(
      (cancelled) => cancelled === true && notify(`Cancelled ${t.root_name}`),
      () => {},
    );

  const receivedDone = done && t.direction === 'receive' && paths.length > 0;
  return html`<div class=${`card ${cls}`} data-transfer=${t.id}>
    <div class="card-top">
      <span class="card-name" title=${t.root_name}>${t.direction === 'send' ? '↑' : '↓'} ${t.root_name}</span>
      ${done || bad || pending ? null : html`<${RouteBadge} path=${t.path} />`}
      ${receivedDone
        ? html`${open
            ? html`<${IconButton} icon="file" label="Open" size="sm" onClick=${() => fileCall(() => api.openPath(open))} />`
            : null}
            <${IconButton} icon="copy" label="Copy" size="sm" onClick=${() => fileCall(() => api.copyPaths(paths))} />
            <${IconButton}
              icon="external"
              label=${REVEAL_LABEL}
              size="sm"
              onClick=${() => fileCall(() => api.revealPaths(paths))}
            />`
        : null}
      ${done || bad ? null : html`<${IconButton} icon="close" label="Cancel" size="sm" onClick=${cancel} />`}
    </div>
    <${CutLine}
      class=${`card-status tnum ${failed ? 'failed' : ''}`}
      title=${text}
      parts=${cardStatusParts(t, peerOnline, who)}
    />
    <div class="card-bar">
      ${pending ? html`<span class="sweep"></span>` : html`<span style=${{ width: `${width}%` }}></span>`}
    </div>
  </div>`;
}

function DevicePicker({ devices, chosen, onPick }) {
  return html`<div class="picker" role="listbox" aria-label="Devices">
    ${devices.map(
      (d) => html`<button
        type="button"
        role="option"
        key=${d.id}
        class=${`picker-item ${chosen && d.id === chosen.id ? 'chosen' : ''}`}
        aria-selected=${chosen && d.id === chosen.id ? 'true' : 'false'}
        onClick=${() => onPick(d.id)}
      >
        <span class=${`presence ${d.online ? 'on' : ''}`}></span>
        <span class="picker-name">${d.name}${d.online ? null : html`<span class="quiet"> · offline</span>`}</span>
        ${chosen && d.id === chosen.id ? html`<${Icon} name="check" size=${14} />` : null}
      </button>`,
    )}
  </div>`;
}

// The height of the two picker buttons when their labels fit on one line.
const BUTTON_HEIGHT = 36;

export function DropView({ api, state, targetKey, notify }) {
  const [over, setOver] = useState(false);
  const [picked, setPicked] = useState(null);
  const [listOpen, setListOpen] = useState(false);
  const watch = useRef(null);
  if (!watch.current) watch.current = new FinishWatch();

  const target = resolveTarget(state, targetKey);
  const device = chosenDevice(target, picked);
  const nowS = Math.floor(Date.now() / 1000);
  const transfers = targetTransfers(state, target);
  watch.current.observe(state.transfers || [], nowS);
  const n = transfers.length;
  const approvals = targetApprovals(state, target);
  const cards = cardTransfers(transfers, nowS, watch.current);

  // Drops and picks land after later states: always send with what is current then.
  const latest = useRef({});
  latest.current = { target, device };

  const send = async (paths) => {
    if (!paths || paths.length === 0) return;
    const { target: tgt, device: dev } = latest.current;
    if (!dev) {
      const name = tgt ? tgt.name : 'This contact';
      notify(`${name} hasn't opened Wisko on any device yet — ask them to install it and sign in.`, 'error');
      return;
    }
    try {
      await api.sendFiles(paths, dev.id);
    } catch (e) {
      notify(`Could not start: ${errorText(e)}`, 'error');
    }
  };

  useEffect(() => {
    document.title = target ? target.name : 'Wisko';
  }, [target && target.name]);

  // What the buttons need beyond their 36 px, when a larger text size wraps their labels.
  const buttons = useRef(null);
  const [buttonsExtra, setButtonsExtra] = useState(0);
  useEffect(() => {
    const row = buttons.current;
    if (!row || typeof ResizeObserver === 'undefined') return undefined;
    const measure = () => setButtonsExtra(Math.max(0, Math.ceil(row.getBoundingClientRect().height) - BUTTON_HEIGHT));
    const observer = new ResizeObserver(measure);
    observer.observe(row);
    measure();
    return () => observer.disconnect();
  }, [!!target]);

  useEffect(() => {
    api.setWindowSize(WINDOW_WIDTH, windowHeight(n, approvals.length) + buttonsExtra).catch(() => {});
  }, [n, approvals.length, buttonsExtra]);

  usePageEvents(
    () => [
      api.onDragDrop((ev) => {
        if (ev.type === 'enter' || ev.type === 'over') setOver(true);
        else if (ev.type === 'leave') setOver(false);
        else if (ev.type === 'drop') {
          setOver(false);
          send(ev.paths);
        }
      }),
    ],
    [api],
  );

  if (!target) {
    return html`<div class="dropview gone" data-drag-region>
      <p class="quiet">This person is no longer in your list.</p>
      <${Button} onClick=${() => api.closeWindow().catch(() => {})}>Close<//>
    </div>`;
  }

  const name = target.name;
  const pick = async (options, filter) => {
    let chosen;
    try {
      chosen = await api.pickFiles(options);
    } catch (e) {
      return;
    }
    if (!filter || chosen.length === 0) return send(chosen);
    const kept = filter(chosen);
    if (kept.length === 0) {
      notify('None of those are photos or videos — use Send Files… for other types.');
      return;
    }
    return send(kept);
  };

  const ring = html`<div class="ring">
    ${target.kind === 'device'
      ? html`<span class="ring-inner device" title=${name}
          ><${DeviceGlyph} platform=${device && device.platform} name=${device && device.name} size=${40}
        /></span>`
      : html`<span class=${`ring-inner contact h${avatarHue(name)}`}>${initialsOf(name)}</span>`}
  </div>`;

  const status = targetStatus(target);
  let statusLine;
  if (target.kind === 'contact' && target.devices.length > 1) {
    statusLine = html`<button
      type="button"
      class="drop-status picker-toggle"
      aria-expanded=${listOpen ? 'true' : 'false'}
      onClick=${() => setListOpen(!listOpen)}
    >
      <span class="picker-label">${status} · <b>${device.name}</b></span>
      <${Icon} name="down" size=${12} />
    </button>`;
  } else {
    statusLine = html`<div class="drop-status">${status}${savesToText(target)}</div>`;
  }

  const peerOnline = (t) => {
    const d = target.devices.find((x) => x.id === t.peer);
    return d ? !!d.online : true;
  };
  const who = target.kind === 'device' ? 'your device' : name;

  return html`<div class=${`dropview ${over ? 'over' : ''}`} data-drag-region>
    ${ring}
    <div class="drop-name" title=${name}>${name}</div>
    <div class="drop-status-wrap">
      ${statusLine}
      ${listOpen && target.kind === 'contact' && target.devices.length > 1
        ? html`<${DevicePicker}
            devices=${target.devices}
            chosen=${device}
            onPick=${(id) => {
              setPicked(id);
              setListOpen(false);
            }}
          />`
        : null}
    </div>
    <div class="drop-hint">${over ? 'Drop to send' : 'Drop files or folders here'}</div>
    ${n > 0 || approvals.length > 0
      ? html`<div class="cards">
          ${approvals.map((a) => html`<${ApprovalCard} key=${a.id} api=${api} a=${a} />`)}
          ${cards.map(
            (t) => html`<${TransferCard}
              key=${t.id}
              api=${api}
              t=${t}
              notify=${notify}
              peerOnline=${peerOnline(t)}
              who=${who}
            />`,
          )}
          ${n > 2 ? html`<div class="cards-more">+${n - 2} more</div>` : null}
        </div>`
      : null}
    <div class="drop-buttons" ref=${buttons}>
      <${Button}
        onClick=${() =>
          pick({ multiple: true, title: `Choose photos or videos to send to ${name}` }, keepPhotos)}
        >Send Photos…<//
      >
      <${Button} onClick=${() => pick({ multiple: true, title: `Choose files to send to ${name}` })}
        >Send Files…<//
      >
    </div>
    <div class="drop-folder">
      <${LinkButton}
        quiet
        onClick=${() => pick({ directory: true, multiple: false, title: `Choose a folder to send to ${name}` })}
        >or send a folder…<//
      >
    </div>
  </div>`;
}
