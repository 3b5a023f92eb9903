import { BugTrackerWelcome } from "../../bugtracker/BugTrackerWelcome";

export default BugTrackerWelcome;
