import { Navigate } from "react-router";

// Old changelog addresses named a realm type; the changelog has one list.
export default function ChangelogRedirect() {
  return <Navigate to="/news/changelog" replace />;
}
