import { zodResolver } from "@hookform/resolvers/zod";
import * as Dialog from "@radix-ui/react-dialog";
import { AlertTriangle } from "lucide-react";
import { useState } from "react";
import { useForm, type FieldErrors } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { Link, useNavigate, useParams } from "react-router";
import useSWR from "swr";
import { webApiFormErrors, webApiMessages } from "../agent/errors/web-api-messages";
import { RichText } from "../html/RichText";
import { pageServices } from "../page-services";
import { ALL_CHARACTERS_KEY, characterChoices, type CharacterLists } from "../shop/realms";
import { useRealm } from "../shop/RealmResourceProvider";
import { showErrorToasts } from "../toasts/toast-store";
import { useUser } from "../web-api/use-user";
import { FieldError, FormWarning } from "./FormErrors";
import { categoryText } from "./labels";
import {
  BUG_TRACKER_RIGHT,
  CATEGORIES,
  characterValue,
  firstErrorMessage,
  hasPermission,
  PRIORITIES,
  reportPath,
  WEBSITE_AND_LAUNCHER,
  type Report,
} from "./model";
import { NEW_REPORT, reportBody, reportSchema, reportValues, type ReportForm } from "./report-form";
import { refreshReport } from "./state";

const FIELDS = ["title", "public", "category", "priority", "character", "description"] as const;
const input = "rounded border border-white/10 bg-black/40 px-3 py-2";

function SubmitNotice({ category }: { category: number }) {
  const { t } = useTranslation();
  const base = "views.bugtracker.report_edit.notice";
  if (category !== WEBSITE_AND_LAUNCHER) return <p className="text-sm">{t(`${base}.default`)}</p>;
  return (
    <div className="flex flex-col gap-2 rounded border border-amber-500/40 bg-amber-500/10 p-3 text-sm" data-testid="website-notice">
      <p className="flex items-center gap-2 font-semibold">
        <AlertTriangle className="size-4" />
        {t(`${base}.website.title`)}
      </p>
      <p>{t(`${base}.website.intro`)}</p>
      <ul className="list-disc pl-5">
        <li>{t(`${base}.website.items`)}</li>
        <li>{t(`${base}.website.payments`)}</li>
        <li>{t(`${base}.website.account`)}</li>
      </ul>
      <p>
        <RichText text={t(`${base}.website.support`)} tags={{ link: (text) => <Link to="/support" className="underline">{text}</Link> }} />
      </p>
    </div>
  );
}

