// The compact sign-in panel the popover shows while signed out.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { Icon } from './icons.js';
import { Button, IconButton, LinkButton, WaitLine, useCopied } from './ui.js';
import { errorText, hostOf } from './format.js';

// Why the device is signed out while the keyring that holds its sign-in stays locked. Any way
// of signing in below first asks the keyring to unlock, which brings the sign-in back.
export const KEYCHAIN_LOCKED =
  "Your keyring is locked, so Wisko can't read your sign-in. Sign in below and unlock the keyring when asked.";
// Why the device is signed out while the keyring gave no answer (it went away, or its unlock
// prompt was never answered): the sign-in may still be there.
export const KEYCHAIN_UNREADABLE =
  "Wisko couldn't reach your keyring, so it can't read your sign-in. Try again, or sign in below.";
// While the keyring is read, at the start or once asked to unlock.
export const KEYCHAIN_READING = 'Reading your sign-in from the keyring…';

// The text with `word` kept on one line: a hyphenated word split at a line end reads badly.
function keepWhole(text, word) {
  const at = text.indexOf(word);
  if (at < 0) return text;
  return [text.slice(0, at), html`<span class="nowrap">${word}</span>`, text.slice(at + word.length)];
}

// What the panel says above its choices: why the sign-in is not known, with a way to ask the
// keyring again (its unlock prompt shows once), or the plain invitation.
function keychainHint(api, state) {
  const again = (label) =>
    html`<${LinkButton} class="keychain-again" onClick=${() => api.unlockKeychain().catch(() => {})}
      >${label}<//
    >`;
  if (state.keychain === 'reading') {
    return html`<p class="signin-hint keychain" role="status">${KEYCHAIN_READING}</p>`;
  }
  if (state.keychain === 'locked' || state.keychain_locked) {
    return html`<div class="signin-hint keychain" role="status">
      <p>${keepWhole(KEYCHAIN_LOCKED, 'sign-in')}</p>
      ${again('Unlock the keyring')}
    </div>`;
  }
  if (state.keychain === 'unreadable') {
    return html`<div class="signin-hint keychain" role="status">
      <p>${keepWhole(KEYCHAIN_UNREADABLE, 'sign-in')}</p>
      ${again('Try again')}
    </div>`;
  }
  return html`<p class="signin-hint">Sign in to see your devices and people.</p>`;
}

