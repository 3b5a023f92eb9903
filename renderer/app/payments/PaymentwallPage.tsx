import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { PAYMENTWALL_WIDGET_ORIGIN } from "../config";
import { RichText } from "../html/RichText";
import { useUser } from "../web-api/use-user";
import { GatewayHeader, GatewayLogo } from "./GatewayHeader";
import { paymentwallAddress } from "./gateways";
import { usePlaytimeGuard } from "./guards";
import { usePaymentMetadata } from "./shared";

// The provider's own payment frame, keyed by the chosen offer's public key.
export function PaymentwallPage({ offer }: { offer: "paymentwall" | "paymentwall_verify" }) {
  const { t } = useTranslation();
  usePlaytimeGuard();
  const user = useUser();
  const { data } = usePaymentMetadata();
  const key = data?.gateway?.[offer]?.public_key;
  if (!user.data || !key) return null;
  return (
    <div className="flex flex-col gap-4" data-testid="paymentwall-page">
      <GatewayHeader logo={<GatewayLogo name="Paymentwall" />} />
      <p className="text-sm">
        <RichText
          text={t("views.shop.payment.paymentwall.declined_notice")}
          tags={{ a: (text) => <Link to="/shop/payment/paypal" className="underline">{text}</Link> }}
        />
      </p>
      <iframe
        title="Paymentwall"
        src={paymentwallAddress(PAYMENTWALL_WIDGET_ORIGIN, key, user.data)}
        className="w-full rounded-lg border-0 bg-white"
        height={600}
        style={{ height: 600 }}
      />
    </div>
  );
}
