import { Unbuilt } from "../unbuilt";

export default function Page() {
  return <Unbuilt name="routes/support/page" />;
}
