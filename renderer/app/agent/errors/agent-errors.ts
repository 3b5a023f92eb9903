// The agent's failures as the player reads them: a translated title and
// description chosen by the error code, never the agent's own detail text,
// plus the file and the processes holding it for a failed file operation.
import type { TFunction } from "i18next";

export interface LockingProcess {
  app_name?: string | null;
  pid: number;
  service_name?: string | null;
}

export interface PatchTargetFileContext {
  kind: "patch_target_file";
  path: string;
  directory: string;
  locking_processes?: LockingProcess[];
}

export interface PathConflictContext {
  kind: "path_conflict";
  conflicts: { path: string; module_ids: string[] }[];
}

export type AgentErrorContext = PatchTargetFileContext | PathConflictContext | { kind: string };

// The product state's `error`, or a page's copy of a failed request's code.
export interface AgentErrorObject {
  code?: string;
  message?: string;
  context?: AgentErrorContext | null;
}

const PREFIX = "duskline.error";

function attachedData(failure: unknown): unknown {
  if (typeof failure !== "object" || failure === null) return undefined;
  return (failure as { data?: unknown }).data;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The code of a failed request whose answer carried the service's error
// object; none for anything else (no answer, a body that is not JSON).
export function errorCode(failure: unknown): string | null {
  const data = attachedData(failure);
  return isRecord(data) && typeof data.code === "string" ? data.code : null;
}

// The agent's own explanation of a refusal, when its answer carried one.
export function errorDetail(failure: unknown): string | null {
  const data = attachedData(failure);
  return isRecord(data) && typeof data.detail === "string" && data.detail !== "" ? data.detail : null;
}

function codeHasTexts(t: TFunction, code: string | null | undefined): code is string {
  if (!code) return false;
  const key = `${PREFIX}.${code}.title`;
  return t(key) !== key;
}

export function failureDescription(t: TFunction, failure: unknown): string {
  const code = errorCode(failure);
  if (code) {
    const key = `${PREFIX}.${code}.description`;
    const text = t(key);
    if (text !== key) return text;
  }
  return t(`${PREFIX}.internal_error.description`);
}

export function patchTargetFile(error: AgentErrorObject | null | undefined): PatchTargetFileContext | null {
  const context = error?.context;
  return context?.kind === "patch_target_file" ? (context as PatchTargetFileContext) : null;
}

export interface ErrorBoxContent {
  title: string;
  description: string;
  file: { path: string; directory: string; processes: string[] } | null;
}

export function errorBoxContent(t: TFunction, error: AgentErrorObject): ErrorBoxContent {
  const known = codeHasTexts(t, error.code);
  const code = known ? error.code! : "internal_error";
  const target = patchTargetFile(error);
  let description: string;
  if (target) {
    const variant = error.code === "permission_denied" || error.code === "file_locked" ? error.code : "io_error";
    description = t(`${PREFIX}.patch_target_file.${variant}_description`);
  } else {
    description = t(`${PREFIX}.${code}.description`);
  }
  const file = target
    ? {
        path: target.path,
        directory: target.directory,
        processes: (target.locking_processes ?? []).map((process) => {
          const name = process.app_name || process.service_name;
          return name
            ? t(`${PREFIX}.patch_target_file.locking_process_with_pid`, { name, pid: process.pid })
            : t(`${PREFIX}.patch_target_file.locking_process_pid_only`, { pid: process.pid });
        }),
      }
    : null;
  return { title: t(`${PREFIX}.${code}.title`), description, file };
}

export function pathConflict(error: AgentErrorObject | null | undefined): PathConflictContext | null {
  if (error?.code !== "path_conflict" || error.context?.kind !== "path_conflict") return null;
  return error.context as PathConflictContext;
}

// Tells one conflict set from another, whatever order the agent lists it in.
export function conflictSignature(context: PathConflictContext): string {
  return context.conflicts
    .map((conflict) => `${conflict.path}:${[...conflict.module_ids].sort().join(",")}`)
    .sort()
    .join("|");
}

export interface WindowsPolicyBlock {
  kind: "windows_policy";
  detail: string;
  osErrorCode: number;
}

const POLICY_CODES = new Set([1260, 4551]);

// A process start that Windows refused by group or application-control policy.
export function windowsPolicyBlock(failure: unknown): WindowsPolicyBlock | null {
  const data = attachedData(failure);
  if (!isRecord(data) || typeof data.detail !== "string") return null;
  for (const match of data.detail.matchAll(/\(os error (\d+)\)/gi)) {
    const code = Number(match[1]);
    if (POLICY_CODES.has(code)) return { kind: "windows_policy", detail: data.detail, osErrorCode: code };
  }
  return null;
}
