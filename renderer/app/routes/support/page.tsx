import { SupportPage } from "../../support/SupportPage";

export default SupportPage;
