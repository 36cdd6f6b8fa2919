// The popover's banners under the search: a drag in progress, an arriving offer, an update.
import { html } from './html.js';
import { Icon } from './icons.js';
import { IconButton, LinkButton } from './ui.js';
import { formatSize } from './format.js';
import { knockSender } from './popover-model.js';

export function PopoverBanners({ state, dragging, knock, onDismissKnock, onRestart }) {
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
      <${LinkButton} onClick=${onRestart}>Restart<//>
    </div>`);
  }
  return banners;
}
