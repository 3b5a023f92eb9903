import { CoinbasePage } from "../../../../../payments/HandoverPages";

export default CoinbasePage;
