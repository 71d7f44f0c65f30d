import MarkdownIt from 'markdown-it';
import { useMemo } from 'react';

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
/** markdown-it's own escape leaves the apostrophe alone. */
export const escapeHtml = (text: string) => text.replace(/[&<>"']/g, (c) => ESCAPES[c]);

// The model's text is never trusted as HTML: raw tags stay text, links never navigate, images never load.
const md = new MarkdownIt({ html: false, linkify: true, breaks: false });
const rules = md.renderer.rules;
md.renderer.renderAttrs = (token) =>
  (token.attrs ?? []).map(([name, value]) => ` ${escapeHtml(String(name))}="${escapeHtml(String(value))}"`).join('');
rules.text = (tokens, idx) => escapeHtml(tokens[idx].content);
rules.html_block = (tokens, idx) => escapeHtml(tokens[idx].content);
rules.html_inline = (tokens, idx) => escapeHtml(tokens[idx].content);
rules.code_inline = (tokens, idx, _o, _e, self) => `<code${self.renderAttrs(tokens[idx])}>${escapeHtml(tokens[idx].content)}</code>`;
rules.code_block = (tokens, idx) => `<pre><code>${escapeHtml(tokens[idx].content)}</code></pre>\n`;
rules.fence = (tokens, idx) => {
  const lang = tokens[idx].info.trim().split(/\s+/)[0];
  const cls = lang ? ` class="language-${escapeHtml(lang)}"` : '';
  return `<pre><code${cls}>${escapeHtml(tokens[idx].content)}</code></pre>\n`;
};
rules.link_open = (tokens, idx) => `<span class="ct-link" title="${escapeHtml(String(tokens[idx].attrGet('href') ?? ''))}">`;
rules.link_close = () => '</span>';
rules.image = (tokens, idx, options, env, self) => escapeHtml(self.renderInlineAsText(tokens[idx].children ?? [], options, env));

/** A reply's Markdown as HTML that is safe to set as an element's inner HTML. */
export function renderMarkdown(text: string): string {
  return md.render(text);
}

/** A reply's text, drawn again only when the text changes. */
export function Markdown({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div className="ct-markdown" dangerouslySetInnerHTML={{ __html: html }} />;
}
