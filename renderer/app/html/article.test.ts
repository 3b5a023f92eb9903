// @vitest-environment jsdom
import { renderToStaticMarkup } from "react-dom/server";
import { createElement } from "react";
import { describe, expect, it } from "vitest";
import { ArticleHtml } from "./SafeHtml";

// The server renderer adds image preload hints; the content is what follows.
const render = (html: string) =>
  renderToStaticMarkup(createElement(ArticleHtml, { html })).replace(/<link rel="preload"[^>]*>/g, "");

describe("article content", () => {
  it("frames each image with only its address and text, and lifts images out of paragraphs", () => {
    expect(render('<p>before<img src="https://x.test/a.png" class="c" width="5">after</p>')).toBe(
      '<div id="content" class="article-content"><p>before</p>' +
        '<span class="article-image my-4 block"><img src="https://x.test/a.png" alt=""/></span><p>after</p></div>',
    );
  });

  it("runs nothing from the content", () => {
    expect(render('<img src="x.png" alt="a" onerror="window.hit=1"><script>window.hit=2</script><p>t</p>')).toBe(
      '<div id="content" class="article-content"><span class="article-image my-4 block"><img src="x.png" alt="a"/></span><p>t</p></div>',
    );
  });
});
