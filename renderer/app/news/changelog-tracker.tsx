// Tells unseen patch notes: the newest changelog group key against the mark
// the player last saw, kept in local storage. The changelog page records
// what it shows as seen; the navigation bar's hint opens once per key and
// page life.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { useLocation } from "react-router";
import useSWR from "swr";
import type { Paginated } from "./paginated";
import { changelogPath, newestChangelogKey } from "./queries";

export const CHANGELOG_MARK_KEY = "orvalinde.launcher.changelog.last-seen";
export const CHANGELOG_ADDRESS = "/news/changelog";

export interface ChangelogTracker {
  newestKey: string | null;
  hasUnread: boolean;
  loading: boolean;
  changelogAddress: string;
  markAsRead(): void;
  hintOpen: boolean;
  closeHint(): void;
}

const TrackerContext = createContext<ChangelogTracker | null>(null);

function readMark(): string | null {
  try {
    const value = window.localStorage.getItem(CHANGELOG_MARK_KEY);
    return value && value.trim() ? value : null;
  } catch {
    return null;
  }
}

function writeMark(value: string): void {
  try {
    window.localStorage.setItem(CHANGELOG_MARK_KEY, value);
  } catch (error) {
    console.error("[changelog] could not keep the last seen key:", error);
  }
}

export function ChangelogTrackerProvider({ children }: { children: ReactNode }) {
  const { pathname } = useLocation();
  const changelog = useSWR<Paginated<unknown>>(changelogPath(1));
  const newestKey = changelog.data ? newestChangelogKey(changelog.data.data) : null;
  const [mark, setMark] = useState<{ read: boolean; value: string | null }>({ read: false, value: null });
  const [hint, setHint] = useState<{ open: boolean; openedFor: string | null }>({ open: false, openedFor: null });

  useEffect(() => setMark({ read: true, value: readMark() }), []);

  const markAsRead = useCallback(() => {
    if (!newestKey) return;
    writeMark(newestKey);
    setMark({ read: true, value: newestKey });
  }, [newestKey]);

  const hasUnread = mark.read && newestKey !== null && newestKey !== mark.value;
  const onChangelog = pathname.startsWith(CHANGELOG_ADDRESS);
  useEffect(() => {
    if (onChangelog && mark.read && newestKey && newestKey !== mark.value) markAsRead();
  }, [onChangelog, mark, newestKey, markAsRead]);

  const hintAllowed = hasUnread && !pathname.startsWith("/news");
  useEffect(() => {
    if (!hintAllowed || !newestKey) {
      setHint((current) => (current.open ? { ...current, open: false } : current));
    } else if (pathname === "/" && hint.openedFor !== newestKey) {
      setHint({ open: true, openedFor: newestKey });
    }
  }, [hintAllowed, newestKey, pathname, hint.openedFor]);

  const closeHint = useCallback(() => setHint((current) => ({ ...current, open: false })), []);
  const value = useMemo<ChangelogTracker>(
    () => ({
      newestKey,
      hasUnread,
      loading: changelog.isLoading,
      changelogAddress: CHANGELOG_ADDRESS,
      markAsRead,
      hintOpen: hint.open,
      closeHint,
    }),
    [newestKey, hasUnread, changelog.isLoading, markAsRead, hint.open, closeHint],
  );
  return <TrackerContext.Provider value={value}>{children}</TrackerContext.Provider>;
}

export function useChangelogTracker(): ChangelogTracker {
  const tracker = useContext(TrackerContext);
  if (!tracker) throw new Error("useChangelogTracker must be used within a ChangelogTrackerProvider");
  return tracker;
}
