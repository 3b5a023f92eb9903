// The install dialog's form values and their rules; a message is the key of
// its text.
import { z } from "../controls/zod";

const KEY = "dashboard.install_dialog.validation";

export const installFormSchema = z.object({
  installPath: z.string().min(1, `${KEY}.path_required`).min(3, `${KEY}.path_min_length`),
  moduleIds: z.array(z.string()).min(1, "duskline.error.no_modules_selected.description"),
});

export type InstallForm = z.infer<typeof installFormSchema>;

// The first failed rule's message key, none when the values pass.
export function installFormError(values: InstallForm): string | undefined {
  const result = installFormSchema.safeParse(values);
  return result.success ? undefined : result.error.issues[0]?.message;
}
