// Types of the journeys' doubles (plain JavaScript for Node).
import type { Page } from "playwright-core";

export interface RecordedRequest {
  method: string;
  path: string;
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
  fetches: { url: string; method: string; headers: Record<string, string> }[];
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

export interface WebApiDouble {
  host: string;
  port: number;
  ca: string;
  state: { user: Record<string, unknown>; userFault: null | string; retryAfter: string | null };
  requests: RecordedRequest[];
  accept(token: string): void;
  reject(token: string): void;
  requestsTo(path: string): RecordedRequest[];
  stop(): Promise<void>;
}
export function startWebApiDouble(): Promise<WebApiDouble>;

export interface AgentDouble {
  port: number;
  baseUrl: string;
  requests: RecordedRequest[];
  registryToken(): string;
  stop(): Promise<void>;
}
export function startAgentDouble(options: { token: string; products?: unknown[] }): Promise<AgentDouble>;

export interface ErrorSink {
  host: string;
  port: number;
  envelopes: { path: string; raw: string; items: { header: Record<string, unknown> | null; payload: unknown }[] }[];
  events(): Record<string, unknown>[];
  transactions(): unknown[];
  stop(): Promise<void>;
}
export function startErrorSink(): Promise<ErrorSink>;
