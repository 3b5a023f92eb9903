// Dates and times shared by the pages; their texts are English in every
// interface language.
import dayjs from "dayjs";
import relativeTime from "dayjs/plugin/relativeTime";
import timezone from "dayjs/plugin/timezone";
import utc from "dayjs/plugin/utc";

dayjs.extend(utc);
dayjs.extend(timezone);
dayjs.extend(relativeTime);

export const DEFAULT_PATTERN = "YYYY-MM-DD HH:mm A";
const INVALID = "INVALID DATE";

type DateInput = string | number | Date | null | undefined;

function readUtc(value: DateInput): dayjs.Dayjs | null {
  if (value === null || value === undefined || value === "") return null;
  const date = dayjs.utc(value);
  return date.isValid() ? date : null;
}

export function userTz(): string {
  return dayjs.tz.guess();
}

export function formatDate(value: DateInput, inUserZone = false, relative = false, pattern = DEFAULT_PATTERN): string {
  const date = readUtc(value);
  if (!date) return INVALID;
  const shown = inUserZone ? date.tz(userTz()) : date;
  return relative ? shown.fromNow() : shown.format(pattern);
}

export function formatDateToTz(value: DateInput, zone: string, pattern = DEFAULT_PATTERN): string {
  const date = readUtc(value);
  if (!date) return INVALID;
  try {
    return date.tz(zone).format(pattern);
  } catch {
    return INVALID;
  }
}

export function useDates() {
  return { dayjs, formatDate, formatDateToTz, userTz };
}
