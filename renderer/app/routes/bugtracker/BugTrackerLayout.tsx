import { BugTrackerLayout } from "../../bugtracker/BugTrackerLayout";

export default BugTrackerLayout;
