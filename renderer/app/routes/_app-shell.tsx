import { Outlet } from "react-router";
import { PageBackground } from "../screens/PageBackground";

// The frame of every signed-in page (navigation and dialogs come later).
export default function AppShell() {
  return (
    <PageBackground hasBackground={false}>
      <div className="pt-6">
        <Outlet />
      </div>
    </PageBackground>
  );
}
