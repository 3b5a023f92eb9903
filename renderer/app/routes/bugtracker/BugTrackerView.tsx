import { EntryPage } from "../../bugtracker/EntryPage";

export default EntryPage;
