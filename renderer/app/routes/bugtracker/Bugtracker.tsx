import { ListPage } from "../../bugtracker/ListPage";

export default ListPage;
