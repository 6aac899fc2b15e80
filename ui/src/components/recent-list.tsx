import { useEffect, useState } from "preact/hooks";
import { useController } from "../controller-context";
import { currentLanguage } from "../i18n";
import { useT } from "../i18n/use-t";
import type { DictationEntry } from "../state";

/** How long a Copy button says it has copied. */
export const COPIED_MS = 2000;

/** When the recording ended, in the interface language: the time today, the date too before today. */
export function endedLabel(endedAt: string, now: Date = new Date()): string {
  const ended = new Date(endedAt);
  if (Number.isNaN(ended.getTime())) return "";
  const sameDay = ended.toDateString() === now.toDateString();
  const options: Intl.DateTimeFormatOptions = sameDay
    ? { hour: "2-digit", minute: "2-digit" }
    : { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" };
  try {
    return new Intl.DateTimeFormat(currentLanguage(), options).format(ended);
  } catch {
    return ended.toISOString();
  }
}

function secondsValue(seconds: number): string {
  try {
    return new Intl.NumberFormat(currentLanguage(), { maximumFractionDigits: 1 }).format(seconds);
  } catch {
    return String(Math.round(seconds * 10) / 10);
  }
}

function RecentItem({ entry, copied, onCopied }: { entry: DictationEntry; copied: boolean; onCopied(): void }) {
  const t = useT();
  const controller = useController();
  const copy = () => {
    void controller.copyText(entry.text).then((done) => {
      if (done) onCopied();
    });
  };
  return (
    <li class={`recent-item recent-${entry.state}`}>
      <div class="recent-meta">
        <span class="recent-time" role="paragraph">{endedLabel(entry.ended_at)}</span>
        <span class="recent-length" role="paragraph">{t("recent.seconds", { seconds: secondsValue(entry.seconds) })}</span>
        {entry.state === "sending" ? <span class="recent-note" role="paragraph">{t("recent.sending")}</span> : null}
        {entry.state === "failed" ? <span class="recent-note" role="paragraph">{t("recent.notSent")}</span> : null}
      </div>
      {entry.state === "sent" ? <p class="recent-text">{entry.text}</p> : null}
      {entry.state === "failed" && entry.error !== null ? <p class="recent-error">{entry.error}</p> : null}
      <div class="recent-actions">
        {entry.state === "sent" ? (
          <button type="button" class="btn-copy" onClick={copy}>
            {copied ? t("recent.copied") : t("recent.copy")}
          </button>
        ) : (
          <>
            <button
              type="button"
              class="btn-retry"
              disabled={entry.state === "sending"}
              onClick={() => void controller.retryDictation(entry.id)}
            >
              {t("recent.retry")}
            </button>
            <button
              type="button"
              class="btn-discard"
              disabled={entry.state === "sending"}
              onClick={() => void controller.discardDictation(entry.id)}
            >
              {t("recent.discard")}
            </button>
          </>
        )}
      </div>
    </li>
  );
}

/**
 * "Recent": this session's texts, to copy, and the recordings of failed
 * dictations, to send again or discard. Nothing while the list is empty.
 */
export function RecentList({ entries }: { entries: DictationEntry[] }) {
  const t = useT();
  const [copiedId, setCopiedId] = useState<string | null>(null);
  useEffect(() => {
    if (copiedId === null) return;
    const timer = setTimeout(() => setCopiedId(null), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copiedId]);
  if (entries.length === 0) return null;
  return (
    <section class="recent-card">
      <h2 class="recent-title">{t("recent.title")}</h2>
      <ul class="recent-list">
        {entries.map((entry) => (
          <RecentItem key={entry.id} entry={entry} copied={copiedId === entry.id} onCopied={() => setCopiedId(entry.id)} />
        ))}
      </ul>
    </section>
  );
}
