// The popover's first and last lines: settings, the title and the connection's state, and the way
// out where the popover is the application's window.
import { html } from './html.js';
import { IconButton } from './ui.js';

export function PopoverHeader({ api, state, connected }) {
  const dot = connected ? ['ok', 'Connected'] : state.logged_in ? ['warn', 'Reconnecting…'] : ['off', 'Signed out'];
  return html`<header class="pop-header">
    <${IconButton} icon="gear" label="Settings" onClick=${() => api.openSettingsWindow().catch(() => {})} />
    <h1 class="pop-title">Wisko</h1>
    <span class=${`status-dot ${dot[0]}`} title=${dot[1]} aria-label=${dot[1]}></span>
  </header>`;
}

/** Shown only while something limits the connection. */
export function PopoverFooter({ state, connected }) {
  if (connected && state.relay_blocked) {
    return html`<footer class="pop-footer"><span class="status-dot warn"></span>Relay quota reached — direct transfers only</footer>`;
  }
  if (state.logged_in && !connected) return html`<footer class="pop-footer">Reconnecting to Wisko…</footer>`;
  return null;
}

/**
 * Where no tray shows the icon the shell makes the popover an ordinary window (`data-frame` on the
 * root is "window"), and nothing but this line can end the program: the style shows it only there.
 */
export function QuitLine({ api }) {
  return html`<footer class="pop-quit">
    <button type="button" class="linkbtn quiet" onClick=${() => api.quit().catch(() => {})}>Quit Wisko</button>
  </footer>`;
}
