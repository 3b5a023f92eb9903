// The agent's HTTP client: one instance per agent address and run token,
// dropped whenever the address changes. The token proves to the agent that
// the caller is this launcher's page; it lives in memory only.
import ky, { type KyInstance } from "ky";
import { attachErrorData } from "../web-api/errors";
import type { LaunchAnswer, ProductDetail, ProductState, ProductSummary } from "./types";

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

  // Every operation fails (never throws) before the address is known.
  private request<T>(send: (http: KyInstance) => Promise<T>): Promise<T> {
    try {
      return send(this.http());
    } catch (error) {
      return Promise.reject(error);
    }
  }

  authenticateAgent(registryToken: string): Promise<unknown> {
    return this.request((http) => http.post("v1/auth", { json: { registry_token: registryToken } }).json());
  }

  listProducts(): Promise<ProductSummary[]> {
    return this.request((http) => http.get("v1/products").json<ProductSummary[]>());
  }

  getProductDetail(productId: string): Promise<ProductDetail> {
    return this.request((http) => http.get(`v1/products/${encodeURIComponent(productId)}`).json<ProductDetail>());
  }

  installProduct(input: {
    productId: string;
    installRoot: string;
    moduleIds: string[];
    allowRelink?: boolean;
  }): Promise<{ install_root: string; selected_module_ids: string[] }> {
    const json: Record<string, unknown> = {
      product_id: input.productId,
      install_root: input.installRoot,
      module_ids: input.moduleIds,
    };
    if (input.allowRelink === true) json.allow_relink = true;
    return this.request((http) => http.post("v1/install", { json }).json());
  }

  startPatch(productId: string, options: { repair?: boolean } = {}): Promise<ProductState> {
    const path = `v1/patch/${encodeURIComponent(productId)}`;
    return this.request((http) =>
      (options.repair ? http.put(path, { json: { repair: true } }) : http.put(path)).json<ProductState>(),
    );
  }

  pausePatch(productId: string): Promise<ProductState> {
    return this.request((http) => http.delete(`v1/patch/${encodeURIComponent(productId)}`).json<ProductState>());
  }

  pauseBackgroundDownload(productId: string): Promise<void> {
    return this.request(async (http) => {
      await http.delete(`v1/patch/${encodeURIComponent(productId)}/background`);
    });
  }

  resumeBackgroundDownload(productId: string): Promise<void> {
    return this.request(async (http) => {
      await http.put(`v1/patch/${encodeURIComponent(productId)}/background`);
    });
  }

  getProductState(productId: string): Promise<ProductState> {
    return this.request((http) => http.get(`v1/patch/${encodeURIComponent(productId)}/state`).json<ProductState>());
  }

  removeModules(productId: string, moduleIds: string[]): Promise<{ selected_module_ids: string[] }> {
    return this.request((http) =>
      http.post("v1/modules/remove", { json: { product_id: productId, module_ids: moduleIds } }).json(),
    );
  }

  replaceModules(productId: string, moduleIds: string[]): Promise<{ selected_module_ids: string[] }> {
    return this.request((http) =>
      http.post("v1/modules/replace", { json: { product_id: productId, module_ids: moduleIds } }).json(),
    );
  }

  // The game may take long to start: this request has no time limit.
  launchProduct(productId: string, extraArgs: string[] = []): Promise<LaunchAnswer> {
    const json: Record<string, unknown> = { product_id: productId };
    if (extraArgs.length > 0) json.extra_args = extraArgs;
    return this.request((http) =>
      http.post(`v1/launch/${encodeURIComponent(productId)}`, { json, timeout: false }).json<LaunchAnswer>(),
    );
  }

  patchProductSettings(
    productId: string,
    input: { values: Record<string, string>; file?: string; deletionExceptions?: string[] },
  ): Promise<unknown> {
    const json: Record<string, unknown> = { values: input.values };
    if (input.file !== undefined) json.file = input.file;
    if (input.deletionExceptions !== undefined) json.deletion_exceptions = input.deletionExceptions;
    return this.request((http) => http.patch(`v1/products/${encodeURIComponent(productId)}/settings`, { json }).json());
  }

  putProductSettings(productId: string, input: { values: Record<string, string>; file?: string }): Promise<unknown> {
    const json: Record<string, unknown> = { values: input.values };
    if (input.file !== undefined) json.file = input.file;
    return this.request((http) => http.put(`v1/products/${encodeURIComponent(productId)}/settings`, { json }).json());
  }

  clearProductCache(productId: string): Promise<unknown> {
    return this.request((http) => http.post(`v1/products/${encodeURIComponent(productId)}/clear_cache`).json());
  }

  getAvailableDiskSpace(path: string): Promise<{ available_bytes: number; total_bytes: number }> {
    return this.request((http) => http.post("v1/available-disk-space", { json: { path } }).json());
  }

  listDisplays(): Promise<unknown> {
    return this.request((http) => http.get("v1/displays").json());
  }

  // A cached query's key is its request path.
  get<T>(path: string): Promise<T> {
    return this.request((http) => http.get(path).json<T>());
  }
}
