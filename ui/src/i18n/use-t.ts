import { useEffect, useState } from "preact/hooks";
import { currentLanguage, onLanguageChanged, t, textDirection, textsVersion } from "./index";

/** The text lookup for components: the component renders again whenever the language changes. */
export function useT(): typeof t {
  const [seen, setSeen] = useState(textsVersion);
  useEffect(() => {
    const update = () => setSeen(textsVersion());
    // Effects run after the paint: a translation that arrived in between
    // would otherwise never be shown.
    if (textsVersion() !== seen) update();
    return onLanguageChanged(update);
  }, []);
  return t;
}

/** The current interface language code, kept current in the component. */
export function useLanguage(): string {
  useT();
  return currentLanguage();
}

/** The writing direction of the texts shown, kept current in the component. */
export function useTextDirection(): "ltr" | "rtl" {
  useT();
  return textDirection();
}
