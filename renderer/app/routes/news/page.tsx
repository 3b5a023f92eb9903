import { OutletLayout } from "../outlet-layout";

export default OutletLayout;
