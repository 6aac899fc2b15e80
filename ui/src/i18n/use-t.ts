import { useEffect, useState } from "preact/hooks";
import { currentLanguage, onLanguageChanged, t } from "./index";

/** The text lookup for components: the component renders again whenever the language changes. */
export function useT(): typeof t {
  const [, setVersion] = useState(0);
  useEffect(() => onLanguageChanged(() => setVersion((v) => v + 1)), []);
  return t;
}

/** The current interface language code, kept current in the component. */
export function useLanguage(): string {
  useT();
  return currentLanguage();
}
