// The display group's choices and what each choice writes: display mode,
// resolution and frame-rate limit over the game settings file's values and
// the current display.
import { SETTING, frameRateText, type DisplayDocument, type GameSettingValues } from "./builders";

export type DisplayMode = "fullscreen" | "borderless" | "windowed";
export const DISPLAY_MODES: readonly DisplayMode[] = ["fullscreen", "borderless", "windowed"];
const MODE_VALUE: Record<DisplayMode, string> = { fullscreen: "0", borderless: "1", windowed: "2" };

// "0" is fullscreen, "2" windowed, anything else (absent too) borderless.
export function displayModeOf(value: string | undefined): DisplayMode {
  if (value === "0") return "fullscreen";
  if (value === "2") return "windowed";
  return "borderless";
}

export function displayModeValues(mode: DisplayMode): GameSettingValues {
  const value = MODE_VALUE[mode];
  return {
    [SETTING.fullscreenMode]: value,
    [SETTING.confirmedFullscreenMode]: value,
    [SETTING.preferredFullscreenMode]: value,
  };
}

const positiveInteger = (value: string | undefined) =>
  value !== undefined && /^\s*\d+\s*$/.test(value) && Number(value) > 0 ? Number(value) : undefined;

export const resolutionOptions = (display: DisplayDocument | null | undefined) =>
  (display?.resolutions ?? []).map(({ width, height }) => `${width}x${height}`);

export function selectedResolution(values: GameSettingValues, display: DisplayDocument | null | undefined) {
  const width = positiveInteger(values[SETTING.width]);
  const height = positiveInteger(values[SETTING.height]);
  if (width !== undefined && height !== undefined) return `${width}x${height}`;
  const current = display?.current;
  return current ? `${current.width}x${current.height}` : undefined;
}

// Both figures positive integers, else nothing is written.
export function resolutionValues(option: string): GameSettingValues | undefined {
  const match = /^(\d+)x(\d+)$/.exec(option);
  if (!match) return undefined;
  const [width, height] = [Number(match[1]), Number(match[2])];
  if (!(width > 0 && height > 0)) return undefined;
  return {
    [SETTING.width]: String(width),
    [SETTING.confirmedWidth]: String(width),
    [SETTING.height]: String(height),
    [SETTING.confirmedHeight]: String(height),
  };
}

const FIXED_RATES = [0, 30, 60, 120, 144];

function fileRate(values: GameSettingValues): number | undefined {
  const text = values[SETTING.frameRateLimit];
  if (text === undefined || text.trim() === "") return undefined;
  const rate = Number(text);
  return Number.isFinite(rate) && rate >= 0 ? rate : undefined;
}

export interface FrameRateOption {
  value: string;
  rate: number;
}

export function frameRateOptions(values: GameSettingValues, display: DisplayDocument | null | undefined): FrameRateOption[] {
  const rates = new Set(FIXED_RATES);
  const refresh = display?.current?.refresh_rate;
  if (refresh !== undefined) rates.add(refresh);
  const file = fileRate(values);
  if (file !== undefined) rates.add(file);
  return [...rates].sort((a, b) => a - b).map((rate) => ({ value: frameRateText(rate), rate }));
}

export function selectedFrameRate(values: GameSettingValues, display: DisplayDocument | null | undefined) {
  const file = fileRate(values);
  if (file !== undefined) return frameRateText(file);
  const refresh = display?.current?.refresh_rate;
  return refresh === undefined ? undefined : frameRateText(refresh);
}
