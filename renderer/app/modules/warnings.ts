// Switching on a DXVK module that is not selected yet asks first; switching
// one off, or one already on, never does.
import type { ProductModule } from "../agent/types";
import { isDxvkModule } from "./kinds";
import type { Selection } from "./selection";

export const needsDxvkWarning = (module: ProductModule, selection: Selection, on: boolean) =>
  on && isDxvkModule(module) && !selection.has(module.module_id);
