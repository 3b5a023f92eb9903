import { ArticleBoard } from "../../../news/ArticleBoard";

export default ArticleBoard;
