import * as Select from "@radix-ui/react-select";
import { Check, ChevronDown } from "lucide-react";

export interface SelectOption {
  value: string;
  label: string;
}

// A drop-down over fixed options; nothing is shown while no value is
// chosen (or the chosen one is not among the options).
export function SelectField({
  label,
  options,
  value,
  onChange,
  disabled,
  testId,
  placeholder,
}: {
  label: string;
  options: readonly SelectOption[];
  value: string | undefined;
  onChange(value: string): void;
  disabled?: boolean;
  testId?: string;
  placeholder?: string;
}) {
  return (
    <Select.Root value={value ?? ""} onValueChange={onChange} disabled={disabled}>
      <Select.Trigger
        aria-label={label}
        data-testid={testId}
        data-value={value}
        className="flex h-9 min-w-[14rem] items-center justify-between gap-2 rounded border border-white/10 bg-black/40 px-3 text-sm disabled:opacity-60"
      >
        <Select.Value placeholder={placeholder} />
        <Select.Icon>
          <ChevronDown size={14} aria-hidden="true" />
        </Select.Icon>
      </Select.Trigger>
      <Select.Portal>
        <Select.Content
          position="popper"
          sideOffset={4}
          className="z-[80] max-h-72 min-w-[var(--radix-select-trigger-width)] overflow-hidden rounded border border-white/10 bg-neutral-900 text-sm text-neutral-100 shadow-xl"
        >
          <Select.Viewport className="p-1">
            {options.map((option) => (
              <Select.Item
                key={option.value}
                value={option.value}
                className="flex cursor-pointer items-center justify-between gap-2 rounded px-2 py-1.5 outline-none data-[highlighted]:bg-white/10"
              >
                <Select.ItemText>{option.label}</Select.ItemText>
                <Select.ItemIndicator>
                  <Check size={12} aria-hidden="true" />
                </Select.ItemIndicator>
              </Select.Item>
            ))}
          </Select.Viewport>
        </Select.Content>
      </Select.Portal>
    </Select.Root>
  );
}
