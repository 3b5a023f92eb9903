import { redirect } from "react-router";

// The news section opens on its board.
export function clientLoader() {
  return redirect("/news/board");
}

export default function NewsRedirect() {
  return null;
}
