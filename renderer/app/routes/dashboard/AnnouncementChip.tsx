import * as Popover from "@radix-ui/react-popover";
import dayjs from "dayjs";
import { CircleAlert, Info, Wrench } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { userTz } from "../../i18n/dates";
import { claimAutoOpen, type Announcement, type Severity } from "./announcement";

export const AUTO_DISMISS_MS = 8500;
const CLOSE_DELAY_MS = 120;

const ICON_COLOUR: Record<Severity, string> = {
  critical: "text-red-400",
  warning: "text-red-400",
  info: "text-sky-400",
  maintenance: "text-yellow-400",
};

function SeverityIcon({ severity }: { severity: Severity }) {
  const props = { size: 16, className: ICON_COLOUR[severity], "aria-hidden": true } as const;
  if (severity === "maintenance") return <Wrench {...props} />;
  if (severity === "info") return <Info {...props} />;
  return <CircleAlert {...props} />;
}

function sessionStore(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export function AnnouncementChip({
  announcement,
  autoOpen = true,
}: {
  announcement: Announcement;
  autoOpen?: boolean;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const autoTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const openAtPress = useRef(false);
  const cancel = () => {
    if (closeTimer.current) clearTimeout(closeTimer.current);
    if (autoTimer.current) clearTimeout(autoTimer.current);
    closeTimer.current = autoTimer.current = null;
  };
  useEffect(() => {
    if (!autoOpen || !claimAutoOpen(sessionStore(), announcement.id)) return;
    setOpen(true);
    autoTimer.current = setTimeout(() => setOpen(false), AUTO_DISMISS_MS);
    return cancel;
  }, [announcement.id, autoOpen]);
  useEffect(() => cancel, []);
  const show = () => {
    cancel();
    setOpen(true);
  };
  const hideSoon = () => {
    cancel();
    closeTimer.current = setTimeout(() => setOpen(false), CLOSE_DELAY_MS);
  };
  const red = announcement.severity === "critical" || announcement.severity === "warning";
  const published = dayjs.utc(announcement.publishedAt);
  return (
    <Popover.Root open={open} onOpenChange={(next) => (next ? show() : (cancel(), setOpen(false)))}>
      <Popover.Anchor asChild>
        <button
          type="button"
          aria-label={t("dashboard.announcement.summary_aria_label", { title: announcement.title })}
          className="flex max-w-[24rem] items-center gap-2 rounded-full bg-black/50 px-3 py-1.5 text-sm"
          data-testid="announcement-chip"
          onPointerEnter={show}
          onPointerLeave={hideSoon}
          onFocus={show}
          onBlur={hideSoon}
          onPointerDown={() => (openAtPress.current = open)}
          onClick={() => {
            cancel();
            setOpen(!openAtPress.current);
          }}
        >
          <SeverityIcon severity={announcement.severity} />
          <span className={`truncate font-semibold ${red ? "text-red-400" : "text-neutral-100"}`}>
            {announcement.title}
          </span>
        </button>
      </Popover.Anchor>
      <Popover.Portal>
        <Popover.Content
          side="right"
          sideOffset={10}
          onOpenAutoFocus={(event) => event.preventDefault()}
          onPointerEnter={show}
          onPointerLeave={hideSoon}
          className="z-40 w-80 rounded-lg border border-white/10 bg-neutral-900/95 p-4 text-sm text-neutral-100 shadow-xl"
          data-testid="announcement-popover"
        >
          <p className="text-xs text-neutral-400">
            {announcement.categoryLabel} |{" "}
            {published.isValid() ? published.tz(userTz()).format("MMMM D, YYYY, h:mm A") : ""}
          </p>
          <p className={`mt-1 font-semibold ${red ? "text-red-400" : "text-neutral-100"}`}>{announcement.title}</p>
          <p className="mt-1 whitespace-pre-line text-neutral-300">{announcement.body}</p>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
