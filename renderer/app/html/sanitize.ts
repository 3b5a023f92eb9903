// One sanitising profile for every piece of HTML the web API hands the pages
// (articles, reports, comments). The page holds the launcher bridge, so
// nothing from outside may bring scripts, styles, forms or event handlers:
// formatting, headings, lists, tables, images and http(s)/mailto links stay;
// an iframe stays only with an https source (the page's policy then decides
// the host).
import createDOMPurify, { type DOMPurify } from "dompurify";

const TAGS = [
  "a", "abbr", "b", "blockquote", "br", "code", "del", "div", "em", "figcaption", "figure",
  "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i", "iframe", "img", "ins", "kbd", "li", "mark",
  "ol", "p", "pre", "s", "small", "span", "strike", "strong", "sub", "sup", "table", "tbody",
  "td", "tfoot", "th", "thead", "tr", "u", "ul",
];

const ATTRIBUTES = ["href", "src", "alt", "title", "width", "height", "colspan", "rowspan", "allowfullscreen"];

// http(s) and mailto addresses, or addresses without a scheme (relative).
const ADDRESSES = /^(?:(?:https?|mailto):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

type WindowLike = Parameters<typeof createDOMPurify>[0];

export function createSanitizer(win: WindowLike): (html: string) => string {
  const purify: DOMPurify = createDOMPurify(win);
  purify.addHook("afterSanitizeAttributes", (node) => {
    if (node.nodeName === "IFRAME" && !/^https:\/\//i.test(node.getAttribute("src") ?? "")) node.remove();
  });
  return (html) =>
    purify.sanitize(html, {
      ALLOWED_TAGS: TAGS,
      ALLOWED_ATTR: ATTRIBUTES,
      ALLOWED_URI_REGEXP: ADDRESSES,
      ALLOW_DATA_ATTR: false,
    });
}

let pageSanitizer: ((html: string) => string) | null = null;

// The page's sanitiser, made on first use.
export function sanitizeHtml(html: string | null | undefined): string {
  if (!html) return "";
  pageSanitizer ??= createSanitizer(window);
  return pageSanitizer(html);
}
