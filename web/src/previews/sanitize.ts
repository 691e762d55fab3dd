// Allowlist sanitiser for foreign HTML (Word previews, HTML blocks): the
// result is DOM nodes, never a string handed back to innerHTML.
import DOMPurify from 'dompurify';

// Maps an image source to what the page may load, or null to drop the image.
export type ImageResolver = (src: string) => string | null;

const FORBID_TAGS = ['script', 'style', 'link', 'iframe', 'object', 'embed', 'meta', 'base', 'frame', 'frameset'];
const FORBID_ATTR = ['style', 'srcset'];
const URL_ATTRS = ['href', 'src', 'xlink:href', 'action', 'formaction', 'poster'];

// After dropping controls and blanks: script schemes and non-image data URLs are unsafe.
export function isUnsafeUrl(url: string): boolean {
  // eslint-disable-next-line no-control-regex
  const u = url.replace(/[\u0000-\u0020]/g, '').toLowerCase();
  if (u.startsWith('javascript:') || u.startsWith('vbscript:')) return true;
  return u.startsWith('data:') && !u.startsWith('data:image/');
}

export const dataImagesOnly: ImageResolver = (src) => (/^\s*data:image\//i.test(src) ? src : null);

export function sanitizeToFragment(html: string, resolveImage: ImageResolver = dataImagesOnly): DocumentFragment {
  const frag = (DOMPurify.sanitize(html, {
    FORBID_TAGS,
    FORBID_ATTR,
    ALLOW_UNKNOWN_PROTOCOLS: false,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment | null) ?? document.createDocumentFragment();
  for (const el of Array.from(frag.querySelectorAll('*'))) {
    for (const name of URL_ATTRS) {
      const v = el.getAttribute(name);
      if (v !== null && isUnsafeUrl(v)) el.removeAttribute(name);
    }
    for (const a of Array.from(el.attributes)) if (/^on/i.test(a.name)) el.removeAttribute(a.name);
    if (el.localName === 'img') {
      const src = el.getAttribute('src');
      const resolved = src === null ? null : resolveImage(src);
      if (resolved === null) el.remove();
      else el.setAttribute('src', resolved);
    } else if (el.localName === 'image') {
      el.remove();
    } else if (el.localName === 'a') {
      const href = el.getAttribute('href');
      el.removeAttribute('href');
      el.removeAttribute('target');
      if (href && /^(https?:|mailto:)/i.test(href.trim())) {
        el.setAttribute('data-href', href.trim());
        el.classList.add('cm-md-link');
      }
    }
  }
  return frag;
}

export function sanitizeHtml(target: Element, html: string, resolveImage?: ImageResolver): void {
  target.replaceChildren(sanitizeToFragment(html, resolveImage));
}
