// The game's launch: automatic sign-in arguments, the agent's launch, and
// either an update first (the launch then waits for it) or the player told
// why it failed.
import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";
import { reportAgentActionFailure } from "../agent/errors/report";
import { windowsPolicyBlock, type WindowsPolicyBlock } from "../agent/errors/agent-errors";
import { useProductCache } from "../agent/queries";
import { pageServices } from "../page-services";
import { autoLoginEnabled, launchArguments } from "../products/launch-arguments";
import { desktopAPI } from "../shell/desktop";
import { useUser } from "../web-api/use-user";

export function useLaunch(onPatchStarted: () => void) {
  const { t } = useTranslation();
  const user = useUser();
  const cache = useProductCache();
  const [blocked, setBlocked] = useState<WindowsPolicyBlock | null>(null);

  const launch = useCallback(
    async (productId: string) => {
      setBlocked(null);
      const services = pageServices();
      let settings: Record<string, unknown> | null = null;
      try {
        settings = (await desktopAPI()?.getSettings()) ?? null;
      } catch (error) {
        console.warn("[launch] failed to read the launcher settings:", error);
      }
      const extraArgs = await launchArguments({
        autoLogin: autoLoginEnabled(settings),
        user: user.data,
        requestGameToken: () => services.webApi.post("v3/auth/game/token").text(),
      });
      try {
        const answer = await services.agent.launchProduct(productId, extraArgs);
        if (answer?.action === "patch_started") {
          onPatchStarted();
          const status = answer.patch_state?.state;
          if (status)
            cache.applyProductUpdate(productId, {
              detail: (detail) => ({ ...detail, status }),
              entry: (entry) => ({ ...entry, status }),
            });
          void cache.revalidateProduct(productId);
        }
      } catch (failure) {
        const block = windowsPolicyBlock(failure);
        if (block) setBlocked(block);
        else reportAgentActionFailure(t, services.toasts, failure);
      }
    },
    [t, user.data, cache, onPatchStarted],
  );

  return { launch, blocked, clearBlocked: useCallback(() => setBlocked(null), []) };
}
