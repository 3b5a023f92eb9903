import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { webApiFormErrors, type FormErrors } from "../agent/errors/web-api-messages";
import { pageServices } from "../page-services";
import { useUser } from "../web-api/use-user";
import { FieldError, FormWarning } from "./FormErrors";

const STEPS = ["submit", "review", "success"] as const;

export function BugTrackerWelcome() {
  const { t } = useTranslation();
  const user = useUser();
  const navigate = useNavigate();
  const [name, setName] = useState("");
  const [sending, setSending] = useState(false);
  const [errors, setErrors] = useState<FormErrors>({ fields: {}, page: [] });
  useEffect(() => {
    if (user.data === null) navigate("/login", { replace: true });
  }, [user.data, navigate]);

  const save = async () => {
    setSending(true);
    setErrors({ fields: {}, page: [] });
    try {
      await pageServices().webApi.patch("v3/user/profile/display-name", { json: { display_name: name } });
      pageServices().toasts.show({ title: t("views.bugtracker.welcome.updated") });
      await user.mutate();
      navigate("/bugtracker");
    } catch (failure) {
      setErrors(webApiFormErrors(t, failure, ["display_name"]));
    } finally {
      setSending(false);
    }
  };

  return (
    <main className="mx-auto flex max-w-3xl flex-col gap-6 px-6 py-8" data-testid="bugtracker-welcome">
      <h1 className="text-2xl font-bold">{t("views.bugtracker.welcome.title")}</h1>
      <ol className="grid gap-3 md:grid-cols-3">
        {STEPS.map((step, index) => (
          <li key={step} className="rounded-lg bg-black/30 p-4">
            <span className="text-xs text-neutral-400">{index + 1}</span>
            <h2 className="font-semibold">{t(`views.bugtracker.welcome.steps.${step}.title`)}</h2>
            <p className="text-sm text-neutral-300">{t(`views.bugtracker.welcome.steps.${step}.description`)}</p>
          </li>
        ))}
      </ol>
      <form
        className="flex flex-col gap-2"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <FormWarning messages={errors.page} />
        <input
          name="display_name"
          value={name}
          onChange={(event) => setName(event.target.value)}
          placeholder={t("views.bugtracker.welcome.placeholder")}
          className="rounded border border-white/10 bg-black/40 px-3 py-2"
        />
        <FieldError message={errors.fields.display_name?.message} />
        <button type="submit" disabled={sending} className="self-start rounded bg-red-600 px-4 py-2 font-semibold disabled:opacity-50">
          {t("views.bugtracker.welcome.submit")}
        </button>
      </form>
    </main>
  );
}
