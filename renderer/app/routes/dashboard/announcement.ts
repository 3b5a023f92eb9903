// The launcher's announcements as the dashboard shows them.
export type Severity = "critical" | "info" | "maintenance" | "warning";

export interface Announcement {
  id: string;
  title: string;
  body: string;
  categoryLabel: string;
  publishedAt: string;
  severity: Severity;
}

const SEVERITIES = new Set<Severity>(["critical", "info", "maintenance", "warning"]);

export function mapAnnouncement(record: Record<string, unknown>): Announcement {
  const text = (value: unknown) => (typeof value === "string" ? value : value == null ? "" : String(value));
  const severity = text(record.severity) as Severity;
  return {
    id: text(record.id),
    title: text(record.title),
    body: text(record.body),
    categoryLabel: text(record.category_label),
    publishedAt: text(record.published_at),
    severity: SEVERITIES.has(severity) ? severity : "info",
  };
}

export const autoOpenedKey = (id: string) => `launcher-announcement-auto-opened-v4:${id}`;

// Whether the announcement opens by itself now: once per id and page
// session; without session storage it always does.
export function claimAutoOpen(storage: Pick<Storage, "getItem" | "setItem"> | null, id: string): boolean {
  try {
    if (!storage) return true;
    if (storage.getItem(autoOpenedKey(id)) === "true") return false;
    storage.setItem(autoOpenedKey(id), "true");
    return true;
  } catch {
    return true;
  }
}
