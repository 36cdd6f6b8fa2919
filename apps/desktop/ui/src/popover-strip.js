// The popover's transfer strip: the first two live transfers, each opening its drop window.
import { html } from './html.js';
import { Icon } from './icons.js';
import { formatSpeed, transferPercent } from './format.js';
import { targetOfTransfer } from './popover-model.js';

export function TransferStrip({ state, live, onOpen }) {
  if (!live.length) return null;
  return html`<div class="strip">
    ${live.slice(0, 2).map((t) => {
      const target = targetOfTransfer(state, t);
      const right = t.speed_bps > 0 ? formatSpeed(t.speed_bps) : t.status.state === 'waiting_for_peer' ? 'waiting' : '…';
      const pct = t.total_bytes > 0 ? transferPercent(t) : 0;
      return html`<button type="button" class="strip-item" key=${t.id} title="Open" onClick=${() => onOpen(target.key, target.title)}>
        <${Icon} name=${t.direction === 'send' ? 'up' : 'down'} size=${14} />
        <span class="strip-main">
          <span class="strip-name">${t.root_name}</span>
          <span class="bar"><span style=${{ width: `${pct}%` }}></span></span>
        </span>
        <span class="strip-speed tnum">${right}</span>
      </button>`;
    })}
    ${live.length > 2 ? html`<div class="strip-more">+${live.length - 2} more in progress</div>` : null}
  </div>`;
}
