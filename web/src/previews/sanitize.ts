// Allowlist sanitiser for foreign HTML (Word previews, HTML blocks, diagrams):
// the result is DOM nodes, never a string handed back to innerHTML. Nothing
// that survives may move the page: no forms, no submit targets, no link
// targets other than the converted `data-href` links the editor opens itself.
import DOMPurify from 'dompurify';

// Maps an image source to what the page may load, or null to drop the image.
export type ImageResolver = (src: string) => string | null;

const NAVIGATING_TAGS = ['form', 'base', 'meta', 'link', 'frame', 'frameset', 'iframe', 'object', 'embed', 'portal'];
// SVG animation can rewrite an attribute (a link's href) after sanitising.
const ANIMATION_TAGS = ['animate', 'set', 'animatemotion', 'animatetransform', 'animatecolor', 'discard'];
const FORBID_TAGS = ['script', 'style', ...NAVIGATING_TAGS, ...ANIMATION_TAGS];
const SVG_FORBID_TAGS = FORBID_TAGS.filter((t) => t !== 'style');
const FORBID_ATTR = ['style', 'srcset', 'action', 'formaction', 'form', 'ping', 'target', 'poster', 'background'];
// Attributes that name a place to go; only the link conversion below may keep one.
const LINK_ATTRS = ['href', 'xlink:href'];
const URL_ATTRS = ['src', 'data', 'cite', 'longdesc', 'manifest', 'codebase'];

// After dropping controls and blanks: script schemes and non-image data URLs are unsafe.
export function isUnsafeUrl(url: string): boolean {
  // eslint-disable-next-line no-control-regex
  const u = url.replace(/[\u0000-\u0020]/g, '').toLowerCase();
  if (u.startsWith('javascript:') || u.startsWith('vbscript:')) return true;
  return u.startsWith('data:') && !u.startsWith('data:image/');
}

export const dataImagesOnly: ImageResolver = (src) => (/^\s*data:image\//i.test(src) ? src : null);
const OPENABLE = /^(https?:|mailto:)/i;

function scrub(root: DocumentFragment | Element, resolveImage: ImageResolver, forbidden = FORBID_TAGS) {
  for (const el of Array.from(root.querySelectorAll('*'))) {
    const name = el.localName.toLowerCase();
    if (forbidden.includes(name)) {
      el.remove();
      continue;
    }
    for (const a of Array.from(el.attributes)) {
      const n = a.name.toLowerCase();
      if (n.startsWith('on') || FORBID_ATTR.includes(n)) el.removeAttribute(a.name);
      else if (URL_ATTRS.includes(n) && isUnsafeUrl(a.value)) el.removeAttribute(a.name);
    }
    let link: string | null = null;
    for (const n of LINK_ATTRS) {
      const v = el.getAttribute(n);
      if (v === null) continue;
      link ??= v.trim();
      el.removeAttribute(n);
    }
    if (name === 'img') {
      const src = el.getAttribute('src');
      const resolved = src === null ? null : resolveImage(src);
      if (resolved === null) el.remove();
      else el.setAttribute('src', resolved);
    } else if (name === 'image' || name === 'use' || name === 'area' || name === 'feimage') {
      el.remove();
    } else if (name === 'a' && link && OPENABLE.test(link) && !isUnsafeUrl(link)) {
      el.setAttribute('data-href', link);
      el.classList.add('cm-md-link');
    }
  }
}

export function sanitizeToFragment(html: string, resolveImage: ImageResolver = dataImagesOnly): DocumentFragment {
  const frag = (DOMPurify.sanitize(html, {
    FORBID_TAGS,
    FORBID_ATTR,
    ALLOW_UNKNOWN_PROTOCOLS: false,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment | null) ?? document.createDocumentFragment();
  scrub(frag, resolveImage);
  return frag;
}

export function sanitizeHtml(target: Element, html: string, resolveImage?: ImageResolver): void {
  target.replaceChildren(sanitizeToFragment(html, resolveImage));
}

/** Diagram markup: SVG with its own style sheet kept, the same rules otherwise. */
export function sanitizeSvgToFragment(markup: string): DocumentFragment {
  const frag = (DOMPurify.sanitize(markup, {
    USE_PROFILES: { svg: true, svgFilters: true },
    ADD_TAGS: ['style'],
    FORBID_TAGS: SVG_FORBID_TAGS,
    FORBID_ATTR,
    ALLOW_UNKNOWN_PROTOCOLS: false,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment | null) ?? document.createDocumentFragment();
  scrub(frag, () => null, SVG_FORBID_TAGS);
  return frag;
}

/** The sanitised SVG's markup, for caching; it is sanitised again when inserted. */
export function sanitizeSvg(markup: string): string {
  const holder = document.createElement('div');
  holder.append(sanitizeSvgToFragment(markup));
  return holder.innerHTML;
}
