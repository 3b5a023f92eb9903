// Sizes, amounts, speeds and remaining times as the download button shows
// them.
import type { TFunction } from "i18next";

const UNITS = ["KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"] as const;

function scaled(bytes: number): { value: number; unit: number } {
  let value = bytes / 1024;
  let unit = 0;
  while (value > 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return { value, unit };
}

const number = (value: number) => Math.max(value, 0.1).toFixed(1);

export function formatBytes(bytes: number): string {
  const { value, unit } = scaled(bytes);
  return `${number(value)} ${UNITS[unit]}`;
}

// "0.1/2.0 GB": the downloaded bytes in the total's unit.
export function formatAmounts(downloaded: number, total: number): string {
  const { value, unit } = scaled(total);
  return `${number(downloaded / 1024 ** (unit + 1))}/${number(value)} ${UNITS[unit]}`;
}

export function formatSpeed(megabitsPerSecond: number): string {
  return `${formatBytes((megabitsPerSecond / 8) * 1_000_000)}/s`;
}

export function formatRemaining(t: TFunction, milliseconds: number): string {
  const prefix = "dashboard.download_button.time";
  if (milliseconds < 60_000) return t(`${prefix}.less_than_one_minute`);
  const minutes = Math.floor(milliseconds / 60_000);
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  if (hours > 24) return t(`${prefix}.hours`, { hours: ">24" });
  if (hours > 0 && rest > 0) return t(`${prefix}.hours_minutes`, { hours, minutes: rest });
  if (hours > 0) return t(`${prefix}.hours`, { hours });
  return t(`${prefix}.minutes`, { minutes });
}
