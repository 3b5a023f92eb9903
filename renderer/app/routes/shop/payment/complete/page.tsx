import { CompletePage } from "../../../../payments/CompletePage";

export default CompletePage;
