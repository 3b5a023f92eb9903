import { Changelog } from "../../../news/Changelog";

export default Changelog;
