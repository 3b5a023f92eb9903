// Deletion-exception patterns: relative to the install root, "/" between
// segments, none at either end.
export function normaliseExceptionPattern(pattern: string): string {
  return pattern.trim().replaceAll("\\", "/").replace(/\/+/g, "/").replace(/^\/+|\/+$/g, "");
}

const plain = (path: string) => path.trim().replaceAll("\\", "/").replace(/\/+$/, "");
// Only the drive letter is folded: the rest of a path keeps its case.
const foldDrive = (path: string) => path.replace(/^([A-Za-z]):/, (_, drive: string) => `${drive.toLowerCase()}:`);

// The picked path relative to the root, or none when it is the root itself
// or lies outside it.
export function relativePathInsideRoot(root: string, picked: string): string | undefined {
  const base = foldDrive(plain(root));
  const path = foldDrive(plain(picked));
  if (base === "" || path === "" || base === path) return undefined;
  if (!path.startsWith(`${base}/`)) return undefined;
  const relative = normaliseExceptionPattern(path.slice(base.length).replace(/^\/+/, ""));
  return relative === "" ? undefined : relative;
}

// The list with the pattern added, or none when there is nothing to add (an
// empty pattern, or one already listed in any letter case).
export function withException(list: readonly string[], input: string): string[] | undefined {
  const pattern = normaliseExceptionPattern(input);
  if (pattern === "") return undefined;
  const lowered = pattern.toLowerCase();
  if (list.some((existing) => existing.toLowerCase() === lowered)) return undefined;
  return [...list, pattern];
}
