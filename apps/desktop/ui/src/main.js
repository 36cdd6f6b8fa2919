// Page start: choose the view and the backend, then mount the root.
import { render } from 'preact';
import { html } from './html.js';
import { AppRoot } from './app.js';
import './style.css';

const params = new URLSearchParams(location.search);
const w = params.get('window');
const view = w === 'drop' || w === 'settings' || w === 'mobile' ? w : 'popover';
const target = params.get('target') || '';
// The shell injects this global before any script of the page runs (BRIDGE.md).
const nativeGlobal = window.__wiskoNative;
const native = !!nativeGlobal;

// Both backends are chunks of their own: the page preloads the bridge, and the demonstration
// backend is never fetched inside the shell.
const api = native
  ? (await import('./bridge.js')).createBridgeApi(nativeGlobal, window)
  : (await import('./mock.js')).mockApi(params);

document.body.dataset.window = view;
document.body.dataset.native = native ? '1' : '0';
render(html`<${AppRoot} api=${api} view=${view} target=${target} native=${native} />`, document.getElementById('root'));
