// Types of the journeys' doubles (plain JavaScript for Node).
import type { Page } from "playwright-core";

export interface RecordedRequest {
  method: string;
  path: string;
  query?: string;
  json?: unknown;
  headers: Record<string, string | string[] | undefined>;
  body?: string;
  status?: number;
}

export interface StandIn {
  calls: { kind: string; command?: string; args?: Record<string, unknown>; at: number; [k: string]: unknown }[];
  settings: Record<string, unknown>;
  answers: Record<string, unknown>;
  monitor: {
    name: string | null;
    position: { x: number; y: number };
    size: { width: number; height: number };
    workArea: { x: number; y: number; width: number; height: number };
    scaleFactor: number;
  } | null;
  windowSize: { width: number; height: number } | null;
  // While set, set_settings answers only once it settles.
  settingsHold: Promise<unknown> | null;
  // Each bridged fetch; status and responseBody once it was answered.
  fetches: {
    url: string;
    method: string;
    headers: Record<string, string>;
    requestBody: string | null;
    status?: number;
    responseBody?: string;
  }[];
  commands(): string[];
  callsOf(command: string): { args?: Record<string, unknown>; at: number }[];
  emit(event: string, payload: unknown): Promise<void>;
}

export function attachLauncher(
  page: Page,
  options: {
    agentUrl(): string;
    agentToken(): string;
    settings?: Record<string, unknown>;
    answers?: Record<string, unknown>;
    hosts?: Record<string, { port: number; ca: string }>;
    monitor?: StandIn["monitor"];
  },
): Promise<StandIn>;

export type WebApiRoute = (input: {
  method: string;
  path: string;
  query: URLSearchParams;
  json: unknown;
  signedIn: boolean;
}) =>
  | { status?: number; body?: unknown; headers?: Record<string, string> }
  | null
  | undefined
  | Promise<{ status?: number; body?: unknown; headers?: Record<string, string> } | null | undefined>;

export function folderCommands(
  folders: Record<string, { code?: string; resolvedPath?: string; marker?: string; files?: string[] }>,
): Record<string, (args: never) => unknown>;

export interface WebApiDouble {
  host: string;
  port: number;
  ca: string;
  state: {
    user: Record<string, unknown>;
    userFault: null | string;
    retryAfter: string | null;
    announcements: Record<string, unknown>[];
    discord: Record<string, unknown>;
    gameToken: string | null;
    articles: Record<string, unknown>[];
    articlesPerPage: number;
    changelog: unknown;
    changelogLastPage: number;
    realms: Record<string, unknown>[];
    characters: Record<string, unknown>;
    shopMetadata: Record<string, unknown>;
    accountCacheFault: boolean;
    [member: string]: unknown;
  };
  script: Map<string, WebApiRoute>;
  requests: RecordedRequest[];
  accept(token: string): void;
  reject(token: string): void;
  requestsTo(path: string, method?: string): RecordedRequest[];
  stop(): Promise<void>;
}
export function startWebApiDouble(options?: {
  accepts?: (token: string) => boolean;
  onAnswered?: (record: RecordedRequest & { answered: number | "aborted"; ms: number }) => void;
}): Promise<WebApiDouble>;

export interface AgentRequest extends RecordedRequest {
  json?: unknown;
}

export type AgentRoute = (
  input: { method: string; path: string; body: string; json: unknown; params: string[] },
  fallback: (input: unknown) => { status: number; body: unknown },
) => { status: number; body: unknown } | Promise<{ status: number; body: unknown }>;

export interface AgentDouble {
  port: number;
  baseUrl: string;
  requests: AgentRequest[];
  sockets: { productId: string; protocol: string; at: number }[];
  current: {
    products: Record<string, unknown>[];
    details: Record<string, Record<string, unknown>>;
    states: Record<string, Record<string, unknown>>;
    disk: { available_bytes: number; total_bytes: number };
    displays: Record<string, unknown>;
    protectedRoots: string[];
    // install root → the product whose marker it holds
    markers: Record<string, string>;
  };
  // Per product: the settings file's keys and the deletion exceptions.
  settings: Record<string, { file: string; current: Record<string, string>; deletion_exceptions: string[] }>;
  // Products whose cache was cleared, in order.
  cacheClears: string[];
  // "METHOD /path" → handler
  script: Map<string, AgentRoute>;
  setState(productId: string, state: Record<string, unknown>): void;
  sendRaw(productId: string, text: string): void;
  openSockets(productId: string): number;
  requestsTo(method: string, path: string): AgentRequest[];
  registryToken(): string;
  stop(): Promise<void>;
}
export function startAgentDouble(options: {
  token: string;
  products?: Record<string, unknown>[];
  details?: Record<string, Record<string, unknown>>;
  states?: Record<string, Record<string, unknown>>;
  disk?: { available_bytes: number; total_bytes: number };
  displays?: Record<string, unknown>;
  protectedRoots?: string[];
  markers?: Record<string, string>;
}): Promise<AgentDouble>;
export function exceptionRefusal(patterns: string[]): string | null;

export interface CommunityDouble {
  host: string;
  port: number;
  ca: string;
  state: { widget: Record<string, unknown>; failStatus: number | null };
  requests: { method: string; path: string }[];
  stop(): Promise<void>;
}
export function startCommunityDouble(): Promise<CommunityDouble>;

export interface ErrorSink {
  host: string;
  port: number;
  envelopes: { path: string; raw: string; items: { header: Record<string, unknown> | null; payload: unknown }[] }[];
  events(): Record<string, unknown>[];
  transactions(): unknown[];
  stop(): Promise<void>;
}
export function startErrorSink(): Promise<ErrorSink>;

export interface PaymentWidgetEcho {
  host: string;
  port: number;
  requests: { path: string; query: Record<string, string> }[];
  resolverRule: string;
  stop(): Promise<void>;
}
export function startPaymentWidgetEcho(): Promise<PaymentWidgetEcho>;
