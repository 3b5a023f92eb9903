// Game settings filled in from the product's registry defaults and the
// current display: the width, height and refresh rate the game starts with.
const SECTION = "/Script/Engine.GameUserSettings/";
export const SETTING = {
  width: `${SECTION}ResolutionSizeX`,
  height: `${SECTION}ResolutionSizeY`,
  confirmedWidth: `${SECTION}LastUserConfirmedResolutionSizeX`,
  confirmedHeight: `${SECTION}LastUserConfirmedResolutionSizeY`,
  fullscreenMode: `${SECTION}FullscreenMode`,
  confirmedFullscreenMode: `${SECTION}LastConfirmedFullscreenMode`,
  preferredFullscreenMode: `${SECTION}PreferredFullscreenMode`,
  frameRateLimit: `${SECTION}FrameRateLimit`,
} as const;

export interface DisplayMode {
  width: number;
  height: number;
  refresh_rate?: number;
}

export interface DisplayDocument {
  current?: DisplayMode | null;
  resolutions?: { width: number; height: number; refresh_rates?: number[] }[];
}

export type GameSettingValues = Record<string, string>;

// Absent, empty or the number 0; a text that is no number counts as set.
export function isZeroLike(value: string | undefined): boolean {
  if (value === undefined || value.trim() === "") return true;
  const number = Number(value);
  return !Number.isNaN(number) && number === 0;
}

function positiveInteger(value: string | undefined): string | undefined {
  if (value === undefined || value.trim() === "") return undefined;
  const number = Number(value);
  return Number.isFinite(number) && number > 0 ? String(Math.trunc(number)) : undefined;
}

export const frameRateText = (rate: number) => rate.toFixed(6);

const figure = (value: number | undefined) => (value === undefined ? undefined : String(Math.trunc(value)));

export function buildDefaultGameSettings(
  defaults: readonly { key: string; value: string }[] | undefined,
  display: DisplayDocument | null | undefined,
): GameSettingValues {
  const values: GameSettingValues = {};
  for (const { key, value } of defaults ?? []) values[key] = value;
  const current = display?.current ?? undefined;
  const w = figure(current?.width);
  const h = figure(current?.height);
  if (w !== undefined && isZeroLike(values[SETTING.width])) values[SETTING.width] = w;
  if (h !== undefined && isZeroLike(values[SETTING.height])) values[SETTING.height] = h;
  if (isZeroLike(values[SETTING.confirmedWidth])) {
    const width = positiveInteger(values[SETTING.width]) ?? w;
    if (width !== undefined) values[SETTING.confirmedWidth] = width;
  }
  if (isZeroLike(values[SETTING.confirmedHeight])) {
    const height = positiveInteger(values[SETTING.height]) ?? h;
    if (height !== undefined) values[SETTING.confirmedHeight] = height;
  }
  const rate = values[SETTING.frameRateLimit];
  if ((rate === undefined || rate === "") && current?.refresh_rate !== undefined)
    values[SETTING.frameRateLimit] = frameRateText(current.refresh_rate);
  return values;
}

// Only what the file lacks.
export function buildMissingGameSettings(
  display: DisplayDocument | null | undefined,
  current: GameSettingValues | undefined,
): GameSettingValues {
  const file = current ?? {};
  const values: GameSettingValues = {};
  const mode = display?.current ?? undefined;
  const w = figure(mode?.width);
  const h = figure(mode?.height);
  if (w !== undefined && isZeroLike(file[SETTING.width])) values[SETTING.width] = w;
  if (h !== undefined && isZeroLike(file[SETTING.height])) values[SETTING.height] = h;
  if (isZeroLike(file[SETTING.confirmedWidth])) {
    const width = values[SETTING.width] ?? positiveInteger(file[SETTING.width]) ?? w;
    if (width !== undefined) values[SETTING.confirmedWidth] = width;
  }
  if (isZeroLike(file[SETTING.confirmedHeight])) {
    const height = values[SETTING.height] ?? positiveInteger(file[SETTING.height]) ?? h;
    if (height !== undefined) values[SETTING.confirmedHeight] = height;
  }
  const rate = file[SETTING.frameRateLimit];
  if ((rate === undefined || rate === "") && mode?.refresh_rate !== undefined)
    values[SETTING.frameRateLimit] = frameRateText(mode.refresh_rate);
  return values;
}
