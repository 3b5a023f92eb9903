import { ReportFormPage } from "../../bugtracker/ReportFormPage";

export default function Page() {
  return <ReportFormPage editing />;
}
