import { Navigate, Outlet, useLocation } from "react-router";

export default function NewsLayout() {
  const { pathname } = useLocation();
  if (pathname === "/news") return <Navigate to="/news/board" replace />;
  return <Outlet />;
}
