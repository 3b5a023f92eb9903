// The agent's HTTP client: one instance per agent address and run token,
// dropped whenever the address changes. The token proves to the agent that
// the caller is this launcher's page; it lives in memory only.
import ky, { type KyInstance } from "ky";
import { attachErrorData } from "../web-api/errors";

export interface AgentEndpoint {
  baseUrl: string;
  token: string;
}

export function createAgentClient(endpoint: AgentEndpoint, fetchImpl?: typeof fetch): KyInstance {
  return ky.create({
    prefixUrl: endpoint.baseUrl,
    fetch: fetchImpl,
    timeout: 60_000,
    // The agent's 500 answers are deterministic failures: asking again gives
    // the same answer.
    retry: { limit: 5, jitter: true, statusCodes: [408, 413, 429, 502, 503, 504] },
    headers: { Authorization: `Bearer ${endpoint.token}` },
    hooks: { beforeError: [attachErrorData] },
  });
}

// The page-wide connection: the current address and token, read by the
// client and the product-state stream at call time.
export class AgentConnection {
  private endpoint: AgentEndpoint | null = null;
  private client: KyInstance | null = null;

  constructor(private readonly fetchImpl?: () => typeof fetch) {}

  get baseUrl(): string {
    return this.endpoint?.baseUrl ?? "";
  }

  // The token is only handed to the socket; nothing else reads it.
  get socketProtocol(): string | null {
    return this.endpoint?.token ?? null;
  }

  set(endpoint: AgentEndpoint): void {
    this.endpoint = endpoint;
    this.client = null;
  }

  http(): KyInstance {
    if (!this.endpoint) throw new Error("the agent is not ready");
    this.client ??= createAgentClient(this.endpoint, this.fetchImpl?.());
    return this.client;
  }

  authenticateAgent(registryToken: string): Promise<unknown> {
    return this.http()
      .post("v1/auth", { json: { registry_token: registryToken } })
      .json();
  }

  listProducts<T = unknown[]>(): Promise<T> {
    return this.http().get("v1/products").json<T>();
  }
}
