// Which of a product's modules the player may choose on this platform.
import type { ProductModule } from "../agent/types";
import type { Platform } from "../shell/platform";

const OS_OF_PLATFORM: Record<Platform, string> = { win32: "windows", linux: "linux", darwin: "macos" };

function runsOn(module: ProductModule, platform: Platform | undefined) {
  if (!platform || !module.platforms || module.platforms.length === 0) return true;
  const os = OS_OF_PLATFORM[platform];
  return module.platforms.some((entry) => entry.os.toLowerCase() === os);
}

// Every module a selection may hold on this platform, background ones left out.
export const selectableModules = (modules: readonly ProductModule[], platform: Platform | undefined) =>
  modules.filter((module) => !module.background && runsOn(module, platform));

// The ones shown in a selection screen: only the maker's own.
export const officialModules = (modules: readonly ProductModule[]) =>
  modules.filter((module) => module.module_type === "Official");