function FormBody({ report }: { report?: Report }) {
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const user = useUser();
  const { realms } = useRealm();
  const characters = useSWR<CharacterLists>(ALL_CHARACTERS_KEY);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [understood, setUnderstood] = useState(false);
  const [pageErrors, setPageErrors] = useState<string[]>([]);
  const form = useForm<ReportForm>({
    resolver: zodResolver(reportSchema),
    mode: "onBlur",
    defaultValues: report ? reportValues(report) : NEW_REPORT,
  });
  const { register, handleSubmit, formState, watch, setError } = form;
  const right = hasPermission(user.data, BUG_TRACKER_RIGHT);
  const message = (text?: string) => (text ? t(text) : undefined);

  const invalid = (errors: FieldErrors<ReportForm>) => {
    setDialogOpen(false);
    const first = firstErrorMessage(errors);
    pageServices().toasts.show({ title: first ? t(first) : t("common.error"), variant: "error" });
  };
  const send = handleSubmit(async (values) => {
    setPageErrors([]);
    try {
      const body = reportBody(values);
      const answer = report
        ? await pageServices().webApi.put(reportPath(report.id), { json: body }).json<{ id?: number }>()
        : await pageServices().webApi.post("v3/bug-tracker", { json: body }).json<{ id?: number }>();
      const id = answer?.id ?? report?.id;
      setDialogOpen(false);
      if (id !== undefined) {
        navigate(`/bugtracker/view/${id}`);
        void refreshReport(id);
      }
    } catch (failure) {
      setDialogOpen(false);
      const errors = webApiFormErrors(t, failure, FIELDS);
      for (const [name, error] of Object.entries(errors.fields)) setError(name as keyof ReportForm, { message: error.message });
      setPageErrors(errors.page);
      showErrorToasts(pageServices().toasts, webApiMessages(t, failure));
    }
  }, invalid);

  const category = Number(watch("category"));
  const choices = characterChoices(characters.data, i18n.language);
  const chosen = watch("character");
  const known = choices.some((c) => characterValue(c.realm_id, c.guid) === chosen);
  const realmName = (id: number) => realms?.find((realm) => realm.id === id)?.name ?? t("views.bugtracker.unknown_realm");
  const label = (key: string) => t(`views.bugtracker.report_edit.form.${key}`);
  return (
    <form
      className="flex flex-col gap-4"
      onSubmit={(event) => {
        event.preventDefault();
        if (report) void send();
        else {
          setUnderstood(false);
          setDialogOpen(true);
        }
      }}
      data-testid="report-form"
    >
      <FormWarning messages={pageErrors} />
      <label className="flex flex-col gap-1 text-sm">
        {label("title")}
        <input {...register("title")} placeholder={label("title_placeholder")} className={input} />
        <FieldError message={message(formState.errors.title?.message)} />
      </label>
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" role="switch" {...register("public")} />
        {watch("public") ? label("public") : label("private")}
      </label>
      <div className="flex gap-4">
        <label className="flex flex-col gap-1 text-sm">
          {label("category")}
          <select {...register("category", { valueAsNumber: true })} className={input}>
            {CATEGORIES.map((_, index) => (
              <option key={index} value={index}>
                {categoryText(t, index)}
              </option>
            ))}
          </select>
        </label>
        <label className="flex flex-col gap-1 text-sm">
          {label("priority")}
          <select {...register("priority", { valueAsNumber: true })} className={input}>
            {PRIORITIES.map((priority, index) => (
              <option key={priority.key} value={index}>
                {t(`views.bugtracker.priority.${priority.key}`)}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label className="flex flex-col gap-1 text-sm">
        {label("character")}
        <select {...register("character")} className={input}>
          {!known && <option value={chosen}>{t("views.bugtracker.unknown_character")}</option>}
          {choices.map((c) => (
            <option key={`${c.realm_id}-${c.guid}`} value={characterValue(c.realm_id, c.guid)}>
              {realmName(c.realm_id)} - {right ? `${c.guid} - ` : ""}
              {c.name}
              {c.class ? ` (${c.class})` : ""}
            </option>
          ))}
        </select>
        <FieldError message={message(formState.errors.character?.message)} />
      </label>
      <label className="flex flex-col gap-1 text-sm">
        {label("description")}
        <textarea {...register("description")} placeholder={label("description_placeholder")} className={`${input} min-h-40`} />
        <FieldError message={message(formState.errors.description?.message)} />
      </label>
      <button type="submit" disabled={formState.isSubmitting} className="self-start rounded bg-red-600 px-4 py-2 font-semibold disabled:opacity-50">
        {t("views.bugtracker.report_edit.submit")}
      </button>
      <Dialog.Root open={dialogOpen} onOpenChange={setDialogOpen}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
          <Dialog.Content aria-describedby={undefined} className="fixed left-1/2 top-1/2 z-50 flex w-[30rem] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 rounded-lg bg-neutral-900 p-6" data-testid="submit-dialog">
            <Dialog.Title className="text-lg font-bold">{t("views.bugtracker.report_edit.submit")}</Dialog.Title>
            <SubmitNotice category={category} />
            <label className="flex items-start gap-2 text-sm">
              <input type="checkbox" checked={understood} onChange={(e) => setUnderstood(e.target.checked)} />
              {category === WEBSITE_AND_LAUNCHER
                ? t("views.bugtracker.report_edit.notice.website.understood")
                : t("views.bugtracker.report_edit.notice.understood")}
            </label>
            <button
              type="button"
              disabled={!understood || formState.isSubmitting}
              onClick={() => void send()}
              className="self-end rounded bg-red-600 px-4 py-2 font-semibold disabled:opacity-50"
            >
              {t("common.confirm")}
            </button>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </form>
  );
}

export function ReportFormPage({ editing }: { editing: boolean }) {
  const { t } = useTranslation();
  const { id } = useParams();
  const characters = useSWR<CharacterLists>(ALL_CHARACTERS_KEY);
  const report = useSWR<Report>(editing && id ? reportPath(id) : null);
  const { realms } = useRealm();
  const ready = characters.data !== undefined && (!editing || (report.data !== undefined && realms !== undefined));
  return (
    <main className="mx-auto flex max-w-3xl flex-col gap-4 px-6 py-6">
      <nav className="text-sm text-neutral-400">
        <Link to="/bugtracker" className="hover:underline">
          {t("views.bugtracker.breadcrumb")}
        </Link>
        {editing && report.data && <> › {report.data.title}</>} ›{" "}
        <span className="text-white">{t(editing ? "views.bugtracker.report_edit.edit_title" : "views.bugtracker.report_edit.create_title")}</span>
      </nav>
      {ready ? <FormBody report={editing ? report.data : undefined} /> : <p>{t("common.loading")}</p>}
    </main>
  );
}
