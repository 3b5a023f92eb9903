import { createContext, useContext, useMemo, type ReactNode } from "react";
import useSWR from "swr";
import { useUser } from "../web-api/use-user";
import { REALMS_KEY, shopMetadataPath, type Realm } from "./realms";

interface RealmResource {
  realms: Realm[] | undefined;
  realm: Realm | undefined;
}

const RealmContext = createContext<RealmResource | null>(null);

// Holds the realm list and, given a slug, the realm of that slug. The list
// is asked for once a player is signed in.
export function RealmResourceProvider({ slug, children }: { slug?: string; children: ReactNode }) {
  const user = useUser();
  const { data } = useSWR<Realm[] | { data?: Realm[] }>(user.data ? REALMS_KEY : null);
  const realms = Array.isArray(data) ? data : Array.isArray(data?.data) ? data.data : undefined;
  const value = useMemo(
    () => ({ realms, realm: slug ? realms?.find((realm) => realm.slug === slug) : undefined }),
    [realms, slug],
  );
  return <RealmContext.Provider value={value}>{children}</RealmContext.Provider>;
}

export function useRealm(): RealmResource {
  const resource = useContext(RealmContext);
  if (!resource) throw new Error("useRealm must be used within a RealmResourceProvider");
  return resource;
}

// The shop metadata for the current realm (none on the shown pages).
export function useShopMetadata() {
  const { realm } = useRealm();
  return useSWR<{ limited_event?: number }>(shopMetadataPath(realm?.id));
}
