// The service's terms markup, made safe to show: no scripts, event handlers,
// forms, frames, embedded objects or styles, and links that open outside the
// page. Fetched once per page.
import createDOMPurify, { type DOMPurify } from 'dompurify';
import { getTermsHtml } from '../api/endpoints';

const FORBID_TAGS = [
  'script', 'style', 'link', 'meta', 'base', 'form', 'input', 'button', 'select', 'option', 'textarea',
  'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'svg', 'math', 'template',
];

let purifier: DOMPurify | null = null;

function purify(): DOMPurify {
  if (purifier) return purifier;
  const p = createDOMPurify(window);
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.tagName === 'A') {
      if (node.getAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      } else {
        node.removeAttribute('target');
      }
    }
  });
  purifier = p;
  return p;
}

/** The terms markup without anything that runs, submits, frames or restyles the page. */
export function sanitizeTermsHtml(html: string): string {
  return purify().sanitize(html, {
    FORBID_TAGS,
    FORBID_ATTR: ['style', 'srcset', 'formaction', 'action'],
    ALLOW_DATA_ATTR: false,
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
  });
}

let termsOnce: Promise<string> | null = null;

/** The sanitised terms, fetched once per page (a failure lets the next call try again). */
export function loadTerms(): Promise<string> {
  termsOnce ??= getTermsHtml().then(sanitizeTermsHtml, (err: unknown) => {
    termsOnce = null;
    throw err;
  });
  return termsOnce;
}
