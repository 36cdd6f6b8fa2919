// The settings window: its title bar, and the account, this device, relay usage and about.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { Icon } from './icons.js';
import { Avatar, Button, IconButton, Toggle, useCopied } from './ui.js';
import { errorText, folderName, formatSize, hostOf, stripHttpPrefix } from './format.js';

/** Fill of the relay meter, 0 to 100, and its colour step. */
export function relayMeter(state) {
  const used = (state.usage && state.usage.relay_bytes_used) || 0;
  const limit = (state.limits && state.limits.relay_bytes_month) || 0;
  const percent = limit > 0 ? Math.min(100, (used / limit) * 100) : 0;
  const step = percent > 90 ? 'bad' : percent > 70 ? 'warn' : '';
  let text = `${formatSize(used)} of ${limit > 0 ? formatSize(limit) : 'unlimited'}`;
  if (state.relay_blocked) text += ' — quota reached';
  return { percent, step, text };
}

export function limitsText(limits) {
  if (!limits) return null;
  const concurrent = limits.max_concurrent_transfers === 0 ? 'unlimited' : limits.max_concurrent_transfers;
  const size = limits.max_transfer_bytes === 0 ? 'no' : formatSize(limits.max_transfer_bytes);
  return `Up to ${limits.max_devices} devices · ${concurrent} concurrent transfers · ${size} size limit`;
}

/** `fatal`: the text of a failed engine start, after which the engine never becomes ready. */
export function engineLine(state, fatal) {
  const k = (state.relays || []).length;
  const relays = k === 0 ? 'public relays (development)' : k === 1 ? '1 relay' : `${k} relays`;
  const engine = state.node_ready ? 'Engine running' : fatal ? "Engine couldn't start" : 'Engine starting';
  return `${engine} · ${relays} · ${hostOf(state.api_base)}`;
}

const capitalised = (text) => text.charAt(0).toUpperCase() + text.slice(1);

export function updateLine(state) {
  if (state.update_ready) return `Wisko ${state.update_ready} is downloaded — restart to update`;
  if (state.update_checking) return 'Checking for updates…';
  if (state.update_off && state.update_error) return capitalised(state.update_error);
  if (state.update_error) return `Update check failed: ${state.update_error}`;
  return 'Updates install automatically';
}

export function SettingsTitleBar({ api, platform }) {
  return html`<header class="titlebar" data-drag-region>
    <span class="titlebar-mark"><${Icon} name="wisko" size=${15} /></span>
    <h1 class="titlebar-title">Settings</h1>
    ${platform === 'macos'
      ? null
      : html`<${IconButton} icon="close" label="Close" class="titlebar-close" onClick=${() => api.closeWindow().catch(() => {})} />`}
  </header>`;
}

function Row({ title, desc, descTitle, lead, right, wrap, children }) {
  return html`<div class="srow">
    ${lead}
    <div class="srow-main">
      ${title != null ? html`<div class="srow-title">${title}</div>` : null}
      ${desc != null ? html`<div class=${`srow-desc ${wrap ? 'wrap' : ''}`} title=${descTitle}>${desc}</div>` : null}
      ${children}
    </div>
    ${right != null ? html`<div class="srow-right">${right}</div>` : null}
  </div>`;
}

function LinkRow({ title, desc, wrap, onClick }) {
  return html`<button type="button" class="srow link" onClick=${onClick}>
    <div class="srow-main">
      <div class="srow-title">${title}</div>
      <div class=${`srow-desc ${wrap ? 'wrap' : ''}`}>${desc}</div>
    </div>
    <span class="srow-right quiet"><${Icon} name="external" size=${16} /></span>
  </button>`;
}

function Section({ heading, children, after }) {
  return html`<section class="ssection">
    <h2 class="ssection-heading">${heading}</h2>
    <div class="sgroup">${children}</div>
    ${after}
  </section>`;
}

