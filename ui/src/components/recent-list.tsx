import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useController } from "../controller-context";
import { focusLost } from "../focus";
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

/** The first words of a text, enough to tell it from the others in a button's name. */
export function firstWords(text: string, words = 6): string {
  const all = text.trim().split(/\s+/).filter((w) => w !== "");
  return all.length > words ? `${all.slice(0, words).join(" ")}…` : all.join(" ");
}

function RecentItem({ entry, copied, onCopied }: { entry: DictationEntry; copied: boolean; onCopied(): void }) {
  const t = useT();
  const controller = useController();
  const copy = () => {
    void controller.copyText(entry.text).then((done) => {
      if (done) onCopied();
    });
  };
  const sending = entry.state === "sending";
  const time = endedLabel(entry.ended_at);
  return (
    <li class={`recent-item recent-${entry.state}`} data-id={entry.id}>
      <div class="recent-meta">
        <span class="recent-time" role="paragraph">{time}</span>
        <span class="recent-length" role="paragraph">{t("recent.seconds", { seconds: secondsValue(entry.seconds) })}</span>
        {entry.state === "sending" ? <span class="recent-note" role="paragraph">{t("recent.sending")}</span> : null}
        {entry.state === "failed" ? <span class="recent-note" role="paragraph">{t("recent.notSent")}</span> : null}
      </div>
      {entry.state === "sent" ? <p class="recent-text">{entry.text}</p> : null}
      {entry.state === "failed" && entry.error !== null ? <p class="recent-error">{entry.error}</p> : null}
      <div class="recent-actions">
        {entry.state === "sent" ? (
          <button type="button" class="btn-copy" aria-label={t("recentA11y.copy", { text: firstWords(entry.text) })} onClick={copy}>
            {copied ? t("recent.copied") : t("recent.copy")}
          </button>
        ) : (
          <>
            <button
              type="button"
              class="btn-retry"
              aria-disabled={sending ? "true" : undefined}
              aria-label={t("recentA11y.retry", { time })}
              onClick={() => {
                if (!sending) void controller.retryDictation(entry.id);
              }}
            >
              {t("recent.retry")}
            </button>
            <button
              type="button"
              class="btn-discard"
              aria-disabled={sending ? "true" : undefined}
              aria-label={t("recentA11y.discard", { time })}
              onClick={() => {
                if (!sending) void controller.discardDictation(entry.id);
              }}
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
  // A discarded entry leaves the list and a sent one trades its Retry for
  // Copy: the focus they held goes to the same place in the list (the entry
  // now there, else the one before), or to the heading once the list is empty.
  const card = useRef<HTMLElement | null>(null);
  const lastFocused = useRef<number | null>(null);
  const hadCard = useRef(false);
  useLayoutEffect(() => {
    const index = lastFocused.current;
    const present = card.current !== null;
    if (index !== null && focusLost()) {
      const buttons = [...(card.current?.querySelectorAll<HTMLElement>(".recent-item") ?? [])].map((li) =>
        li.querySelector<HTMLElement>("button"),
      );
      const target = buttons[Math.min(index, buttons.length - 1)] ?? null;
      if (target) target.focus();
      else if (hadCard.current) document.querySelector<HTMLElement>(".status-card .status-text")?.focus();
    }
    if (!present) lastFocused.current = null;
    hadCard.current = present;
  }, [entries]);
  if (entries.length === 0) return null;
  return (
    <section class="recent-card" ref={card} aria-labelledby="recent-title">
      <h2 class="recent-title" id="recent-title" tabIndex={-1}>
        {t("recent.title")}
      </h2>
      <ul
        class="recent-list"
        onFocusIn={(e) => {
          const li = (e.target as HTMLElement).closest(".recent-item");
          lastFocused.current = li ? [...(li.parentElement?.children ?? [])].indexOf(li) : null;
        }}
      >
        {entries.map((entry) => (
          <RecentItem key={entry.id} entry={entry} copied={copiedId === entry.id} onCopied={() => setCopiedId(entry.id)} />
        ))}
      </ul>
    </section>
  );
}
