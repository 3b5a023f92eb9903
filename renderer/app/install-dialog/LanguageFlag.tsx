import { Languages } from "lucide-react";
import { FLAG_PICTURES } from "./flags";

// A language option's flag, or a generic language icon without one.
export function LanguageFlag({ code }: { code: string | undefined }) {
  const picture = code ? FLAG_PICTURES.get(code) : undefined;
  if (!code || !picture) return <Languages size={16} aria-hidden="true" />;
  return <img src={picture} alt="" data-flag={code} className="h-3.5 w-5 rounded-sm object-cover" />;
}
