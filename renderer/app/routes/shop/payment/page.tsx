import { ChooserPage } from "../../../payments/ChooserPage";

export default ChooserPage;
