import parse, { domToReact, Element, type DOMNode, type HTMLReactParserOptions } from "html-react-parser";
import { sanitizeHtml } from "./sanitize";

// HTML of reports and comments: sanitised, then turned into page elements.
export function SafeHtml({ html, className }: { html: string | null | undefined; className?: string }) {
  return <div className={className}>{parse(sanitizeHtml(html))}</div>;
}

function isImage(node: DOMNode): node is Element {
  return node instanceof Element && node.name === "img";
}

function blank(node: DOMNode): boolean {
  return node.type === "text" && !("data" in node && String(node.data).trim());
}

function articleImage(node: Element, key?: number) {
  return (
    <span className="article-image my-4 block" key={key}>
      <img src={node.attribs.src} alt={node.attribs.alt ?? ""} />
    </span>
  );
}

// Articles: every image in a frame of its own with only its address and
// text; a paragraph or bold run holding images is split so the images stand
// outside paragraphs and each other child is a paragraph of its own.
export const articleOptions: HTMLReactParserOptions = {
  replace(node) {
    if (!(node instanceof Element)) return undefined;
    if (node.name === "img") return articleImage(node);
    if ((node.name === "p" || node.name === "strong") && node.children.some((child) => isImage(child as DOMNode))) {
      const children = node.children as DOMNode[];
      return (
        <>
          {children.map((child, index) =>
            isImage(child) ? (
              articleImage(child, index)
            ) : blank(child) ? null : (
              <p key={index}>{domToReact([child], articleOptions)}</p>
            ),
          )}
        </>
      );
    }
    return undefined;
  },
};

export function ArticleHtml({ html }: { html: string | null | undefined }) {
  return <div id="content" className="article-content">{parse(sanitizeHtml(html), articleOptions)}</div>;
}
