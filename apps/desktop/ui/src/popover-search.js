// The popover's search field: filters the list, or names someone to invite.
import { html } from './html.js';
import { Icon } from './icons.js';
import { IconButton } from './ui.js';

export function SearchField({ query, inputRef, onQuery, onEnter, onClear }) {
  return html`<div class="search">
    <${Icon} name="search" size=${15} class="search-icon" />
    <input
      ref=${inputRef}
      type="text"
      placeholder="Name or Email"
      aria-label="Search people or enter an email"
      spellcheck=${false}
      autocomplete="off"
      value=${query}
      onInput=${(e) => onQuery(e.currentTarget.value)}
      onKeyDown=${(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          onEnter();
        }
      }}
    />
    ${query !== '' ? html`<${IconButton} icon="close" label="Clear" size="sm" onClick=${onClear} />` : null}
  </div>`;
}
