// The launcher opens its main window on /index.html, the file that holds the
// interface; the route table knows the dashboard as "/". The address is
// rewritten in place (no navigation, no history entry) before the router
// reads it, keeping the query and the fragment.
export function routeEntryPath(win: Pick<Window, "location" | "history">): void {
  const { pathname, search, hash } = win.location;
  if (pathname !== "/index.html") return;
  win.history.replaceState(win.history.state, "", `/${search}${hash}`);
}
