import { TbankPage } from "../../../../../payments/HandoverPages";

export default TbankPage;
