// What kind of module a registry entry is, decided by its slug.
import type { ProductModule } from "../agent/types";

const HD_SLUGS = new Set(["orvalinde-hd-patch", "orvalinde-hd-patch-ptr", "orvalinde-hd-patch-dev"]);
export const LANGUAGE_SLUG_PREFIX = "orvalinde-locale-";

const slug = (module: ProductModule) => (module.module_slug ?? "").toLowerCase();

export const isHdModule = (module: ProductModule) => HD_SLUGS.has(slug(module));
export const isLanguageModule = (module: ProductModule) => slug(module).startsWith(LANGUAGE_SLUG_PREFIX);
export const isDxvkModule = (module: ProductModule) => slug(module).trim() === "dxvk";

const bySortOrder = (a: ProductModule, b: ProductModule) => (a.sort_order ?? 0) - (b.sort_order ?? 0);
export const sortedModules = (modules: readonly ProductModule[]) => [...modules].sort(bySortOrder);
