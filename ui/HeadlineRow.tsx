import { formatRelativeTime } from "../core/format";
import type { NewsItem } from "../core/records";
import "./HeadlineRow.css";

/** One headline of a news list: its age, title and publisher; pressing it opens the article. */
export function HeadlineRow({ item, onOpen }: { item: NewsItem; onOpen: (uuid: string) => void }) {
  return (
    <li>
      <button type="button" class="headline-row" onClick={() => onOpen(item.uuid)}>
        <span class="headline-age num">{formatRelativeTime(item.providerPublishTime)}</span>
        <span class="headline-text">
          <span class="headline-title">{item.title ?? "—"}</span>
          <span class="headline-publisher caption">{item.publisher ?? "—"}</span>
        </span>
      </button>
    </li>
  );
}
