// A long install path shortened for the path step: the first segment, "...",
// then the last six, joined by the path's own separator.
export function shortenPath(path: string): string {
  const separator = path.includes("\\") ? "\\" : "/";
  const segments = path.split(separator);
  if (segments.length <= 7) return path;
  return [segments[0], "...", ...segments.slice(-6)].join(separator);
}
