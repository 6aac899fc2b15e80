import { useEffect, useId, useState } from "preact/hooks";
import { useController } from "../controller-context";
import { LOCALE_NAMES, LOCALES } from "../i18n";
import { useKeptFocus } from "../focus";
import { useLanguage, useT } from "../i18n/use-t";
import { ChevronIcon, GlobeIcon } from "./icons";
import { DropdownList } from "./dropdown-list";
import { useDropdownKeys } from "./use-dropdown-keys";

function displayName(code: string): string {
  return (LOCALE_NAMES as Readonly<Record<string, string>>)[code] ?? code;
}

/** The footer's language choice: the current language's own name, and the list of all 42. */
export function LangSwitcher() {
  const controller = useController();
  const t = useT();
  const language = useLanguage();
  const [open, setOpen] = useState(false);
  const buttonId = useId();
  const listId = useId();
  const keys = useDropdownKeys({ open, onOpen: () => setOpen(true), onClose: () => setOpen(false) });
  const outer = keys.outerRef;
  useKeptFocus(keys.triggerRef);
  const name = displayName(language);

  // Attached for as long as the switcher is shown, open or not.
  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      const el = outer.current;
      if (el && !(event.target instanceof Node && el.contains(event.target))) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, []);

  async function choose(code: string) {
    const fromKeyboard = keys.focusInList();
    if (!(await controller.chooseLanguage(code))) return;
    setOpen(false);
    if (fromKeyboard) keys.focusTrigger();
  }

  return (
    <div class="lang-switcher" ref={outer as preact.RefObject<HTMLDivElement>} onFocusOut={keys.onFocusOut}>
      {/* A new element for a new language: screen readers hear no change of a
          name. No aria-haspopup: with it WebKit leaves the expanded state out. */}
      <button
        key={language}
        type="button"
        class="lang-switcher-btn"
        id={buttonId}
        ref={keys.triggerRef as preact.RefObject<HTMLButtonElement>}
        aria-label={t("a11y.language", { language: name })}
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        onClick={keys.onTriggerClick}
        onKeyDown={(e) => keys.onTriggerKeyDown(e)}
      >
        <GlobeIcon />
        <span lang={language}>{name}</span>
        <ChevronIcon open={open} />
      </button>
      {open ? (
        <DropdownList
          class="lang-dropdown"
          optionClass="lang-option"
          id={listId}
          labelledBy={buttonId}
          listRef={keys.listRef}
          onKeyDown={keys.onListKeyDown}
          entries={LOCALES.map((code) => ({
            key: code,
            label: LOCALE_NAMES[code],
            active: code === language,
            lang: code,
            onChoose: () => void choose(code),
          }))}
        />
      ) : null}
    </div>
  );
}
