import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { desktopAPI } from "../shell/desktop";

// Offers a launcher update the bridge found; "Later" hides it for this run.
export function UpdatePrompt() {
  const { t } = useTranslation();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => desktopAPI()?.onUpdateAvailable((found) => setVersion(found)), []);
  const hide = () => setVersion(null);
  return (
    <Dialog.Root open={version !== null} onOpenChange={(open) => !open && hide()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 bg-black/60" />
        <Dialog.Content className="fixed left-1/2 top-1/2 w-[26rem] -translate-x-1/2 -translate-y-1/2 rounded-xl bg-neutral-900 p-6 font-sans text-neutral-100">
          <Dialog.Title className="text-lg font-semibold">{t("update_prompt.title")}</Dialog.Title>
          <Dialog.Description className="mt-2 text-neutral-300">
            {t("update_prompt.description", { version: version ?? "" })}
          </Dialog.Description>
          <div className="mt-6 flex justify-end gap-3">
            <button type="button" className="rounded bg-white/10 px-4 py-2 hover:bg-white/20" onClick={hide}>
              {t("update_prompt.later")}
            </button>
            <button
              type="button"
              className="rounded bg-red-600 px-4 py-2 font-semibold hover:bg-red-500"
              onClick={() => {
                desktopAPI()?.acceptUpdate();
                hide();
              }}
            >
              {t("update_prompt.update_now")}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