export function SettingsView({ api, state, fatal, notify }) {
  // The field keeps what the user typed; later states do not touch it.
  const [name, setName] = useState(() => state.device_name || '');
  const [saving, setSaving] = useState(false);
  const [copied, copy] = useCopied();
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const user = state.user;
  const host = hostOf(state.api_base);
  const base = state.api_base || '';
  const openUrl = (url) => api.openUrl(url).catch(() => {});

  const save = async () => {
    if (saving) return;
    setSaving(true);
    try {
      await api.setDeviceName(name.trim());
      notify('Device renamed', 'success');
    } catch (e) {
      notify(errorText(e), 'error');
    } finally {
      if (mounted.current) setSaving(false);
    }
  };
  const trimmed = name.trim();
  const saveDisabled = trimmed === '' || trimmed === state.device_name;

  const changeFolder = async () => {
    try {
      const [dir] = await api.pickFiles({ directory: true, multiple: false, title: 'Where should received files go?' });
      if (!dir) return;
      await api.setDownloadDir(dir);
      notify(`Received files now go to ${folderName(dir)}`, 'success');
    } catch (e) {
      // The next state shows where files go; a failure here says nothing.
    }
  };

  const checkUpdates = async () => {
    try {
      const version = await api.checkForUpdates();
      if (version) notify(`Wisko ${version} downloaded — restart to update`, 'success');
      else notify("You're on the latest version", 'info');
    } catch (e) {
      notify(`Update check failed: ${errorText(e)}`, 'error');
    }
  };

  // As the popover's update banner: the install's refusal is worth saying.
  const restart = () => api.restartToUpdate().catch((e) => notify(stripHttpPrefix(errorText(e)), 'error'));

  const copyId = () => copy(state.endpoint_id);

  const meter = relayMeter(state);
  const limits = limitsText(state.limits);
  const place = state.platform === 'macos' ? 'menu bar' : 'system tray';
  // Where no tray shows the icon, a start at login opens no window: the program just runs.
  const loginText =
    state.tray_shown === false
      ? 'Starts with your session so files can arrive any time'
      : `Stays in the ${place} so files can arrive any time`;

  return html`<div class="settings-view">
    <${Section} heading="Account">
      <${Row}
        lead=${html`<${Avatar} name=${user ? user.name : ''} />`}
        title=${user ? user.name : ''}
        desc=${user ? user.email : ''}
        right=${html`<${Button} size="sm" onClick=${() => api.logout().catch(() => {})}>Sign out<//>`}
      />
      <${LinkRow}
        title="Devices & invites"
        wrap
        desc=${`Manage your devices and invite colleagues on ${host}`}
        onClick=${() => openUrl(`${base}/account`)}
      />
      ${user && user.is_admin
        ? html`<${LinkRow}
            title="Admin dashboard"
            desc="Users, limits, relays and usage"
            onClick=${() => openUrl(`${base}/admin`)}
          />`
        : null}
    <//>

    <${Section}
      heading="This device"
      after=${html`<p class="shelp">Right-click a person to give their files a folder of their own.</p>`}
    >
      <${Row}
        title="Device name"
        right=${html`<${Button} size="sm" variant="primary" disabled=${saveDisabled} loading=${saving} onClick=${save}
          >Save<//
        >`}
      >
        <input
          class="sfield"
          type="text"
          aria-label="Device name"
          spellcheck=${false}
          autocomplete="off"
          value=${name}
          onInput=${(e) => setName(e.currentTarget.value)}
          onKeyDown=${(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              save();
            }
          }}
        />
      <//>
      <${Row}
        title="Received files go to"
        desc=${state.download_dir}
        descTitle=${state.download_dir}
        right=${html`<${Button} size="sm" onClick=${changeFolder}>Change<//>`}
      />
      <${Row}
        title="Start Wisko at login"
        wrap
        desc=${loginText}
        right=${html`<${Toggle}
          label="Start at login"
          checked=${!!state.autostart}
          onChange=${(v) => api.setAutostart(v).catch((e) => notify(errorText(e), 'error'))}
        />`}
      />
      <${Row}
        title="Notifications"
        desc="When files arrive or a transfer finishes"
        right=${html`<${Toggle}
          label="Notifications"
          checked=${!!state.notifications}
          onChange=${(v) => api.setNotifications(v).catch(() => {})}
        />`}
      />
    <//>

    <${Section} heading=${`Relay usage · ${(state.usage && state.usage.month) || ''}`}>
      <div class="srow usage">
        <p class="usage-text">
          Direct and local transfers are unlimited. Only bytes that had to travel through a relay count.
        </p>
        <div
          class="meter"
          role="meter"
          aria-label="Relay usage"
          aria-valuemin="0"
          aria-valuemax="100"
          aria-valuenow=${String(Math.round(meter.percent * 100) / 100)}
        >
          <span class=${meter.step} style=${{ width: `${meter.percent}%` }}></span>
        </div>
        <div class="usage-line tnum">${meter.text}</div>
        ${limits ? html`<div class="usage-limits tnum">${limits}</div>` : null}
      </div>
    <//>

    <${Section} heading="About">
      <${Row}
        title=${`Wisko ${state.version}`}
        right=${state.update_ready
          ? html`<${Button} size="sm" variant="primary" onClick=${restart}
              >Restart to update<//
            >`
          : state.update_off
            ? null
            : html`<${Button} size="sm" loading=${!!state.update_checking} onClick=${checkUpdates}
                >Check for updates<//
              >`}
      >
        <div class="srow-desc wrap">${engineLine(state, fatal)}</div>
        ${fatal ? html`<div class="srow-desc wrap engine-fatal" data-selectable>Engine error: ${fatal}</div>` : null}
        <div class=${`srow-desc update-line ${state.update_off ? 'wrap' : ''}`} title=${updateLine(state)}>
          ${updateLine(state)}
        </div>
      <//>
      <${Row}
        title="Device ID"
        right=${html`<${IconButton}
          icon=${copied ? 'check' : 'copy'}
          label=${copied ? 'Copied' : 'Copy device ID'}
          onClick=${copyId}
        />`}
      >
        <div class="srow-desc mono" data-selectable>${String(state.endpoint_id || '').slice(0, 20)}…</div>
      <//>
      <${LinkRow}
        title="Get Wisko for another device"
        desc=${`${host}/download`}
        onClick=${() => openUrl(`${base}/download`)}
      />
    <//>
  </div>`;
}
