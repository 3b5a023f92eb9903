// The install dialog's folder state: the path, its disk space, and the
// vetting and inspection that decide between installing and relinking.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ProductDetail } from "../agent/types";
import { pageServices } from "../page-services";
import { desktopAPI } from "../shell/desktop";
import type { DiskSpace, InstallFlow } from "./disk-usage";
import { inspectInstallFolder, vetPath, type FolderInspection } from "./folder-check";

export const FALLBACK_INSTALL_DIRECTORY = "C:\\Program Files\\Orvalinde";
export type PathMessage = "path_non_empty_conflict" | "path_invalid_selection" | "wrong_product";

export function useInstallFolder(
  detail: ProductDetail,
  open: boolean,
  offeredIds: ReadonlySet<string>,
  restoreSelection: (ids: string[]) => void,
) {
  const services = pageServices();
  const slug = detail.product.slug ?? "";
  const [path, setPath] = useState(detail.install_root ?? "");
  const [flow, setFlow] = useState<InstallFlow>({ kind: "install" });
  const [disk, setDisk] = useState<DiskSpace | undefined>();
  const [pathError, setPathError] = useState<PathMessage | undefined>();
  const [protectedPath, setProtectedPath] = useState<string | undefined>();

  const defaultFetched = useRef(false);
  useEffect(() => {
    if (defaultFetched.current || detail.install_root) return;
    defaultFetched.current = true;
    const api = desktopAPI();
    const ask = api?.getDefaultInstallDirectory
      ? api.getDefaultInstallDirectory(slug)
      : Promise.reject(new Error("no default directory command"));
    ask.then(
      (directory) => setPath(directory),
      () => setPath(FALLBACK_INSTALL_DIRECTORY),
    );
  }, [detail.install_root, slug]);

  useEffect(() => {
    if (path.length < 3) {
      setDisk(undefined);
      return;
    }
    let current = true;
    services.agent.getAvailableDiskSpace(path).then(
      (space) => current && setDisk(space),
      () => current && setDisk(undefined),
    );
    return () => {
      current = false;
    };
  }, [path, services]);

  // Success sets the field to the launcher's normalised folder.
  const vet = useCallback(
    async (candidate: string): Promise<string | undefined> => {
      const result = await vetPath(desktopAPI(), candidate, slug);
      if (result.kind === "ok") {
        setPathError(undefined);
        setProtectedPath(undefined);
        setPath(result.path);
        return result.path;
      }
      if (result.kind === "protected") setProtectedPath(result.path);
      else setPathError(result.messageKey);
      return undefined;
    },
    [slug],
  );

  const inspect = useCallback(
    async (folder: string, restore = true): Promise<FolderInspection["kind"]> => {
      const result = await inspectInstallFolder(desktopAPI(), folder, detail, offeredIds);
      if (result.kind === "wrong_product") {
        setPathError("wrong_product");
        setFlow({ kind: "install" });
        return result.kind;
      }
      setPathError(undefined);
      if (result.kind === "relink") {
        if (restore && result.restoredModuleIds) restoreSelection(result.restoredModuleIds);
        setFlow({ kind: "relink", path: folder });
      } else {
        setFlow({ kind: "install" });
      }
      return result.kind;
    },
    [detail, offeredIds, restoreSelection],
  );

  const check = useCallback(
    async (candidate: string, restore = true) => {
      const vetted = await vet(candidate);
      if (vetted === undefined) return { kind: "invalid" as const };
      return { kind: await inspect(vetted, restore), path: vetted };
    },
    [vet, inspect],
  );

  // Each change while open is checked on the next frame; a newer one wins.
  const latest = useRef(0);
  useEffect(() => {
    if (!open || path.length < 3) return;
    const ticket = ++latest.current;
    const frame = requestAnimationFrame(() => {
      void vet(path).then((vetted) => {
        if (vetted !== undefined && ticket === latest.current) void inspect(vetted);
      });
    });
    return () => cancelAnimationFrame(frame);
  }, [open, path, vet, inspect]);

  const reset = useCallback(() => {
    setFlow({ kind: "install" });
    setPathError(undefined);
    setProtectedPath(undefined);
  }, []);

  return { path, setPath, flow, disk, pathError, protectedPath, setProtectedPath, check, reset };
}
