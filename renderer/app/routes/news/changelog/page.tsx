import { Unbuilt } from "../../unbuilt";

export default function Page() {
  return <Unbuilt name="routes/news/changelog/page" />;
}
