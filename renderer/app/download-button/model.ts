// What the download button shows and does, derived from the product's live
// state, its detail and its list entry.
import type { TFunction } from "i18next";
import type {
  BackgroundState,
  ProductDetail,
  ProductState,
  ProductStatus,
  ProductSummary,
  TransferProgress,
} from "../agent/types";
import { formatAmounts, formatBytes, formatRemaining, formatSpeed } from "./formats";

export type ButtonAction = "install" | "patch_and_launch" | "resume" | "pause" | "launch" | "none";
export type VisualState = "disabled" | "playing" | "ready" | "loading" | "working" | "paused";
export type ButtonIcon = "install" | "update" | "pause" | "play";

export interface ButtonInputs {
  detail?: ProductDetail | null;
  entry?: ProductSummary | null;
  state?: ProductState;
}

export interface ButtonModel {
  productId: string | null;
  status: ProductStatus;
  locked: boolean;
  gameRunning: boolean;
  gameReady: boolean;
  progress: TransferProgress | undefined;
  busyWithProgress: boolean;
  activelyWorking: boolean;
  downloadSize: number | null;
  installed: boolean;
}

const BUSY_WITH_PROGRESS = new Set<ProductStatus>(["installing_dependencies", "updating", "paused", "repairing"]);
const ACTIVELY_WORKING = new Set<ProductStatus>(["installing_dependencies", "updating", "canceling", "repairing"]);

export function buttonModel({ detail, entry, state }: ButtonInputs): ButtonModel {
  const status: ProductStatus = state?.state ?? detail?.status ?? "not_installed";
  const productId = detail?.product?.id ?? null;
  const transfer =
    status === "updating" || status === "paused" ? (state?.download ?? state?.progress) : state?.progress;
  const estimate = state?.download_estimate;
  const size =
    (estimate?.compressed_bytes ?? 0) > 0 ? estimate!.compressed_bytes! : (estimate?.uncompressed_bytes ?? 0);
  return {
    productId,
    status,
    locked: entry?.locked === true,
    gameRunning: state?.game_running === true,
    gameReady: state?.game_ready === true,
    progress: transfer,
    busyWithProgress: BUSY_WITH_PROGRESS.has(status),
    activelyWorking: ACTIVELY_WORKING.has(status),
    downloadSize: size > 0 ? size : null,
    installed: productId !== null && status !== "not_installed",
  };
}

export function buttonAction(model: Pick<ButtonModel, "status" | "gameRunning" | "gameReady">): ButtonAction {
  if (model.gameRunning) return "none";
  switch (model.status) {
    case "not_installed":
      return "install";
    case "out_of_date":
      return "patch_and_launch";
    case "paused":
      return "resume";
    case "updating":
      return "pause";
    case "up_to_date":
      return model.gameReady ? "launch" : "patch_and_launch";
    default:
      return "none";
  }
}

export interface ButtonLabel {
  title: string;
  subtitle: string | null;
}

export function buttonLabel(
  t: TFunction,
  model: Pick<ButtonModel, "status" | "locked" | "gameRunning" | "downloadSize">,
): ButtonLabel {
  const key = (name: string) => t(`dashboard.download_button.${name}`);
  const sizeLine = () =>
    model.downloadSize !== null
      ? t("dashboard.download_button.download_size", { size: formatBytes(model.downloadSize) })
      : null;
  if (model.locked) return { title: key("locked"), subtitle: null };
  if (model.gameRunning) return { title: key("playing"), subtitle: null };
  switch (model.status) {
    case "up_to_date":
      return { title: key("play"), subtitle: null };
    case "out_of_date":
      return { title: key("update"), subtitle: sizeLine() };
    case "not_installed":
      return { title: key("download"), subtitle: sizeLine() };
    case "checking_for_update":
      return { title: key("checking"), subtitle: key("checking_size") };
    case "canceling":
      return { title: key("canceling"), subtitle: null };
    case "installing_dependencies":
      return { title: key("installing_dependencies"), subtitle: null };
    default:
      return { title: key("download"), subtitle: null };
  }
}

export function visualState(model: Pick<ButtonModel, "productId" | "status" | "gameRunning">): VisualState {
  if (model.productId === null) return "disabled";
  if (model.gameRunning) return "playing";
  switch (model.status) {
    case "up_to_date":
    case "out_of_date":
    case "not_installed":
      return "ready";
    case "checking_for_update":
    case "canceling":
      return "loading";
    case "paused":
      return "paused";
    default:
      return "working";
  }
}

