import { CryptoPage } from "../../../../../payments/CryptoPage";

export default CryptoPage;
