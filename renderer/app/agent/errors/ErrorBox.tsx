import { useTranslation } from "react-i18next";
import { errorBoxContent, type AgentErrorObject } from "./agent-errors";

// An agent error as the player reads it: title and description by code and,
// for a failed file operation, the file, the processes holding it and the
// page's "open containing folder" action.
export function ErrorBox({
  error,
  onOpenDirectory,
}: {
  error: AgentErrorObject;
  onOpenDirectory?: (directory: string) => void;
}) {
  const { t } = useTranslation();
  const box = errorBoxContent(t, error);
  const directory = box.file?.directory.trim() ?? "";
  return (
    <div className="flex max-w-[22rem] flex-col gap-2" data-testid="error-box">
      <p className="text-lg font-bold text-red-400">{box.title}</p>
      <p className="text-sm text-neutral-200">{box.description}</p>
      {box.file && (
        <div className="flex flex-col gap-1 rounded bg-black/30 p-2 text-xs">
          <span className="font-semibold text-neutral-400">{t("duskline.error.patch_target_file.file_label")}</span>
          <code className="break-all font-mono">{box.file.path}</code>
          {box.file.processes.length > 0 && (
            <>
              <span className="mt-1 font-semibold text-neutral-400">
                {t("duskline.error.patch_target_file.locking_processes_label")}
              </span>
              {box.file.processes.map((line, index) => (
                <span key={index}>{line}</span>
              ))}
            </>
          )}
          {onOpenDirectory && directory && (
            <button
              type="button"
              className="mt-2 self-start rounded bg-white/10 px-3 py-1 hover:bg-white/20"
              onClick={() => onOpenDirectory(directory)}
            >
              {t("duskline.error.patch_target_file.open_directory")}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
