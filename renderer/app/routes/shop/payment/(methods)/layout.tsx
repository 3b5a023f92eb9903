import { PaymentLayout } from "../../../../payments/PaymentLayout";

export default PaymentLayout;
