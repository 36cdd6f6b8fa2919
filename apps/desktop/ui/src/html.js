import { h } from 'preact';
import htm from 'htm';

// Tagged templates instead of JSX: node and the browser run the same source.
export const html = htm.bind(h);
