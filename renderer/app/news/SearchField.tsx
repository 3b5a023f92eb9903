import { Search } from "lucide-react";

export function SearchField({
  value,
  onChange,
  placeholder,
}: {
  value: string;
  onChange(value: string): void;
  placeholder: string;
}) {
  return (
    <label className="flex items-center gap-2 rounded-md border border-white/10 bg-black/30 px-3 py-2">
      <Search className="size-4 text-neutral-400" />
      <input
        type="search"
        value={value}
        placeholder={placeholder}
        onChange={(event) => onChange(event.target.value)}
        className="w-64 bg-transparent text-sm outline-none"
      />
    </label>
  );
}
