import { PaypalPage } from "../../../../../payments/PaypalPage";

export default PaypalPage;
