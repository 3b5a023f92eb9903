import { Pin, Star } from "lucide-react";
import { useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import useSWR from "swr";
import { webApiFormErrors, type FormErrors } from "../agent/errors/web-api-messages";
import { SafeHtml } from "../html/SafeHtml";
import { formatDate } from "../i18n/dates";
import { PaginationBar } from "../news/PaginationBar";
import type { Paginated } from "../news/paginated";
import { pageServices } from "../page-services";
import type { UserRecord } from "../web-api/user";
import { ConfirmDialog } from "./ConfirmDialog";
import { FieldError, FormWarning } from "./FormErrors";
import { BUG_TRACKER_RIGHT, commentsPath, hasPermission, type Comment } from "./model";
import { refreshComments } from "./state";
import { VoteControl } from "./VoteControl";

const NO_ERRORS: FormErrors = { fields: {}, page: [] };
const api = () => pageServices().webApi;

function CommentForm({ reportId }: { reportId: number }) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [errors, setErrors] = useState(NO_ERRORS);
  const send = async () => {
    setSending(true);
    setErrors(NO_ERRORS);
    try {
      await api().post("v3/bug-tracker/comment", { json: { report_id: reportId, comment: text } });
      await refreshComments();
      setText("");
    } catch (failure) {
      setErrors(webApiFormErrors(t, failure, ["comment"]));
    } finally {
      setSending(false);
    }
  };
  return (
    <form
      className="flex flex-col gap-2"
      onSubmit={(event) => {
        event.preventDefault();
        void send();
      }}
    >
      <FormWarning messages={errors.page} />
      <textarea
        name="comment"
        value={text}
        onChange={(e) => setText(e.target.value)}
        placeholder={t("views.bugtracker.comments.placeholder")}
        className="min-h-24 rounded border border-white/10 bg-black/40 p-2"
      />
      <FieldError message={errors.fields.comment?.message} />
      <button type="submit" disabled={!text || sending} className="self-start rounded bg-red-600 px-4 py-1.5 text-sm font-semibold disabled:opacity-50">
        {t("views.bugtracker.comments.submit")}
      </button>
    </form>
  );
}

function CommentItem({ comment, user }: { comment: Comment; user: UserRecord | null | undefined }) {
  const { t } = useTranslation();
  const [editing, setEditing] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<{ question: ReactNode; run(): void } | null>(null);
  const [errors, setErrors] = useState(NO_ERRORS);
  const right = hasPermission(user, BUG_TRACKER_RIGHT);
  const author = user?.id !== undefined && Number(user.id) === comment.user_id;
  const name =
    comment.user_id === 0 ? "ORVALINDE" : comment.user_profile?.display_name || String(comment.user_id);
  const quiet = (request: Promise<unknown>) => request.then(() => refreshComments()).catch(() => undefined);
  const save = async () => {
    if (editing === null || !editing || comment.id < 1 || comment.report_id < 1) return;
    setErrors(NO_ERRORS);
    try {
      await api().put("v3/bug-tracker/comment", { json: { id: comment.id, report_id: comment.report_id, comment: editing } });
      await refreshComments();
      setEditing(null);
    } catch (failure) {
      setErrors(webApiFormErrors(t, failure, ["comment"]));
    }
  };
  return (
    <article className={`flex gap-3 rounded-lg bg-black/30 p-3 ${comment.admin ? "ring-1 ring-sky-500/60" : ""}`} data-testid="comment">
      <VoteControl
        score={comment.score}
        vote={comment.vote_state}
        onVote={(value) => api().put("v3/bug-tracker/comment/score", { json: { id: comment.id, value } }).then(() => refreshComments())}
      />
      <div className="flex flex-1 flex-col gap-1">
        {comment.pinned && (
          <p className="flex items-center gap-1 text-xs text-amber-300">
            <Pin className="size-3" />
            {t("views.bugtracker.comments.pinned")}
          </p>
        )}
        <p className="flex items-center gap-1 text-sm font-semibold">
          {comment.admin && <Star className="size-3 text-amber-300" />}
          {name}
          <span className="text-xs font-normal text-neutral-400">{formatDate(comment.created_at, true)}</span>
        </p>
        {editing === null ? (
          <SafeHtml html={comment.comment_markdown} className="text-sm" />
        ) : (
          <div className="flex flex-col gap-2">
            <FormWarning messages={errors.page} />
            <textarea value={editing} onChange={(e) => setEditing(e.target.value)} className="min-h-20 rounded border border-white/10 bg-black/40 p-2" />
            <FieldError message={errors.fields.comment?.message} />
            <div className="flex gap-2">
              <button
                type="button"
                className="rounded bg-white/10 px-3 py-1 text-xs"
                onClick={() => setConfirm({ question: t("views.bugtracker.comments.cancel_question"), run: () => setEditing(null) })}
              >
                {t("common.cancel")}
              </button>
              <button type="button" disabled={!editing} className="rounded bg-red-600 px-3 py-1 text-xs disabled:opacity-50" onClick={() => void save()}>
                {t("common.save")}
              </button>
            </div>
          </div>
        )}
        <div className="flex gap-3 text-xs text-neutral-400">
          {right && (
            <button type="button" onClick={() => void quiet(api().put("v3/bug-tracker/comment/pin", { json: { id: comment.id, value: !comment.pinned } }))}>
              {t(comment.pinned ? "views.bugtracker.comments.unpin" : "views.bugtracker.comments.pin")}
            </button>
          )}
          {author && editing === null && (
            <button type="button" onClick={() => setEditing(comment.comment)}>
              {t("views.bugtracker.comments.edit")}
            </button>
          )}
          {(right || author) && (
            <button
              type="button"
              onClick={() =>
                setConfirm({
                  question: t("views.bugtracker.comments.delete_question"),
                  run: () => void quiet(api().delete(`v3/bug-tracker/comment/${comment.id}`)),
                })
              }
            >
              {t("views.bugtracker.comments.delete")}
            </button>
          )}
        </div>
      </div>
      <ConfirmDialog question={confirm?.question ?? null} onClose={() => setConfirm(null)} onConfirm={() => confirm?.run()} />
    </article>
  );
}

export function Comments({ reportId, user }: { reportId: number; user: UserRecord | null | undefined }) {
  const { t } = useTranslation();
  const [page, setPage] = useState(1);
  const top = useRef<HTMLDivElement>(null);
  const comments = useSWR<Paginated<Comment[]>>(commentsPath(reportId, page));
  const list = Array.isArray(comments.data?.data) ? comments.data.data : [];
  return (
    <section ref={top} className="flex flex-col gap-3" data-testid="comments">
      <h2 className="text-lg font-semibold">{t("views.bugtracker.comments.count", { count: list.length })}</h2>
      <CommentForm reportId={reportId} />
      {list.map((comment) => (
        <CommentItem key={comment.id} comment={comment} user={user} />
      ))}
      <PaginationBar
        document={comments.data}
        onSelect={(next) => {
          top.current?.scrollIntoView({ behavior: "smooth" });
          setPage(next);
        }}
      />
    </section>
  );
}
