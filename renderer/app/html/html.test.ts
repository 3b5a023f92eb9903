// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { createSanitizer } from "./sanitize";

const sanitize = createSanitizer(window);

describe("the sanitising profile", () => {
  it.each<[string, string, string]>([
    ["drops event attributes", '<img src="https://x.test/a.png" onerror="alert(1)">', '<img src="https://x.test/a.png">'],
    ["drops script addresses", '<a href="javascript:alert(1)">go</a>', "<a>go</a>"],
    ["drops scripts whole", "<p>a<script>window.hit=1</script></p>", "<p>a</p>"],
    ["drops http frames", '<iframe src="http://video.test/e"></iframe><p>x</p>', "<p>x</p>"],
    ["drops frames without a source", "<iframe></iframe>", ""],
    ["drops styles and forms", '<style>p{}</style><form><input name="x"></form><p style="color:red">t</p>', "<p>t</p>"],
    ["drops data: links", '<a href="data:text/html,x">d</a>', "<a>d</a>"],
    ["keeps bold and lists", "<b>bold</b><ul><li>one</li></ul>", "<b>bold</b><ul><li>one</li></ul>"],
    ["keeps https and mailto links", '<a href="https://x.test/p">p</a><a href="mailto:a@x.test">m</a>', '<a href="https://x.test/p">p</a><a href="mailto:a@x.test">m</a>'],
    ["keeps https frames", '<iframe src="https://video.test/e"></iframe>', '<iframe src="https://video.test/e"></iframe>'],
    ["keeps headings, drops their ids", '<h2 id="x" class="c">T</h2>', "<h2>T</h2>"],
  ])("%s", (_name, input, output) => expect(sanitize(input)).toBe(output));
});
