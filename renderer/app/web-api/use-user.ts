import useSWR from "swr";
import { pageServices } from "../page-services";
import { loadUser, USER_KEY, type UserRecord } from "./user";

// The signed-in user record; pass false to hold the load back.
export function useUser(active = true) {
  return useSWR<UserRecord | null>(active ? USER_KEY : null, () => {
    const { webApi, session, pageSession } = pageServices();
    return loadUser(webApi, session, pageSession);
  });
}
