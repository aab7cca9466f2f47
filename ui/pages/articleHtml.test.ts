// @vitest-environment jsdom
// jsdom parses as the HTML standard does (parse5), which DOMPurify needs and happy-dom lacks.
import { describe, expect, it } from "vitest";
import corpus from "./testdata/hostile-html.json";
import {
  ADDED_ATTRIBUTES,
  ARTICLE_ATTRIBUTES,
  ARTICLE_TAGS,
  safeAddress,
  sanitizeArticleHtml,
  showAltOnFailure,
} from "./articleHtml";

type Fragment = { name: string; class: string; html: string; text?: string };

const ATTACKER_HOST = "attacker.test:8080";
const XHTML = "http://www.w3.org/1999/xhtml";
const TAGS = new Set<string>(ARTICLE_TAGS);
const ATTRIBUTES = new Set<string>([...ARTICLE_ATTRIBUTES, ...ADDED_ATTRIBUTES]);

/** The corpus's stand-ins for the recording server, as the end-to-end tests fill them in. */
function withAttacker(html: string, host: string): string {
  return html.replaceAll("ATTACKER_HOST", host).replaceAll("ATTACKER", `http://${host}`);
}

function render(html: string): HTMLDivElement {
  const root = document.createElement("div");
  root.append(sanitizeArticleHtml(html));
  return root;
}

/** Everything the sanitised body must not hold; empty when it holds none of it. */
function violations(root: ParentNode): string[] {
  const found: string[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_COMMENT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === Node.COMMENT_NODE) {
      found.push("a comment");
      continue;
    }
    const element = node as Element;
    const tag = element.localName;
    if (element.namespaceURI !== XHTML) found.push(`<${tag}> in ${element.namespaceURI}`);
    if (!TAGS.has(tag)) found.push(`<${tag}>`);
    for (const { name, value } of element.attributes) {
      if (!ATTRIBUTES.has(name)) found.push(`${name} on <${tag}>`);
      if ((name === "href" || name === "src") && safeAddress(value) !== value)
        found.push(`${name}="${value}"`);
    }
    if (tag === "a" && element.hasAttribute("href")) {
      if (element.getAttribute("target") !== "_blank") found.push("a link without target _blank");
      if (element.getAttribute("rel") !== "noopener noreferrer") found.push("a link without rel");
    }
    if (tag === "img") {
      if (element.getAttribute("loading") !== "lazy") found.push("an eager image");
      if (element.getAttribute("referrerpolicy") !== "no-referrer") found.push("a referrer sent");
    }
  }
  return found;
}

describe("the hostile corpus", () => {
  it("holds enough fragments of every class, each with its own name", () => {
    const fragments = corpus as Fragment[];
    expect(fragments.length).toBeGreaterThanOrEqual(150);
    expect(new Set(fragments.map((f) => f.name)).size).toBe(fragments.length);
    const classes = new Set(fragments.map((f) => f.class));
    for (const wanted of [
      "mutation xss",
      "srcdoc",
      "formaction",
      "xlink:href",
      "javascript address",
      "data address",
      "vbscript and other schemes",
      "dom clobbering",
    ])
      expect(classes).toContain(wanted);
  });

  describe.each(corpus as Fragment[])("$class: $name", (fragment) => {
    const html = withAttacker(fragment.html, ATTACKER_HOST);

    it("leaves nothing that runs, loads or navigates, and keeps its text", () => {
      const root = render(html);
      expect(violations(root)).toEqual([]);
      expect(root.innerHTML).not.toContain(ATTACKER_HOST);
      if (fragment.text !== undefined) expect(root.textContent).toContain(fragment.text);
    });

    it("stays the same when its markup is parsed again", () => {
      const once = render(html).innerHTML;
      const reparsed = document.createElement("div");
      reparsed.innerHTML = once;
      expect(violations(reparsed)).toEqual([]);
      const template = document.createElement("template");
      template.innerHTML = once;
      expect(violations(template.content)).toEqual([]);
      expect(render(once).innerHTML).toBe(once);
    });
  });
});

describe("an article body", () => {
  it.each([
    [
      "paragraphs, headings and emphasis",
      "<h2>Head</h2><p>A <strong>b</strong> <em>c</em> <u>d</u> <sub>e</sub><sup>f</sup><small>g</small><b>h</b><i>i</i></p>",
    ],
    [
      "lists and a quotation",
      "<ul><li>One</li></ul><ol><li>Two</li></ol><blockquote><p>Said</p></blockquote>",
    ],
    ["code, rules and breaks", "<pre><code>x = 1</code></pre><hr><p>a<br>b</p>"],
  ])("keeps %s as they are", (_why, html) => {
    expect(render(html).innerHTML).toBe(html);
  });

  it("unwraps other elements to their text", () => {
    expect(
      render('<div class="x"><span>Lead</span> <article><section>text</section></article></div>')
        .innerHTML,
    ).toBe("Lead text");
    expect(render("<table><tr><td>Cell</td></tr></table>").textContent).toBe("Cell");
  });

  it("drops scripts and style sheets together with their text", () => {
    expect(render("<p>a</p><script>var secret</script><style>p{}</style>").innerHTML).toBe(
      "<p>a</p>",
    );
  });

  it("keeps a figure's image, loaded lazily and without a referrer, and its caption", () => {
    const root = render(
      '<figure><img src="https://img.example/a.jpg" alt="Chart" title="T" width="9" style="x"><figcaption>Cap</figcaption></figure>',
    );
    const image = root.querySelector("img");
    expect(image?.getAttribute("src")).toBe("https://img.example/a.jpg");
    expect([...(image?.attributes ?? [])].map((a) => a.name).sort()).toEqual([
      "alt",
      "decoding",
      "loading",
      "referrerpolicy",
      "src",
      "title",
    ]);
    expect(root.querySelector("figcaption")?.textContent).toBe("Cap");
  });

  it.each([
    ["https", "https://news.example/a?b=1#c", "https://news.example/a?b=1#c"],
    ["http", "http://news.example", "http://news.example/"],
    ["mailto", "mailto:desk@news.example", "mailto:desk@news.example"],
    ["padded with spaces", "  https://news.example/  ", "https://news.example/"],
  ])("gives a %s link the new-window target and no opener", (_why, href, expected) => {
    const link = render(`<a href="${href}" target="_self" rel="opener">x</a>`).querySelector("a");
    expect(link?.getAttribute("href")).toBe(expected);
    expect(link?.getAttribute("target")).toBe("_blank");
    expect(link?.getAttribute("rel")).toBe("noopener noreferrer");
  });

  it("leaves a link without an address without a target too", () => {
    expect(render('<a href="javascript:x()" target="_blank">x</a>').innerHTML).toBe("<a>x</a>");
  });
});

describe("showAltOnFailure", () => {
  it("puts the alternative text in place of an image that fails or has no address", () => {
    const root = render(
      '<p><img src="https://img.example/a.jpg" alt="Chart"> <img src="x" alt="Dropped"></p>',
    );
    showAltOnFailure(root);
    expect(root.querySelectorAll("img")).toHaveLength(1);
    root.querySelector("img")?.dispatchEvent(new Event("error"));
    expect(root.querySelectorAll("img")).toHaveLength(0);
    expect([...root.querySelectorAll(".article-image-alt")].map((n) => n.textContent)).toEqual([
      "Chart",
      "Dropped",
    ]);
  });
});
