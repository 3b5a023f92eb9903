import { useTranslation } from "react-i18next";
import { DISCORD_INVITE_URL, SUPPORT_URL, WEBSITE_URL } from "../config";
import { openOutside } from "../shell/desktop";
import { ERROR_BACKGROUND, PageBackground } from "./PageBackground";

const CARDS = [
  { key: "support", url: SUPPORT_URL, icon: "M12 2a10 10 0 100 20 10 10 0 000-20zm0 6a4 4 0 110 8 4 4 0 010-8z" },
  {
    key: "website",
    url: WEBSITE_URL,
    icon: "M12 2a10 10 0 100 20 10 10 0 000-20zM2 12h20M12 2c3 3 3 17 0 20M12 2c-3 3-3 17 0 20",
  },
  { key: "discord", url: DISCORD_INVITE_URL, icon: "M4 4h16v12H8l-4 4z" },
] as const;

export interface ErrorScreenProps {
  title: string;
  description: string;
  onRetry: () => void;
  retrying?: boolean;
  showAutoReconnect?: boolean;
}

export function ErrorScreen({
  title,
  description,
  onRetry,
  retrying = false,
  showAutoReconnect = true,
}: ErrorScreenProps) {
  const { t } = useTranslation();
  return (
    <PageBackground background={ERROR_BACKGROUND}>
      <div
        className="flex min-h-screen flex-col items-center justify-center gap-6 px-6 py-10 text-center"
        data-testid="error-screen"
      >
        <img src="/splash-logo.png" alt={t("navbar.logo_alt")} className="max-w-[15rem]" width={120} height={120} />
        <svg
          viewBox="0 0 24 24"
          className="h-10 w-10 text-red-400"
          fill="none"
          stroke="currentColor"
          strokeWidth="2"
          aria-hidden="true"
        >
          <path d="M2 8.5a15 15 0 0120 0M5 12a10 10 0 0114 0M8.5 15.5a5 5 0 017 0M12 19h.01M3 3l18 18" />
        </svg>
        <h1 className="text-3xl font-bold">{title}</h1>
        <p className="max-w-[32rem] text-neutral-300">{description}</p>
        <div className="grid grid-cols-2 gap-4 lg:grid-cols-4">
          {CARDS.map((card) => (
            <div key={card.key} className="flex flex-col items-center gap-2 rounded-lg bg-white/5 p-4">
              <svg
                viewBox="0 0 24 24"
                className="h-6 w-6"
                fill="none"
                stroke="currentColor"
                strokeWidth="1.5"
                aria-hidden="true"
              >
                <path d={card.icon} />
              </svg>
              <h2 className="font-semibold">{t(`error_screen.cards.${card.key}.title`)}</h2>
              <p className="text-xs text-neutral-400">{t(`error_screen.cards.${card.key}.description`)}</p>
              <button
                type="button"
                className="rounded bg-white/10 px-3 py-1 text-sm hover:bg-white/20"
                onClick={() => openOutside(card.url)}
              >
                {t(`error_screen.cards.${card.key}.button`)}
              </button>
            </div>
          ))}
        </div>
        <button
          type="button"
          className="flex items-center gap-2 rounded bg-red-600 px-5 py-2 font-semibold hover:bg-red-500 disabled:opacity-60"
          onClick={onRetry}
          disabled={retrying}
        >
          <svg
            viewBox="0 0 24 24"
            className={`h-4 w-4 ${retrying ? "animate-spin" : ""}`}
            fill="none"
            stroke="currentColor"
            strokeWidth="2"
            aria-hidden="true"
          >
            <path d="M4 4v6h6M20 20v-6h-6M20 9A8 8 0 006 5.3L4 10M4 15a8 8 0 0014 3.7l2-4.7" />
          </svg>
          {t("error_screen.retry")}
        </button>
        {showAutoReconnect && (
          <p className="flex items-center gap-2 text-sm text-neutral-400" data-testid="auto-reconnect">
            <span
              className="h-3 w-3 animate-spin rounded-full border-2 border-white/20 border-t-white"
              aria-hidden="true"
            />
            {t("error_screen.auto_reconnect")}
          </p>
        )}
      </div>
    </PageBackground>
  );
}
