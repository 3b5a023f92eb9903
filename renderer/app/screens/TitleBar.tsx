import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { desktopAPI, startWindowDrag } from "../shell/desktop";

// The window's own caption strip: a drag region and two buttons, above
// everything else.
export function TitleBar() {
  const { t } = useTranslation();
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  if (!mounted) return null;
  const call = (action: "minimize" | "close") => () => {
    desktopAPI()
      ?.[action]()
      .catch((error: unknown) => console.error(`[window] ${action} failed:`, error));
  };
  return createPortal(
    <div className="fixed inset-x-0 top-0 z-[2147483647] flex h-6 select-none" data-testid="title-bar">
      <div className="flex-1" data-drag-region onMouseDown={(e) => e.button === 0 && startWindowDrag()} />
      <button
        type="button"
        aria-label={t("window_controls.minimize")}
        className="w-10 text-neutral-400 hover:bg-white/10 hover:text-white"
        onClick={call("minimize")}
      >
        <svg viewBox="0 0 10 10" className="mx-auto h-2.5 w-2.5" aria-hidden="true">
          <path d="M1 5h8" stroke="currentColor" strokeWidth="1.2" />
        </svg>
      </button>
      <button
        type="button"
        aria-label={t("window_controls.close")}
        className="w-10 text-neutral-400 hover:bg-red-600 hover:text-white"
        onClick={call("close")}
      >
        <svg viewBox="0 0 10 10" className="mx-auto h-2.5 w-2.5" aria-hidden="true">
          <path d="M1 1l8 8M9 1l-8 8" stroke="currentColor" strokeWidth="1.2" />
        </svg>
      </button>
    </div>,
    document.body,
  );
}
