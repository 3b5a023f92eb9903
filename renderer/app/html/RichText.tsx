import { Fragment, type ReactNode } from "react";

// A translated text whose <tag>…</tag> runs are drawn by the given
// renderers; unknown tags stay as plain text.
export function RichText({ text, tags }: { text: string; tags: Record<string, (children: string) => ReactNode> }) {
  const parts: ReactNode[] = [];
  const pattern = /<(\w+)>(.*?)<\/\1>/g;
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    const render = tags[match[1]];
    if (!render) continue;
    parts.push(text.slice(last, match.index));
    parts.push(<Fragment key={match.index}>{render(match[2])}</Fragment>);
    last = match.index + match[0].length;
  }
  parts.push(text.slice(last));
  return <>{parts}</>;
}
