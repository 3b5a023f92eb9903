// The data cache's rules for web API resources are the library's defaults:
// joining loads within 2 s, reloading on focus (at most every 5 s) and when
// the browser comes back online, and retrying failed loads while the page is
// visible with a growing random delay. Only the fetcher is ours.
import type { KyInstance } from "ky";
import type { SWRConfiguration } from "swr";
import { fetchJson } from "./client";

export function webApiSwrConfig(webApi: KyInstance): SWRConfiguration {
  return { fetcher: (path: string) => fetchJson(webApi, path) };
}
