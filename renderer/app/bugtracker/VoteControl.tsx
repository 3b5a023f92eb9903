import { ChevronDown, ChevronUp } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { formatScore, voteValue } from "./model";

// Up and down around the score; pressing the current vote takes it back.
export function VoteControl({
  score,
  vote,
  onVote,
}: {
  score: number;
  vote: number;
  onVote(value: number): Promise<unknown>;
}) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const press = async (pressed: 1 | -1) => {
    if (busy) return;
    setBusy(true);
    try {
      await onVote(voteValue(vote, pressed));
    } catch {
      // A failed vote leaves the score as it was.
    } finally {
      setBusy(false);
    }
  };
  const arrow = (active: boolean) => `rounded p-0.5 ${active ? "bg-red-600 text-white" : "text-neutral-400 hover:text-white"}`;
  return (
    <div
      className="flex flex-col items-center"
      data-testid="vote-control"
      onClick={(event) => {
        event.preventDefault();
        event.stopPropagation();
      }}
    >
      <button type="button" aria-label={t("views.bugtracker.vote.up")} aria-pressed={vote === 1} disabled={busy} className={arrow(vote === 1)} onClick={() => void press(1)}>
        <ChevronUp className="size-4" />
      </button>
      <span className="text-sm font-semibold" data-testid="score">
        {formatScore(score)}
      </span>
      <button type="button" aria-label={t("views.bugtracker.vote.down")} aria-pressed={vote === -1} disabled={busy} className={arrow(vote === -1)} onClick={() => void press(-1)}>
        <ChevronDown className="size-4" />
      </button>
    </div>
  );
}
