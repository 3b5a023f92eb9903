export interface PageHost {
  port: number;
  origin: string;
  connectionCount(): number;
  stop(): Promise<void>;
}
export function startPageHost(): Promise<PageHost>;