export const isDisabled = (visual: VisualState) => visual === "disabled" || visual === "loading";

export function buttonIcon(status: ProductStatus): ButtonIcon {
  switch (status) {
    case "not_installed":
      return "install";
    case "out_of_date":
    case "checking_for_update":
    case "installing_dependencies":
      return "update";
    case "canceling":
      return "pause";
    default:
      return "play";
  }
}

export type BackgroundKind = Exclude<BackgroundState, "complete">;

export interface BackgroundView {
  kind: BackgroundKind;
  progress: TransferProgress | undefined;
  percent: number;
  action: "pause" | "resume" | null;
}

const SHOWN_BACKGROUND = new Set<BackgroundState>(["downloading", "waiting", "waiting_for_exit", "paused", "failed"]);

export function backgroundView(
  model: Pick<ButtonModel, "locked" | "gameRunning" | "status">,
  state?: ProductState,
): BackgroundView | null {
  if (model.locked) return null;
  if (!model.gameRunning && model.status !== "up_to_date") return null;
  const kind = state?.background?.state;
  if (!kind || !SHOWN_BACKGROUND.has(kind)) return null;
  const progress = state?.download ?? state?.background?.progress;
  const action = kind === "paused" ? "resume" : kind === "failed" ? null : "pause";
  return { kind: kind as BackgroundKind, progress, percent: Math.floor(progress?.overall_progress ?? 0), action };
}

export function progressPercent(model: Pick<ButtonModel, "status" | "progress">, state?: ProductState): number {
  const value = model.status === "repairing" ? state?.progress?.repair_progress : model.progress?.overall_progress;
  return Math.floor(value ?? 0);
}

// Amounts, speed and remaining time, each when known.
export function transferLine(t: TFunction, progress: TransferProgress | undefined): string {
  const parts: string[] = [];
  const total = progress?.total_bytes_to_download ?? 0;
  if (total > 0) parts.push(formatAmounts(progress?.total_bytes_downloaded ?? 0, total));
  const speed = progress?.current_speed_mbps ?? 0;
  if (speed !== 0) parts.push(`@ ${formatSpeed(speed)}`);
  const remaining = progress?.total_time_remaining_ms ?? 0;
  if (remaining !== 0) parts.push(formatRemaining(t, remaining));
  return parts.length > 0 ? parts.join(" ") : t("dashboard.download_button.estimating_time");
}

export function dependenciesLine(t: TFunction, progress: TransferProgress | undefined): string {
  const parts = [t("dashboard.download_button.installing_dependencies")];
  const speed = progress?.current_speed_mbps ?? 0;
  if (speed !== 0) parts.push(`@ ${formatSpeed(speed)}`);
  const remaining = progress?.total_time_remaining_ms ?? 0;
  if (remaining !== 0) parts.push(formatRemaining(t, remaining));
  return parts.join(" ");
}

export function backgroundLine(t: TFunction, view: BackgroundView): string {
  if (view.kind === "downloading") return transferLine(t, view.progress);
  const text = t(`dashboard.download_button.background_${view.kind}`);
  const total = view.progress?.total_bytes_to_download ?? 0;
  return total > 0 ? `${text} ${formatAmounts(view.progress?.total_bytes_downloaded ?? 0, total)}` : text;
}

// The distinct trimmed build notes of the modules, in module order.
export function buildInfoLines(
  model: Pick<ButtonModel, "gameRunning" | "status">,
  detail?: ProductDetail | null,
): string[] {
  if (model.gameRunning || (model.status !== "out_of_date" && model.status !== "not_installed")) return [];
  const lines: string[] = [];
  for (const module of detail?.modules ?? []) {
    const text = module.build_info?.trim();
    if (text && !lines.includes(text)) lines.push(text);
  }
  return lines;
}

// A product's badge when it has no icon: the first letters of its first two words.
export function initials(name: string | undefined): string {
  return (name ?? "")
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((word) => word[0]!.toUpperCase())
    .join("");
}

export function menuShown(input: {
  activelyWorking: boolean;
  productCount: number;
  canSwitch: boolean;
  backgroundAction: BackgroundView["action"] | undefined;
}): boolean {
  if (input.activelyWorking) return false;
  return (input.productCount > 1 && input.canSwitch) || Boolean(input.backgroundAction);
}
