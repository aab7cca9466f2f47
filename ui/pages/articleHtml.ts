import createDOMPurify, { type Config } from "dompurify";

// Article bodies are markup from publishers' pages shown inside the window that holds the host
// bridge: only an article's structure and emphasis survive, and nothing in it can run, load a
// frame or move the window.

export const ARTICLE_TAGS = [
  "p",
  "br",
  "h1",
  "h2",
  "h3",
  "h4",
  "h5",
  "h6",
  "a",
  "ul",
  "ol",
  "li",
  "blockquote",
  "figure",
  "figcaption",
  "img",
  "pre",
  "code",
  "hr",
  "b",
  "strong",
  "i",
  "em",
  "u",
  "sub",
  "sup",
  "small",
] as const;

export const ARTICLE_ATTRIBUTES = ["href", "src", "alt", "title"] as const;

/** What the sanitiser itself adds: links leave through the URL opener, images load quietly. */
export const ADDED_ATTRIBUTES = ["target", "rel", "loading", "referrerpolicy", "decoding"] as const;

const ADDRESS_SCHEMES = new Set(["http:", "https:", "mailto:"]);

// Dropped together with everything inside them; other unknown elements keep their text.
const DROPPED_WITH_CONTENT = [
  "script",
  "style",
  "noscript",
  "template",
  "iframe",
  "frame",
  "frameset",
  "noframes",
  "object",
  "embed",
  "applet",
  "param",
  "audio",
  "video",
  "source",
  "track",
  "picture",
  "canvas",
  "map",
  "form",
  "input",
  "button",
  "select",
  "option",
  "optgroup",
  "datalist",
  "textarea",
  "output",
  "svg",
  "math",
  "head",
  "title",
  "meta",
  "link",
  "base",
  "xmp",
  "plaintext",
  "noembed",
];

const CONFIG: Config & { RETURN_DOM_FRAGMENT: true } = {
  ALLOWED_TAGS: [...ARTICLE_TAGS],
  ALLOWED_ATTR: [...ARTICLE_ATTRIBUTES],
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOW_UNKNOWN_PROTOCOLS: false,
  ALLOWED_URI_REGEXP: /^(?:https?|mailto):/i,
  FORBID_CONTENTS: DROPPED_WITH_CONTENT,
  KEEP_CONTENT: true,
  // A fragment is inserted as nodes: no second parse of serialised markup that could mutate.
  RETURN_DOM_FRAGMENT: true,
};

/** The absolute http, https or mailto address an attribute names, or undefined. */
export function safeAddress(value: string | null): string | undefined {
  if (value === null) return undefined;
  let url: URL;
  try {
    url = new URL(value.trim());
  } catch {
    return undefined;
  }
  return ADDRESS_SCHEMES.has(url.protocol) ? url.href : undefined;
}

function tidyElement(node: Element): void {
  // DOMPurify's own address check lets data: images and relative addresses through; a relative
  // address would resolve against the app's own origin.
  for (const name of ["href", "src"]) {
    if (!node.hasAttribute(name)) continue;
    const address = safeAddress(node.getAttribute(name));
    if (address === undefined) node.removeAttribute(name);
    else node.setAttribute(name, address);
  }
  const tag = node.nodeName.toLowerCase();
  if (tag === "a" && node.hasAttribute("href")) {
    // The host's link-click script hands links meant for a new window to the URL opener.
    node.setAttribute("target", "_blank");
    node.setAttribute("rel", "noopener noreferrer");
  } else if (tag === "img") {
    node.setAttribute("loading", "lazy");
    node.setAttribute("referrerpolicy", "no-referrer");
    node.setAttribute("decoding", "async");
  }
}

type Purifier = ReturnType<typeof createDOMPurify>;
let purifier: Purifier | undefined;

function articlePurifier(): Purifier {
  if (purifier === undefined) {
    purifier = createDOMPurify(window);
    purifier.addHook("afterSanitizeAttributes", tidyElement);
  }
  return purifier;
}

/**
 * The article body as nodes of the current document, with only what an article needs. An engine
 * that DOMPurify cannot work in gets no body at all rather than the markup unchecked.
 */
export function sanitizeArticleHtml(html: string): DocumentFragment {
  const purify = articlePurifier();
  if (!purify.isSupported) return document.createDocumentFragment();
  return purify.sanitize(html, CONFIG) ?? document.createDocumentFragment();
}

/** Shows an image's alternative text in its place once it fails to load. */
export function showAltOnFailure(root: ParentNode): void {
  for (const image of root.querySelectorAll("img")) {
    const replace = () => {
      const alt = image.getAttribute("alt") ?? "";
      const text = image.ownerDocument.createElement("span");
      text.className = "article-image-alt";
      text.textContent = alt;
      image.replaceWith(text);
    };
    if (!image.hasAttribute("src")) replace();
    else image.addEventListener("error", replace, { once: true });
  }
}
