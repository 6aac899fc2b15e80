import type { RefObject } from "preact";

export interface DropdownEntry {
  key: string | number;
  label: string;
  active: boolean;
  /** The entry's language, where its label is written in one of its own. */
  lang?: string;
  onChoose(): void;
}

export interface DropdownListProps {
  /** The list's own class; each entry gets `optionClass`, the current one also `active`. */
  class: string;
  optionClass: string;
  id: string;
  labelledBy: string;
  listRef: RefObject<HTMLDivElement>;
  onKeyDown(event: KeyboardEvent): void;
  entries: DropdownEntry[];
}

/** An open drop-down: one button per entry, announced as a list box of options. */
export function DropdownList(props: DropdownListProps) {
  return (
    <div
      class={props.class}
      id={props.id}
      ref={props.listRef}
      role="listbox"
      aria-labelledby={props.labelledBy}
      onKeyDown={props.onKeyDown}
    >
      {props.entries.map((entry) => (
        <button
          type="button"
          key={entry.key}
          class={entry.active ? `${props.optionClass} active` : props.optionClass}
          role="option"
          aria-selected={entry.active}
          // The list is one Tab stop: the arrows move inside it.
          tabIndex={-1}
          lang={entry.lang}
          onClick={entry.onChoose}
        >
          {entry.label}
        </button>
      ))}
    </div>
  );
}
