import { Bug, Mail, MessagesSquare } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { DISCORD_INVITE_URL, SUPPORT_EMAIL } from "../config";
import { openOutside } from "../shell/desktop";

function Card({ icon, title, text, button, onPress }: {
  icon: ReactNode;
  title: string;
  text: string;
  button: string;
  onPress(): void;
}) {
  return (
    <section className="flex flex-col gap-3 rounded-lg bg-black/30 p-5" data-testid="support-card">
      <div className="text-red-400">{icon}</div>
      <h2 className="text-lg font-semibold">{title}</h2>
      <p className="text-sm text-neutral-300">{text}</p>
      <button type="button" onClick={onPress} className="mt-auto self-start rounded bg-red-600 px-3 py-1.5 text-sm font-semibold">
        {button}
      </button>
    </section>
  );
}

// The launcher's open_external takes web addresses only, so the mail
// address goes out as a new-window request, which the shell hands to the
// system's mail handler.
function openMail(address: string): void {
  window.open(`mailto:${address}`, "_blank", "noopener,noreferrer");
}

export function SupportPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <main className="mx-auto max-w-4xl px-6 py-8">
      <h1 className="text-3xl font-bold">{t("views.support.title")}</h1>
      <p className="mb-6 text-neutral-400">{t("views.support.subtitle")}</p>
      <div className="grid gap-4 md:grid-cols-2">
        <Card
          icon={<MessagesSquare className="size-6" />}
          title={t("views.support.discord.title")}
          text={t("views.support.discord.text")}
          button={t("views.support.discord.button")}
          onPress={() => openOutside(DISCORD_INVITE_URL)}
        />
        <Card
          icon={<Mail className="size-6" />}
          title={t("views.support.email.title")}
          text={t("views.support.email.text")}
          button={t("views.support.email.button")}
          onPress={() => openMail(SUPPORT_EMAIL)}
        />
        <Card
          icon={<Bug className="size-6" />}
          title={t("views.support.bugtracker.title")}
          text={t("views.support.bugtracker.text")}
          button={t("views.support.bugtracker.button")}
          onPress={() => navigate("/bugtracker")}
        />
      </div>
    </main>
  );
}
