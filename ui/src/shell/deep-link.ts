import { invoke, listen, type Unlisten } from "./bridge";

function urlList(payload: unknown): string[] {
  return Array.isArray(payload) ? payload.filter((u): u is string => typeof u === "string") : [];
}

/** The deep-link URLs the program was started with: a list, possibly empty, or null. */
export async function getCurrent(): Promise<string[] | null> {
  const urls = await invoke<unknown>("plugin:deep-link|get_current");
  return urls == null ? null : urlList(urls);
}

/** Calls the handler with the URL list of every later activation. */
export function onOpenUrl(handler: (urls: string[]) => void): Promise<Unlisten> {
  return listen<unknown>("deep-link://new-url", (payload) => handler(urlList(payload)));
}
