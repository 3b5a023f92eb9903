import { useEffect } from "react";
import { Outlet, useNavigate } from "react-router";
import { LoadingScreen } from "../screens/LoadingScreen";
import { useUser } from "../web-api/use-user";

export function displayName(user: { [field: string]: unknown } | null | undefined): string {
  const profile = user?.user_profile as { display_name?: unknown } | null | undefined;
  return typeof profile?.display_name === "string" ? profile.display_name.trim() : "";
}

// Bug-tracker pages need a signed-in player with a display name.
export function BugTrackerLayout() {
  const user = useUser();
  const navigate = useNavigate();
  const loaded = user.data !== undefined;
  const blank = loaded && user.data !== null && displayName(user.data) === "";
  useEffect(() => {
    if (loaded && !user.data) navigate("/login", { replace: true });
    else if (blank) navigate("/bugtracker/welcome", { replace: true });
  }, [loaded, user.data, blank, navigate]);
  if (!user.data || blank) return <LoadingScreen />;
  return <Outlet />;
}
