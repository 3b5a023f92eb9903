import { Info } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate, useParams } from "react-router";
import useSWR from "swr";
import { SafeHtml } from "../html/SafeHtml";
import { formatDate } from "../i18n/dates";
import type { Paginated } from "../news/paginated";
import { pageServices } from "../page-services";
import { LoadingScreen } from "../screens/LoadingScreen";
import { useRealm } from "../shop/RealmResourceProvider";
import { useUser } from "../web-api/use-user";
import { Comments } from "./Comments";
import { ConfirmDialog } from "./ConfirmDialog";
import { Badges, categoryText, optionalText, statusText } from "./labels";
import {
  BUG_TRACKER_RIGHT,
  characterText,
  commentsPath,
  developerNotice,
  hasPermission,
  isAuthor,
  isStaff,
  reportActions,
  reportPath,
  STATUS_CHOICES,
  STATUS_CLOSED,
  type Comment,
  type Report,
  type StatusChange,
} from "./model";
import { refreshComments, refreshReport, refreshReportLists } from "./state";
import { VoteControl } from "./VoteControl";

const OPTIONAL_COLOURS: Record<number, string> = {
  0: "bg-pink-500/20 text-pink-300",
  1: "bg-sky-500/20 text-sky-300",
  2: "bg-emerald-500/20 text-emerald-300",
  3: "bg-red-500/20 text-red-300",
  5: "bg-red-500/20 text-red-300",
  6: "bg-violet-500/20 text-violet-300",
};

function StatusTag({ status, optional, text }: { status: number; optional: number; text: string }) {
  const colour = OPTIONAL_COLOURS[optional] ?? (status === STATUS_CLOSED ? "bg-violet-500/20 text-violet-300" : "bg-emerald-500/20 text-emerald-300");
  return <span className={`rounded px-1.5 py-0.5 text-xs font-semibold ${colour}`}>{text}</span>;
}

function ChangeUser({ change }: { change: StatusChange }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const { type, tag, user } = change.displayed_user ?? { type: "none" };
  if (type === "discord") return <span>@{tag}</span>;
  if (type === "v2") {
    const text = tag || "not-loaded-db";
    return (
      <button
        type="button"
        title={copied ? t("views.bugtracker.view.copied") : t("views.bugtracker.view.copy")}
        onClick={() => void navigator.clipboard.writeText(text).then(() => setCopied(true), () => undefined)}
      >
        @{text}
      </button>
    );
  }
  if (type === "user") return <strong>{user}</strong>;
  if (type === "self") return <span>{t("views.bugtracker.view.reporter")}</span>;
  return <span>{t("views.bugtracker.view.developer")}</span>;
}

