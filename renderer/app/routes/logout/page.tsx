import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { pageServices } from "../../page-services";
import { LoadingScreen } from "../../screens/LoadingScreen";
import { desktopAPI } from "../../shell/desktop";
import { useUser } from "../../web-api/use-user";

// Revokes the access token (its failure does not stop anything), ends the
// session and goes back to the sign-in page. Once per visit.
export default function LogoutPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { mutate } = useUser();
  const done = useRef(false);
  useEffect(() => {
    if (done.current) return;
    done.current = true;
    (async () => {
      const { session } = pageServices();
      const access = session.accessToken();
      const api = desktopAPI();
      if (access && api?.authRevoke) {
        try {
          await api.authRevoke(access);
        } catch {
          // The session ends here in any case.
        }
      }
      session.signOut();
      await mutate();
      navigate("/login");
    })();
  }, [mutate, navigate]);
  return <LoadingScreen withBackground text={t("logout.title")} />;
}
