import i18next, { type i18n as I18n } from "i18next";
import en from "./locales/en.json";
import { isLocale, LOCALE_STORAGE_KEY, RIGHT_TO_LEFT, type Locale } from "./locales";

export { LOCALES, LOCALE_NAMES, LOCALE_STORAGE_KEY, RIGHT_TO_LEFT, isLocale, type Locale } from "./locales";

type Leaves<T, P extends string = ""> = {
  [K in keyof T & string]: T[K] extends string ? `${P}${K}` : Leaves<T[K], `${P}${K}.`>;
}[keyof T & string];

/** Every interface text key, taken from the English texts so that a misspelt key fails to compile. */
export type TextKey = Leaves<typeof en>;

/** Loaders of translation files, keyed by their path relative to this folder ("./locales/de.json"). */
export type TranslationModules = Record<string, () => Promise<unknown>>;

// English is built in; every other language is its own chunk, fetched on
// first use. A language whose file does not exist yet is simply absent here.
const bundledTranslations: TranslationModules = import.meta.glob(
  ["./locales/*.json", "!./locales/en.json"],
  { import: "default" },
);

const NAMESPACE = "translation";

/**
 * The start language: a valid stored choice, else the preferred tag when it is
 * one of the interface languages, else its primary subtag, else English.
 * Comparisons are exact and case-sensitive.
 */
export function detectStartLanguage(stored: string | null | undefined, preferred: string | null | undefined): Locale {
  if (isLocale(stored)) return stored;
  if (isLocale(preferred)) return preferred;
  const primary = preferred?.split("-")[0];
  if (isLocale(primary)) return primary;
  return "en";
}

function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    // Storage can be unavailable (disabled, or a sandboxed context); detection goes on without it.
    return null;
  }
}

function createI18n(language: string): I18n {
  const instance = i18next.createInstance();
  void instance.init({
    lng: language,
    fallbackLng: "en",
    // Without this, "zh-TW" would fall back to "zh" before English.
    load: "currentOnly",
    ns: [NAMESPACE],
    defaultNS: NAMESPACE,
    resources: { en: { [NAMESPACE]: en } },
    // Texts go into elements as plain text, never as markup.
    interpolation: { escapeValue: false },
    initAsync: false,
    returnNull: false,
    // Keeps the library's promotional line out of the web view's console.
    showSupportNotice: false,
  });
  instance.on("languageChanged", textsChanged);
  return instance;
}

const listeners = new Set<() => void>();
let version = 0;

function textsChanged() {
  version += 1;
  markDocumentLanguage();
  listeners.forEach((listener) => listener());
}

/** Counts the changes of the texts to show, so that a late subscriber can tell it missed one. */
export function textsVersion(): number {
  return version;
}
let active: I18n = createI18n("en");
let modules: TranslationModules = bundledTranslations;

export interface I18nStartOptions {
  stored?: string | null;
  preferred?: string | null;
  modules?: TranslationModules;
}

export interface I18nStart {
  /** The start language, current from now on even before its texts arrive. */
  language: Locale;
  /** Settles once the start language's texts have been added, or their load has failed. */
  ready: Promise<void>;
}

/** Sets up the text service before the first display; English texts show until a translation arrives. */
export function startI18n(options: I18nStartOptions = {}): I18nStart {
  const stored = "stored" in options ? options.stored : readStoredLocale();
  const preferred = "preferred" in options ? options.preferred : navigator.language;
  modules = options.modules ?? bundledTranslations;
  const language = detectStartLanguage(stored, preferred);
  const instance = createI18n(language);
  active = instance;
  textsChanged();

  let ready = Promise.resolve();
  if (language !== "en") {
    ready = loadTranslation(language)
      .then(async () => {
        // The user may have switched language while this one was loading.
        if (active === instance && instance.language === language) await instance.changeLanguage(language);
      })
      .catch(() => {
        // A missing or broken translation leaves the page in English, silently.
      });
  }
  return { language, ready };
}

/** Adds the texts of a language unless they are already there; rejects if its file cannot be loaded. */
export async function loadTranslation(code: string): Promise<void> {
  const instance = active;
  if (instance.hasResourceBundle(code, NAMESPACE)) return;
  const load = modules[`./locales/${code}.json`];
  if (!load) throw new Error(`no translation for "${code}"`);
  const loaded = await load();
  const texts = (loaded as { default?: unknown }).default ?? loaded;
  if (typeof texts !== "object" || texts === null) throw new Error(`translation "${code}" is not a text tree`);
  instance.addResourceBundle(code, NAMESPACE, texts, true, true);
}

/** Makes a language current; its texts must have been loaded (English always is). */
export async function changeLanguage(code: string): Promise<void> {
  await active.changeLanguage(code);
}

/** The text of a key in the current language, English where the language lacks it. */
export function t(key: TextKey, values?: Record<string, unknown>): string {
  return active.t(key, values) as string;
}

/** The current interface language code (the start language until switched). */
export function currentLanguage(): string {
  return active.language;
}

/** The language of the texts shown: English until the current language's own have arrived (or for good, if they never do). */
export function shownLanguage(): string {
  const language = active.language;
  return active.hasResourceBundle(language, NAMESPACE) ? language : "en";
}

/** The writing direction of the texts shown. */
export function textDirection(): "ltr" | "rtl" {
  const shown = shownLanguage();
  return isLocale(shown) && RIGHT_TO_LEFT.has(shown) ? "rtl" : "ltr";
}

// A screen reader picks its voice by the document's language: German texts
// under lang="en" are read with an English voice.
function markDocumentLanguage() {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  root.lang = shownLanguage();
  root.dir = textDirection();
}

/** Calls the listener whenever the texts to show may have changed; returns the unsubscribe. */
export function onLanguageChanged(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