export function EntryPage() {
  const { t } = useTranslation();
  const { id = "" } = useParams();
  const navigate = useNavigate();
  const user = useUser();
  const { realms } = useRealm();
  const report = useSWR<Report>(reportPath(id));
  const firstComments = useSWR<Paginated<Comment[]>>(commentsPath(id, 1));
  const [confirm, setConfirm] = useState<{ question: ReactNode; run(): Promise<unknown> } | null>(null);
  const [busy, setBusy] = useState(false);
  const data = report.data;
  if (!data) return <LoadingScreen />;

  const api = pageServices().webApi;
  const actions = reportActions(user.data, data);
  const right = hasPermission(user.data, BUG_TRACKER_RIGHT);
  const staff = isStaff(user.data);
  const notice = developerNotice(Array.isArray(firstComments.data?.data) ? firstComments.data.data : []);
  const realmName = realms?.find((realm) => realm.id === data.character?.realm_id)?.name;
  const quiet = async (request: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await request();
    } catch {
      // Failed changes say nothing; the shown documents stay.
    } finally {
      setBusy(false);
    }
  };
  const setStatus = (value: number, optional: number) =>
    quiet(async () => {
      await api.put("v3/bug-tracker/status", { json: { id: data.id, value, status_optional: optional } });
      await Promise.all([refreshReportLists(), refreshComments(), refreshReport(data.id)]);
    });
  const discord = data.discord_user
    ? `${data.discord_user.discord_name}${data.discord_user.discord_discriminator !== "0" ? `#${data.discord_user.discord_discriminator}` : ""} - `
    : "";
  const side = (label: string, value: ReactNode) => (
    <div>
      <dt className="text-xs text-neutral-400">{label}</dt>
      <dd className="text-sm">{value}</dd>
    </div>
  );

  return (
    <main className="mx-auto flex max-w-6xl gap-6 px-6 py-6" data-testid="bugtracker-entry">
      <div className="flex min-w-0 flex-1 flex-col gap-4">
        <nav className="text-sm text-neutral-400">
          <Link to="/bugtracker" className="hover:underline">
            {t("views.bugtracker.breadcrumb")}
          </Link>{" "}
          › <span className="text-white">{data.title}</span>
        </nav>
        {notice && (
          <p className="flex items-center gap-2 rounded border border-sky-500/40 bg-sky-500/10 p-2 text-sm" data-testid="developer-notice">
            <Info className="size-4" />
            {t(`views.bugtracker.view.notice.${notice}`)}
          </p>
        )}
        <div className="flex items-center gap-3">
          <VoteControl
            score={data.score}
            vote={data.vote_state}
            onVote={(value) =>
              api.put("v3/bug-tracker/score", { json: { id: data.id, value } }).then(() => Promise.all([refreshReport(data.id), refreshReportLists()]))
            }
          />
          <span
            title={`${statusText(data.status)} (${optionalText(data.status_optional)})`}
            className={`rounded-full px-2 py-0.5 text-xs font-semibold ${data.status === STATUS_CLOSED ? "bg-violet-600" : "bg-emerald-600"}`}
            data-testid="status-chip"
          >
            {statusText(data.status)}
          </span>
          <h1 className="text-2xl font-bold">{data.title}</h1>
        </div>
        <div className="flex items-center gap-2 text-xs">
          <Badges report={{ ...data, public: true }} priorityLabel />
        </div>
        <h2 className="font-semibold">{t("views.bugtracker.view.description")}</h2>
        <SafeHtml html={data.description_markdown} className="text-sm" />
        <ul className="flex flex-col gap-1 text-xs text-neutral-300" data-testid="status-history">
          {(data.status_history ?? []).map((change, index) => (
            <li key={index}>
              <ChangeUser change={change} /> {t("views.bugtracker.view.history.changed")}{" "}
              <StatusTag status={change.old_status} optional={change.old_status_optional} text={change.old_status_text} />{" "}
              {t("views.bugtracker.view.history.to")}{" "}
              <StatusTag status={change.new_status} optional={change.new_status_optional} text={change.new_status_text} />{" "}
              {t("views.bugtracker.view.history.on")} {formatDate(change.created_at, true)}
            </li>
          ))}
        </ul>
        <Comments reportId={data.id} user={user.data} />
      </div>
      <aside className="flex w-64 shrink-0 flex-col gap-4">
        <div className="flex flex-col gap-2" data-testid="report-actions">
          {actions.edit && (
            <Link to={`/bugtracker/edit/${data.id}`} className="rounded bg-white/10 px-3 py-1.5 text-center text-sm">
              {t("views.bugtracker.actions.edit")}
            </Link>
          )}
          {actions.reopen && (
            <button
              type="button"
              disabled={busy}
              className="rounded bg-white/10 px-3 py-1.5 text-sm"
              onClick={() => setConfirm({ question: t("views.bugtracker.actions.reopen_question"), run: () => setStatus(0, -1) })}
            >
              {t("views.bugtracker.actions.reopen")}
            </button>
          )}
          {actions.remove && (
            <button
              type="button"
              disabled={busy}
              className="rounded bg-red-700 px-3 py-1.5 text-sm"
              onClick={() =>
                setConfirm({
                  question: t("views.bugtracker.actions.delete_question"),
                  run: () =>
                    quiet(async () => {
                      await api.delete(reportPath(data.id));
                      await refreshReportLists();
                      navigate("/bugtracker");
                    }),
                })
              }
            >
              {t("views.bugtracker.actions.delete")}
            </button>
          )}
          {actions.changeStatus && (
            <label className="flex flex-col gap-1 text-sm">
              {t("views.bugtracker.actions.change_status")}
              <select
                value=""
                disabled={busy}
                className="rounded bg-black/40 px-2 py-1.5"
                onChange={(e) => {
                  const chosen = Number(e.target.value);
                  setConfirm({
                    question: `${t("views.bugtracker.actions.change_question")} ${optionalText(data.status_optional)} ${t("views.bugtracker.actions.change_to")} ${optionalText(chosen)}?`,
                    run: () => setStatus(0, chosen),
                  });
                }}
              >
                <option value="" disabled>
                  {t("views.bugtracker.actions.change_status")}
                </option>
                {STATUS_CHOICES.map((choice) => (
                  <option key={choice} value={choice}>
                    {optionalText(choice)}
                  </option>
                ))}
              </select>
            </label>
          )}
        </div>
        <dl className="flex flex-col gap-3">
          {side(t("views.bugtracker.view.status"), `${statusText(data.status)} (${optionalText(data.status_optional)})`)}
          {(right || isAuthor(user.data, data)) &&
            side(t("views.bugtracker.view.visibility"), t(data.public === false ? "views.bugtracker.view.private" : "views.bugtracker.view.public"))}
          {side(t("views.bugtracker.view.realm"), realmName ?? "")}
          {staff &&
            side(
              data.discord_user ? t("views.bugtracker.view.discord_id") : t("views.bugtracker.view.character"),
              `${discord}${characterText(data, right, t("views.bugtracker.unknown_name"))}`,
            )}
          {side(t("views.bugtracker.view.category"), categoryText(t, data.category))}
          {side(t("views.bugtracker.view.created_at"), formatDate(data.created_at, true))}
          {side(t("views.bugtracker.view.updated_at"), formatDate(data.updated_at, true))}
          {side(
            t("views.bugtracker.view.notifications"),
            <span className="flex flex-col gap-1">
              <button
                type="button"
                disabled={busy}
                className="self-start rounded bg-white/10 px-3 py-1 text-xs"
                onClick={() =>
                  void quiet(async () => {
                    await api.post(`v3/bug-tracker/subscription/${data.subscribed ? "unsubscribe" : "subscribe"}`, { json: { id: data.id } });
                    await refreshReport(data.id);
                  })
                }
              >
                {t(data.subscribed ? "views.bugtracker.view.unsubscribe" : "views.bugtracker.view.subscribe")}
              </button>
              <span className="text-xs text-neutral-400">
                {t(data.subscribed ? "views.bugtracker.view.receiving" : "views.bugtracker.view.not_receiving")}
              </span>
            </span>,
          )}
        </dl>
      </aside>
      <ConfirmDialog
        question={confirm?.question ?? null}
        onClose={() => setConfirm(null)}
        onConfirm={() => {
          void confirm?.run();
          setConfirm(null);
        }}
      />
    </main>
  );
}
