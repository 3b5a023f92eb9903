import { useState } from "react";
import { useTranslation } from "react-i18next";
import { desktopAPI } from "../shell/desktop";
import { normaliseExceptionPattern } from "./exceptions";
import type { useDeletionExceptions } from "./use-deletion-exceptions";

// The field, the pickers and the list of a product's deletion exceptions;
// `texts` is the key prefix of the caller's texts.
export function DeletionExceptionsEditor({
  exceptions,
  installRoot,
  texts,
}: {
  exceptions: ReturnType<typeof useDeletionExceptions>;
  installRoot: string;
  texts: string;
}) {
  const { t } = useTranslation();
  const [input, setInput] = useState("");
  const { list, saving } = exceptions;
  const canPick = installRoot !== "" && !saving && Boolean(desktopAPI()?.pickPath);
  const add = async () => {
    await exceptions.add(input);
    setInput("");
  };
  return (
    <div className="flex flex-col gap-3" data-testid="deletion-exceptions">
      <div className="flex gap-2">
        <input
          type="text"
          value={input}
          placeholder={t(`${texts}.placeholder`)}
          onChange={(event) => setInput(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && normaliseExceptionPattern(input) !== "" && !saving) void add();
          }}
          className="flex-1 rounded border border-white/10 bg-black/40 px-3 py-1.5 font-mono text-sm outline-none"
        />
        <button
          type="button"
          disabled={normaliseExceptionPattern(input) === "" || saving}
          onClick={() => void add()}
          className="rounded bg-white/10 px-3 py-1.5 text-sm disabled:opacity-50"
        >
          {t(`${texts}.add_button`)}
        </button>
      </div>
      <div className="flex gap-2">
        {(["directory", "file"] as const).map((kind) => (
          <button
            key={kind}
            type="button"
            disabled={!canPick}
            onClick={() => void exceptions.pick(kind)}
            className="rounded bg-white/10 px-3 py-1.5 text-sm disabled:opacity-50"
          >
            {t(`${texts}.${kind === "directory" ? "pick_directory_button" : "pick_file_button"}`)}
          </button>
        ))}
      </div>
      <p className="text-xs text-neutral-400">{t(`${texts}.hint`)}</p>
      {list.length === 0 ? (
        <p className="text-sm text-neutral-400">{t(`${texts}.empty`)}</p>
      ) : (
        <ul className="flex flex-col gap-1">
          {list.map((pattern) => (
            <li key={pattern} className="flex items-center justify-between gap-2 rounded bg-white/5 px-3 py-1.5" data-testid="exception-row">
              <code className="font-mono text-sm">{pattern}</code>
              <button
                type="button"
                disabled={saving}
                onClick={() => void exceptions.remove(pattern)}
                className="rounded px-2 py-1 text-xs hover:bg-white/10 disabled:opacity-50"
              >
                {t(`${texts}.remove_button`)}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
