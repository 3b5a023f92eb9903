import { useTranslation } from "react-i18next";
import { Navigate, useLocation } from "react-router";
import { useUser } from "../web-api/use-user";
import { excludedGateways, hasPlayed, preferredGateway } from "./gateways";
import { usePaymentMetadata } from "./shared";

// /shop/payment leads to the gateway that suits the player.
export function ChooserPage() {
  const { i18n } = useTranslation();
  const { search } = useLocation();
  const user = useUser();
  const { data } = usePaymentMetadata();
  if (user.data === undefined || !data) return null;
  const played = hasPlayed(user.data);
  const gateway = preferredGateway(data.gateway, played ? "paypal" : "coinbase", excludedGateways(i18n.language, played));
  return <Navigate to={`/shop/payment/${gateway}${search}`} replace />;
}
