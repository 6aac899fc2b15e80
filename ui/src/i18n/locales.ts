/** The interface languages, in the order the language switcher lists them. */
export const LOCALES = [
  "en", "zh", "zh-TW", "zh-HK", "es", "fr", "de", "ja", "ko", "pt", "ru", "ar", "hi", "it",
  "nl", "pl", "tr", "vi", "th", "id", "ms", "sv", "da", "no", "fi", "el", "cs", "ro", "hu",
  "uk", "bg", "hr", "sk", "sl", "sr", "lt", "lv", "et", "he", "fa", "bn", "fil",
] as const;

export type Locale = (typeof LOCALES)[number];

/** Each language's own name for itself; never translated. */
export const LOCALE_NAMES: Readonly<Record<Locale, string>> = {
  en: "English",
  zh: "中文（简体）",
  "zh-TW": "中文（繁體）",
  "zh-HK": "中文（香港）",
  es: "Español",
  fr: "Français",
  de: "Deutsch",
  ja: "日本語",
  ko: "한국어",
  pt: "Português",
  ru: "Русский",
  ar: "العربية",
  hi: "हिन्दी",
  it: "Italiano",
  nl: "Nederlands",
  pl: "Polski",
  tr: "Türkçe",
  vi: "Tiếng Việt",
  th: "ไทย",
  id: "Bahasa Indonesia",
  ms: "Bahasa Melayu",
  sv: "Svenska",
  da: "Dansk",
  no: "Norsk",
  fi: "Suomi",
  el: "Ελληνικά",
  cs: "Čeština",
  ro: "Română",
  hu: "Magyar",
  uk: "Українська",
  bg: "Български",
  hr: "Hrvatski",
  sk: "Slovenčina",
  sl: "Slovenščina",
  sr: "Српски",
  lt: "Lietuvių",
  lv: "Latviešu",
  et: "Eesti",
  he: "עברית",
  fa: "فارسی",
  bn: "বাংলা",
  fil: "Filipino",
};

/** The interface languages written right to left. */
export const RIGHT_TO_LEFT: ReadonlySet<Locale> = new Set<Locale>(["ar", "he", "fa"]);

export function isLocale(code: unknown): code is Locale {
  return typeof code === "string" && (LOCALES as readonly string[]).includes(code);
}

/** The local-storage key of the language chosen in the switcher. */
export const LOCALE_STORAGE_KEY = "kalvora-locale";
