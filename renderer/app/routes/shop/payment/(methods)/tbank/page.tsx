import { Unbuilt } from "../../../../unbuilt";

export default function Page() {
  return <Unbuilt name="routes/shop/payment/(methods)/tbank/page" />;
}
