import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { useSetAtom } from "jotai";
import { ChevronDown, CircleUserRound } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { ACCOUNT_URL } from "../config";
import { settingsDialogOpenAtom, settingsDialogTabAtom } from "../products/shared-state";
import { openOutside } from "../shell/desktop";
import { useUser } from "../web-api/use-user";

const itemClass = "block cursor-pointer rounded px-2 py-1.5 outline-none data-[highlighted]:bg-white/10";

export function UserMenu() {
  const { t } = useTranslation();
  const user = useUser();
  const setSettingsOpen = useSetAtom(settingsDialogOpenAtom);
  const setSettingsTab = useSetAtom(settingsDialogTabAtom);
  if (!user.data) return null;
  const username = typeof user.data.username === "string" ? user.data.username.trim() : "";
  const email = typeof user.data.email === "string" ? user.data.email.trim() : "";
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button
          type="button"
          aria-label={t("user_nav.profile_hint")}
          className="flex items-center gap-1 text-neutral-200 hover:text-white"
          data-testid="user-menu"
        >
          <CircleUserRound size={22} aria-hidden="true" />
          <ChevronDown size={14} aria-hidden="true" />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          align="end"
          sideOffset={8}
          className="z-50 min-w-[14rem] rounded-md border border-white/10 bg-neutral-900 p-1 text-sm text-neutral-100 shadow-xl"
        >
          {(username || email) && (
            <>
              <DropdownMenu.Label className="px-2 py-1.5">
                {username && <div className="font-semibold">{username}</div>}
                {email && <div className="text-xs text-neutral-400">{email}</div>}
              </DropdownMenu.Label>
              <DropdownMenu.Separator className="my-1 h-px bg-white/10" />
            </>
          )}
          <DropdownMenu.Item className={itemClass} onSelect={() => openOutside(ACCOUNT_URL)}>
            {t("user_nav.account_details")}
          </DropdownMenu.Item>
          <DropdownMenu.Item
            className={itemClass}
            onSelect={() => {
              setSettingsTab("launcher");
              setSettingsOpen(true);
            }}
          >
            {t("user_nav.settings")}
          </DropdownMenu.Item>
          <DropdownMenu.Item asChild className={itemClass}>
            <Link to="/support">{t("user_nav.support")}</Link>
          </DropdownMenu.Item>
          <DropdownMenu.Item asChild className={itemClass}>
            <Link to="/logout">{t("user_nav.logout")}</Link>
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
