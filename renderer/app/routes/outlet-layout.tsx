import { Outlet } from "react-router";

export function OutletLayout() {
  return <Outlet />;
}
