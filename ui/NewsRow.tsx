import { EM_DASH, formatRelativeTime } from "../core/format";
import type { NewsItem } from "../core/records";
import "./NewsRow.css";

/**
 * One headline of a news list: its age, an optional tag (the symbol it was found under), the title
 * and the publisher; pressing it opens the article.
 */
export function NewsRow({
  item,
  tag,
  onOpen,
}: {
  item: NewsItem;
  tag?: string;
  onOpen: (uuid: string) => void;
}) {
  return (
    <li>
      <button type="button" class="headline-row" onClick={() => onOpen(item.uuid)}>
        <span class="headline-age num">{formatRelativeTime(item.providerPublishTime)}</span>
        {tag !== undefined && <span class="headline-tag num">{tag}</span>}
        <span class="headline-text">
          <span class="headline-title">{item.title ?? EM_DASH}</span>
          <span class="headline-publisher caption">{item.publisher ?? EM_DASH}</span>
        </span>
      </button>
    </li>
  );
}
