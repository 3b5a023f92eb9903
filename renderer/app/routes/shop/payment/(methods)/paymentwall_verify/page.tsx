import { PaymentwallPage } from "../../../../../payments/PaymentwallPage";

export default function Page() {
  return <PaymentwallPage offer="paymentwall_verify" />;
}
