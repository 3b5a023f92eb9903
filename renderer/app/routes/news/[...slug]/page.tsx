import { ArticlePage } from "../../../news/ArticlePage";

export default ArticlePage;
