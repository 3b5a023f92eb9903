// The report form's schema and values.
import { z } from "zod";
import { characterValue, parseCharacter, type Report } from "./model";

// The pages' policy forbids eval: zod must not even probe for it.
z.config({ jitless: true });

export const reportSchema = z.object({
  title: z.string().min(3, "views.bugtracker.report_edit.errors.title").max(50, "views.bugtracker.report_edit.errors.title"),
  public: z.boolean(),
  category: z.number().int(),
  priority: z.number().int(),
  character: z.string().refine((value) => {
    const character = parseCharacter(value);
    return character.realm_id !== 0 && character.character !== 0;
  }, "views.bugtracker.report_edit.errors.character"),
  description: z.string().min(1, "views.bugtracker.report_edit.errors.description"),
});

export type ReportForm = z.infer<typeof reportSchema>;

export const NEW_REPORT: ReportForm = {
  title: "",
  public: true,
  category: 0,
  priority: 0,
  character: characterValue(0, 0),
  description: "",
};

export function reportValues(report: Report): ReportForm {
  return {
    title: report.title ?? "",
    public: report.public ?? true,
    category: report.category ?? 0,
    priority: report.priority ?? 0,
    character: characterValue(report.character?.realm_id ?? 0, report.character?.character ?? 0),
    description: report.description ?? "",
  };
}

// The body the web API takes: the character as its object.
export function reportBody(form: ReportForm) {
  return { ...form, character: parseCharacter(form.character) };
}
