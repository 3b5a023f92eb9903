// The signed-in user record (GET v3/user): null means "no user".
import type { KyInstance } from "ky";
import { httpStatus } from "./errors";
import { storeBootstrapError, type KeyValueStorage, type Session } from "./session";

export const USER_KEY = "v3/user";

export interface UserRecord {
  username?: string;
  email?: string;
  permissions?: { id: number | string; name: string }[];
  roles?: { name: string; permissions?: { id: number | string; name: string }[] }[];
  [field: string]: unknown;
}

export async function loadUser(
  api: KyInstance,
  session: Session,
  pageSession: KeyValueStorage,
): Promise<UserRecord | null> {
  try {
    return await api.get(USER_KEY).json<UserRecord>();
  } catch (error) {
    const status = httpStatus(error);
    if (status === 401 && session.accessToken() === null) return null;
    if (status === 403) {
      // The service refuses this account: end the session and let the
      // sign-in page say why, once.
      session.clearSession();
      storeBootstrapError(pageSession);
      return null;
    }
    throw error;
  }
}

// A player holds a permission through a "super" role or by name in the
// merged list (own permissions, then each role's not yet listed by id).
export function hasPermission(user: UserRecord | null | undefined, name: string): boolean {
  if (!user) return false;
  if ((user.roles ?? []).some((role) => role.name === "super")) return true;
  const merged = [...(user.permissions ?? [])];
  for (const role of user.roles ?? []) {
    for (const permission of role.permissions ?? []) {
      if (!merged.some((p) => p.id === permission.id)) merged.push(permission);
    }
  }
  return merged.some((p) => p.name === name);
}
