import { CryptomusPage } from "../../../../../payments/HandoverPages";

export default CryptomusPage;
