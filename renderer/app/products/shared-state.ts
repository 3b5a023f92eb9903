// Page-wide shared values of the signed-in interface (the root holds the
// store); the selected product is restored from and saved to the launcher
// settings by the application shell.
import { atom } from "jotai";

export const selectedProductIdAtom = atom<string | null>(null);
export const selectedProductSlugAtom = atom<string | null>(null);
// Whether the launcher settings were read (successfully or not).
export const selectionSettingsLoadedAtom = atom(false);
export const installPromptTargetAtom = atom<string | null>(null);

export const settingsDialogOpenAtom = atom(false);
export const settingsDialogTabAtom = atom<"product" | "launcher">("product");
export const componentsDialogOpenAtom = atom(false);
// The install dialog's product (its host is filled with the install dialog).
export const installDialogTargetAtom = atom<string | null>(null);
// Products whose update was started to play: the game starts once the
// update has made it ready, whichever page shows the button then.
export const pendingLaunchAtom = atom<ReadonlySet<string>>(new Set<string>());
