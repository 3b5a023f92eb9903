// Cached agent queries keyed by their request path, the cache updates the
// pages make after an action, and the live product state.
import { useCallback, useState, useSyncExternalStore } from "react";
import useSWR, { useSWRConfig, type ScopedMutator } from "swr";
import { pageServices } from "../page-services";
import type { ProductDetail, ProductSummary } from "./types";

export const PRODUCTS_KEY = "v1/products";
export const detailKey = (productId: string) => `v1/products/${encodeURIComponent(productId)}`;

const fetchAgent = <T>(path: string) => pageServices().agent.get<T>(path);

export function useProducts() {
  return useSWR<ProductSummary[]>(PRODUCTS_KEY, fetchAgent, { keepPreviousData: true });
}

// No request while the id is empty or, guarded, while the product is locked.
export function useProductDetail(productId: string | null | undefined, locked = false) {
  const key = productId && !locked ? detailKey(productId) : null;
  return useSWR<ProductDetail>(key, fetchAgent, { keepPreviousData: true });
}

export function settingsKey(productId: string, file?: string): string {
  const path = `${detailKey(productId)}/settings`;
  return file ? `${path}?${new URLSearchParams({ file })}` : path;
}

export function useProductSettings<T = unknown>(productId: string | null | undefined, file?: string) {
  return useSWR<T>(productId ? settingsKey(productId, file) : null, fetchAgent, { keepPreviousData: true });
}

export function useDisplays<T = unknown>() {
  return useSWR<T>("v1/displays", fetchAgent);
}

export interface ProductUpdate {
  fallback?: ProductDetail;
  detail?: (detail: ProductDetail) => ProductDetail;
  entry?: (entry: ProductSummary) => ProductSummary;
}

// Rewrites the cached detail and list entry without asking the agent.
export function applyProductUpdate(mutate: ScopedMutator, productId: string, update: ProductUpdate): void {
  if (update.detail) {
    const change = update.detail;
    void mutate<ProductDetail>(
      detailKey(productId),
      (current) => {
        const base = current ?? update.fallback;
        return base ? change(base) : base;
      },
      { revalidate: false },
    );
  }
  if (update.entry) {
    const change = update.entry;
    void mutate<ProductSummary[]>(
      PRODUCTS_KEY,
      (list) => list?.map((entry) => (entry.id === productId ? change(entry) : entry)),
      { revalidate: false },
    );
  }
}

export function revalidateProduct(mutate: ScopedMutator, productId: string): Promise<unknown> {
  return Promise.all([mutate(PRODUCTS_KEY), mutate(detailKey(productId))]);
}

export function revalidateAllProducts(mutate: ScopedMutator): Promise<unknown> {
  return mutate((key) => typeof key === "string" && key.startsWith("v1/products"));
}

export function useProductCache() {
  const { mutate } = useSWRConfig();
  return {
    mutate,
    applyProductUpdate: useCallback(
      (productId: string, update: ProductUpdate) => applyProductUpdate(mutate, productId, update),
      [mutate],
    ),
    revalidateProduct: useCallback((productId: string) => revalidateProduct(mutate, productId), [mutate]),
  };
}

// The latest state of a product's stream (nothing for an empty id).
export function useProductState(productId: string | null | undefined) {
  const streams = pageServices().streams;
  const id = productId ?? "";
  const subscribe = useCallback((listener: () => void) => streams.watch(id, listener), [streams, id]);
  const read = useCallback(() => streams.current(id), [streams, id]);
  return useSyncExternalStore(subscribe, read);
}

// An agent operation as an action with its loading flag, last result and
// last error; the error is rethrown to the caller too.
export function useAgentAction<A extends unknown[], R>(operation: (...args: A) => Promise<R>) {
  const [status, setStatus] = useState<{ loading: boolean; result?: R; error?: unknown }>({ loading: false });
  const run = useCallback(
    async (...args: A): Promise<R> => {
      setStatus((current) => ({ ...current, loading: true }));
      try {
        const result = await operation(...args);
        setStatus({ loading: false, result });
        return result;
      } catch (error) {
        setStatus((current) => ({ loading: false, result: current.result, error }));
        throw error;
      }
    },
    [operation],
  );
  return { run, ...status };
}