export function SignInPanel({ api, state, fatal, notify }) {
  const [browser, setBrowser] = useState(null);
  const [code, setCode] = useState(null);
  const [busy, setBusy] = useState(false);
  const [copied, copyText] = useCopied();
  const pollTimer = useRef(null);
  const expiryTimer = useRef(null);
  // Bumped whenever an attempt is forgotten, so that a poll answering late changes nothing.
  // The panel going away stops polling but forgets nothing: the engine turns the state signed
  // in before the poll that signed in answers, and that answer still earns its toast.
  const attemptGen = useRef(0);
  const mounted = useRef(true);

  // While the keyring is read, the sign-in it may hold can still come back.
  const ready = !!state.node_ready && state.keychain !== 'reading';
  const unreachable = () =>
    notify(`Can't reach ${hostOf(state.api_base)} — check your connection and try again.`, 'error');

  const forgetCode = () => {
    attemptGen.current++;
    clearTimeout(pollTimer.current);
    setCode(null);
  };
  const forgetBrowser = () => {
    clearTimeout(expiryTimer.current);
    setBrowser(null);
  };

  useEffect(
    () => () => {
      mounted.current = false;
      clearTimeout(pollTimer.current);
      clearTimeout(expiryTimer.current);
    },
    [],
  );

  const startPolling = (answer) => {
    const gen = ++attemptGen.current;
    const t0 = Date.now();
    const current = () => attemptGen.current === gen;
    const live = () => mounted.current && current();
    const schedule = () => {
      pollTimer.current = setTimeout(step, Number(answer.interval_secs) * 1000);
    };
    const expired = () => Date.now() - t0 > Number(answer.expires_in) * 1000;
    const end = (text, kind) => {
      forgetCode();
      notify(text, kind);
    };
    const step = async () => {
      let ok = false;
      try {
        ok = await api.loginPoll(answer.device_code);
      } catch (e) {
        if (!live()) return;
        const text = errorText(e);
        if (text.includes('denied')) return end('Sign-in was denied in the browser.', 'error');
        if (text.includes('expired')) return end('The code expired — start again.', 'error');
      }
      if (!current()) return;
      if (ok === true) {
        if (mounted.current) forgetCode();
        // The frame's toasts outlive the panel, which is usually gone by now.
        return notify('Signed in', 'success');
      }
      if (!mounted.current) return;
      if (expired()) return end('The code expired — start again.', 'error');
      schedule();
    };
    schedule();
  };

  const startBrowser = async (provider) => {
    setBusy(true);
    try {
      const answer = await api.loginStartApp();
      const url = provider === 'google' && answer.google_url ? answer.google_url : answer.email_url;
      if (!mounted.current) return;
      setBrowser(answer);
      clearTimeout(expiryTimer.current);
      expiryTimer.current = setTimeout(() => {
        setBrowser(null);
        notify('The sign-in link expired — try again.', 'error');
      }, Number(answer.expires_in) * 1000);
      await api.openUrl(url);
    } catch (e) {
      if (mounted.current) unreachable();
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const startCode = async (openAddress = true) => {
    setBusy(true);
    try {
      const answer = await api.loginStart();
      if (!mounted.current) return;
      setCode(answer);
      startPolling(answer);
      if (openAddress) await api.openUrl(answer.verification_url);
    } catch (e) {
      if (mounted.current) unreachable();
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  // The demonstration backend's code screen shows a code straight away.
  useEffect(() => {
    if (api.autoCodeSignIn) startCode(false);
  }, []);

  const copy = () => copyText(code.user_code);

  let block;
  if (browser) {
    block = html`<div class="signin-wait">
      <${WaitLine} text="Finish signing in in your browser — this screen updates by itself." />
      <div class="linkrow">
        <${LinkButton}
          onClick=${() => api.openUrl(browser.google_url || browser.email_url).catch(() => {})}
          >Open the browser again<//
        >
        <${LinkButton} quiet onClick=${forgetBrowser}>Cancel<//>
      </div>
    </div>`;
  } else if (code) {
    block = html`<div class="signin-code">
      <p class="signin-lead">Approve this device in your browser. Make sure it shows this code:</p>
      <div class="codebox" role="group" aria-label="Device code">
        <span class="code" data-selectable>${code.user_code}</span>
        <${IconButton}
          icon=${copied ? 'check' : 'copy'}
          label=${copied ? 'Copied' : 'Copy code'}
          size="sm"
          onClick=${copy}
        />
      </div>
      <${WaitLine} text="Waiting for approval…" />
      <div class="linkrow">
        <${LinkButton} onClick=${() => api.openUrl(code.verification_url).catch(() => {})}
          >Open the browser again<//
        >
        <${LinkButton} quiet onClick=${forgetCode}>Cancel<//>
      </div>
    </div>`;
  } else {
    block = html`<div class="signin-choice">
      <${Button}
        variant="primary"
        size="lg"
        disabled=${!ready}
        loading=${busy}
        onClick=${() => startBrowser('google')}
        >${ready ? 'Continue with Google' : fatal ? "Couldn't start" : 'Starting…'}<//
      >
      <${Button} size="lg" disabled=${!ready || busy} onClick=${() => startBrowser('email')}
        >Continue with email<//
      >
      <${LinkButton} quiet disabled=${!ready || busy} onClick=${() => startCode(true)}
        >Sign in with a code from another device<//
      >
      ${fatal ? html`<p class="signin-fatal" role="alert" data-selectable>Engine error: ${fatal}</p>` : null}
    </div>`;
  }

  return html`<div class="signin">
    <div class="signin-mark"><${Icon} name="wisko" size=${28} /></div>
    ${keychainHint(api, state)}
    ${block}
  </div>`;
}
