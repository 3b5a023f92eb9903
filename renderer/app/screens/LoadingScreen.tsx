import { useTranslation } from "react-i18next";
import { PageBackground } from "./PageBackground";

export function Spinner({ className = "h-16 w-16" }: { className?: string }) {
  return (
    <div
      className={`${className} animate-spin rounded-full border-4 border-white/20 border-t-white`}
      role="progressbar"
      aria-busy="true"
    />
  );
}

export function LoadingScreen({ text, withBackground = false }: { text?: string; withBackground?: boolean }) {
  const { t } = useTranslation();
  const content = (
    <div className="flex h-full min-h-screen flex-col items-center justify-center gap-4" data-testid="loading-screen">
      <Spinner />
      <p className="text-sm text-neutral-300">{text ?? t("common.loading")}</p>
    </div>
  );
  return withBackground ? <PageBackground>{content}</PageBackground> : content;
}
